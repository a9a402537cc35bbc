/*
 * Keeps the state that import and book sheets wait on, and carries import work between the GUI
 * thread and a serial queue. A chosen path goes from the panel to the queue; a Calibre folder's
 * summary then comes back through the GUI executor, where it is stored and presented or imported
 * directly. The shared alive flag lets late answers notice that the flows are gone.
 */
#include "BookFlows.hpp"

#include "Tomery/Common/BrowseState.hpp"
#include "Tomery/Common/FrontmostLibrary.hpp"

#include "LibraryFS/Import/BookImporter.hpp"
#include "Platform/GuiExecutor.hpp"

#include <QPointer>

namespace tomery::app {

// An equal value returns early, so problemChanged tells of real changes only.
void BookFlows::setProblem(std::optional<std::string> problem) {
    if (problem == problem_) return;
    problem_ = std::move(problem);
    emit problemChanged();
}

void BookFlows::setCalibreSummary(std::optional<libraryfs::CalibreLibrary::Summary> summary) {
    if (summary == calibreSummary_) return;
    calibreSummary_ = std::move(summary);
    emit calibreSummaryChanged();
}

// No comparison here: each call is announced, a clearing one too.
void BookFlows::setFixing(std::optional<FixSelection> fixing) {
    fixing_ = std::move(fixing);
    emit fixingChanged();
}

void BookFlows::setCopying(std::optional<CopySelection> copying) {
    copying_ = std::move(copying);
    emit copyingChanged();
}

// The fresh id makes two requests for the same books, say 4 and 7 twice, compare unequal.
void BookFlows::requestFix(std::vector<std::int64_t> ids) { setFixing(FixSelection{QUuid::createUuid(), std::move(ids)}); }

void BookFlows::requestCopy(std::vector<std::int64_t> ids) {
    setCopying(CopySelection{QUuid::createUuid(), std::move(ids)});
}

void BookFlows::showPlace(const catalog::BookFilter& place) {
    if (auto* state = frontmostLibraryState()) {
        state->show(place);
        return;
    }
    // Stored before openLibrary runs, so a window opened during that call already finds it.
    waitingPlace = place;
    openLibrary();
}

ImporterBookFlows::ImporterBookFlows(std::shared_ptr<FilePanel> panel, std::shared_ptr<catalog::Executor> workers,
                                     std::shared_ptr<catalog::Executor> gui)
    : panel_(std::move(panel)), imports_(std::move(workers)),
      gui_(gui ? std::move(gui) : std::make_shared<platform::GuiExecutor>()) {}

// The flag falls first, so answers already posted to the GUI thread return without touching the
// destroyed object.
ImporterBookFlows::~ImporterBookFlows() {
    *alive_ = false;
    imports_.stop();
}

FilePanel::Request ImporterBookFlows::addBooksRequest() {
    return {"Add Books", "Add",
            "Choose books, or folders of books. Tomery copies them into its library and skips any it already has.",
            {}};
}

FilePanel::Request ImporterBookFlows::calibreRequest() {
    return {"Import Calibre Library", "Choose", "Choose your Calibre library: the folder that contains metadata.db.",
            {}};
}

void ImporterBookFlows::addBooks(const libraryfs::Engine& engine, std::vector<std::filesystem::path> items) {
    if (items.empty()) return;
    // The adder is fetched on the calling thread and held by the task, which therefore needs no
    // reference to the engine.
    imports_.post([adder = engine.adder(), items = std::move(items)]() mutable {
        if (adder) adder->add(std::move(items));
    });
}

// The engine is kept as a plain pointer, so it must still exist when the panel answers. A
// cancelled panel or an empty choice adds nothing.
void ImporterBookFlows::chooseBooksToImport(const libraryfs::Engine* engine, QWidget* parent) {
    if (!engine || !panel_) return;
    panel_->chooseItems(parent, addBooksRequest(),
                        [this, alive = alive_, engine](std::vector<std::filesystem::path> chosen) {
                            if (*alive && !chosen.empty()) addBooks(*engine, std::move(chosen));
                        });
}

void ImporterBookFlows::chooseCalibreLibrary(const libraryfs::Engine* engine, QWidget* parent) {
    if (!engine || !panel_) return;
    panel_->chooseFolder(parent, calibreRequest(),
                         [this, alive = alive_, engine](std::optional<std::filesystem::path> folder) {
                             if (*alive && folder) lookAtCalibreLibrary(*engine, *folder);
                         });
}

void ImporterBookFlows::lookAtCalibreLibrary(const libraryfs::Engine& engine, const std::filesystem::path& folder) {
    // The queue only carries the engine pointer; it is first dereferenced back on the GUI thread.
    // There a failed look becomes the problem text, and without a presenter the library's root is
    // added like any other folder.
    imports_.post([this, alive = alive_, gui = gui_, engine = &engine, folder] {
        auto summary = libraryfs::CalibreLibrary::summary(folder);
        gui->post([this, alive, engine, summary = std::move(summary)] {
            if (!*alive) return;
            if (!summary) return setProblem(summary.error());
            if (!presentCalibreImport) return addBooks(*engine, {summary->root});
            // Set before presenting, so the sheet can read calibreSummary as it opens.
            setCalibreSummary(*summary);
            presentCalibreImport(*summary);
        });
    });
}

}  // namespace tomery::app
