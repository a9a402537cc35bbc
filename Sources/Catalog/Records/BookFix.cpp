/*
 * Reads fix records from the database and opens the details JSON they carry. The fetches go
 * through the shared record helpers, and decode turns one row into a record. The two JSON columns
 * stay as text in the record and are parsed anew at each call of proposed() or previous().
 */
#include "Catalog/Records/BookFix.hpp"

#include "Catalog/Records/RecordSupport.hpp"

namespace tomery::catalog {

namespace {

// A missing text and one that doesn't parse both end as none, so a caller can't tell the two apart
// from the result.
std::optional<metadata::BookMetadata> decodeDetails(const std::optional<std::string>& json) {
    if (!json) return std::nullopt;
    auto details = metadata::BookMetadata::fromJSONText(*json);
    if (!details) return std::nullopt;
    return std::move(*details);
}

}  // namespace

const std::string& BookFix::selection() {
    // Built on the first call and kept, so the returned reference stays valid for later calls.
    static const std::string sql = detail::selectionOf(columns, tableName);
    return sql;
}

DbResult<BookFix> BookFix::decode(const Row& row) {
    RowDecoder d(row);
    BookFix f;
    f.id = d.required<std::int64_t>("id");
    f.bookID = d.required<std::int64_t>("bookID");
    f.bookTitle = d.required<std::string>("bookTitle");
    f.state = d.enumeration<FixState>("state", fixStateFromCode);
    f.confidence = d.required<std::int64_t>("confidence");
    f.threshold = d.required<std::int64_t>("threshold");
    f.reasoning = d.required<std::string>("reasoning");
    f.note = d.optional<std::string>("note");
    f.proposedJSON = d.optional<std::string>("proposedJSON");
    f.previousJSON = d.optional<std::string>("previousJSON");
    f.createdAt = d.required<double>("createdAt");
    // Errors from the reads above surface here, so the record is handed out after this check and
    // not before.
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return f;
}

DbResult<std::vector<BookFix>> BookFix::fetchAll(Connection& db, std::string_view clauses, const Arguments& arguments) {
    return detail::fetchRecords<BookFix>(db, clauses, arguments);
}

DbResult<std::optional<BookFix>> BookFix::fetchOne(Connection& db, std::int64_t id) {
    return detail::fetchByID<BookFix>(db, id);
}

std::optional<metadata::BookMetadata> BookFix::proposed() const { return decodeDetails(proposedJSON); }
std::optional<metadata::BookMetadata> BookFix::previous() const { return decodeDetails(previousJSON); }

}  // namespace tomery::catalog
