// Recording the results of a batch in the catalog, and moving verified sources to the Trash.
#include "LibraryFS/Import/ImportPipeline.hpp"

#include "LibraryFS/Covers/CoverThumbnails.hpp"
#include "LibraryFS/Files/LibraryFiles.hpp"
#include "Metadata/TextTools.hpp"

#include <algorithm>

namespace tomery::libraryfs {

namespace fs = std::filesystem;
using catalog::CoverState;
using catalog::DuplicateIndex;
using catalog::ImportEventDraft;
using catalog::ImportOutcome;

namespace {

// A file that is already gone or can't be deleted is passed over without a report, so one failure
// doesn't keep the rest of the list in the library.
void removeFiles(const std::vector<catalog::BookFileInfo>& files) {
    for (const auto& file : files) {
        std::error_code ignored;
        fs::remove(file.path, ignored);
    }
}

// Takes the copies of results the catalog did not store back out of the library: every result from `from` on, and
// the new books set aside before it.
void removeUnstored(const std::vector<ImportPipeline::Result>& results, std::size_t from,
                    const std::vector<const ImportPipeline::Copied*>& copied) {
    // Attachments before `from` are already stored, so their files must stay. With a new book A,
    // an attachment B and a new book C, a failure on B gives from = 1: the loop removes B and C,
    // and the list below removes A. With from = results.size() the loop does nothing and just the
    // new books go.
    for (std::size_t i = from; i < results.size(); ++i) {
        if (const auto* attached = std::get_if<ImportPipeline::Attached>(&results[i])) removeFiles(attached->files);
        if (const auto* book = std::get_if<ImportPipeline::Copied>(&results[i])) removeFiles(book->book.files);
    }
    for (const auto* book : copied) removeFiles(book->book.files);
}

// Joins the formats in upper case in file order: an epub and a pdf give "Added EPUB, PDF to the
// book you have".
std::string attachDetail(const std::vector<catalog::BookFileInfo>& files) {
    std::string formats;
    for (const auto& file : files) {
        if (!formats.empty()) formats += ", ";
        formats += metadata::text::toUpper(file.format);
    }
    return "Added " + formats + " to the book you have";
}

// Works on the text alone, without touching the disk, so it still gives a usable key for a file
// that has just been moved away. Symbolic links are not resolved.
std::string standardized(const fs::path& path) { return path.lexically_normal().string(); }

}  // namespace

// Attachments are stored one at a time as they come up; new books are gathered and saved in one
// call after the loop. The events therefore hold failures and attachments in result order, then
// the new books. On an error the copies the catalog didn't take are removed, while attachments
// already stored keep their files.
catalog::DbResult<std::vector<ImportPipeline::TrashEntry>> ImportPipeline::record(
    std::vector<Result> results, bool keepFilesUpdated, const std::optional<std::vector<std::string>>& ranking,
    DuplicateIndex& index, ImportTally& tally, std::vector<ImportEventDraft>& events) const {
    std::vector<TrashEntry> trashList;
    // These point into `results`, which must not be resized or moved from while they are in use.
    std::vector<const Copied*> copied;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (const auto* failed = std::get_if<Failed>(&results[i])) {
            events.push_back(failed->event);
            tally.failed.push_back(failed->event.title + ": " + failed->event.detail.value_or(""));
        } else if (const auto* attached = std::get_if<Attached>(&results[i])) {
            if (auto stored = books->attachFormat(attached->files, attached->bookID, keepFilesUpdated, ranking);
                !stored) {
                removeUnstored(results, i, copied);
                return std::unexpected(stored.error());
            }
            const bool hasEPUB = std::any_of(attached->files.begin(), attached->files.end(),
                                             [](const auto& file) { return file.format == "epub"; });
            if (keepFilesUpdated && hasEPUB && files) files->bookChanged({attached->bookID});
            tally.formatsAdded += static_cast<std::int64_t>(attached->files.size());
            // events.size() is read before the push, so it is the index of the event about to be
            // added: with two events present the entry gets 2. trashOriginals uses it to find the
            // event again.
            trashList.push_back({events.size(), attached->verified});
            events.push_back({ImportOutcome::formatsAdded, attached->title, attachDetail(attached->files),
                              attached->sources, attached->bookID, {}, false});
        } else {
            copied.push_back(&std::get<Copied>(results[i]));
        }
    }
    if (copied.empty()) return trashList;

    std::vector<catalog::ManagedBook> managed;
    managed.reserve(copied.size());
    for (const auto* result : copied) managed.push_back(result->book);
    auto saved = books->saveImported(managed);
    if (!saved) {
        // Passing results.size() as the start spares the attachments, which the loop above has
        // already stored.
        removeUnstored(results, results.size(), copied);
        return std::unexpected(saved.error());
    }

