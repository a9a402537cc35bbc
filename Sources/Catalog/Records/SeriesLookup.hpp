#pragma once
// What a release source is asked about one followed series.
#include "Catalog/Records/HashCombine.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tomery::catalog {

struct SeriesLookup {
    std::int64_t id = 0;  // the followed series' id
    std::string name;
    std::string author;
    std::optional<std::string> sourceKey;  // handed back from the source's last answer that had one
    std::optional<std::string> language;   // a language code of the series' books ("eng"), if any names one

    bool operator==(const SeriesLookup&) const = default;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::SeriesLookup> {
    std::size_t operator()(const tomery::catalog::SeriesLookup& v) const noexcept {
        return tomery::catalog::detail::HashCombine()
            .add(v.id)
            .add(v.name)
            .add(v.author)
            .add(v.sourceKey)
            .add(v.language)
            .value();
    }
};
