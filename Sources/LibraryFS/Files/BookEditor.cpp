#include "LibraryFS/Files/BookEditor.hpp"

#include "Metadata/TextTools.hpp"

#include <mutex>

namespace tomery::libraryfs {

using catalog::EditReceipt;
using catalog::JobError;
using catalog::JobResult;

BookEditor::BookEditor(std::shared_ptr<catalog::BookStore> books, std::shared_ptr<catalog::JobStore> jobs,
                       ChangedBooks changed)
    : books_(std::move(books)), jobs_(std::move(jobs)), changed_(std::move(changed)) {}

EditReceipt BookEditor::edit(const std::vector<std::int64_t>& bookIDs, const catalog::DetailsEdit& edit) {
    return tryEdit(bookIDs, edit).value_or(EditReceipt{});
}

EditReceipt BookEditor::undoOrRedo(const EditReceipt& receipt, bool undo) {
    return tryUndoOrRedo(receipt, undo).value_or(EditReceipt{});
}

catalog::DbResult<EditReceipt> BookEditor::tryEdit(const std::vector<std::int64_t>& bookIDs,
                                                   const catalog::DetailsEdit& edit) {
    const std::string title = "Editing " + metadata::text::countText(static_cast<std::int64_t>(bookIDs.size())) + " books";
    return step(title, bookIDs.size(), [&](const catalog::BookStore::EditProgress& progress, std::stop_token stop) {
        return books_->edit(bookIDs, edit, progress, stop);
    });
}

catalog::DbResult<EditReceipt> BookEditor::tryUndoOrRedo(const EditReceipt& receipt, bool undo) {
    const std::string title = (undo ? "Undoing an edit of " : "Redoing an edit of ") +
                              metadata::text::countText(static_cast<std::int64_t>(receipt.changes.size())) + " books";
    return step(title, receipt.changes.size(),
                [&](const catalog::BookStore::EditProgress& progress, std::stop_token stop) {
                    return books_->undoEdit(receipt, progress, stop);
                });
}

catalog::DbResult<EditReceipt> BookEditor::step(const std::string& title, std::size_t count, const Write& write) {
    catalog::DbResult<EditReceipt> result;
    if (count <= jobThreshold) {
        result = write({}, {});
    } else {
        // The job's thread puts the result in while this one waits for the job to end.
        std::mutex mutex;
        std::optional<catalog::DbResult<EditReceipt>> held;  // none until the work has written or failed
        auto ran = jobs_->run(title, static_cast<std::int64_t>(count), [&](std::int64_t jobID, std::stop_token stop) -> JobResult {
            auto written = write(
                [&](std::int64_t handled, auto) { (void)jobs_->progress(jobID, handled); }, stop);
            if (!written) {
                std::lock_guard lock(mutex);
                held = std::unexpected(written.error());
                return std::unexpected(JobError(written.error()));
            }
            const auto changed = static_cast<std::int64_t>(written->changes.size());
            {
                std::lock_guard lock(mutex);
                held = std::move(*written);
            }
            if (stop.stop_requested()) return std::unexpected(JobError::cancellation());
            return metadata::text::countText(changed) + " changed";
        });
        std::lock_guard lock(mutex);
        if (held) result = std::move(*held);
        else if (!ran) result = std::unexpected(ran.error());
    }
    if (result && !result->empty() && changed_) changed_(result->bookIDs());
    return result;
}

}  // namespace tomery::libraryfs
