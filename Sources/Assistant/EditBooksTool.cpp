/*
 * Checks a request to change book details, then writes it in slices through the book store and
 * tells the library files which books changed. The arguments are tried on blank details first, so
 * most refusals come before any write. A small selection is written in the call; a larger one goes
 * to a background task that runs a job, and the call waits only until it has the job's id. Both
 * paths share the same slicing and writing, and both hand over the books already changed when a
 * later slice fails.
 */
#include "Assistant/EditBooksTool.hpp"

#include "Assistant/BookSelector.hpp"
#include "Assistant/Schema.hpp"
#include "Assistant/TomeryTools.hpp"
#include "LibraryFS/Files/LibraryFiles.hpp"
#include "Metadata/TextTools.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>

namespace tomery::assistant {

namespace {

using metadata::BookMetadata;

// Why a write of the book store failed: its own text, or a refusal of the detail arguments.
struct EditError {
    // The constructors below are implicit so that a store error or a refused argument can stand
    // wherever an EditError is expected. Only the text survives, which is all that ToolFailure and
    // JobError take from it.
    std::string text;
    EditError(const catalog::DatabaseError& error) : text(error.description()) {}  // NOLINT: the store's error
    EditError(ToolFailure failure) : text(std::move(failure.description)) {}      // NOLINT
};

// The slices of 50 ids in order.
std::vector<std::vector<std::int64_t>> batches(const std::vector<std::int64_t>& ids) {
    std::vector<std::vector<std::int64_t>> slices;
    // 120 ids give slices of 50, 50 and 20, the last cut short by the min; no ids give no slices,
    // so nothing is written.
    for (std::size_t start = 0; start < ids.size(); start += EditBooks::batchSize)
        slices.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(start),
                            ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + EditBooks::batchSize)));
    return slices;
}

// Writes one batch: each live book gets the arguments applied to its details; the ids that changed.
std::expected<std::vector<std::int64_t>, EditError> writeBatch(catalog::BookStore& books,
                                                               const std::vector<std::int64_t>& batch,
                                                               const Arguments& arguments) {
    return books.updateDetailsOfBooks(
        batch, [&](const catalog::Book& book) -> std::expected<std::optional<BookMetadata>, EditError> {
            // An empty optional leaves the book as it is. The ids were picked before this write,
            // and in a job possibly long before, so a book may have been deleted since.
            if (book.deletedAt) return std::optional<BookMetadata>();
            auto edited = TomeryTools::detailsEditFromArguments(arguments, book.metadata());
            if (!edited) return std::unexpected(EditError(edited.error()));
            return std::optional(std::move(*edited));
        });
}

void handToFiles(const std::shared_ptr<libraryfs::LibraryFiles>& files, const std::vector<std::int64_t>& changed) {
    // An empty list or a missing LibraryFiles makes this a no-op, so callers can use it on every
    // way out without checking first.
    if (!changed.empty() && files) files->bookChanged(changed);
}

