#pragma once
// The one HTTP client of the release sources: every request carries our User-Agent and "Accept:
// application/json" and never a cookie; answers to GET requests without credentials go through the response cache;
// statuses become the sources' errors. Immutable after creation apart from its cache: use it from any thread.
#include "LibraryFS/Engine/HTTPClient.hpp"
#include "SeriesWatch/ReleaseSource.hpp"
#include "SeriesWatch/ResponseCache.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace tomery::serieswatch {

class ReleaseHTTP {
public:
    static constexpr std::chrono::seconds requestTimeout{60};

    // `version` is the app's version text ("0" when the build has none); no cache folder keeps answers in memory.
    ReleaseHTTP(std::string version, std::optional<std::filesystem::path> cacheFolder);

    static std::string userAgent(const std::string& version);

    // Sends the request (a POST when `body` is given) and answers the body of a 2xx answer. 429 and 5xx are
    // `unavailable`, every other status `failed` with "HTTP <status>"; a failed transfer passes through as is.
    std::expected<std::string, LookupError> data(libraryfs::HTTPRequest request, const std::string& sourceName,
                                                 std::stop_token stop,
                                                 const std::optional<std::string>& body = std::nullopt) const;

    ResponseCache& cache() const { return *cache_; }

private:
    std::string userAgent_;
    std::shared_ptr<ResponseCache> cache_;
};

}  // namespace tomery::serieswatch
