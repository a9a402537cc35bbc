#pragma once
// One change of a book's read state kept for undo, with its JSON form {"title", "before", "after"}.
#include "Catalog/Records/ReadStateSnapshot.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace tomery::catalog {

struct ReadStateChange {
    std::string title;
    ReadStateSnapshot before;
    ReadStateSnapshot after;

    bool operator==(const ReadStateChange&) const = default;

    nlohmann::ordered_json toJSON() const;
    static std::expected<ReadStateChange, std::string> fromJSON(const nlohmann::json& json);
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::ReadStateChange> {
    std::size_t operator()(const tomery::catalog::ReadStateChange& v) const noexcept {
        return tomery::catalog::detail::HashCombine().add(v.title).add(v.before).add(v.after).value();
    }
};
