/*
 * Holds the rules for one book's record: merging two records, supplying a default language,
 * recognising an ASIN, comparing, hashing and converting to and from JSON. The fromJSON overloads
 * and fromJSONText all end in decodeMetadata, which stops at the first problem and returns its
 * message instead of a half-filled record. Text is compared and hashed in normalized form, so
 * operator== and hash have to cover the same fields in the same way. A new field therefore needs a
 * place in the decoder, filling, operator==, hash and toJSON.
 */
#include "Metadata/BookMetadata.hpp"

#include <fmt/format.h>

#include "Metadata/JSONCoding.hpp"
#include "Metadata/TextTools.hpp"

namespace tomery::metadata {

namespace {

void combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Hashes presence before content, matching sameText: absent and empty are different values, and
// canonically equivalent spellings give one hash.
void hashText(std::size_t& seed, const std::optional<std::string>& value) {
    combine(seed, value ? 1 : 0);
    if (value) combine(seed, std::hash<std::string>{}(text::normalizedNFC(*value)));
}

bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || text::canonicallyEqual(*a, *b);
}

// Builds the record field by field from either JSON type. Keys it doesn't look up are passed over,
// so extra ones do no harm.
template <class Json>
std::expected<BookMetadata, std::string> decodeMetadata(const Json& json) {
    if (!json.is_object()) return std::unexpected(std::string("the book details are not a JSON object"));
    BookMetadata result;
    // Stores the value and returns an error message, or nothing when all went well; a returned
    // value thus means failure, the reverse of the std::expected results around it.
    const auto text = [&](const char* key, std::optional<std::string>& field) -> std::optional<std::string> {
        auto value = jsoncoding::optionalString(json, key);
        if (!value) return value.error();
        field = std::move(*value);
        return std::nullopt;
    };
    struct TextField {
        const char* key;
        std::optional<std::string> BookMetadata::*field;
    };
    // Pairs each JSON key with the member it fills. The keys must match the ones toJSON writes, or
    // a record would lose fields on a round trip.
    static constexpr TextField textFields[] = {
        {"title", &BookMetadata::title},         {"seriesName", &BookMetadata::seriesName},
        {"publisher", &BookMetadata::publisher}, {"published", &BookMetadata::published},
        {"language", &BookMetadata::language},   {"summary", &BookMetadata::summary},
        {"isbn", &BookMetadata::isbn},           {"asin", &BookMetadata::asin},
    };
    for (const auto& field : textFields)
        if (auto error = text(field.key, result.*(field.field))) return std::unexpected(*error);

    // A missing or null index leaves the field absent; integers are accepted as well as fractions,
    // so 3 is read as 3.0.
    if (const auto index = json.find("seriesIndex"); index != json.end() && !index->is_null()) {
        if (!index->is_number()) return std::unexpected(std::string("\"seriesIndex\" is not a number"));
        result.seriesIndex = index->template get<double>();
    }

    // Unlike the optional fields, the two lists must be there. A null fails the array check below,
    // while an empty array is fine.
    const auto authors = json.find("authors");
    if (authors == json.end()) return std::unexpected(std::string("the book details have no \"authors\""));
    if (!authors->is_array()) return std::unexpected(std::string("\"authors\" is not an array"));
    for (const auto& entry : *authors) {
        // One bad author rejects the whole record, and the author's own message is passed on
        // unchanged.
        auto author = BookAuthor::fromJSON(entry);
        if (!author) return std::unexpected(author.error());
        result.authors.push_back(std::move(*author));
    }

    const auto tags = json.find("tags");
    if (tags == json.end()) return std::unexpected(std::string("the book details have no \"tags\""));
    if (!tags->is_array()) return std::unexpected(std::string("\"tags\" is not an array"));
    for (const auto& entry : *tags) {
        if (!entry.is_string()) return std::unexpected(std::string("a tag is not a string"));
        result.tags.push_back(entry.template get<std::string>());
    }
    return result;
}

}  // namespace

// Works on a copy, so neither input changes. A text that is present but empty counts as a value
// here and is kept, and a list is taken whole from the other record or not at all; authors and
// tags are not merged entry by entry.
BookMetadata BookMetadata::filling(const BookMetadata& other) const {
    BookMetadata result = *this;
    for (auto field : {&BookMetadata::title, &BookMetadata::publisher, &BookMetadata::published,
                       &BookMetadata::language, &BookMetadata::summary, &BookMetadata::isbn, &BookMetadata::asin})
        if (!(result.*field)) result.*field = other.*field;
    if (result.authors.empty()) result.authors = other.authors;
    if (result.tags.empty()) result.tags = other.tags;
    // Series name and index move as a pair, because an index means nothing beside another series'
    // name. With no name here and "Saga", 2 in the other record, the result is "Saga", 2, even if
    // this record had an index 5 of its own.
    if (!result.seriesName) {
        result.seriesName = other.seriesName;
        result.seriesIndex = other.seriesIndex;
    }
    return result;
}

