#pragma once
// What the selected books have in common, for the multi-book inspector: for author, series, publisher, publication
// date and language either the one value all of them share or the fact that they differ, and the tags used among
// them with how many of the selected books carry each. Read by SharedDetailsRequest in two statements that take the
// ids as one JSON array; books in Recently Deleted and ids that no longer exist are left out.
#include "Catalog/Observation/ObservedRequest.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tomery::catalog {

struct SharedDetails {
    // Every selected book has the same value (none: none of them has one), or they differ.
    class Value {
    public:
        static Value same(std::optional<std::string> value = std::nullopt) { return Value(false, std::move(value)); }
        static Value mixed() { return Value(true, std::nullopt); }
        bool isMixed() const { return mixed_; }
        // The shared value; none when mixed or when no book has one.
        const std::optional<std::string>& value() const { return value_; }
        bool operator==(const Value&) const = default;

    private:
        Value(bool mixed, std::optional<std::string> value) : mixed_(mixed), value_(std::move(value)) {}
        bool mixed_;
        std::optional<std::string> value_;
    };

    struct TagCount {
        std::string name;
        std::int64_t books = 0;
        bool operator==(const TagCount&) const = default;
    };

    static constexpr std::size_t tagLimit = 40;

    std::int64_t count = 0;  // selected books that exist and are not in Recently Deleted
    Value authors = Value::same();
    Value series = Value::same();
    Value publisher = Value::same();
    Value published = Value::same();
    Value language = Value::same();
    std::vector<TagCount> tags;  // the first 40: most books first, ties by name ignoring case
    std::int64_t tagCount = 0;   // every distinct tag among the books

    static SharedDetails empty() { return {}; }
    bool operator==(const SharedDetails&) const = default;
};

// The shared details of a selection, as an observed request that answers every change with a whole fetch.
struct SharedDetailsRequest : WholeFetchRequest<SharedDetails> {
    std::vector<std::int64_t> ids;  // ascending, so that two selections of the same books are equal requests

    explicit SharedDetailsRequest(std::vector<std::int64_t> ids);

    // The one bound value of both statements: the ids as a JSON array ("[3,8,21]", "[]").
    std::string idsJSON() const;
    static const std::string& countsSQL();
    static const std::string& tagsSQL();

    DbResult<DatabaseRegion> region(Connection& connection) const;
    DbResult<SharedDetails> fetch(Connection& connection) const;
    bool operator==(const SharedDetailsRequest&) const = default;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::SharedDetailsRequest> {
    std::size_t operator()(const tomery::catalog::SharedDetailsRequest& r) const noexcept {
        tomery::catalog::detail::HashCombine h;
        for (auto id : r.ids) h.add(id);
        return h.value();
    }
};
