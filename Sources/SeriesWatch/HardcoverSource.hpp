#pragma once
// The book service's GraphQL interface: one POST per look-up, by the series' id once an answer gave one, else by
// name, with the person's API token. Without a token it answers at once with nothing (no request), so a chain goes
// on to the next source. The token is read at every look-up and never leaves the request's header.
#include "LibraryFS/Engine/ReleaseSetup.hpp"
#include "SeriesWatch/ReleaseHTTP.hpp"
#include "SeriesWatch/ReleaseSource.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace tomery::serieswatch {

class HardcoverSource final : public ReleaseSource {
public:
    static constexpr const char* keyPrefix = "hardcover:";
    static constexpr const char* liveEndpoint = "https://api.hardcover.app/v1/graphql";
    static constexpr const char* liveSite = "https://hardcover.app";

    // `site` is the base of the book pages the volumes link to.
    HardcoverSource(std::shared_ptr<const ReleaseHTTP> http, std::shared_ptr<libraryfs::TokenStore> token,
                    std::string endpoint, std::string site);

    std::string name() const override { return "Hardcover"; }
    LookupResult lookUp(const catalog::SeriesLookup& series, std::stop_token stop) const override;

    // The id an answer's source key names, when it is "hardcover:" and a whole decimal number.
    static std::optional<std::int64_t> seriesID(const std::optional<std::string>& sourceKey);
    // The query text and the request body for the series.
    static std::string query(bool byID);
    static std::string body(const catalog::SeriesLookup& series);
    // The answer a reply body gives for the series.
    std::expected<catalog::SourceAnswer, LookupError> answer(const std::string& body,
                                                             const catalog::SeriesLookup& series) const;

private:
    std::shared_ptr<const ReleaseHTTP> http_;
    std::shared_ptr<libraryfs::TokenStore> token_;
    std::string endpoint_;
    std::string site_;
};

}  // namespace tomery::serieswatch
