/*
 * Sends the requests of the release sources and maps each outcome to a body or a LookupError. A
 * cacheable request first asks cache_, which may answer without the network or supply validators
 * for a conditional request; the response then refreshes or replaces the entry. Copies of the
 * object share one cache through the pointer.
 */
#include "SeriesWatch/ReleaseHTTP.hpp"

#include "Metadata/TextTools.hpp"

#include <algorithm>

namespace tomery::serieswatch {

namespace {

bool hasHeader(const libraryfs::HTTPHeaders& headers, std::string_view name) {
    return std::ranges::any_of(
        headers, [&](const auto& header) { return metadata::text::asciiEqualsIgnoreCase(header.first, name); });
}

}  // namespace

ReleaseHTTP::ReleaseHTTP(std::string version, std::optional<std::filesystem::path> cacheFolder)
    : userAgent_(userAgent(version.empty() ? "0" : version)),
      cache_(std::make_shared<ResponseCache>(std::move(cacheFolder))) {}

std::string ReleaseHTTP::userAgent(const std::string& version) {
    return "Tomery/" + version + " (Linux ebook library; series release check)";
}

std::expected<std::string, LookupError> ReleaseHTTP::data(libraryfs::HTTPRequest request,
                                                           const std::string& sourceName, std::stop_token stop,
                                                           const std::optional<std::string>& body) const {
    // Cookies are never sent: a caller's Cookie header goes too.
    std::erase_if(request.headers, [](const auto& h) { return metadata::text::asciiEqualsIgnoreCase(h.first, "Cookie"); });
    request.headers.emplace_back("User-Agent", userAgent_);
    request.headers.emplace_back("Accept", "application/json");
    // The cache is asked by URL alone, so a request with a body or an Authorization header neither
    // reads nor fills it.
    const bool cacheable = !body && !hasHeader(request.headers, "Authorization");

    std::optional<ResponseCache::Entry> kept;
    if (cacheable) {
        kept = cache_->find(request.url);
        // A fresh entry is answered without any request.
        if (kept && kept->isFresh(cache_->now())) return kept->body;
        if (kept && kept->canRevalidate()) {
            if (!kept->etag.empty()) request.headers.emplace_back("If-None-Match", kept->etag);
            if (!kept->lastModified.empty()) request.headers.emplace_back("If-Modified-Since", kept->lastModified);
        } else {
            // Forgotten, so that `kept` below means an entry whose validators were sent.
            kept.reset();
        }
    }

    auto response = body ? libraryfs::HTTPClient::post(request, *body, stop) : libraryfs::HTTPClient::get(request, stop);
    if (!response) {
        // A stop gets its own error, so that the checker doesn't record it as a failure of the
        // series.
        if (response.error().kind == libraryfs::TransferError::Kind::stopped) return std::unexpected(LookupError::cancelled());
        return std::unexpected(LookupError::other(response.error().description()));
    }
    const long status = response->status;
    // A 304 carries no body. The kept one is returned even when refreshing the entry fails.
    if (status == 304 && kept) {
        if (auto refreshed = cache_->refresh(request.url, *response)) return refreshed->body;
        return kept->body;
    }
    if (status >= 200 && status <= 299) {
        // Stored before the body is moved out to the caller.
        if (cacheable) cache_->store(request.url, *response);
        return std::move(response->body);
    }
    // Too many requests and server errors are reported as the source being unavailable, apart from
    // other refusals such as 404.
    if (status == 429 || status >= 500)
        return std::unexpected(ReleaseSourceError::unavailable(sourceName, static_cast<int>(status)));
    return std::unexpected(ReleaseSourceError::failed(sourceName, "HTTP " + std::to_string(status)));
}

}  // namespace tomery::serieswatch
