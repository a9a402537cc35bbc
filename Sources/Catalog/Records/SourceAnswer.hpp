#pragma once
// A release source's answer about one followed series.
#include "Catalog/Records/FoundVolume.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tomery::catalog {

struct SourceAnswer {
    std::string source;                    // the answering source's name ("Hardcover", "Open Library")
    std::optional<std::string> sourceKey;  // the source's own key for the series ("hardcover:…", "openlibrary:…")
    std::vector<FoundVolume> volumes;      // in the source's order
    bool isPartial = false;                // the answer may not list every volume; it never announces

    bool operator==(const SourceAnswer&) const = default;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::SourceAnswer> {
    std::size_t operator()(const tomery::catalog::SourceAnswer& v) const noexcept {
        tomery::catalog::detail::HashCombine h;
        h.add(v.source).add(v.sourceKey).add(v.volumes.size());
        for (const auto& volume : v.volumes) h.add(volume);
        return h.add(v.isPartial).value();
    }
};
