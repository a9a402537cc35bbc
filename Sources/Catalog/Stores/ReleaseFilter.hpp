#pragma once
// Which of a release source's volumes are worth recording for a followed series: not those the library holds,
// nor those at or below the highest position owned, nor repeats within one answer; of the unnumbered ones also not
// collections and special editions, other authors' books, companions named after the author, or titles no newer
// than the newest owned book. Titles and names compare by `normalizedTitle`.
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Records/FoundVolume.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tomery::catalog {

struct ReleaseFilter {
    // What the library holds of one series: its present books outside Recently Deleted whose "seriesName" is the
    // series name exactly.
    struct Owned {
        std::optional<double> highest;            // the largest position among them
        std::unordered_set<std::string> titles;   // the normalised titles of their titles
        std::optional<std::int64_t> latestYear;   // the largest year their "published" texts begin with

        bool operator==(const Owned&) const = default;
    };

    // Reads `Owned` of the series on the caller's connection (inside its access).
    static DbResult<Owned> owned(Connection& db, std::string_view seriesName);
    // Whether the title names a collection, a part or a special edition ("Box Set", "Omnibus", "Vol. 3", …), or
    // joins two volumes ("First Tale / Second Tale").
    static bool isCollectionTitle(std::string_view title);
    // Whether the volume may be by the series' author: it lists no authors, the series has none, or one of its
    // authors normalises to the same text.
    static bool isByAuthor(const FoundVolume& volume, std::string_view seriesAuthor);
    // The volumes to record: numbered ones first, then unnumbered ones, each group in the answer's order, without
    // the volumes the rules above drop. Pure.
    static std::vector<FoundVolume> candidates(const std::vector<FoundVolume>& volumes, const Owned& owned,
                                               std::string_view seriesAuthor);
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::ReleaseFilter::Owned> {
    std::size_t operator()(const tomery::catalog::ReleaseFilter::Owned& v) const noexcept {
        std::size_t titles = 0;  // independent of the set's order
        for (const auto& title : v.titles) titles += std::hash<std::string>{}(title);
        return tomery::catalog::detail::HashCombine().add(v.highest).add(titles).add(v.latestYear).value();
    }
};
