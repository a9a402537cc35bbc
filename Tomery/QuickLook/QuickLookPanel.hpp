#pragma once
// The one controller of the Quick Look panel: turns book ids into their files (looked up off the GUI thread), gives
// them to the panel, closes it on Space or Ctrl+Y and sends the arrow keys it does not use back to the list that
// opened it, so that moving the list's selection moves the preview. The newest show or close wins whatever order
// lookups finish in. GUI thread only; lives for the whole process.
#include "QuickLookWindow.hpp"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QKeyEvent;

namespace tomery::catalog {
class BookStore;
class Executor;
}  // namespace tomery::catalog

namespace tomery::app {

// The files of books, in the order of the ids, books without a file left out; answered on the GUI thread, none
// when the lookup failed.
class FileLookup {
public:
    using Files = std::vector<std::pair<std::int64_t, std::filesystem::path>>;
    virtual ~FileLookup() = default;
    virtual void files(std::vector<std::int64_t> ids, std::function<void(std::optional<Files>)> done) = 0;
};

// Reads the catalog's stored paths on `workers` and answers through `main`.
class StoreFileLookup final : public FileLookup {
public:
    StoreFileLookup(std::shared_ptr<catalog::BookStore> books, std::shared_ptr<catalog::Executor> workers,
                    std::shared_ptr<catalog::Executor> main);
    void files(std::vector<std::int64_t> ids, std::function<void(std::optional<Files>)> done) override;

private:
    std::shared_ptr<catalog::BookStore> books_;
    std::shared_ptr<catalog::Executor> workers_;
    std::shared_ptr<catalog::Executor> main_;
};

class QuickLookPanel : public QObject {
    Q_OBJECT
public:
    static constexpr std::size_t maximumItems = 50;
    using Observer = std::function<void(const std::vector<std::filesystem::path>&)>;

    static QuickLookPanel& shared();

    // Previews these books (the first 50 with ids above 0); beeps when there is nothing to show.
    void show(std::vector<std::int64_t> ids, std::shared_ptr<FileLookup> lookup);
    // Drops a lookup under way and hides the panel.
    void close();
    // The panel's key handling; answers whether the key was used.
    bool handleKey(const QKeyEvent& event);

    // The list view that last took the keyboard focus; arrow keys go back to it.
    void setSource(QWidget* view) { source_ = view; }
    QWidget* source() const { return source_; }

    // The panel's data.
    std::size_t itemCount() const { return items_.size(); }
    std::optional<std::filesystem::path> item(std::size_t index) const;
    const std::vector<std::filesystem::path>& items() const { return items_; }
    const std::vector<std::int64_t>& bookIDs() const { return bookIDs_; }
    const std::shared_ptr<FileLookup>& lookup() const { return lookup_; }
    std::uint64_t request() const { return request_; }

    // The panel window, none before the first presentation.
    QuickLookWindow* panel() const { return panel_; }
    bool isPanelVisible() const;

    // Told every list of files the panel is given.
    static void setObserver(Observer observer);

private:
    QuickLookPanel() = default;
    void present(const FileLookup::Files& files);
    void placeForTestLaunch();

    std::vector<std::filesystem::path> items_;
    std::vector<std::int64_t> bookIDs_;
    QPointer<QWidget> source_;
    std::shared_ptr<FileLookup> lookup_;
    std::uint64_t request_ = 0;
    QPointer<QuickLookWindow> panel_;
};

}  // namespace tomery::app
