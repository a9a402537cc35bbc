#pragma once
// The "readstate" script: on the first three books the window lists, "Mark as Read" and then "Mark as Reading",
// each one step of the window's undo stack (a macro named by the command's title around the read-state command),
// then two undos and two redos; after each step it waits up to about 2 s for the states it expects and prints
// "readstate step=… states=…" with what the catalog holds, the undo or redo name (with its spaces) last. The books
// are left reading by hand. GUI thread only.
#include "ScriptedRunSteps.hpp"

#include "Catalog/Records/ReadStateSnapshot.hpp"
#include "Catalog/Threads/Executor.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace tomery::catalog {
class ReadStateStore;
}

namespace tomery::app {

struct ScriptedRun;

struct ReadStateScript {
    // The waits for an expected text: this many reads after the first, this far apart.
    static constexpr int waitSleeps = 40;
    static constexpr std::chrono::milliseconds waitPause{50};

    // One entry per book in ascending id order, "unread", "reading" or "read" with "*" when set by hand, joined by
    // "," ("read*,read*,read*").
    static std::string statesText(std::vector<catalog::ReadStateSnapshot> snapshots);
    // The books' states as that text, read off the GUI thread; empty when the read fails or there is no store.
    static Task<std::string> readStateList(std::shared_ptr<catalog::ReadStateStore> store,
                                           std::shared_ptr<catalog::Executor> workers, std::vector<std::int64_t> ids);
    // Reads until the text is `expected`, at most 41 reads 50 ms apart; the last text read, matching or not.
    static Task<std::string> waitForReadStates(std::string expected, std::shared_ptr<catalog::ReadStateStore> store,
                                               std::shared_ptr<catalog::Executor> workers,
                                               std::vector<std::int64_t> ids);

    static Task<void> run(ScriptedRun& run, QWidget* window);
};

}  // namespace tomery::app
