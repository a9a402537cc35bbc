// The selection inspector with 10,000 books selected: the time until their shared details show, against the bare
// shared-details query; and a save through the selection form (an undoable step written off the GUI thread),
// against BookEditor::edit called directly. Same run, rounds taken in turns; prints the medians' ratios.
#include "BenchSupport.hpp"

#include "Tomery/Common/BrowseState.hpp"
#include "Tomery/Inspector/SelectionForm.hpp"
#include "Tomery/Inspector/SelectionInspector.hpp"

#include "Catalog/Observation/SharedDetails.hpp"
#include "Catalog/Records/ManagedBook.hpp"
#include "Catalog/Threads/WorkerPool.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "LibraryFS/Files/BookEditor.hpp"
#include "Platform/GuiClock.hpp"
#include "Platform/GuiExecutor.hpp"
#include "Platform/PreferenceStore.hpp"

#include <QApplication>
#include <QLineEdit>
#include <QThread>
#include <QUndoStack>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace tomery;

constexpr int bookCount = 10'000;
// Each round also selects the single book ids[round], so this must not exceed bookCount.
constexpr int rounds = 7;

// Being noreturn, it lets callers use a result right after checking it, without another branch.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// Builds the books in memory, saves them in one call and returns their ids in list order. The
// publisher is the same for all books while the other details vary: book 61 gets Author 11, Series
// 61, Tag 1 and Tag 5. A selection of all books therefore has both common and differing values to
// work out.
std::vector<std::int64_t> addBooks(const libraryfs::Engine& engine) {
    std::vector<catalog::ManagedBook> list;
    for (int i = 0; i < bookCount; ++i) {
        catalog::ManagedBook book;
        book.sourceID = "bench-" + std::to_string(i);
        book.files = {{"epub", "/bench/" + std::to_string(i) + ".epub", {1000, 1}, {}}};
        book.metadata.title = "Book " + std::to_string(i);
        book.metadata.authors = {metadata::BookAuthor("Author " + std::to_string(i % 50))};
        book.metadata.seriesName = "Series " + std::to_string(i % 300);
        book.metadata.publisher = "Northwind";
        book.metadata.tags = {"Tag " + std::to_string(i % 60), "Tag " + std::to_string(i % 7)};
        list.push_back(std::move(book));
    }
    auto saved = engine.books()->saveImported(list);
    if (!saved) fail(saved.error().description());
    std::vector<std::int64_t> ids;
    // The save reports ids by source ID, so each book's unique sourceID leads back to its row.
    for (const auto& book : list) ids.push_back(saved->at(book.sourceID));
    return ids;
}

// Keeps the GUI thread's event loop turning until the condition holds, because results posted to
// that thread arrive only while events are processed. The condition is checked before the first
// pass and again after each pause of at least 0.2 ms, which sets the finest step of the times
// measured through it. There is no time limit, so the condition must be one that events or workers
// will bring about.
void waitFor(const std::function<bool()>& done) {
    while (!done()) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
}

double median(std::vector<double> values) { return bench::percentile(std::move(values), 0.5); }

}  // namespace