BookMetadata BookMetadata::withDefaultLanguage(std::string_view newLanguage) const {
    // An empty default would turn an absent language into a present but empty one, so the record
    // is returned as it is.
    if (newLanguage.empty()) return *this;
    if (language && !text::trim(*language, /*newlines=*/false).empty()) return *this;
    BookMetadata result = *this;
    result.language = std::string(newLanguage);
    return result;
}

std::optional<std::string> BookMetadata::kindleASIN(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    // Trimming and upper-casing come before the checks, so " b00abc1234 " becomes "B00ABC1234" and
    // passes with its ten characters.
    std::string candidate = text::toUpper(text::trim(*value, /*newlines=*/true));
    // Only ASCII letters and digits qualify, so bytes and characters count alike.
    if (candidate.size() != 10 || candidate.front() != 'B') return std::nullopt;
    // Length and first letter alone would let "B00-ABC123" through; the hyphen is turned away
    // here, and so are the bytes of non-ASCII characters.
    for (const char c : candidate)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
    return candidate;
}

bool operator==(const BookMetadata& a, const BookMetadata& b) {
    if (!sameText(a.title, b.title)) return false;
    // Order counts for authors, and for the tags below: the same names in another sequence make a
    // different record.
    if (a.authors != b.authors) return false;
    if (!sameText(a.seriesName, b.seriesName)) return false;
    if (a.seriesIndex.has_value() != b.seriesIndex.has_value()) return false;
    if (a.seriesIndex && !(*a.seriesIndex == *b.seriesIndex)) return false;
    if (!sameText(a.publisher, b.publisher) || !sameText(a.published, b.published) ||
        !sameText(a.language, b.language) || !sameText(a.summary, b.summary) || !sameText(a.isbn, b.isbn) ||
        !sameText(a.asin, b.asin))
        return false;
    // The sizes must match before the loop, which indexes both lists by the length of the first.
    if (a.tags.size() != b.tags.size()) return false;
    for (std::size_t i = 0; i < a.tags.size(); ++i)
        if (!text::canonicallyEqual(a.tags[i], b.tags[i])) return false;
    return true;
}

std::size_t BookMetadata::hash() const {
    std::size_t seed = 0;
    hashText(seed, title);
    // The count goes in ahead of the entries, so that the hash also reflects where the list ends
    // and the next field begins.
    combine(seed, authors.size());
    for (const auto& author : authors) combine(seed, author.hash());
    hashText(seed, seriesName);
    combine(seed, seriesIndex ? 1 : 0);
    // 0.0 and -0.0 compare equal but may differ in their bits, so both are hashed as 0.0.
    if (seriesIndex) combine(seed, std::hash<double>{}(*seriesIndex == 0.0 ? 0.0 : *seriesIndex));
    for (const auto* field : {&publisher, &published, &language, &summary, &isbn, &asin}) hashText(seed, *field);
    combine(seed, tags.size());
    for (const auto& tag : tags) combine(seed, std::hash<std::string>{}(text::normalizedNFC(tag)));
    return seed;
}

nlohmann::ordered_json BookMetadata::toJSON() const {
    // The ordered type keeps keys in the order they are inserted, so the sequence of these
    // statements is the order of the output.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    if (title) json["title"] = *title;
    // Set before the loop, so that a book without authors still gets an empty array, which
    // decodeMetadata requires.
    json["authors"] = nlohmann::ordered_json::array();
    for (const auto& author : authors) json["authors"].push_back(author.toJSON());
    if (seriesName) json["seriesName"] = *seriesName;
    if (seriesIndex) json["seriesIndex"] = *seriesIndex;
    if (publisher) json["publisher"] = *publisher;
    if (published) json["published"] = *published;
    if (language) json["language"] = *language;
    if (summary) json["summary"] = *summary;
    if (isbn) json["isbn"] = *isbn;
    if (asin) json["asin"] = *asin;
    json["tags"] = nlohmann::ordered_json::array();
    for (const auto& tag : tags) json["tags"].push_back(tag);
    return json;
}

std::string BookMetadata::toJSONText() const {
    // The indent of -1 gives one compact line. With the replace handler, bytes that aren't valid
    // UTF-8 become U+FFFD; the default handler would throw on them.
    return toJSON().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<BookMetadata, std::string> BookMetadata::fromJSON(const nlohmann::json& json) {
    return decodeMetadata(json);
}
std::expected<BookMetadata, std::string> BookMetadata::fromJSON(const nlohmann::ordered_json& json) {
    return decodeMetadata(json);
}

std::expected<BookMetadata, std::string> BookMetadata::fromJSONText(std::string_view textValue) {
    // With exceptions off, malformed text gives a discarded value, which must be tested before
    // anything is read from it.
    auto json = nlohmann::json::parse(textValue, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) return std::unexpected(std::string("the book details are not valid JSON"));
    return decodeMetadata(json);
}

// Passes through the ordered form, so both JSON types hold the same content; the plain type then
// sorts the keys by name.
void to_json(nlohmann::json& json, const BookMetadata& metadata) { json = nlohmann::json(metadata.toJSON()); }
void to_json(nlohmann::ordered_json& json, const BookMetadata& metadata) { json = metadata.toJSON(); }

}  // namespace tomery::metadata
