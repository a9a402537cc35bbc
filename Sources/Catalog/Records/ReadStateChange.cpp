/*
 * Converts an undo entry to JSON and back, leaving both snapshots to ReadStateSnapshot's own
 * conversion.
 */
#include "Catalog/Records/ReadStateChange.hpp"

namespace tomery::catalog {

nlohmann::ordered_json ReadStateChange::toJSON() const {
    nlohmann::ordered_json json;
    json["title"] = title;
    json["before"] = before.toJSON();
    json["after"] = after.toJSON();
    return json;
}

std::expected<ReadStateChange, std::string> ReadStateChange::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) return std::unexpected("a read-state change is not an object");
    const auto title = json.find("title");
    if (title == json.end() || !title->is_string()) return std::unexpected("\"title\" is missing");
    const auto before = json.find("before");
    const auto after = json.find("after");
    // Only presence is tested here. A null or wrongly typed value is turned down by the snapshot
    // parser, whose message is passed on unchanged; "before" is parsed first, so its error wins
    // when both are bad.
    if (before == json.end() || after == json.end()) return std::unexpected("\"before\" or \"after\" is missing");
    auto b = ReadStateSnapshot::fromJSON(*before);
    if (!b) return std::unexpected(b.error());
    auto a = ReadStateSnapshot::fromJSON(*after);
    if (!a) return std::unexpected(a.error());
    return ReadStateChange{title->get<std::string>(), *b, *a};
}

}  // namespace tomery::catalog
