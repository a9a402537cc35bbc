#pragma once
// Applies one details edit to any number of books as one undoable step, and undoes and redoes such steps. A step
// over more than 500 books runs as a job with progress and a stop command.
#include "Catalog/Records/DetailsEdit.hpp"
#include "Catalog/Records/EditReceipt.hpp"
#include "Catalog/Stores/BookStore.hpp"
#include "Catalog/Stores/JobStore.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tomery::libraryfs {

// Holds no changing state; thread-safe. Each call blocks until its step is written (callers keep it off the GUI
// thread).
class BookEditor {
public:
    // Steps over more books than this run as a job.
    static constexpr std::size_t jobThreshold = 500;
    // Told the ids of the books a step changed, so that their files follow (file upkeep's bookChanged).
    using ChangedBooks = std::function<void(const std::vector<std::int64_t>& bookIDs)>;

    BookEditor(std::shared_ptr<catalog::BookStore> books, std::shared_ptr<catalog::JobStore> jobs,
               ChangedBooks changed = {});

    // The receipt of what changed, with the failure of the write when there was one: books written before a
    // failure keep their new details, and the receipt holds them. An empty receipt and no error: nothing changed.
    // A stopped job gives the receipt of what it wrote.
    using Written = catalog::BookStore::EditWritten;
    Written tryEdit(const std::vector<std::int64_t>& bookIDs, const catalog::DetailsEdit& edit);
    // Puts back what the receipt recorded (`undo` true: undoing an edit; false: redoing one); the result holds the
    // receipt of the opposite step for what it put back, and the failure.
    Written tryUndoOrRedo(const catalog::EditReceipt& receipt, bool undo);

    // The same, a failure given as the empty receipt.
    catalog::EditReceipt edit(const std::vector<std::int64_t>& bookIDs, const catalog::DetailsEdit& edit);
    catalog::EditReceipt undoOrRedo(const catalog::EditReceipt& receipt, bool undo);

private:
    using Write = std::function<Written(const catalog::BookStore::EditProgress&, std::stop_token)>;
    Written step(const std::string& title, std::size_t count, const Write& write);

    std::shared_ptr<catalog::BookStore> books_;
    std::shared_ptr<catalog::JobStore> jobs_;
    ChangedBooks changed_;
};

}  // namespace tomery::libraryfs
