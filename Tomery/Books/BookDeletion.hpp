#pragma once
// Deleting books and putting them back as undoable steps. A deletion goes where "deleteTo" says; once its receipt
// is in, a step named by the books really deleted ("Delete Book", "Delete 2 Books", with digit grouping) goes on
// the active library window's undo stack, or a beep sounds when nothing was deleted. Undo brings back exactly what
// the receipt holds; Redo deletes those books again to the same place, whatever "deleteTo" says by then. A Trash
// deletion can be undone only while the app runs: its files stay in the Trash. Put Back goes on the stack at once
// as "Put Back"; its Undo sends the books to Recently Deleted again, its Redo brings them back.
//
// Pushing a step never runs it again. The deleter's work runs off the GUI thread on one queue, in the order the
// steps, undos and redos were asked for, so each waits for the one before it. One per process; GUI thread only.
#include "ActiveUndoStack.hpp"

#include "Catalog/Threads/Executor.hpp"
#include "Catalog/Threads/SerialExecutor.hpp"
#include "LibraryFS/Files/BookDeleter.hpp"

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace tomery::app {

class BookDeletion {
public:
    BookDeletion(std::shared_ptr<libraryfs::BookDeleter> deleter, std::shared_ptr<catalog::Executor> workers,
                 std::shared_ptr<catalog::Executor> gui, UndoStackSource stacks = activeUndoStack);
    // Drops queued work and waits for the item running.
    ~BookDeletion();

    // Nothing for an empty list.
    void deleteBooks(const std::vector<std::int64_t>& ids);
    void putBack(const std::vector<std::int64_t>& ids);

    // "Delete Book" for one, else "Delete N Books".
    static QString actionName(std::size_t count);

private:
    std::shared_ptr<libraryfs::BookDeleter> deleter_;
    std::shared_ptr<catalog::SerialExecutor> queue_;
    std::shared_ptr<catalog::Executor> gui_;
    UndoStackSource stacks_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tomery::app
