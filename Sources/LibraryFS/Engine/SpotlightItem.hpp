#pragma once
// One book's item in the desktop search index: what a search shows and matches, and the identifier "book.<id>"
// that leads from a result back to the book. Made from a live `SpotlightEntry`; the index keeps it as it is.
#include "Catalog/Records/SpotlightEntry.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::libraryfs {

struct SpotlightItem {
    static constexpr std::string_view identifierPrefix = "book.";
    static constexpr std::string_view domain = "books";
    // The type of a file whose extension names none.
    static constexpr std::string_view genericType = "application/octet-stream";

    std::int64_t bookID = 0;
    std::string title;
    std::vector<std::string> authors;
    std::optional<std::string> series;  // seriesText of the entry's series
    // The tags, the series name as stored and the authors, in that order, without empty or repeated strings.
    std::vector<std::string> keywords;
    std::optional<std::string> summary;
    std::optional<std::filesystem::path> thumbnail;  // "<covers>/<id>.jpg" when the book has a cover
    std::string contentType;                         // a MIME type
    double added = 0;                                // seconds since 1970

    SpotlightItem() = default;
    SpotlightItem(const catalog::SpotlightEntry& entry, const std::filesystem::path& covers);

    // "book." and the id in decimal.
    static std::string identifier(std::int64_t bookID);
    std::string identifier() const { return identifier(bookID); }
    // The book id of "book.<digits>" (an optional sign, within 64 bits, above 0); none for anything else.
    static std::optional<std::int64_t> bookIDFrom(std::string_view identifier);

    // "by " and the authors joined by ", ", then the series text, one per line; empty without either.
    std::string itemDescription() const;
    // The series name trimmed of spaces and tabs, with ", book " and the entry's index when it has one; none when
    // nothing is left of the name.
    static std::optional<std::string> seriesText(std::string_view seriesName, std::optional<double> seriesIndex);
    // A whole number below 1e9 without a fraction ("3"), else the shortest decimal form ("2.5").
    static std::string indexText(double index);
    // The MIME type of a book file by its extension (an EPUB's without asking), the generic type when none is known.
    static std::string contentTypeOf(const std::filesystem::path& file);

    bool operator==(const SpotlightItem&) const = default;
};

}  // namespace tomery::libraryfs