    std::vector<std::pair<std::int64_t, CoverState>> covers;
    for (const auto* result : copied) {
        const auto& book = result->book;
        const auto found = saved->find(book.sourceID);
        // A new book that got no id back is not in the catalog. Its copies are removed, and
        // skipping the rest leaves it without an event, a count or a Trash entry, so its originals
        // stay.
        if (found == saved->end()) {
            removeFiles(book.files);
            continue;
        }
        const std::int64_t id = found->second;
        // The first file is the main one, so a new book must come with at least one file.
        const fs::path mainPath = book.files.front().path;
        trashList.push_back({events.size(), result->verified});
        if (result->unclear) tally.unclear.push_back(id);
        // Planning knew the book by a temporary id. The index outlives the batch, so later batches
        // must find the book under its catalog id, with its formats.
        index.rekey(result->temp, id);
        DuplicateIndex::Known known{id, book.metadata.title.value_or(""), mainPath.string(), {}};
        for (const auto& file : book.files) known.formats.insert(file.format);
        index.add(known, {});
        events.push_back({ImportOutcome::added, book.metadata.title.value_or(mainPath.stem().string()), std::nullopt,
                          result->sources, id, {}, false});
        tally.added += 1;
        tally.addedIDs.push_back(id);
        if (result->cover) {
            // A missing thumbnail store, a failed write and an image that gives no thumbnail all
            // end in the `unwritten` state below.
            const auto written = thumbnails ? thumbnails->write(*result->cover, id)
                                            : std::expected<bool, CoverThumbnails::Error>(false);
            // Only an EPUB main file gives the cover step a second chance; any other book ends without a cover.
            const CoverState unwritten = book.files.front().format == "epub" ? CoverState::pending : CoverState::none;
            covers.emplace_back(id, written && *written ? CoverState::ready : unwritten);
        }
    }
    // The flush comes before the states are stored, so that `ready` isn't recorded for thumbnails
    // whose flush failed.
    if (thumbnails && !covers.empty() && !thumbnails->flush()) covers = unflushedCovers(covers);
    // The books are in the catalog by now, so an error here leaves their files in place.
    if (auto stored = books->setCoverState(covers); !stored) return std::unexpected(stored.error());
    // Called after the states are stored, so a listener that looks in the catalog finds the new
    // one.
    if (onCoverChanged)
        for (const auto& [id, state] : covers) onCoverChanged(id);
    return trashList;
}

bool ImportPipeline::isInCalibreLibrary(const fs::path& file) {
    // Climbs from the file's own folder: for /a/b/c.epub it looks in /a/b, then /a. The root is
    // its own parent, so the loop must stop there or it would never end; a relative path ends at
    // the empty path.
    for (fs::path folder = file.parent_path(); !folder.empty() && folder != folder.root_path();
         folder = folder.parent_path()) {
        std::error_code ec;
        if (fs::exists(folder / "metadata.db", ec)) return true;
    }
    return false;
}

void ImportPipeline::trashOriginals(const std::vector<TrashEntry>& entries, const fs::path& libraryFolder,
                                    std::vector<ImportEventDraft>& events) const {
    if (!trash) return;
    // A path that can't be resolved can't be shown to lie outside the library: it stays where it is.
    std::error_code ec;
    // Links are resolved on both sides, so a source that reaches the library through a symbolic
    // link is still recognized as lying inside it.
    const std::string library = fs::weakly_canonical(libraryFolder, ec).string();
    if (ec || library.empty()) return;
    std::vector<fs::path> toMove;
    for (const auto& entry : entries)
        for (const auto& path : entry.verified) {
            std::error_code resolveError;
            const fs::path resolved = fs::weakly_canonical(path, resolveError);
            if (resolveError || resolved.empty()) continue;
            const std::string text = resolved.string();
            // The added slash keeps the match to whole folder names: with the library at /a/Books,
            // /a/Books/x.epub is left alone but /a/Books2/x.epub may go.
            if (text == library || text.starts_with(library + "/") || isInCalibreLibrary(resolved)) continue;
            // The path goes in as it was given, not resolved, because the results are matched
            // against the entries' own paths below.
            toMove.emplace_back(path);
        }
    if (toMove.empty()) return;
    std::unordered_set<std::string> moved;
    // Events are marked from what the Trash reports as moved, not from what was asked for. One
    // moved file is enough to mark its event.
    for (const auto& url : trash(toMove)) moved.insert(standardized(url));
    for (const auto& entry : entries)
        if (std::any_of(entry.verified.begin(), entry.verified.end(),
                        [&](const std::string& path) { return moved.contains(standardized(path)); }))
            if (entry.event < events.size()) events[entry.event].trashed = true;
}

}  // namespace tomery::libraryfs
