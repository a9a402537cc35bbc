/*
 * Takes books out of the library and brings them back, files and catalog rows together. A deletion
 * either marks the row and moves the files to a numbered folder under `folder_`, or hands the
 * files to the Trash and keeps a snapshot to rebuild the row from; the receipt tells undo() which
 * way to reverse. Purging removes deleted books for good. Work on a book runs under a Hold on its
 * id: moveBookLocked(), putBackLocked() and purgeHeld() expect the caller's, while the other
 * methods ending in Locked take their own.
 */
#include "LibraryFS/Files/BookDeleter.hpp"

#include "Catalog/Settings/SettingKeys.hpp"
#include "Metadata/TextTools.hpp"
#include "LibraryFS/Files/EmptyFolders.hpp"
#include "LibraryFS/Files/FreeNames.hpp"

#include <fmt/format.h>

#include <charconv>
#include <unordered_map>

namespace tomery::libraryfs {

namespace fs = std::filesystem;
using catalog::DbResult;

namespace {

// The folder's path with one "/" at its end, for prefix tests on catalog paths.
std::string folderPrefix(const fs::path& folder) {
    // The closing slash keeps out a neighbour with a longer name: "/Books" becomes "/Books/",
    // which "/Books 2/a.epub" doesn't start with. Normalising first resolves "." and ".." parts in
    // the text.
    std::string text = folder.lexically_normal().string();
    if (!text.ends_with('/')) text += '/';
    return text;
}

bool startsWith(std::string_view path, std::string_view prefix) { return path.starts_with(prefix); }

// Whether the path lies inside the folder, both as written and with links resolved: a file is removed only when
// both say so.
bool liesInside(const fs::path& path, const fs::path& folder) {
    if (!startsWith(path.lexically_normal().string(), folderPrefix(folder))) return false;
    std::error_code ec;
    const fs::path realFolder = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    // Links are resolved for the parent only, because removing a link leaves its target alone. If
    // "/R/7" is a link to "/Docs", the parent resolves to "/Docs" and the file counts as outside
    // "/R".
    const fs::path realParent = fs::weakly_canonical(path.parent_path(), ec);
    if (ec) return false;
    return startsWith(folderPrefix(realParent), folderPrefix(realFolder));
}

// A whole decimal integer with an optional sign that fits in 64 bits.
std::optional<std::int64_t> parseID(std::string_view text) {
    // from_chars takes no plus sign, so it is cut off here; "+-5" is refused, as it would
    // otherwise read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Lets the daily work purge through the deleter, with the same Holds and file checks, and keeps
// the deleter alive.
class DeleterPurge final : public DailyWork::Purge {
public:
    explicit DeleterPurge(std::shared_ptr<BookDeleter> deleter) : deleter_(std::move(deleter)) {}
    DbResult<std::vector<std::int64_t>> deletedBefore(double seconds) override {
        return deleter_->books()->deletedBefore(seconds);
    }
    void purge(const std::vector<std::int64_t>& bookIDs) override { deleter_->purge(bookIDs); }

private:
    std::shared_ptr<BookDeleter> deleter_;
};

catalog::DatabaseError fileError(const MoveError& error) {
    return catalog::DatabaseError::fileSystem(error.code.value(), error.message);
}

}  // namespace

// Exclusive claim on a set of book ids for the life of the object. The constructor waits until
// none of them is held, then takes them all in one step under the mutex, so overlapping Holds, say
// {1, 2} and {2, 3}, can't each keep a part and wait for the other. It isn't re-entrant: a thread
// that asks again for an id it holds waits forever.
class BookDeleter::Hold {
public:
    Hold(BookDeleter& deleter, std::vector<std::int64_t> ids) : deleter_(deleter), ids_(std::move(ids)) {
        std::unique_lock lock(deleter_.mutex_);
        deleter_.released_.wait(lock, [&] {
            return std::none_of(ids_.begin(), ids_.end(), [&](std::int64_t id) { return deleter_.held_.contains(id); });
        });
        deleter_.held_.insert(ids_.begin(), ids_.end());
    }
    ~Hold() {
        {
            std::lock_guard lock(deleter_.mutex_);
            for (const auto id : ids_) deleter_.held_.erase(id);
        }
        deleter_.released_.notify_all();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    BookDeleter& deleter_;
    std::vector<std::int64_t> ids_;
};

BookDeleter::BookDeleter(std::shared_ptr<catalog::BookStore> books, std::shared_ptr<catalog::JobStore> jobs,
                         catalog::SettingsStore settings, std::shared_ptr<LibraryFiles> files, Recycle recycle,
                         FileMover mover, fs::path folder)
    : books_(std::move(books)),
      jobs_(std::move(jobs)),
      settings_(std::move(settings)),
      files_(std::move(files)),
      recycle_(std::move(recycle)),
      mover_(std::move(mover)),
      folder_(std::move(folder)) {}

catalog::LibrarySettings BookDeleter::currentSettings() const {
    auto settings = settings_.settings();
    return settings ? *settings : catalog::LibrarySettings();
}

fs::path BookDeleter::freeFileURL(const fs::path& folder, const std::string& name,
                                  std::unordered_set<std::string>& taken) {
    const fs::path asPath(name);
    const std::string stem = asPath.stem().string();
    const std::string extension = asPath.extension().string();
    // Tries the plain name first, then numbers from 2: "Dune.epub", "Dune 2.epub", "Dune 3.epub".
    // The chosen name is claimed in `taken` before the file has been moved there.
    for (std::int64_t n = 1;; ++n) {
        const fs::path candidate = folder / (n == 1 ? name : fmt::format("{} {}{}", stem, n, extension));
        const std::vector<std::string> candidates = {candidate.string()};
        if (isFreeName(candidates, {}, taken)) {
            claimNames(candidates, taken);
            return candidate;
        }
    }
}

std::shared_ptr<DailyWork::Purge> BookDeleter::dailyPurge(std::shared_ptr<BookDeleter> deleter) {
    return std::make_shared<DeleterPurge>(std::move(deleter));
}

// --- Deleting and putting back

DbResult<DeletionReceipt> BookDeleter::deleteBooks(const std::vector<std::int64_t>& bookIDs, double time,
                                                   std::optional<catalog::DeleteDestination> destination) {
    const auto settings = currentSettings();
    const auto where = destination.value_or(settings.value(catalog::SettingKeys::deleteTo()));
    const fs::path library = settings.libraryFolder();
    DeletionReceipt receipt;
    receipt.destination = where;
    if (where == catalog::DeleteDestination::trash) {
        receipt.trashed = moveToTrashLocked(bookIDs, library);
        for (const auto& book : receipt.trashed) receipt.ids.push_back(book.snapshot.id);
        return receipt;
    }
    DbResult<std::vector<std::int64_t>> marked;
    {
        // The Hold covers just the marking and ends before the files move, because moveOne takes a
        // Hold for each book and would otherwise wait for this one. A book put back in between is
        // left alone by moveBookLocked(), which looks at the deletion mark again.
        const Hold hold(*this, bookIDs);
        marked = books_->markDeleted(bookIDs, time);
    }
    if (!marked) return std::unexpected(marked.error());
    // A move that fails doesn't undo the deletion: the book stays marked and in the receipt, and
    // reconcile() deals with such books later.
    if (!marked->empty()) moveToRecentlyDeletedLocked(*marked, library);
    receipt.ids = std::move(*marked);
    return receipt;
}

DbResult<void> BookDeleter::undo(const DeletionReceipt& receipt) {
    if (receipt.destination == catalog::DeleteDestination::trash) {
        restoreFromTrashLocked(receipt.trashed);
        return {};
    }
    return putBack(receipt.ids);
}

DbResult<void> BookDeleter::putBack(const std::vector<std::int64_t>& bookIDs) {
    const Hold hold(*this, bookIDs);
    return putBackLocked(bookIDs);
}

DbResult<void> BookDeleter::putBackLocked(const std::vector<std::int64_t>& bookIDs) {
    auto out = books_->putBack(bookIDs);
    if (!out) return std::unexpected(out.error());
    if (!out->empty() && files_) files_->putBack(*out);
    return {};
}

void BookDeleter::moveToRecentlyDeleted(const std::vector<std::int64_t>& bookIDs, const fs::path& library) {
    moveToRecentlyDeletedLocked(bookIDs, library);
}

void BookDeleter::moveToRecentlyDeletedLocked(const std::vector<std::int64_t>& bookIDs, const fs::path& library) {
    if (bookIDs.empty()) return;
    bool acrossVolumes = false;
    if (auto first = books_->files(bookIDs.front()); first && !first->empty())
        acrossVolumes = !mover_.sameVolume(first->front().path, folder_);
    const auto moveOne = [&](std::int64_t id) {
        const Hold hold(*this, {id});
        return moveBookLocked(id, library);
    };
    // Small batches within a volume move at once on the caller's thread; others run as a job that
    // reports progress and can be cancelled. A book that fails to move doesn't stop the rest.
    if (bookIDs.size() <= booksWithoutJob && !acrossVolumes) {
        for (auto id : bookIDs) (void)moveOne(id);
        return;
    }
    const std::string title = bookIDs.size() == 1
                                  ? std::string("Moving 1 book to Recently Deleted")
                                  : fmt::format("Moving {} books to Recently Deleted",
                                                metadata::text::countText(static_cast<std::int64_t>(bookIDs.size())));
    (void)jobs_->run(title, static_cast<std::int64_t>(bookIDs.size()),
                     [&](std::int64_t jobID, std::stop_token stop) -> catalog::JobResult {
                         std::int64_t failures = 0;
                         for (std::size_t i = 0; i < bookIDs.size(); ++i) {
                             // Checked between books, so cancelling doesn't stop in the middle of
                             // one; the books not reached stay marked as deleted.
                             if (stop.stop_requested()) return std::unexpected(catalog::JobError::cancellation());
                             if (!moveOne(bookIDs[i])) ++failures;
                             if ((i + 1) % progressStep == 0)
                                 (void)jobs_->progress(jobID, static_cast<std::int64_t>(i + 1));
                         }
                         if (failures == 0) return std::optional<std::string>();
                         return fmt::format("{} books couldn’t be moved to Recently Deleted", metadata::text::countText(failures));
                     });
}

DbResult<void> BookDeleter::moveBookIntoRecentlyDeleted(std::int64_t bookID, const fs::path& library) {
    const Hold hold(*this, {bookID});
    return moveBookLocked(bookID, library);
}

DbResult<void> BookDeleter::moveBookLocked(std::int64_t bookID, const fs::path& library) {
    auto book = books_->book(bookID);
    if (!book) return std::unexpected(book.error());
    // Read under the Hold, so a book that is gone or was put back since the request is left alone,
    // which counts as success.
    if (!*book || !(*book)->deletedAt) return {};
    auto files = books_->files(bookID);
    if (!files) return std::unexpected(files.error());
    const fs::path bookFolder = folder_ / std::to_string(bookID);
    const std::string prefix = folderPrefix(bookFolder);
    // A book without files counts as in place too, as all_of is true for an empty list.
    const bool inPlace = std::all_of(files->begin(), files->end(),
                                     [&](const catalog::BookFileInfo& f) { return startsWith(f.path, prefix); });
    if (inPlace) return {};

    std::unordered_set<std::string> taken;
    std::vector<catalog::BookFileInfo> moved;
    std::vector<std::pair<fs::path, fs::path>> done;  // former path, new path
    for (const auto& file : *files) {
        if (startsWith(file.path, prefix)) {
            moved.push_back(file);
            continue;
        }
        const fs::path source(file.path);
        // The file keeps the name of its last folder: book 42's "Herbert/Dune/a.epub" goes to
        // "42/Dune/a.epub" under `folder_`. Sharing `taken` across the loop keeps two files of the
        // same name apart.
        const fs::path target =
            freeFileURL(bookFolder / source.parent_path().filename(), source.filename().string(), taken);
        if (auto ok = mover_.move(source, target); !ok) {
            // All or none: the files moved so far go back.
            for (auto it = done.rbegin(); it != done.rend(); ++it) (void)mover_.move(it->second, it->first);
            return std::unexpected(fileError(ok.error()));
        }
        done.emplace_back(source, target);
        catalog::BookFileInfo entry = file;
        entry.path = target.string();
        moved.push_back(std::move(entry));
    }
    if (auto relocated = books_->relocate(bookID, moved); !relocated) return std::unexpected(relocated.error());
    for (const auto& [former, now] : done) removeEmptyFolders(former.parent_path(), {library, folder_});
    return {};
}

// --- The Trash

std::vector<TrashedBook> BookDeleter::moveToTrash(const std::vector<std::int64_t>& bookIDs, const fs::path& library) {
    return moveToTrashLocked(bookIDs, library);
}

std::vector<TrashedBook> BookDeleter::moveToTrashLocked(const std::vector<std::int64_t>& bookIDs,
                                                        const fs::path& library) {
    std::vector<TrashedBook> trashed;
    for (auto id : bookIDs) {
        const Hold hold(*this, {id});
        // Taken while the row still exists, because restoreFromTrashLocked() rebuilds the book
        // from it.
        auto snapshot = books_->snapshot(id);
        if (!snapshot || !*snapshot) continue;
        // Books in Recently Deleted never go to the Trash.
        if (!(*snapshot)->isManaged() || (*snapshot)->deletedAt()) continue;
        std::vector<fs::path> urls;
        if (auto files = books_->files(id))
            for (const auto& file : *files) urls.emplace_back(file.path);

        // An empty answer stands for nothing moved, also when there are no files or no recycler;
        // such a book is skipped below and keeps its row.
        const auto answer = urls.empty() || !recycle_ ? decltype(recycle_(urls)){} : recycle_(urls);
        TrashedBook book{**snapshot, {}};
        for (const auto& [former, inTrash] : answer) book.locations.emplace(former.string(), inTrash.string());
        auto bringBack = [&] {
            for (const auto& [former, inTrash] : book.locations) (void)mover_.move(inTrash, former);
        };
        // All or none: with two files and just one in the answer, that one is moved back and the
        // book stays in the catalog.
        const bool allWent = !urls.empty() && !answer.empty() &&
                             std::all_of(urls.begin(), urls.end(), [&](const fs::path& u) { return answer.contains(u); });
        if (!allWent) {
            bringBack();
            continue;
        }
        if (!books_->purge({id})) {
            bringBack();
            continue;
        }
        for (const auto& url : urls) removeEmptyFolders(url.parent_path(), {library});
        trashed.push_back(std::move(book));
    }
    return trashed;
}

void BookDeleter::restoreFromTrash(const std::vector<TrashedBook>& books) {
    restoreFromTrashLocked(books);
}

void BookDeleter::restoreFromTrashLocked(const std::vector<TrashedBook>& books) {
    for (const auto& book : books) {
        const Hold hold(*this, {book.snapshot.id});
        std::unordered_map<std::string, std::string> restored;
        std::unordered_set<std::string> taken;
        // The former name may be in use again, so a file can come back as "Dune 2.epub".
        // `restored` maps each former path to the one it really got, for the store to use with the
        // snapshot.
        for (const auto& [former, inTrash] : book.locations) {
            const fs::path formerPath(former);
            const fs::path target =
                freeFileURL(formerPath.parent_path(), formerPath.filename().string(), taken);
            if (mover_.move(inTrash, target)) restored.emplace(former, target.string());
        }
        // One file back is enough to restore the book; with none, the catalog is left as it is.
        if (!restored.empty()) (void)books_->restoreSnapshot(book.snapshot, restored);
    }
}

// --- Upkeep

DbResult<void> BookDeleter::emptyRecentlyDeleted() {
    auto all = books_->deletedBefore(std::nullopt);
    if (!all) return std::unexpected(all.error());
    purgeLocked(*all);
    sweepLocked();
    return {};
}

DbResult<void> BookDeleter::emptyRecentlyDeleted(const std::vector<std::int64_t>& counted) {
    auto all = books_->deletedBefore(std::nullopt);
    if (!all) return std::unexpected(all.error());
    // Purges only books that were counted and are still deleted: with {1, 2, 3} counted and {2, 3,
    // 4} deleted now, 2 and 3 go.
    const std::unordered_set<std::int64_t> there(all->begin(), all->end());
    std::vector<std::int64_t> still;
    for (const auto id : counted)
        if (there.contains(id)) still.push_back(id);
    purgeLocked(still);
    sweepLocked();
    return {};
}

DbResult<void> BookDeleter::purgeExpired(double now) {
    auto expired = books_->deletedBefore(now - keepingTime);
    if (!expired) return std::unexpected(expired.error());
    if (!expired->empty()) purgeLocked(*expired);
    return {};
}

DbResult<void> BookDeleter::reconcile() {
    auto misplaced = books_->misplacedDeleted(folder_);
    if (!misplaced) return std::unexpected(misplaced.error());
    // Repairs both ways in which marks and files can disagree: deleted books outside `folder_`
    // move in, live books inside it go back. The first call takes its own Holds; the second needs
    // one here.
    if (!misplaced->deletedOutside.empty())
        moveToRecentlyDeletedLocked(misplaced->deletedOutside, currentSettings().libraryFolder());
    if (!misplaced->liveInside.empty() && files_) {
        const Hold hold(*this, misplaced->liveInside);
        files_->putBack(misplaced->liveInside);
    }
    return {};
}

void BookDeleter::purge(const std::vector<std::int64_t>& bookIDs) { purgeLocked(bookIDs); }

void BookDeleter::purgeLocked(const std::vector<std::int64_t>& bookIDs) {
    // Works in chunks so that a long purge holds few books at a time. With a purgeChunk of 100,
    // 250 ids would take three rounds.
    for (std::size_t start = 0; start < bookIDs.size(); start += purgeChunk) {
        const std::vector<std::int64_t> chunk(bookIDs.begin() + static_cast<std::ptrdiff_t>(start),
                                              bookIDs.begin() + static_cast<std::ptrdiff_t>(
                                                                    std::min(bookIDs.size(), start + purgeChunk)));
        const Hold hold(*this, chunk);
        purgeHeld(chunk);
    }
}

void BookDeleter::purgeHeld(const std::vector<std::int64_t>& bookIDs) {
    const fs::path library = currentSettings().libraryFolder();
    const std::string libraryPrefix = folderPrefix(library);
    std::vector<std::int64_t> gone;
    for (auto id : bookIDs) {
        auto files = books_->files(id);
        std::vector<catalog::BookFileInfo> list = files ? std::move(*files) : std::vector<catalog::BookFileInfo>{};
        // Files left in the library folder by a failed move go into Recently Deleted first; when they can't, the
        // book stays there (with its row) until a later repair moves them.
        auto leftBehind = [&] {
            // Both tests are needed, since `folder_` may itself lie inside the library folder.
            return std::any_of(list.begin(), list.end(), [&](const catalog::BookFileInfo& f) {
                return startsWith(fs::path(f.path).lexically_normal().string(), libraryPrefix) &&
                       !liesInside(f.path, folder_);
            });
        };
        if (leftBehind()) {
            if (!moveBookLocked(id, library)) continue;
            auto again = books_->files(id);
            if (!again) continue;
            list = std::move(*again);
            // Tested again because moveBookLocked() answers success without moving a book that is
            // no longer marked deleted; such a book keeps its files and its row.
            if (leftBehind()) continue;
        }
        for (const auto& file : list) {
            if (!liesInside(file.path, folder_)) continue;  // never removed outside Recently Deleted
            std::error_code ignored;
            fs::remove(file.path, ignored);
        }
        // Clears the book's numbered folder with whatever else is in it. A folder that stays is
        // left to sweepLocked(), once the row is gone.
        std::error_code ignored;
        fs::remove_all(folder_ / std::to_string(id), ignored);
        // Rows go in one call after the files, so a purge cut short leaves books that can be
        // listed and purged again.
        gone.push_back(id);
    }
    (void)books_->purge(gone);
}

void BookDeleter::sweepRecentlyDeleted() { sweepLocked(); }

void BookDeleter::sweepLocked() {
    std::error_code ec;
    std::vector<std::string> names;
    // The names are gathered first, so nothing is removed from the folder while it is being read.
    // A missing folder ends the loop at once.
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    for (const auto& name : names) {
        const auto id = parseID(name);
        if (!id) continue;
        const Hold hold(*this, {*id});
        auto book = books_->book(*id);
        if (!book || *book) continue;  // a lookup that fails, or a book that exists, keeps the entry
        std::error_code ignored;
        // Removes by the name found, as "+7" and "7" both parse to 7; a name such as "Notes" was
        // passed over above.
        fs::remove_all(folder_ / name, ignored);
    }
}

}  // namespace tomery::libraryfs
