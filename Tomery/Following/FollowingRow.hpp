#pragma once
// One followed series as the Following place lists it: what the library holds, the found volumes beyond the
// highest owned position (OUT when released, ANNOUNCED when its date is still ahead, MAYBE without a position),
// when it was last checked and why that check failed. Built from the observed summaries and releases; pure.
#include "Catalog/Records/FollowedSeriesSummary.hpp"
#include "Catalog/Records/SeriesRelease.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tomery::app {

struct FollowingRow {
    struct Find {
        enum class Kind { out, announced, maybe };
        std::int64_t id = 0;
        Kind kind = Kind::out;
        std::string title;
        std::optional<std::string> date;  // readable release date
        std::optional<std::string> link;  // an http(s) address only
        std::string source;

        bool operator==(const Find&) const = default;
    };

    std::int64_t id = 0;
    std::string name;
    std::string author;
    std::string have;
    std::vector<Find> finds;
    std::string checked;                 // "Not yet", or the last check in words
    std::optional<std::string> problem;  // "<error>." and " Tries again <when>."

    bool operator==(const FollowingRow&) const = default;

    // A time in words against now ("3 hours ago"); `dateText` a release date for people.
    struct Texts {
        std::function<std::string(double seconds)> relative;
        std::function<std::string(const std::string& releaseDate)> dateText;
    };
    // The rows of the summaries, in their order; `today` is "YYYY-MM-DD".
    static std::vector<FollowingRow> build(const std::vector<catalog::FollowedSeriesSummary>& series,
                                           const std::vector<catalog::SeriesRelease>& releases,
                                           const std::string& today, const Texts& texts);

    static const char* badge(Find::Kind kind);  // "OUT", "ANNOUNCED", "MAYBE"
};

}  // namespace tomery::app
