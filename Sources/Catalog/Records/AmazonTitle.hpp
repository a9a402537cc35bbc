#pragma once
// One title of the person's Amazon account: a row of "amazonTitles", with the book it was matched to and its
// reading progress. Only `AmazonSyncStore` writes these rows.
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Observation/FixedSQLRequest.hpp"
#include "Catalog/Records/AmazonMatch.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

struct AmazonTitle {
    std::int64_t id = 0;
    std::string asin;    // the title's identity
    std::string title;   // as the account lists it
    std::string author;  // the listed authors as one text
    bool sample = false;
    std::int64_t rank = 0;  // order in the account's listing
    std::optional<std::int64_t> bookID;
    AmazonMatch match = AmazonMatch::none;
    std::optional<double> listFraction;  // 0...1, as the listing reports it
    std::optional<double> fraction;      // the listing's when above 0, else the last reading position's
    std::optional<double> readAt;        // the account's last reading position
    std::optional<std::string> deviceName;
    std::optional<std::int64_t> startPosition;
    std::optional<std::int64_t> endPosition;
    std::optional<double> checkedAt;  // when the reading position was last fetched
    double seenAt = 0;                // start of the last listing that held the title

    static constexpr std::string_view tableName = "amazonTitles";
    static constexpr std::array<std::string_view, 16> columns = {
        "id",       "asin",     "title",  "author",     "sample",        "rank",        "bookID",    "match",
        "listFraction", "fraction", "readAt", "deviceName", "startPosition", "endPosition", "checkedAt", "seenAt"};

    static const std::string& selection();
    static DbResult<AmazonTitle> decode(const Row& row);
    static DbResult<std::vector<AmazonTitle>> fetchAll(Connection& db, std::string_view clauses = {},
                                                       const Arguments& arguments = {});

    // The titles that matched no book or more than one (never samples): the ambiguous ones first, then by title
    // without regard to letter case.
    static FixedSQLRequest<AmazonTitle> unmatched();
    // The titles matched to the book, the most recently read first and the never-read last.
    static FixedSQLRequest<AmazonTitle> forBook(std::int64_t bookID);

    bool operator==(const AmazonTitle&) const = default;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::AmazonTitle> {
    std::size_t operator()(const tomery::catalog::AmazonTitle& v) const noexcept {
        return tomery::catalog::detail::HashCombine()
            .add(v.id)
            .add(v.asin)
            .add(v.title)
            .add(v.author)
            .add(v.sample)
            .add(v.rank)
            .add(v.bookID)
            .add(v.match)
            .add(v.listFraction)
            .add(v.fraction)
            .add(v.readAt)
            .add(v.deviceName)
            .add(v.startPosition)
            .add(v.endPosition)
            .add(v.checkedAt)
            .add(v.seenAt)
            .value();
    }
};
