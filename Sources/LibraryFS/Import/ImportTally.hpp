#pragma once
// The count of one import run and the one line that sums it up.
#include "Catalog/Records/HashCombine.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::libraryfs {

struct ImportTally {
    std::int64_t added = 0;         // new books
    std::int64_t formatsAdded = 0;  // files added to books the library had
    std::int64_t skipped = 0;       // offers skipped as duplicates
    std::vector<std::string> failed;         // "title: reason", one per offer that couldn't be added
    std::vector<std::int64_t> unclear;       // new books whose details are doubtful
    std::vector<std::int64_t> addedIDs;      // every new book, in the order recorded

    // "Added 3 books · 1 new format · 2 duplicates skipped"; counts in the current locale's digit grouping.
    std::string summary(std::string_view verb) const;

    bool operator==(const ImportTally&) const = default;
};

}  // namespace tomery::libraryfs

template <>
struct std::hash<tomery::libraryfs::ImportTally> {
    std::size_t operator()(const tomery::libraryfs::ImportTally& t) const noexcept {
        tomery::catalog::detail::HashCombine h;
        h.add(t.added).add(t.formatsAdded).add(t.skipped).add(t.failed.size());
        for (const auto& line : t.failed) h.add(line);
        h.add(t.unclear.size());
        for (auto id : t.unclear) h.add(id);
        h.add(t.addedIDs.size());
        for (auto id : t.addedIDs) h.add(id);
        return h.value();
    }
};