int main(int argc, char** argv) {
    // Must come before the QApplication, which picks its platform plugin when constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const auto folder =
        std::filesystem::temp_directory_path() / ("tomery-bench-selection-" + std::to_string(::getpid()));
    libraryfs::Engine::Setup setup;
    setup.folder = folder;
    auto opened = libraryfs::Engine::open(std::move(setup));
    if (!opened) fail(opened.error().description());
    auto& engine = *opened;
    const auto ids = addBooks(engine);
    // The selection is held as a set, so this copy is what readFor is compared with, while the
    // direct calls take the vector.
    const std::set<std::int64_t> all(ids.begin(), ids.end());

    auto workers = std::make_shared<catalog::WorkerPool>(4);
    auto gui = std::make_shared<platform::GuiExecutor>();
    auto preferences = platform::PreferenceStore::inMemory();
    app::BrowseState state(*preferences);
    QUndoStack undo;
    app::InspectorEnvironment environment;
    environment.engine = &engine;
    environment.queries = app::ViewQueries::make({engine.database(), engine.books()->edits(), workers, gui,
                                                  std::make_shared<platform::GuiClock>(), [] { return false; }});
    environment.undoStack = [&] { return &undo; };
    environment.workers = workers;
    environment.gui = gui;
    // Starts with two books and waits for their details, so building the inspector and showing it
    // for the first time stay out of every measured time.
    state.setSelection({ids[0], ids[1]});
    auto* inspector = new app::SelectionInspector(state, environment);
    inspector->resize(330, 800);
    inspector->show();
    waitFor([&] { return inspector->readFor().has_value(); });

    std::vector<double> bareRead, shown, directEdit, formEdit;
    // Counts the books that now hold the given publisher. A failed read or a missing value gives
    // -1, which never equals bookCount, so a wait on it simply goes on.
    const auto countWith = [&](const std::string& publisher) {
        auto count = engine.database()->read([&](catalog::Connection& c) {
            return c.fetchValue<std::int64_t>("SELECT count(*) FROM \"books\" WHERE \"publisher\" = ?", {publisher});
        });
        return count && *count ? **count : -1;
    };
    // Shared by both kinds of edit so that no publisher name comes twice: round 0 writes "Direct
    // 1" and "Form 2", round 1 "Direct 3" and "Form 4". Each edit thus changes every book, which
    // the receipt check relies on, and countWith sees the rows of one edit alone.
    int edits = 0;
    for (int round = 0; round < rounds; ++round) {
        {
            bench::Stopwatch watch;
            // The baseline runs the request on the calling thread, with no inspector or event loop
            // involved. The count check makes sure that it covered the whole selection.
            auto details = engine.database()->read(
                [&](catalog::Connection& c) { return catalog::SharedDetailsRequest(ids).fetch(c); });
            if (!details || details->count != bookCount) fail("the shared details did not read");
            bareRead.push_back(watch.seconds());
        }
        {
            // Coming from a selection whose details are read already.
            const std::set<std::int64_t> one{ids[static_cast<std::size_t>(round)]};
            state.setSelection(one);
            waitFor([&] { return inspector->readFor() == one; });
            bench::Stopwatch watch;
            state.setSelection(all);
            // Both parts are needed: the details must belong to the full selection, and their
            // count must cover all the books.
            waitFor([&] { return inspector->readFor() == all && inspector->shared().count == bookCount; });
            shown.push_back(watch.seconds());
        }
        {
            const auto publisher = "Direct " + std::to_string(++edits);
            catalog::DetailsEdit edit;
            edit.publisher = std::optional<std::string>(publisher);
            bench::Stopwatch watch;
            // The call returns its receipt directly, so the watch can be read at once. Checking
            // the receipt comes after that and isn't timed.
            const auto receipt = engine.editor()->edit(ids, edit);
            directEdit.push_back(watch.seconds());
            if (receipt.changes.size() != ids.size()) fail("the direct edit changed too little");
        }
        {
            const auto publisher = "Form " + std::to_string(++edits);
            state.setPendingEdit(true);
            // Opening the form is waited for before the watch starts, so the figure covers the
            // save alone.
            waitFor([&] { return inspector->isEditing() && inspector->form(); });
            auto* field = inspector->form()->field(app::SelectionForm::Field::publisher);
            field->setText(QString::fromStdString(publisher));
            // QLineEdit::setText doesn't emit textEdited, which Qt keeps for changes made by the
            // user, so the signal is sent by hand as typing would.
            emit field->textEdited(field->text());
            bench::Stopwatch watch;
            emit field->returnPressed();
            // The save counts as done once all 10,000 rows hold the new publisher in the database,
            // not when the signal returns. The count queries run on this thread inside the
            // measured time, so they are part of the form's figure.
            waitFor([&] { return countWith(publisher) == bookCount; });
            formEdit.push_back(watch.seconds());
        }
    }
    std::printf("10,000 selected books, median of %d rounds\n", rounds);
    bench::printRatio("shared details shown vs bare query", median(shown) * 1000, median(bareRead) * 1000, "ms");
    bench::printRatio("save via the form vs BookEditor::edit", median(formEdit) * 1000, median(directEdit) * 1000, "ms");
    // The order matters: the inspector goes while the state, queries and executors it was built
    // with still exist, then the queries, then the workers, and the engine after them. The folder
    // is removed last, once the engine has stopped.
    delete inspector;
    environment.queries.reset();
    workers->stop();
    engine.stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
