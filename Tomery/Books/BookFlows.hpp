#pragma once
// The import and fix flows shared by every library window, one per process: adding books (from a file panel, the
// desktop entry, a drop or a launch), handed to the engine's book importer off the GUI thread in one call per
// request; choosing a Calibre library, looked at off the GUI thread and then waiting in `calibreSummary` for the
// import sheet (or telling in `problem` why it can't be imported); books waiting for the Fix Metadata sheet
// (`fixing`) or the Copy to Device sheet (`copying`); and the requests every open library window follows: a place
// to show, a move to Recently Deleted, and a place waiting for the next window when none was open. Each field
// announces its changes with its own signal; `fixing` and `copying` announce every request. GUI thread only.
#include "Tomery/Common/FilePanel.hpp"

#include "Catalog/Queries/BookFilter.hpp"
#include "Catalog/Threads/SerialExecutor.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "LibraryFS/Import/CalibreLibrary.hpp"

#include <QObject>
#include <QUuid>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tomery::app {

// Books waiting for a sheet; every request has an id of its own.
struct BookSheetRequest {
    QUuid id;
    std::vector<std::int64_t> ids;
    bool operator==(const BookSheetRequest&) const = default;
};
using FixSelection = BookSheetRequest;
using CopySelection = BookSheetRequest;

class BookFlows : public QObject {
    Q_OBJECT
public:
    ~BookFlows() override = default;
    // Hands the items to the engine's importer in one call ("Adding books"); returns at once.
    virtual void addBooks(const libraryfs::Engine& engine, std::vector<std::filesystem::path> items) = 0;
    // "Add Books…": nothing without an engine; otherwise the panel, then addBooks with everything chosen.
    virtual void chooseBooksToImport(const libraryfs::Engine* engine, QWidget* parent) = 0;
    // "Import Calibre Library…": nothing without an engine; otherwise a folder panel, then a look at the folder.
    virtual void chooseCalibreLibrary(const libraryfs::Engine* engine, QWidget* parent) = 0;

    // Every open library window shows the place (its scope and search).
    void requestLibrary(const catalog::BookFilter& place) { emit libraryRequested(place); }
    // Every open library window moves to Recently Deleted.
    void requestRecentlyDeleted() { emit recentlyDeletedRequested(); }

    // Why a chosen folder could not be imported; a window tells it in an alert and clears it when dismissed.
    const std::optional<std::string>& problem() const { return problem_; }
    void setProblem(std::optional<std::string> problem);

    // A Calibre library looked at and waiting for the import sheet, which clears it when it closes.
    const std::optional<libraryfs::CalibreLibrary::Summary>& calibreSummary() const { return calibreSummary_; }
    void setCalibreSummary(std::optional<libraryfs::CalibreLibrary::Summary> summary);
    // Presents the Calibre import sheet for a summary; none (no sheet yet): the library is imported at once.
    std::function<void(const libraryfs::CalibreLibrary::Summary&)> presentCalibreImport;

    // Books waiting for the Fix Metadata sheet and for the Copy to Device sheet; a sheet clears its field when it
    // closes.
    const std::optional<FixSelection>& fixing() const { return fixing_; }
    void setFixing(std::optional<FixSelection> fixing);
    const std::optional<CopySelection>& copying() const { return copying_; }
    void setCopying(std::optional<CopySelection> copying);
    // A new request for the books, with a fresh id.
    void requestFix(std::vector<std::int64_t> ids);
    void requestCopy(std::vector<std::int64_t> ids);

    // A place asked for while no library window was open; the next window to come on screen shows it.
    std::optional<catalog::BookFilter> waitingPlace;
    // Shows the place in the frontmost library window, or leaves it waiting and opens one with `openLibrary`.
    void showPlace(const catalog::BookFilter& place);
    std::function<void()> openLibrary = [] {};

signals:
    void libraryRequested(const tomery::catalog::BookFilter& place);
    void recentlyDeletedRequested();
    void problemChanged();
    void calibreSummaryChanged();
    void fixingChanged();
    void copyingChanged();

private:
    std::optional<std::string> problem_;
    std::optional<libraryfs::CalibreLibrary::Summary> calibreSummary_;
    std::optional<FixSelection> fixing_;
    std::optional<CopySelection> copying_;
};

// Hands everything to the engine's importer, off the GUI thread, in the order asked.
class ImporterBookFlows final : public BookFlows {
public:
    // `workers` runs the hand-overs and the looks at Calibre folders, one at a time; `gui` brings answers back.
    ImporterBookFlows(std::shared_ptr<FilePanel> panel, std::shared_ptr<catalog::Executor> workers,
                      std::shared_ptr<catalog::Executor> gui = {});
    ~ImporterBookFlows() override;

    void addBooks(const libraryfs::Engine& engine, std::vector<std::filesystem::path> items) override;
    void chooseBooksToImport(const libraryfs::Engine* engine, QWidget* parent) override;
    void chooseCalibreLibrary(const libraryfs::Engine* engine, QWidget* parent) override;
    // What chooseCalibreLibrary does with the chosen folder.
    void lookAtCalibreLibrary(const libraryfs::Engine& engine, const std::filesystem::path& folder);

    static FilePanel::Request addBooksRequest();
    static FilePanel::Request calibreRequest();

private:
    std::shared_ptr<FilePanel> panel_;
    catalog::SerialExecutor imports_;
    std::shared_ptr<catalog::Executor> gui_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tomery::app
