#pragma once
// One volume of a series as a release source reports it. Never stored as such: the series follow store records
// the volumes worth keeping as `SeriesRelease` rows under their `key`.
#include "Catalog/Records/HashCombine.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tomery::catalog {

struct FoundVolume {
    std::string title;
    std::optional<double> seriesIndex;
    std::optional<std::string> releaseDate;  // "YYYY", "YYYY-MM" or "YYYY-MM-DD"
    std::optional<std::string> link;
    std::vector<std::string> authors;
    std::vector<std::string> languages;

    // The position the volume counts with: its series index when that is a finite number. A source's NaN or
    // infinity leaves the volume unnumbered.
    std::optional<double> position() const;
    // What tells two finds of one series apart: "n:" and the position text for a numbered volume, else "t:" and
    // the normalised title.
    std::string key() const;

    // Keys are the field names; absent optionals are left out, and "authors" and "languages" are required.
    nlohmann::ordered_json toJSON() const;
    static std::expected<FoundVolume, std::string> fromJSON(const nlohmann::json& json);

    bool operator==(const FoundVolume&) const = default;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::FoundVolume> {
    std::size_t operator()(const tomery::catalog::FoundVolume& v) const noexcept {
        tomery::catalog::detail::HashCombine h;
        h.add(v.title).add(v.seriesIndex).add(v.releaseDate).add(v.link).add(v.authors.size());
        for (const auto& author : v.authors) h.add(author);
        h.add(v.languages.size());
        for (const auto& language : v.languages) h.add(language);
        return h.value();
    }
};
