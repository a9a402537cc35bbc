/*
 * Reads books' read states, changes them and writes them back, slice by slice. The public methods
 * that write hand a lambda to `writeSlices`, which runs it inside a transaction for each slice.
 * Within a slice the rows come from `readBooks`, and from `lookUpProgress` where reading progress
 * decides; `writeState` then stores the outcome. A lambda gathers its results in a local list and
 * adds them to the call's list only as its last step, so a slice that fails halfway reports
 * nothing. What a write returns is the input for `restore` or `undoChanges`.
 */
#include "Catalog/Stores/ReadStateStore.hpp"

#include "Catalog/Database/Chunked.hpp"
#include "Catalog/Stores/BookStoreSupport.hpp"

#include <algorithm>
#include <span>
#include <unordered_map>

namespace tomery::catalog {

namespace {

// The ids arrive as one JSON text, so the statement has a single placeholder whatever the length
// of the list. `IN` yields a row once however often its id is listed, and there is no set order.
constexpr const char* readBooksSQL =
    "SELECT \"id\", \"title\", \"readState\", \"readStartedAt\", \"readFinishedAt\", \"readStateByHand\", "
    "\"deletedAt\" IS NOT NULL AS \"deleted\"\n"
    "FROM \"books\" WHERE \"id\" IN (SELECT \"value\" FROM json_each(?))";

// Progress has two sources: the rows of the person marked `isSelf`, and the Amazon titles with a
// fraction above 0. `UNION ALL` may give several rows for one book; `lookUpProgress` picks among
// them. The id list stands in both halves and is bound twice.
constexpr const char* progressSQL =
    "SELECT \"bookID\", \"fraction\", \"readAt\" FROM \"readingProgress\"\n"
    "JOIN \"people\" ON \"people\".\"id\" = \"personID\" AND \"people\".\"isSelf\"\n"
    "WHERE \"bookID\" IN (SELECT \"value\" FROM json_each(?))\n"
    "UNION ALL\n"
    "SELECT \"bookID\", \"fraction\", \"readAt\" FROM \"amazonTitles\"\n"
    "WHERE \"bookID\" IN (SELECT \"value\" FROM json_each(?)) AND \"fraction\" > 0";

// The placeholders are filled by position from the list in `writeState`, so both must change
// together. An id without a row updates nothing and is no error.
constexpr const char* writeSQL =
    "UPDATE \"books\" SET \"readState\" = ?, \"readStartedAt\" = ?, \"readFinishedAt\" = ?, \"readStateByHand\" = ? "
    "WHERE \"id\" = ?";

// The furthest point reached on one book, by the most recent of its sources.
struct Progress {
    double fraction = 0;
    std::optional<double> readAt;

