#pragma once
// The Kindle web reader's private web interface, spoken with the session borrowed from the sign-in web view: its
// cookies for the reader's host (only in the "Cookie" header, "session-id" also as "x-amzn-sessionid") and its user
// agent. Only GETs; nothing is ever changed at Amazon.
//
// An answer that ends the call becomes an `AmazonSyncError`: the end of the session (a redirect, a 401, a 403 on
// the listing, a web page where JSON was expected), a robot check, rate limits and server trouble with the server's
// Retry-After, a refused reading position, or content it can't read. Failures of the transfer itself come back as
// the HTTP client's `TransferError`, unchanged.
//
// A metadata document is fetched only over "https"; with a base on this machine (a test server), only from the
// base's scheme and host. Any other address fails as an unreadable metadata document without a request.
//
// Immutable after construction: share it freely between threads.
#include "LibraryFS/Engine/AmazonCredentials.hpp"
#include "ReadingSync/AmazonReader.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace tomery::readingsync {

class CloudReaderClient final : public AmazonReader {
public:
    // Seconds since 1970 now; the cookies' expiry and HTTP dates are read against it.
    using Clock = std::function<double()>;

    // The longest wait a Retry-After can ask for.
    static constexpr double longestRetryAfter = 7 * 86400;
    // The listing's page size.
    static constexpr int pageSize = 50;

    CloudReaderClient(std::string base, libraryfs::AmazonCredentials credentials, Clock now = {});

    const std::string& base() const { return base_; }

    AmazonReaderResult<AmazonLibraryPage> libraryPage(const std::optional<std::string>& after,
                                                      std::stop_token stop = {}) const override;
    AmazonReaderResult<std::string> deviceToken(std::stop_token stop = {}) const override;
    AmazonReaderResult<AmazonProgress> progress(const std::string& asin, const std::string& token,
                                                std::stop_token stop = {}) const override;
    AmazonReaderResult<AmazonBookLength> bookLength(const std::string& metadataURL,
                                                    std::stop_token stop = {}) const override;

    // The wait a "Retry-After" value asks for at `now`: a finite plain decimal number of seconds (negative gives
    // 0) or an HTTP date (past gives 0), at most `longestRetryAfter`; none for anything else.
    static std::optional<double> retryAfter(std::string_view value, double now);
    // One listed author: "Doe, Jane" becomes "Jane Doe"; other forms stay as written; none when blank.
    static std::optional<std::string> personName(std::string_view part);
    // Whether a metadata document at the address may be fetched for a client on `base`.
    static bool isAllowedMetadataAddress(std::string_view base, std::string_view url);

private:
    using Query = std::vector<std::pair<std::string, std::string>>;

    // `base` with the path appended and the query items, in order.
    std::string url(std::string_view path, const Query& query) const;
    // The session's headers for a request to the base's host now, with `extra` set last.
    libraryfs::HTTPHeaders headers(const libraryfs::HTTPHeaders& extra) const;
    AmazonReaderResult<libraryfs::HTTPResponse> call(std::string_view path, const Query& query,
                                                     const libraryfs::HTTPHeaders& extra, std::stop_token stop) const;
    double now() const;

    std::string base_;
    libraryfs::AmazonCredentials credentials_;
    Clock now_;
};

}  // namespace tomery::readingsync
