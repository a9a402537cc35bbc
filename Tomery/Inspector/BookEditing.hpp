#pragma once
// Writes a details edit of one book or many as one undoable step. The write starts at once; the window's undo
// stack gets one command ("Edit Details" for one book, "Edit 1,234 Books" for more) that is not run again when
// pushed. The write and every undo and redo run off the GUI thread through the book editor, each after the step
// before it has finished and on the receipt that step gave, so Undo pressed before the write lands waits for it and
// then puts back exactly what it changed. A write that fails is told to `failed` on the GUI thread with the error's
// description; when it wrote nothing its command leaves the stack (nothing to undo), when some books were written
// before the failure the command stays and undoes those. GUI thread only.
#include "Catalog/Records/DetailsEdit.hpp"
#include "Catalog/Records/EditReceipt.hpp"
#include "Catalog/Threads/Executor.hpp"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QUndoStack;

namespace tomery::libraryfs {
class BookEditor;
}

namespace tomery::app {

class BookEditing {
public:
    struct Context {
        std::shared_ptr<libraryfs::BookEditor> editor;
        std::shared_ptr<catalog::Executor> workers;  // where the editor runs
        std::shared_ptr<catalog::Executor> gui;
    };
    using Failed = std::function<void(const std::string& description)>;
    // Told the receipt of the write (what it changed) on the GUI thread once the write has finished.
    using Wrote = std::function<void(const catalog::EditReceipt& receipt)>;

    // `undoStack` none: the edit is written and nothing can undo it.
    static void applyUndoably(const catalog::DetailsEdit& edit, std::vector<std::int64_t> ids, const Context& context,
                              QUndoStack* undoStack, Failed failed = {}, Wrote wrote = {});
    // "Edit Details" for one book, else "Edit " and the count with digit grouping and " Books".
    static QString actionName(std::size_t count);
};

}  // namespace tomery::app
