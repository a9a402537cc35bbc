/*
 * Keeps the state the library windows share and passes chosen books to the engine's importer. Both
 * panel flows end in addBooks(), which posts the hand-over to an executor so the calling thread
 * doesn't wait for it. A place to show goes to the frontmost window, or is kept in waitingPlace
 * while a window is opened.
 */
#include "BookFlows.hpp"

#include "LibraryWindow.hpp"
#include "LibraryWindows.hpp"

namespace tomery::app {

void BookFlows::setProblem(std::optional<std::string> problem) {
    if (problem == problem_) return;
    problem_ = std::move(problem);
    emit problemChanged();
}

void BookFlows::showPlace(const catalog::BookFilter& place) {
    if (auto* window = LibraryWindows::shared().frontmost()) {
        window->state().show(place);
        return;
    }
    // Set before openLibrary() runs, so that a window opened during the call already finds it.
    waitingPlace = place;
    openLibrary();
}

ImporterBookFlows::ImporterBookFlows(std::shared_ptr<FilePanel> panel, std::shared_ptr<catalog::Executor> workers)
    : panel_(std::move(panel)), imports_(std::move(workers)) {}

ImporterBookFlows::~ImporterBookFlows() { imports_.stop(); }

FilePanel::Request ImporterBookFlows::addBooksRequest() {
    return {"Add Books", "Add",
            "Choose books, or folders of books. Tomery copies them into its library and skips any it already has."};
}

FilePanel::Request ImporterBookFlows::calibreRequest() {
    return {"Import Calibre Library", "Choose", "Choose your Calibre library: the folder that contains metadata.db."};
}

void ImporterBookFlows::addBooks(const libraryfs::Engine& engine, std::vector<std::filesystem::path> items) {
    if (items.empty()) return;
    // The adder is fetched now and owned by the task, which therefore doesn't need the engine
    // reference to outlive this call. The lambda is mutable so the items can be moved on to the
    // adder.
    imports_.post([adder = engine.adder(), items = std::move(items)]() mutable {
        if (adder) adder->add(std::move(items));
    });
}

void ImporterBookFlows::chooseBooksToImport(const libraryfs::Engine* engine, QWidget* parent) {
    if (!engine || !panel_) return;
    auto chosen = panel_->chooseItems(parent, addBooksRequest());
    if (!chosen.empty()) addBooks(*engine, std::move(chosen));
}

void ImporterBookFlows::chooseCalibreLibrary(const libraryfs::Engine* engine, QWidget* parent) {
    if (!engine || !panel_) return;
    // The importer takes a Calibre library among the items it is given.
    if (auto folder = panel_->chooseFolder(parent, calibreRequest())) addBooks(*engine, {*folder});
}

}  // namespace tomery::app
