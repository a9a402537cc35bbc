/*
 * Writes a read-state change to JSON and reads it back. A change nests two snapshots, before and
 * after, and each level checks its own fields before taking their values. Reading stops at the
 * first bad field and returns a message in place of an object; a nested message is passed up as it
 * is.
 */
#include "Catalog/ReadStateChange.hpp"

namespace tomery::catalog {

namespace {

// Absent and null both succeed with an empty optional, so the error side is left for a value of
// another type.
std::expected<std::optional<double>, std::string> optionalTime(const nlohmann::json& json, const char* key) {
    const auto found = json.find(key);
    if (found == json.end() || found->is_null()) return std::optional<double>{};
    if (!found->is_number()) return std::unexpected(std::string("\"") + key + "\" is not a number");
    return std::optional<double>{found->get<double>()};
}

}  // namespace

nlohmann::ordered_json ReadStateSnapshot::toJSON() const {
    nlohmann::ordered_json json;
    json["bookID"] = bookID;
    json["state"] = static_cast<std::int64_t>(state);
    // An unset time is left out altogether; optionalTime() reads the missing key back as unset.
    if (startedAt) json["startedAt"] = *startedAt;
    if (finishedAt) json["finishedAt"] = *finishedAt;
    json["byHand"] = byHand;
    return json;
}

std::expected<ReadStateSnapshot, std::string> ReadStateSnapshot::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) return std::unexpected("a read state is not an object");
    const auto id = json.find("bookID");
    const auto state = json.find("state");
    const auto byHand = json.find("byHand");
    // The types are tested before any get(), which would throw on a mismatch. A value of the wrong
    // type gets the same message as an absent one, and 1.0 is not an integer here.
    if (id == json.end() || !id->is_number_integer()) return std::unexpected("\"bookID\" is missing");
    if (state == json.end() || !state->is_number_integer()) return std::unexpected("\"state\" is missing");
    if (byHand == json.end() || !byHand->is_boolean()) return std::unexpected("\"byHand\" is missing");
    const auto code = readStateFromCode(state->get<std::int64_t>());
    if (!code) return std::unexpected("\"state\" is not 0, 1 or 2");
    auto started = optionalTime(json, "startedAt");
    if (!started) return std::unexpected(started.error());
    auto finished = optionalTime(json, "finishedAt");
    if (!finished) return std::unexpected(finished.error());
    return ReadStateSnapshot{id->get<std::int64_t>(), *code, *started, *finished, byHand->get<bool>()};
}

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
    if (before == json.end() || after == json.end()) return std::unexpected("\"before\" or \"after\" is missing");
    // The snapshot before the change is read first, so its error is the one returned when both are
    // bad.
    auto b = ReadStateSnapshot::fromJSON(*before);
    if (!b) return std::unexpected(b.error());
    auto a = ReadStateSnapshot::fromJSON(*after);
    if (!a) return std::unexpected(a.error());
    return ReadStateChange{title->get<std::string>(), *b, *a};
}

}  // namespace tomery::catalog
