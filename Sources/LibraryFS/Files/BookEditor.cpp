/*
 * Writes detail edits, undos and redos through the book store, with one shared step function
 * deciding how each write runs. Up to 500 books are written on the calling thread; more run inside
 * a job, which hands its result back under a mutex. Either way the callback then receives the ids
 * of the books in the receipt.
 */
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
    auto written = tryEdit(bookIDs, edit);
    // A failure drops the receipt of the books already written; tryEdit gives both.
    return written.error ? EditReceipt{} : std::move(written.receipt);
}

EditReceipt BookEditor::undoOrRedo(const EditReceipt& receipt, bool undo) {
    auto written = tryUndoOrRedo(receipt, undo);
    return written.error ? EditReceipt{} : std::move(written.receipt);
}

BookEditor::Written BookEditor::tryEdit(const std::vector<std::int64_t>& bookIDs, const catalog::DetailsEdit& edit) {
    const std::string title = "Editing " + metadata::text::countText(static_cast<std::int64_t>(bookIDs.size())) + " books";
    return step(title, bookIDs.size(), [&](const catalog::BookStore::EditProgress& progress, std::stop_token stop) {
        return books_->writeEdit(bookIDs, edit, progress, stop);
    });
}

BookEditor::Written BookEditor::tryUndoOrRedo(const EditReceipt& receipt, bool undo) {
    const std::string title = (undo ? "Undoing an edit of " : "Redoing an edit of ") +
                              metadata::text::countText(static_cast<std::int64_t>(receipt.changes.size())) + " books";
    return step(title, receipt.changes.size(),
                [&](const catalog::BookStore::EditProgress& progress, std::stop_token stop) {
                    return books_->writeUndo(receipt, progress, stop);
                });
}

BookEditor::Written BookEditor::step(const std::string& title, std::size_t count, const Write& write) {
    Written result;
    if (count <= jobThreshold) {
        // No progress function and a token that never signals a stop: a step of 500 books runs
        // straight through here, one of 501 becomes a job.
        result = write({}, {});
    } else {
        // The job's thread puts the result in while this one waits for the job to end.
        std::mutex mutex;
        std::optional<Written> held;  // none until the work has written or failed
        auto ran = jobs_->run(title, static_cast<std::int64_t>(count), [&](std::int64_t jobID, std::stop_token stop) -> JobResult {
            auto written = write(
                [&](std::int64_t handled, auto) { (void)jobs_->progress(jobID, handled); }, stop);
            // The count and the error are taken before the move into held, because the job's own
            // answer still needs them.
            const auto changed = static_cast<std::int64_t>(written.receipt.changes.size());
            const auto error = written.error;
            {
                std::lock_guard lock(mutex);
                held = std::move(written);
            }
            // held is filled by now, so a failed or stopped job still hands over the receipt of
            // what it wrote.
            if (error) return std::unexpected(JobError(*error));
            if (stop.stop_requested()) return std::unexpected(JobError::cancellation());
            return metadata::text::countText(changed) + " changed";
        });
        std::lock_guard lock(mutex);
        // What the work left wins over the job's answer, so a stop adds no error of its own to the
        // receipt. The job's error counts only when the work left nothing.
        if (held) result = std::move(*held);
        else if (!ran) result.error = ran.error();
    }
    // The books written follow in their files, also when a later chunk failed.
    if (!result.receipt.empty() && changed_) changed_(result.receipt.bookIDs());
    return result;
}

}  // namespace tomery::libraryfs
