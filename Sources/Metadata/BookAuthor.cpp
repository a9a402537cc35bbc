/*
 * Compares and hashes one author and converts it to and from JSON. Equality and hash both work on
 * normalized Unicode text, not on raw bytes, and have to change together, because authors that
 * compare equal must hash alike. One template reads both JSON flavours, and both to_json functions
 * go through toJSON, so the written form is defined once.
 */
#include "Metadata/BookAuthor.hpp"

#include <fmt/format.h>

#include "Metadata/JSONCoding.hpp"
#include "Metadata/TextTools.hpp"

namespace tomery::metadata {

namespace {

// Mixes one value into the seed. The seed's own shifted bits go in too, so the result depends on
// the order of the calls.
void combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class Json>
std::expected<BookAuthor, std::string> decodeAuthor(const Json& json) {
    if (!json.is_object()) return std::unexpected(std::string("an author is not an object"));
    const auto name = json.find("name");
    if (name == json.end()) return std::unexpected(std::string("an author has no \"name\""));
    if (!name->is_string()) return std::unexpected(std::string("an author's \"name\" is not a string"));
    auto sortName = jsoncoding::optionalString(json, "sortName");
    // This tests whether the read succeeded, not whether a sort name exists; an absent one passes
    // and stays absent.
    if (!sortName) return std::unexpected("an author's " + sortName.error());
    return BookAuthor(name->template get<std::string>(), std::move(*sortName));
}

}  // namespace

bool operator==(const BookAuthor& a, const BookAuthor& b) {
    if (!text::canonicallyEqual(a.name, b.name)) return false;
    if (a.sortName.has_value() != b.sortName.has_value()) return false;
    return !a.sortName || text::canonicallyEqual(*a.sortName, *b.sortName);
}

std::size_t BookAuthor::hash() const {
    std::size_t seed = 0;
    combine(seed, std::hash<std::string>{}(text::normalizedNFC(name)));
    // Presence is hashed by itself, so an absent sort name and an empty one take different paths,
    // as they do in operator==.
    combine(seed, sortName ? 1 : 0);
    if (sortName) combine(seed, std::hash<std::string>{}(text::normalizedNFC(*sortName)));
    return seed;
}

nlohmann::ordered_json BookAuthor::toJSON() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["name"] = name;
    if (sortName) json["sortName"] = *sortName;
    return json;
}

std::expected<BookAuthor, std::string> BookAuthor::fromJSON(const nlohmann::json& json) { return decodeAuthor(json); }
std::expected<BookAuthor, std::string> BookAuthor::fromJSON(const nlohmann::ordered_json& json) {
    return decodeAuthor(json);
}

void to_json(nlohmann::json& json, const BookAuthor& author) { json = nlohmann::json(author.toJSON()); }
void to_json(nlohmann::ordered_json& json, const BookAuthor& author) { json = author.toJSON(); }

}  // namespace tomery::metadata
