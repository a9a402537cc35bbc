#pragma once
// The four read-state commands (Mark as Read, Mark as Reading, Mark as Unread, Let Devices Decide) as undoable
// steps named by their titles. A step goes on the active library window's undo stack at once, while its change is
// written off the GUI thread; Undo writes back the states, times and by-hand marks the change found, even when it
// comes before the change has landed; Redo applies the command afresh. A change that fails part way keeps the
// earlier states of the slices it did write, and Undo restores exactly those; a change that fails before writing
// anything leaves no step behind. Let Devices Decide uses the "readThreshold" setting (90 when the settings can't
// be read).
//
// All writes run on one queue in the order they were asked for, so each undo or redo waits for the one before it.
// One per process; GUI thread only.
#include "ActiveUndoStack.hpp"
#include "Tomery/BookList/BookCommands.hpp"

#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/ReadStateStore.hpp"
#include "Catalog/Threads/Executor.hpp"
#include "Catalog/Threads/SerialExecutor.hpp"

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace tomery::app {

class BookReadState {
public:
    using Command = BookCommands::Command;

    BookReadState(std::shared_ptr<catalog::ReadStateStore> readStates, std::shared_ptr<catalog::SettingsStore> settings,
                  std::shared_ptr<catalog::Executor> workers, std::shared_ptr<catalog::Executor> gui,
                  UndoStackSource stacks = activeUndoStack);
    // Drops queued work and waits for the item running.
    ~BookReadState();

    // One of the four read-state commands on the books (ids below 1 are left out); nothing for none.
    void applyUndoably(Command command, const std::vector<std::int64_t>& ids);

    static bool isReadStateCommand(Command command);

private:
    std::shared_ptr<catalog::ReadStateStore> readStates_;
    std::shared_ptr<catalog::SettingsStore> settings_;
    std::shared_ptr<catalog::SerialExecutor> queue_;
    std::shared_ptr<catalog::Executor> gui_;
    UndoStackSource stacks_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tomery::app
