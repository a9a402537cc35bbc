#pragma once
// What a deletion did, kept by its caller for undo.
#include "Catalog/Records/BookSnapshot.hpp"
#include "Catalog/Settings/DeleteDestination.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tomery::libraryfs {

// A book deleted to the Trash: its catalog rows as they stood, and where each of its files went (former path to
// path in the Trash).
struct TrashedBook {
    catalog::BookSnapshot snapshot;
    std::map<std::string, std::string> locations;

    bool operator==(const TrashedBook&) const = default;
};

struct DeletionReceipt {
    catalog::DeleteDestination destination = catalog::DeleteDestination::recentlyDeleted;
    std::vector<std::int64_t> ids;     // the books really deleted, in the order of the request
    std::vector<TrashedBook> trashed;  // for the Trash, one per book in `ids`

    bool isEmpty() const { return ids.empty(); }
    bool operator==(const DeletionReceipt&) const = default;
};

}  // namespace tomery::libraryfs
