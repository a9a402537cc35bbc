/*
 * Stores proposed metadata fixes as rows of the bookFixes table, reads one back by id and updates
 * its state. Metadata is turned into JSON text before the write begins, and each write is a single
 * statement.
 */
#include "Catalog/Stores/FixStore.hpp"

#include "Metadata/WallClock.hpp"

#include <chrono>
#include <exception>

namespace tomery::catalog {

namespace {

// The ten placeholders are bound by position, so the argument list in record must follow this
// column order.
constexpr std::string_view insertSQL =
    "INSERT INTO \"bookFixes\"(\"bookID\", \"bookTitle\", \"state\", \"confidence\", \"threshold\", \"reasoning\", "
    "\"note\", \"proposedJSON\", \"previousJSON\", \"createdAt\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view setStateSQL = "UPDATE \"bookFixes\" SET \"state\" = ? WHERE \"id\" = ?";

// Absent details and details that can't be encoded both come out as no value, so record still
// writes the row in either case.
std::optional<std::string> encodeOptional(const std::optional<metadata::BookMetadata>& details) {
    if (!details) return std::nullopt;
    return FixStore::encode(*details);
}

}  // namespace

double FixStore::systemNow() {
    return metadata::secondsNow();
}

std::optional<std::string> FixStore::encode(const metadata::BookMetadata& details) {
    std::string text;
    try {
        text = details.toJSONText();
    } catch (const std::exception&) {  // text that isn't UTF-8
        return std::nullopt;
    }
    // A '/' can only stand inside a JSON string, where "\/" means the same.
    std::string out;
    // Reserves the unescaped length; each slash adds one character, as "a/b" becomes "a\/b".
    out.reserve(text.size());
    for (char c : text) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

DbResult<void> FixStore::record(const Draft& draft) const {
    const auto proposed = encodeOptional(draft.proposed);
    const auto previous = encodeOptional(draft.previous);
    // The clock is read before the write is requested, so any wait for the database doesn't shift
    // the creation time.
    const double createdAt = now_();
    return database_->write([&](Connection& db) {
        return db.execute(insertSQL, {draft.bookID, draft.bookTitle, static_cast<std::int64_t>(draft.state),
                                      draft.confidence, draft.threshold, draft.reasoning, draft.note, proposed,
                                      previous, createdAt});
    });
}

DbResult<std::optional<BookFix>> FixStore::fix(std::int64_t id) const {
    return database_->read([&](Connection& db) { return BookFix::fetchOne(db, id); });
}

// The state is stored as the enum's number, so renumbering FixState would change what existing
// rows mean. An id with no row matches nothing, which SQL doesn't treat as an error.
DbResult<void> FixStore::setState(std::int64_t id, FixState state) const {
    return database_->write(
        [&](Connection& db) { return db.execute(setStateSQL, {static_cast<std::int64_t>(state), id}); });
}

}  // namespace tomery::catalog
