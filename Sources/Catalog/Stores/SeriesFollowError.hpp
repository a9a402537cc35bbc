#pragma once
// What the series follow store refuses; the description is the message shown as it stands.
#include <string>

namespace tomery::catalog {

struct SeriesFollowError {
    enum class Kind { noSuchSeries, notFollowed };
    Kind kind = Kind::noSuchSeries;
    std::string name;  // the series name as the caller passed it

    static SeriesFollowError noSuchSeries(std::string name) { return {Kind::noSuchSeries, std::move(name)}; }
    static SeriesFollowError notFollowed(std::string name) { return {Kind::notFollowed, std::move(name)}; }

    std::string description() const;
    bool operator==(const SeriesFollowError&) const = default;
};

}  // namespace tomery::catalog