    // Whether a later row replaces this entry: a newer read time wins, then the larger fraction.
    bool yieldsTo(const Progress& row) const {
        // An entry with a time beats one without, whatever the fractions: 0.2 read at 100 replaces
        // 0.8 with no time, and is not replaced by it. At equal times 0.5 replaces 0.3. The
        // outcome therefore does not depend on the order in which the query returns its rows.
        if (row.readAt && !readAt) return true;
        if (row.readAt && readAt) return *row.readAt > *readAt || (*row.readAt == *readAt && row.fraction > fraction);
        return !row.readAt && !readAt && row.fraction > fraction;
    }
};

// A stored state number: 1 reading, 2 read, anything else unread.
ReadState storedState(std::int64_t code) {
    if (code == 1) return ReadState::reading;
    if (code == 2) return ReadState::read;
    return ReadState::unread;
}

// Keeps the order and any repeats; the query that takes the ids folds repeats.
template <class T>
std::vector<std::int64_t> idsOf(std::span<const T> items, auto id) {
    std::vector<std::int64_t> ids;
    ids.reserve(items.size());
    for (const auto& item : items) ids.push_back(id(item));
    return ids;
}

// Rows of deleted books come back too, marked as such, so callers that must leave them alone check
// `deleted` themselves.
DbResult<std::vector<ReadStateStore::Fetched>> readBooks(Connection& c, const std::vector<std::int64_t>& ids) {
    std::vector<ReadStateStore::Fetched> books;
    auto status = c.forEachRow(readBooksSQL, {support::idsJSON(ids)}, [&](const Row& row) -> DbResult<void> {
        RowDecoder d(row);
        ReadStateStore::Fetched book;
        book.snapshot.bookID = d.required<std::int64_t>("id");
        book.title = d.required<std::string>("title");
        book.snapshot.state = storedState(d.required<std::int64_t>("readState"));
        book.snapshot.startedAt = d.optional<double>("readStartedAt");
        book.snapshot.finishedAt = d.optional<double>("readFinishedAt");
        book.snapshot.byHand = d.required<std::int64_t>("readStateByHand") != 0;
        book.deleted = d.required<std::int64_t>("deleted") != 0;
        // The fields above are usable only once `finish` succeeds, so the book joins the list
        // after this check.
        if (auto s = d.finish(); !s) return s;
        books.push_back(std::move(book));
        return {};
    });
    if (!status) return std::unexpected(status.error());
    return books;
}

DbResult<std::unordered_map<std::int64_t, Progress>> lookUpProgress(Connection& c,
                                                                    const std::vector<std::int64_t>& ids) {
    const auto list = support::idsJSON(ids);
    std::unordered_map<std::int64_t, Progress> entries;
    auto status = c.forEachRow(progressSQL, {list, list}, [&](const Row& row) -> DbResult<void> {
        RowDecoder d(row);
        const auto bookID = d.required<std::int64_t>("bookID");
        const Progress progress{d.required<double>("fraction"), d.optional<double>("readAt")};
        if (auto s = d.finish(); !s) return s;
        // `try_emplace` leaves an entry that is already there untouched, so the held one can be
        // compared with the new row before it is replaced.
        const auto [entry, inserted] = entries.try_emplace(bookID, progress);
        if (!inserted && entry->second.yieldsTo(progress)) entry->second = progress;
        return {};
    });
    if (!status) return std::unexpected(status.error());
    return entries;
}

// Writes the state and both times, with the by-hand mark given.
DbResult<void> writeState(Connection& c, const ReadStateSnapshot& s, bool byHand) {
    // The mark comes from `byHand`, not from `s.byHand`; a caller that compares snapshots later
    // must keep the two equal.
    return c.execute(writeSQL, {s.state, s.startedAt, s.finishedAt, byHand, s.bookID});
}

// Runs `slice` on each slice of `items`, one write transaction each, raising `edits` first when it is given.
template <class T, class Slice>
DbResult<void> writeSlices(DatabaseWriter& database, UserEdits* edits, const std::vector<T>& items, Slice slice) {
    // With 600 items the slices hold 250, 250 and 100. If the second fails, the first stays
    // committed and the third is not started.
    for (const auto part : chunked(items, ReadStateStore::sliceSize)) {
        if (edits) edits->bump();
        if (auto s = database.write([&](Connection& c) { return slice(c, part); }); !s) return s;
    }
    return {};
}

}  // namespace

// An id repeated within one slice gives one snapshot, but repeated in two slices it gives two, as
// each slice is a query of its own.
DbResult<std::vector<ReadStateSnapshot>> ReadStateStore::snapshots(const std::vector<std::int64_t>& bookIDs) const {
    std::vector<ReadStateSnapshot> result;
    for (const auto part : chunked(bookIDs, sliceSize)) {
        auto books = database->read([&](Connection& c) { return readBooks(c, {part.begin(), part.end()}); });
        if (!books) return std::unexpected(books.error());
        for (const auto& book : *books) result.push_back(book.snapshot);
    }
    return result;
}

ReadStateStore::Written ReadStateStore::writeByHand(const std::vector<std::int64_t>& bookIDs, ReadState state,
                                                    double now) const {
    Written written;
    auto status = writeSlices(*database, edits.get(), bookIDs,
                              [&](Connection& c, std::span<const std::int64_t> part) -> DbResult<void> {
                                  auto books = readBooks(c, {part.begin(), part.end()});
                                  if (!books) return std::unexpected(books.error());
                                  // Filled while the slice runs and handed over at its end. If the
                                  // tenth write fails, the nine before it are rolled back and
                                  // their states must not appear as written.
                                  std::vector<ReadStateSnapshot> earlier;
                                  for (const auto& book : *books) {
                                      if (book.deleted) continue;
                                      const auto set = book.snapshot.handSet(state, now);
                                      // Compares the whole snapshot, mark and times included, so a
                                      // book whose state came from progress is still written when
                                      // the same state is set by hand.
                                      if (set == book.snapshot) continue;
                                      if (auto s = writeState(c, set, true); !s) return s;
                                      earlier.push_back(book.snapshot);
                                  }
                                  // Should the commit itself fail, these books still hold the states kept.
                                  written.earlier.insert(written.earlier.end(), earlier.begin(), earlier.end());
                                  return {};
                              });
    // The error is set beside the states already collected, so the caller can still undo the
    // committed slices.
    if (!status) written.error = status.error();
    return written;
}

namespace {

// An error wins over the collected states, which are dropped here. A caller that wants to undo a
// partly finished change needs `writeByHand` or `writeFromProgress` instead.
DbResult<std::vector<ReadStateSnapshot>> asResult(ReadStateStore::Written written) {
    if (written.error) return std::unexpected(std::move(*written.error));
    return std::move(written.earlier);
}

}  // namespace

DbResult<std::vector<ReadStateSnapshot>> ReadStateStore::setByHand(const std::vector<std::int64_t>& bookIDs,
                                                                   ReadState state, double now) const {
    return asResult(writeByHand(bookIDs, state, now));
}

// Reads nothing first, so newer states are overwritten and deleted books are written as well. If a
// book is listed twice, the later snapshot stays.
DbResult<void> ReadStateStore::restore(const std::vector<ReadStateSnapshot>& snapshots) const {
    return writeSlices(*database, edits.get(), snapshots,
                       [&](Connection& c, std::span<const ReadStateSnapshot> part) -> DbResult<void> {
                           for (const auto& snapshot : part)
                               if (auto s = writeState(c, snapshot, snapshot.byHand); !s) return s;
                           return {};
                       });
}

ReadStateStore::Written ReadStateStore::writeFromProgress(const std::vector<std::int64_t>& bookIDs, double now,
                                                          double threshold) const {
    Written written;
    auto status = writeSlices(*database, edits.get(), bookIDs,
                              [&](Connection& c, std::span<const std::int64_t> part) -> DbResult<void> {
                                  // Progress and books are read in the transaction that writes, so
                                  // the decision and the write rest on the same data.
                                  const std::vector<std::int64_t> ids(part.begin(), part.end());
                                  auto progress = lookUpProgress(c, ids);
                                  if (!progress) return std::unexpected(progress.error());
                                  auto books = readBooks(c, ids);
                                  if (!books) return std::unexpected(books.error());
                                  std::vector<ReadStateSnapshot> changed;
                                  for (const auto& book : *books) {
                                      if (!book.snapshot.byHand || book.deleted) continue;
                                      ReadStateSnapshot result = book.snapshot;
                                      // Cleared before `progressed` is called, so that it judges
                                      // the book as one that is not set by hand.
                                      result.byHand = false;
                                      // Without recorded progress, or when `progressed` gives
                                      // nothing, the state and times stay as they are. The book is
                                      // written even then, because its mark has to go.
                                      if (const auto entry = progress->find(result.bookID); entry != progress->end())
                                          if (auto moved = result.progressed(entry->second.fraction,
                                                                             entry->second.readAt, threshold, now))
                                              result = *moved;
                                      if (auto s = writeState(c, result, false); !s) return s;
                                      // Keeps the snapshot from before the change, with its mark
                                      // still set, so `restore` also brings the mark back.
                                      changed.push_back(book.snapshot);
                                  }
                                  written.earlier.insert(written.earlier.end(), changed.begin(), changed.end());
                                  return {};
                              });
    if (!status) written.error = status.error();
    return written;
}

DbResult<std::vector<ReadStateSnapshot>> ReadStateStore::deriveFromProgress(const std::vector<std::int64_t>& bookIDs,
                                                                            double now, double threshold) const {
    return asResult(writeFromProgress(bookIDs, now, threshold));
}

DbResult<std::vector<ReadStateChange>> ReadStateStore::applyProgress(const std::vector<std::int64_t>& bookIDs,
                                                                     double now, double threshold) const {
    std::vector<ReadStateChange> changes;
    // Passes no `edits`, since these changes come from progress and not from the user.
    auto status = writeSlices(*database, nullptr, bookIDs,
                              [&](Connection& c, std::span<const std::int64_t> part) -> DbResult<void> {
                                  auto progress = lookUpProgress(c, {part.begin(), part.end()});
                                  if (!progress) return std::unexpected(progress.error());
                                  if (progress->empty()) return {};
                                  // Only books with progress can move, so the others are not read.
                                  // It also guarantees that `at` below finds an entry, as
                                  // `readBooks` returns only ids from this list.
                                  std::vector<std::int64_t> withProgress;
                                  for (const auto& [id, entry] : *progress) withProgress.push_back(id);
                                  auto books = readBooks(c, withProgress);
                                  if (!books) return std::unexpected(books.error());
                                  std::vector<ReadStateChange> made;
                                  for (const auto& book : *books) {
                                      if (book.deleted) continue;
                                      const auto& entry = progress->at(book.snapshot.bookID);
                                      // There is no check of the by-hand mark here; leaving such
                                      // books alone rests on `progressed` returning nothing for
                                      // them.
                                      const auto moved =
                                          book.snapshot.progressed(entry.fraction, entry.readAt, threshold, now);
                                      if (!moved) continue;
                                      if (auto s = writeState(c, *moved, false); !s) return s;
                                      // `after` must equal what the row now holds, because
                                      // `undoChanges` compares it with the stored snapshot.
                                      made.push_back({book.title, book.snapshot, *moved});
                                  }
                                  changes.insert(changes.end(), made.begin(), made.end());
                                  return {};
                              });
    if (!status) return std::unexpected(status.error());
    // The ids passed through an unordered map and a query without `ORDER BY`, so only this sort
    // gives the result its order by book id.
    std::ranges::stable_sort(changes, {}, [](const ReadStateChange& change) { return change.after.bookID; });
    return changes;
}

// Undoes a change only while nothing else has touched the book. If progress moved a book from
// unread to reading and the user then set it to read, the row differs from `after` and is left
// alone. Deleted books are not excluded.
DbResult<std::vector<std::int64_t>> ReadStateStore::undoChanges(const std::vector<ReadStateChange>& changes) const {
    std::vector<std::int64_t> putBack;
    auto status = writeSlices(
        *database, edits.get(), changes, [&](Connection& c, std::span<const ReadStateChange> part) -> DbResult<void> {
            auto books = readBooks(c, idsOf(part, [](const ReadStateChange& change) { return change.after.bookID; }));
            if (!books) return std::unexpected(books.error());
            std::unordered_map<std::int64_t, ReadStateSnapshot> current;
            for (const auto& book : *books) current.try_emplace(book.snapshot.bookID, book.snapshot);
            std::vector<std::int64_t> done;
            for (const auto& change : part) {
                const auto row = current.find(change.after.bookID);
                // Skips books that no longer exist and those whose state, times or mark differ
                // from `after`.
                if (row == current.end() || row->second != change.after) continue;
                ReadStateSnapshot back = change.before;
                // The id is taken from `after`, so the row written is the row that was just
                // compared.
                back.bookID = change.after.bookID;
                // Marks the book as set by hand, so that `applyProgress` does not move it forward
                // again from the same progress. It is set in the snapshot too, because `back`
                // becomes the known content of the row.
                back.byHand = true;
                if (auto s = writeState(c, back, true); !s) return s;
                // The row holds the put-back state now; a repeated change of the same book no longer matches.
                row->second = back;
                done.push_back(back.bookID);
            }
            putBack.insert(putBack.end(), done.begin(), done.end());
            return {};
        });
    if (!status) return std::unexpected(status.error());
    return putBack;
}

}  // namespace tomery::catalog