// The job's id, handed from its work to the call that waits for it; closed without one when the job never ran.
class JobHandOff {
public:
    void give(std::int64_t id) {
        std::lock_guard lock(mutex_);
        // The first of give and close decides: an id that comes after close is ignored, and a
        // close after give leaves the id in place. That lets several paths close the hand-off
        // without harm.
        if (!closed_) id_ = id;
        closed_ = true;
        ready_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ready_.notify_all();
    }
    std::optional<std::int64_t> wait() {
        std::unique_lock lock(mutex_);
        // The condition is checked before sleeping, so an id given before the caller gets here is
        // not missed.
        ready_.wait(lock, [&] { return closed_; });
        return id_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<std::int64_t> id_;
    bool closed_ = false;
};

std::expected<JSON, ToolFailure> editDirectly(const AssistantServices& services, const std::vector<std::int64_t>& ids,
                                              const Arguments& arguments) {
    const auto& files = services.files;
    std::vector<std::int64_t> changed;
    for (const auto& batch : batches(ids)) {
        auto written = writeBatch(*services.books, batch, arguments);
        if (!written) {
            // The batches before it stay written: their files follow, and the agent hears which they were.
            handToFiles(files, changed);
            std::string text = std::move(written.error().text);
            if (!changed.empty()) text += " Books changed before it: " + idListText(changed) + ".";
            return std::unexpected(ToolFailure{std::move(text)});
        }
        changed.insert(changed.end(), written->begin(), written->end());
    }
    handToFiles(files, changed);
    // Counts every selected id the store didn't report as changed, including books deleted since
    // the selection: 80 ids with 75 changed leave 5. It relies on the changed ids being a subset
    // of the selected ones.
    const auto unchanged = static_cast<std::int64_t>(ids.size() - changed.size());
    return JSON::object({{"changed", idArray(changed)}, {"unchanged", unchanged}});
}

std::expected<JSON, ToolFailure> editAsJob(const AssistantServices& services, const std::vector<std::int64_t>& ids,
                                           const Arguments& arguments) {
    const auto count = static_cast<std::int64_t>(ids.size());
    const std::string title = "Editing " + metadata::text::countText(count) + " books";
    auto handOff = std::make_shared<JobHandOff>();
    // Closes the hand-off when the task ends or is dropped unstarted.
    auto closer = std::shared_ptr<void>(nullptr, [handOff](void*) { handOff->close(); });

    // Everything the task needs is captured by value, because the caller returns once it has the
    // job's id and its references would then dangle.
    services.tasks->start("edit_books", [books = services.books, jobs = services.jobs, files = services.files, ids,
                                         arguments, title, handOff, closer](std::stop_token outer) {
        // Captures by reference the task's own copies and its stop token, so it must not be called
        // after the run below has returned.
        auto body = [&](std::int64_t job, std::stop_token stop) -> catalog::JobResult {
            // Given before the first slice, so the caller can answer without waiting for any book
            // to be written.
            handOff->give(job);
            std::vector<std::int64_t> changed;
            std::int64_t done = 0;
            for (const auto& batch : batches(ids)) {
                // Either the job or the task around it can be stopped, so both tokens are checked.
                // The check sits between slices: a stop during a write takes effect before the
                // next one, and a stop during the last slice no longer cancels the job.
                if (stop.stop_requested() || outer.stop_requested()) {
                    handToFiles(files, changed);
                    return std::unexpected(catalog::JobError::cancellation());
                }
                auto written = writeBatch(*books, batch, arguments);
                if (!written) {
                    handToFiles(files, changed);
                    return std::unexpected(catalog::JobError(std::move(written.error().text)));
                }
                changed.insert(changed.end(), written->begin(), written->end());
                // Progress counts books gone through, not books changed, so 120 ids report 50, 100
                // and 120 even if few of them differ.
                done += static_cast<std::int64_t>(batch.size());
                (void)jobs->progress(job, done);
            }
            handToFiles(files, changed);
            return metadata::text::countText(static_cast<std::int64_t>(changed.size())) + " changed";
        };
        (void)jobs->run(title, static_cast<std::int64_t>(ids.size()), body);
        // Releases the caller when the run returned without calling the body. After a normal start
        // the id is already given and this does nothing.
        handOff->close();
    });
    // The deleter runs when the last copy of closer goes, even though the pointer is null.
    // Dropping this copy leaves the task's as the last one; if it were kept, a task dropped
    // unstarted would never close the hand-off and the wait below would block forever.
    closer.reset();

    const auto job = handOff->wait();
    if (!job) return std::unexpected(ToolFailure{"The edit couldn't start as a job."});
    return JSON::object({{"started", true}, {"job", *job}, {"title", title}, {"books", count}});
}

std::string description() {
    return fmt::format(
        "Changes the details of books named by ids, or picked by where (a SELECT of ids) with expect. Only the fields "
        "given change; null clears one. tags replaces every tag; add_tags and remove_tags change some. Tomery keeps "
        "sort order, the search index and files on disk in line, as an edit in the app does. Up to {} books are "
        "changed before it returns; more (up to {}) run as a job.",
        EditBooks::directLimit, EditBooks::selectionLimit);
}

JSON inputSchema() {
    auto text = [](std::string_view description) { return Schema::string(description); };
    auto nullableText = [&](std::string_view description) { return Schema::nullable(text(description)); };
    JSON::Object properties{
        {"title", text("Title. One book only.")},
        {"authors", Schema::stringList("Every author, in order.")},
        {"author_sort", nullableText("How the first author sorts, such as \u201COrrindel, Mara T.\u201D; null for the "
                                     "one their name gives.")},
        {"series", nullableText("Series name, or null to take the books out of their series.")},
        {"series_index", Schema::nullable(Schema::number("Number in the series, such as 3 or 2.5. One book only."))},
        {"publisher", nullableText("Publisher.")},
        {"published", nullableText("First published, as YYYY or YYYY-MM-DD.")},
        {"language", nullableText("Language code, such as en.")},
        {"summary", nullableText("The description.")},
        {"isbn", nullableText("ISBN. One book only.")},
        {"tags", Schema::stringList("Every tag, replacing the current ones.")},
        {"add_tags", Schema::stringList("Tags to add.")},
        {"remove_tags", Schema::stringList("Tags to remove.")},
    };
    return Schema::object(withSelectionProperties(std::move(properties)));
}

}  // namespace

Tool editBooksSchema(const AssistantServices& services) {
    Tool tool;
    tool.name = "edit_books";
    tool.title = "Edit book details";
    tool.description = description();
    tool.input = inputSchema();
    tool.readOnly = false;
    tool.destructive = true;
    tool.idempotent = true;
    tool.openWorld = false;
    tool.run = [services](const Arguments& arguments) -> std::expected<JSON, ToolFailure> {
        auto ids = selectedLiveBookIDs(arguments, services, EditBooks::selectionLimit);
        if (!ids) return std::unexpected(ids.error());

        // Tests for the key, not its value, so a field given as null counts as a change; otherwise
        // a request that only clears the publisher would be refused.
        if (std::ranges::none_of(EditBooks::fields, [&](auto key) { return arguments.values.contains(key); })) {
            std::string names;
            for (const auto key : EditBooks::fields) names += (names.empty() ? "" : ", ") + std::string(key);
            return std::unexpected(ToolFailure{"Name a field to change: " + names + "."});
        }
        if (ids->size() >= 2)
            for (const auto key : EditBooks::oneBookFields)
                if (arguments.present(key))
                    return std::unexpected(ToolFailure{fmt::format(
                        "\u201C{}\u201D belongs to one book: change it one book at a time.", key)});
        // A trial on blank details whose result is thrown away. It turns a malformed argument into
        // a direct refusal; without it, the error would appear only once a slice is being written,
        // or as a failed job after the call had already answered.
        if (auto tried = TomeryTools::detailsEditFromArguments(arguments, BookMetadata()); !tried)
            return std::unexpected(tried.error());

        if (static_cast<std::int64_t>(ids->size()) <= EditBooks::directLimit)
            return editDirectly(services, *ids, arguments);
        return editAsJob(services, *ids, arguments);
    };
    return tool;
}

}  // namespace tomery::assistant
