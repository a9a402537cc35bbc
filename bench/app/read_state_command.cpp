// "Mark as Read" and its Undo on 10,000 books: through the book command (an undoable step on an undo stack, the
// writes on the step queue) against the read-state store called directly, in the same run. Prints the ratio of
// each (command / store) over the median of several rounds taken in turns.
#include "BenchSupport.hpp"

#include "Tomery/Books/BookReadState.hpp"

#include "Catalog/Threads/ManualExecutor.hpp"
#include "LibraryFS/Engine/Engine.hpp"

#include <QCoreApplication>
#include <QUndoStack>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using tomery::catalog::Connection;
using tomery::catalog::DbResult;
using tomery::catalog::ReadState;

// Each round's mark and undo cover this many books on both sides, and the printed line reports the
// same number.
constexpr int bookCount = 10'000;
// With nine rounds the store goes first in five of them (0, 2, 4, 6, 8) and the command in four.
constexpr int rounds = 9;

// Inserts all the books inside one write call and returns their row ids in insertion order. A
// failed insert returns its error from the callback, which surfaces in done and ends the program
// before anything is timed.
std::vector<std::int64_t> addBooks(const tomery::libraryfs::Engine& engine) {
    std::vector<std::int64_t> ids;
    auto done = engine.database()->write([&](Connection& c) -> DbResult<void> {
        for (int i = 0; i < bookCount; ++i) {
            const auto title = "Book " + std::to_string(i);
            if (auto s = c.execute("INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", "
                                   "\"sortTitle\", \"author\", \"authorSort\", \"authorLastNameSort\", \"addedAt\") "
                                   "VALUES (?, 1, 1, ?, ?, '', '', '', 1)",
                                   {"/bench/" + title + ".epub", title, title});
                !s)
                return s;
            // Has to be read right after the insert and on the same connection, since the next
            // insert replaces the value.
            ids.push_back(c.lastInsertedRowID());
        }
        return {};
    });
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().description().c_str());
        std::exit(1);
    }
    return ids;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const auto folder = std::filesystem::temp_directory_path() / ("tomery-bench-read-state-" + std::to_string(::getpid()));
    tomery::libraryfs::Engine::Setup setup;
    setup.folder = folder;
    auto opened = tomery::libraryfs::Engine::open(std::move(setup));
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().description().c_str());
        return 1;
    }
    auto& engine = *opened;
    const auto ids = addBooks(engine);
    const auto& store = *engine.readStates();

    // Work posted to these two executors waits until runPending is called on this thread, so the
    // command's time holds no hand-over between threads.
    auto workers = std::make_shared<tomery::catalog::ManualExecutor>();
    auto gui = std::make_shared<tomery::catalog::ManualExecutor>();
    QUndoStack stack;
    tomery::app::BookReadState readState(engine.readStates(), engine.settings(), workers, gui, [&] { return &stack; });

    std::vector<double> direct, command;
    // Raised before each direct call (1001, 1002 and so on), so every mark carries a later time
    // than the one before.
    double clock = 1000;
    const auto viaStore = [&] {
        bench::Stopwatch watch;
        // The value returned by the mark is what restore needs to put the books back, so the pair
        // matches the command and its undo. Both calls lie inside the measured time.
        auto earlier = store.setByHand(ids, ReadState::read, ++clock);
        if (!earlier || !store.restore(*earlier)) std::exit(1);
        direct.push_back(watch.seconds());
    };
    const auto viaCommand = [&] {
        bench::Stopwatch watch;
        readState.applyUndoably(tomery::app::BookCommands::Command::markRead, ids);
        // Called before the executors are drained, so the loop below runs whatever both the
        // command and its undo have queued.
        stack.undo();
        // Each pass drains both executors, since work on one may post to the other. The loop ends
        // after a pass in which neither ran anything.
        while (workers->runPending() + gui->runPending() > 0) {}
        command.push_back(watch.seconds());
    };
    // Taken in turns, each side first in every other round.
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            viaStore();
            viaCommand();
        } else {
            viaCommand();
            viaStore();
        }
    }
    std::printf("Mark as Read and Undo on %d books, median of %d rounds\n", bookCount, rounds);
    bench::printRatio("command (undo step) vs ReadStateStore", bench::percentile(command, 0.5) * 1000,
                      bench::percentile(direct, 0.5) * 1000, "ms");
    // The engine stops before its folder is deleted. A failed removal is ignored and leaves the
    // exit code at 0.
    engine.stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
