#pragma once
// The plain values that carry one sync run's findings between the sync, the matcher and `AmazonSyncStore`.
#include "Catalog/Records/AmazonMatch.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tomery::catalog {

// One title of the account's listing with the matcher's answer, ready to store.
struct AmazonListed {
    std::string asin;
    std::string title;
    std::string author;
    bool sample = false;
    std::int64_t rank = 0;
    std::optional<double> listFraction;  // 0...1
    std::optional<std::int64_t> bookID;
    AmazonMatch match = AmazonMatch::none;

    bool operator==(const AmazonListed&) const = default;
};

// One title's reading position, ready to store.
struct AmazonReading {
    std::string asin;
    std::optional<double> fraction;
    std::optional<double> readAt;  // seconds since 1970
    std::optional<std::string> deviceName;
    std::optional<std::int64_t> startPosition;
    std::optional<std::int64_t> endPosition;

    bool operator==(const AmazonReading&) const = default;
};

// A book a title can match.
struct AmazonCandidate {
    std::int64_t id = 0;
    std::string title;
    std::string author;  // the book's authors joined with " & "
    std::optional<std::string> asin;

    bool operator==(const AmazonCandidate&) const = default;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::AmazonListed> {
    std::size_t operator()(const tomery::catalog::AmazonListed& v) const noexcept {
        return tomery::catalog::detail::HashCombine()
            .add(v.asin).add(v.title).add(v.author).add(v.sample).add(v.rank).add(v.listFraction).add(v.bookID)
            .add(v.match).value();
    }
};

template <>
struct std::hash<tomery::catalog::AmazonReading> {
    std::size_t operator()(const tomery::catalog::AmazonReading& v) const noexcept {
        return tomery::catalog::detail::HashCombine()
            .add(v.asin).add(v.fraction).add(v.readAt).add(v.deviceName).add(v.startPosition).add(v.endPosition)
            .value();
    }
};

template <>
struct std::hash<tomery::catalog::AmazonCandidate> {
    std::size_t operator()(const tomery::catalog::AmazonCandidate& v) const noexcept {
        return tomery::catalog::detail::HashCombine().add(v.id).add(v.title).add(v.author).add(v.asin).value();
    }
};
