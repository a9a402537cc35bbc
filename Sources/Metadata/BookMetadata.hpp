#pragma once
// The details of one book as the readers, the catalog, import, fixes and the preview pass them around.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Metadata/BookAuthor.hpp"

namespace tomery::metadata {

struct BookMetadata {
    std::optional<std::string> title;
    std::vector<BookAuthor> authors;
    std::optional<std::string> seriesName;
    std::optional<double> seriesIndex;
    std::optional<std::string> publisher;
    std::optional<std::string> published;  // as the source writes it
    std::optional<std::string> language;
    std::optional<std::string> summary;    // plain text
    std::optional<std::string> isbn;
    std::optional<std::string> asin;
    std::vector<std::string> tags;

    // This record with its gaps filled from `other`; this record wins wherever it has a value.
    BookMetadata filling(const BookMetadata& other) const;
    // This record, or a copy with `language` set when it has none (blank counts as none).
    BookMetadata withDefaultLanguage(std::string_view language) const;
    // The text as an Amazon ASIN (trimmed, upper case, 10 ASCII letters or digits starting with B), else absent.
    static std::optional<std::string> kindleASIN(const std::optional<std::string>& text);

    friend bool operator==(const BookMetadata& a, const BookMetadata& b);
    std::size_t hash() const;

    // JSON object with keys in field order; absent optionals are left out, "authors" and "tags" always written.
    nlohmann::ordered_json toJSON() const;
    // Compact JSON text of toJSON().
    std::string toJSONText() const;
    // Reads keys in any order, ignores unknown keys, null optionals read as absent. Fails on a missing
    // "authors" or "tags", an author without "name", or any value of the wrong type.
    static std::expected<BookMetadata, std::string> fromJSON(const nlohmann::json& json);
    static std::expected<BookMetadata, std::string> fromJSON(const nlohmann::ordered_json& json);
    static std::expected<BookMetadata, std::string> fromJSONText(std::string_view text);
};

void to_json(nlohmann::json& json, const BookMetadata& metadata);
void to_json(nlohmann::ordered_json& json, const BookMetadata& metadata);

}  // namespace tomery::metadata

template <>
struct std::hash<tomery::metadata::BookMetadata> {
    std::size_t operator()(const tomery::metadata::BookMetadata& metadata) const noexcept { return metadata.hash(); }
};
