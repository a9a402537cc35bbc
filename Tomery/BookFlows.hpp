#pragma once
// The import and fix flows shared by every library window: adding books (from a file panel, the desktop entry, a
// drop or a launch) and choosing a Calibre library, both handed to the engine's book importer; and the requests
// every open library window follows: a place to show, a move to Recently Deleted, the import problem to tell, and
// a place waiting for the next window when none was open. GUI thread only.
#include "FilePanel.hpp"

#include "Catalog/Queries/BookFilter.hpp"

#include "LibraryFS/Engine/Engine.hpp"
#include "Catalog/Threads/SerialExecutor.hpp"

#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tomery::app {

class BookFlows : public QObject {
    Q_OBJECT
public:
    ~BookFlows() override = default;
    // Hands the items to the engine's importer in one call ("Adding books"); returns at once.
    virtual void addBooks(const libraryfs::Engine& engine, std::vector<std::filesystem::path> items) = 0;
    // "Add Books…": nothing without an engine; otherwise the panel, then addBooks.
    virtual void chooseBooksToImport(const libraryfs::Engine* engine, QWidget* parent) = 0;
    // "Import Calibre Library…": nothing without an engine; otherwise a folder panel, then the import.
    virtual void chooseCalibreLibrary(const libraryfs::Engine* engine, QWidget* parent) = 0;

    // Every open library window shows the place (its scope and search).
    void requestLibrary(const catalog::BookFilter& place) { emit libraryRequested(place); }
    // Every open library window moves to Recently Deleted.
    void requestRecentlyDeleted() { emit recentlyDeletedRequested(); }

    // Why a chosen folder could not be imported; a window tells it in an alert and clears it when dismissed.
    const std::optional<std::string>& problem() const { return problem_; }
    void setProblem(std::optional<std::string> problem);

    // A place asked for while no library window was open; the next window to come on screen shows it.
    std::optional<catalog::BookFilter> waitingPlace;
    // Shows the place in the frontmost library window, or leaves it waiting and opens one with `openLibrary`.
    void showPlace(const catalog::BookFilter& place);
    std::function<void()> openLibrary = [] {};

signals:
    void libraryRequested(const tomery::catalog::BookFilter& place);
    void recentlyDeletedRequested();
    void problemChanged();

private:
    std::optional<std::string> problem_;
};

// Hands everything to the engine's book importer, off the GUI thread, in the order asked.
class ImporterBookFlows final : public BookFlows {
public:
    // `workers` runs the hand-overs, one at a time.
    ImporterBookFlows(std::shared_ptr<FilePanel> panel, std::shared_ptr<catalog::Executor> workers);
    ~ImporterBookFlows() override;

    void addBooks(const libraryfs::Engine& engine, std::vector<std::filesystem::path> items) override;
    void chooseBooksToImport(const libraryfs::Engine* engine, QWidget* parent) override;
    void chooseCalibreLibrary(const libraryfs::Engine* engine, QWidget* parent) override;

    static FilePanel::Request addBooksRequest();
    static FilePanel::Request calibreRequest();

private:
    std::shared_ptr<FilePanel> panel_;
    catalog::SerialExecutor imports_;
};

}  // namespace tomery::app
