#pragma once
// The one writer of the books' read states for the library's own reader: set by hand, moved forward by reading
// progress, restored and undone.
#include "Catalog/Database/DatabaseWriter.hpp"
#include "Catalog/Observation/UserEdits.hpp"
#include "Catalog/Records/ReadState.hpp"
#include "Catalog/Records/ReadStateChange.hpp"
#include "Catalog/Records/ReadStateSnapshot.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tomery::catalog {

// Every operation works through its list in slices of 250, each slice one transaction (one read for
// `snapshots`); a failing slice rolls back and ends the call with its error, earlier slices stay committed. An
// empty list touches neither the database nor `edits`. Writes made for the user (setByHand, restore,
// deriveFromProgress, undoChanges) raise `edits` once before each slice; progress (applyProgress) does not.
// Ids without a book are skipped. No state of its own: share it between threads and call it off the GUI thread.
class ReadStateStore final {
public:
    static constexpr std::size_t sliceSize = 250;

    // A book's row as the store reads it.
    struct Fetched {
        ReadStateSnapshot snapshot;
        std::string title;
        bool deleted = false;  // in Recently Deleted
        bool operator==(const Fetched&) const = default;
    };

    // What a change made for the user wrote: the earlier states of the books in the slices it committed, and the
    // error of the slice that failed (none when every slice committed). Undo restores `earlier`, also after a
    // failure.
    struct Written {
        std::vector<ReadStateSnapshot> earlier;
        std::optional<DatabaseError> error;
    };

    ReadStateStore(std::shared_ptr<DatabaseWriter> database, std::shared_ptr<UserEdits> edits)
        : database(std::move(database)), edits(std::move(edits)) {}

    // The states of the books that exist, books in Recently Deleted included; in no set order.
    DbResult<std::vector<ReadStateSnapshot>> snapshots(const std::vector<std::int64_t>& bookIDs) const;
    // Sets the state by hand on books not in Recently Deleted; the earlier states of the books it wrote, for
    // `restore` to undo with. A book already in exactly that hand-set state is not written.
    DbResult<std::vector<ReadStateSnapshot>> setByHand(const std::vector<std::int64_t>& bookIDs, ReadState state,
                                                       double now) const;
    // The same, keeping the earlier states of the slices committed before a failing one.
    Written writeByHand(const std::vector<std::int64_t>& bookIDs, ReadState state, double now) const;
    // Writes each snapshot back exactly as it holds, whatever the book's state now.
    DbResult<void> restore(const std::vector<ReadStateSnapshot>& snapshots) const;
    // Gives hand-set books (not in Recently Deleted) back to progress: clears the mark and moves the state forward
    // from the recorded progress. The earlier states of the books it wrote.
    DbResult<std::vector<ReadStateSnapshot>> deriveFromProgress(const std::vector<std::int64_t>& bookIDs, double now,
                                                                double threshold) const;
    // The same, keeping the earlier states of the slices committed before a failing one.
    Written writeFromProgress(const std::vector<std::int64_t>& bookIDs, double now, double threshold) const;
    // Moves books that are not hand-set (nor in Recently Deleted) forward from the recorded progress; the
    // changes, by book id.
    DbResult<std::vector<ReadStateChange>> applyProgress(const std::vector<std::int64_t>& bookIDs, double now,
                                                         double threshold) const;
    // Puts back the before-state (as set by hand) of each change whose book still holds its after-state; the ids
    // put back.
    DbResult<std::vector<std::int64_t>> undoChanges(const std::vector<ReadStateChange>& changes) const;

    const std::shared_ptr<DatabaseWriter> database;
    const std::shared_ptr<UserEdits> edits;
};

}  // namespace tomery::catalog
