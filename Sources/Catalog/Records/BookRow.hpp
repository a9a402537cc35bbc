#pragma once
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Records/CoverState.hpp"
#include "Catalog/Records/HashCombine.hpp"
#include "Catalog/Records/ReadState.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

// The row a book list shows: 16 columns of "books", no summaries or paths.
struct BookRow {
    std::int64_t id = 0;
    std::string title;
    std::string sortTitle;
    std::string author;
    std::string authorSort;
    std::optional<std::string> seriesName;
    std::optional<double> seriesIndex;
    std::optional<std::string> publisher;
    std::string tagsText;
    std::int64_t fileSize = 0;
    CoverState coverState = CoverState::pending;
    double addedAt = 0;
    bool isMissing = false;
    bool isManaged = false;
    std::optional<double> deletedAt;
    ReadState readState = ReadState::unread;

    static constexpr std::string_view tableName = "books";
    static constexpr std::string_view primaryKey = "id";
    static constexpr std::array<std::string_view, 16> columns = {
        "id",        "title",    "sortTitle",  "author",  "authorSort", "seriesName", "seriesIndex", "publisher",
        "tagsText", "fileSize", "coverState", "addedAt", "isMissing",  "isManaged",  "deletedAt",   "readState"};

    static const std::string& selection();
    static DbResult<BookRow> decode(const Row& row);
    // The same, taking the texts out of the row.
    static DbResult<BookRow> decode(Row&& row);
    // Reads the rows of one statement: in place when it selects these columns in their order and each value is
    // of its field's type with a known code, otherwise through a Row by name, which reports what is wrong.
    class Reader {
    public:
        explicit Reader(const ColumnNames& columns);
        DbResult<BookRow> read(const Statement& statement) const;

    private:
        bool inOrder_;
    };
    static DbResult<std::vector<BookRow>> fetchAll(Connection& db, std::string_view clauses = {},
                                                   const Arguments& arguments = {});

    bool operator==(const BookRow&) const = default;
};

}  // namespace tomery::catalog

// Hashes every field in declaration order.
template <>
struct std::hash<tomery::catalog::BookRow> {
    std::size_t operator()(const tomery::catalog::BookRow& v) const noexcept {
        return tomery::catalog::detail::HashCombine()
            .add(v.id)
            .add(v.title)
            .add(v.sortTitle)
            .add(v.author)
            .add(v.authorSort)
            .add(v.seriesName)
            .add(v.seriesIndex)
            .add(v.publisher)
            .add(v.tagsText)
            .add(v.fileSize)
            .add(v.coverState)
            .add(v.addedAt)
            .add(v.isMissing)
            .add(v.isManaged)
            .add(v.deletedAt)
            .add(v.readState)
            .value();
    }
};
