#pragma once
// The release source of test launches: answers from a JSON file, read anew at every look-up. The file is one
// object whose member names are series names (matched exactly, letter case included); each value may hold
// "sourceKey", "volumes" (found volumes) and "error" (the look-up fails as "Fixture: <error>").
#include "SeriesWatch/ReleaseSource.hpp"

#include <filesystem>

namespace tomery::serieswatch {

class FixtureSource final : public ReleaseSource {
public:
    explicit FixtureSource(std::filesystem::path file) : file_(std::move(file)) {}

    std::string name() const override { return "Fixture"; }
    LookupResult lookUp(const catalog::SeriesLookup& series, std::stop_token stop) const override;

private:
    std::filesystem::path file_;
};

}  // namespace tomery::serieswatch
