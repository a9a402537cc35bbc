#pragma once
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Records/CoverState.hpp"
#include "Catalog/Records/HashCombine.hpp"
#include "Catalog/Records/ReadState.hpp"
#include "Metadata/BookMetadata.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

struct BookQuery;

// A whole row of "books".
struct Book {
    std::int64_t id = 0;
    std::string path;
    std::int64_t fileSize = 0;
    double fileModified = 0;
    std::string title;
    std::string sortTitle;
    std::string author;
    std::string authorSort;
    std::optional<std::string> seriesName;
    std::optional<double> seriesIndex;
    std::optional<std::string> publisher;
    std::optional<std::string> published;
    std::optional<std::string> language;
    std::optional<std::string> summary;
    std::optional<std::string> isbn;
    std::string tagsText;
    CoverState coverState = CoverState::pending;
    double addedAt = 0;
    bool isMissing = false;
    std::optional<std::string> sourceID;
    bool isManaged = false;
    bool fileOutOfDate = false;
    std::int64_t detailsVersion = 0;
    std::optional<double> deletedAt;
    ReadState readState = ReadState::unread;
    std::optional<double> readStartedAt;
    std::optional<double> readFinishedAt;
    bool readStateByHand = false;
    std::optional<std::string> authorSortName;
    std::optional<std::string> asin;

    static constexpr std::string_view tableName = "books";
    static constexpr std::string_view primaryKey = "id";
    static constexpr std::array<std::string_view, 30> columns = {
        "id",          "path",      "fileSize",       "fileModified",  "title",         "sortTitle",
        "author",      "authorSort", "seriesName",    "seriesIndex",   "publisher",     "published",
        "language",    "summary",   "isbn",           "tagsText",      "coverState",    "addedAt",
        "isMissing",   "sourceID",  "isManaged",      "fileOutOfDate", "detailsVersion", "deletedAt",
        "readState",   "readStartedAt", "readFinishedAt", "readStateByHand", "authorSortName", "asin"};

    // SELECT of every column in declaration order, FROM "books".
    static const std::string& selection();
    // The placeholder query of a book list that shows nothing yet: the book whose id is -1, by id.
    static BookQuery idsQuery();
    static DbResult<Book> decode(const Row& row);
    // The rows that `clauses` (WHERE / ORDER BY / LIMIT, with bound arguments) selects.
    static DbResult<std::vector<Book>> fetchAll(Connection& db, std::string_view clauses = {},
                                                const Arguments& arguments = {});
    static DbResult<std::optional<Book>> fetchOne(Connection& db, std::int64_t id);

    // The tags: tagsText split at every ", " (empty text: none).
    std::vector<std::string> tags() const;
    // The author names: author split at every " & " (empty text: none).
    std::vector<std::string> authors() const;
    // The row's details: the authors split as authors() splits them, the first with "authorSortName" as its sort
    // name; the tags split as tags() splits them; never an ASIN.
    metadata::BookMetadata metadata() const;
    // A summary as the inspector shows it: at most 20000 characters, a longer one cut there and ended with "…".
    static std::string clippedSummary(std::string_view summary);
    // The short form of a summary of 501 characters or more: up to 420 characters cut at a word, then "…".
    static std::optional<std::string> summaryTeaser(std::string_view summary);

    bool operator==(const Book&) const = default;
};

// Splits text at every occurrence of the separator; empty text gives no pieces, empty pieces stay.
std::vector<std::string> splitAtEvery(std::string_view text, std::string_view separator);

}  // namespace tomery::catalog

// Hashes every field in declaration order.
template <>
struct std::hash<tomery::catalog::Book> {
    std::size_t operator()(const tomery::catalog::Book& v) const noexcept {
        return tomery::catalog::detail::HashCombine()
            .add(v.id)
            .add(v.path)
            .add(v.fileSize)
            .add(v.fileModified)
            .add(v.title)
            .add(v.sortTitle)
            .add(v.author)
            .add(v.authorSort)
            .add(v.seriesName)
            .add(v.seriesIndex)
            .add(v.publisher)
            .add(v.published)
            .add(v.language)
            .add(v.summary)
            .add(v.isbn)
            .add(v.tagsText)
            .add(v.coverState)
            .add(v.addedAt)
            .add(v.isMissing)
            .add(v.sourceID)
            .add(v.isManaged)
            .add(v.fileOutOfDate)
            .add(v.detailsVersion)
            .add(v.deletedAt)
            .add(v.readState)
            .add(v.readStartedAt)
            .add(v.readFinishedAt)
            .add(v.readStateByHand)
            .add(v.authorSortName)
            .add(v.asin)
            .value();
    }
};
