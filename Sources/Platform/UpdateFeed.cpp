/*
 * Downloads the update feed with libcurl, reads its JSON and compares version numbers. A fetch
 * checks the address first, then gathers the body through callbacks that share one `Download` on
 * its stack, and parses only a complete answer with status 200. Failures come back as text to
 * show, not as exceptions.
 */
#include "Platform/UpdateFeed.hpp"

#include "LibraryFS/Engine/HTTPClient.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace tomery::platform {

namespace {

// Shared by `fetch` and both curl callbacks; it must outlive the transfer.
struct Download {
    std::string bytes;
    bool tooLong = false;
    std::stop_token stop;
};

// Returning fewer bytes than were given makes curl abort the transfer. `tooLong` lets `fetch` tell
// this abort from a network failure. A body of exactly `sizeLimit` bytes still passes.
size_t collect(char* data, size_t size, size_t count, void* context) {
    auto& download = *static_cast<Download*>(context);
    const auto n = size * count;
    if (download.bytes.size() + n > UpdateFeed::sizeLimit) {
        download.tooLong = true;
        return 0;
    }
    download.bytes.append(data, n);
    return n;
}

// A non-zero answer makes curl abort, which is how a stop request ends a running transfer.
int progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Download*>(context)->stop.stop_requested() ? 1 : 0;
}

// "1.2.0-beta" gives 1, 2, 0, and a part that doesn't start with a digit gives 0.
std::vector<long> versionParts(std::string_view version) {
    std::vector<long> parts;
    while (!version.empty()) {
        const auto dot = version.find('.');
        const auto part = version.substr(0, dot);
        long number = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') break;
            number = number * 10 + (c - '0');
            // Keeps a long run of digits from overflowing a 64-bit long: the number never gets
            // past 10,000,000,009.
            if (number > 1'000'000'000) break;
        }
        parts.push_back(number);
        if (dot == std::string_view::npos) break;
        version.remove_prefix(dot + 1);
    }
    return parts;
}

}  // namespace

bool UpdateFeed::isAllowedAddress(std::string_view url) { return libraryfs::HTTPClient::isAllowedAddress(url); }

std::expected<UpdateFeedEntry, std::string> UpdateFeed::parse(std::string_view bytes) {
    // With exceptions turned off, malformed JSON gives a discarded value, tested next.
    const auto json = nlohmann::json::parse(bytes, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::unexpected("The update feed isn't readable.");
    const auto version = json.find("version");
    if (version == json.end() || !version->is_string() || version->get<std::string>().empty())
        return std::unexpected("The update feed names no version.");
    UpdateFeedEntry entry{version->get<std::string>(), {}};
    // The page is optional: one of another type or scheme is dropped and the entry stays valid.
    if (const auto page = json.find("page"); page != json.end() && page->is_string()) {
        auto text = page->get<std::string>();
        if (text.starts_with("https://") || text.starts_with("http://")) entry.page = std::move(text);
    }
    return entry;
}

std::expected<UpdateFeedEntry, std::string> UpdateFeed::fetch(const std::string& url, std::stop_token stop) {
    if (!isAllowedAddress(url)) return std::unexpected("The update feed must be an https address.");
    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected("Can't start a download.");
    Download download;
    download.stop = stop;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect could lead to an address that `isAllowedAddress` never saw. Its 3xx status is
    // refused below like any other that isn't 200.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    // Keeps curl from using signals for its timeouts, which matters in a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    // Refuses a body whose announced length is over the limit; `collect` covers one that announces
    // none.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sizeLimit));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
    // curl calls the progress function only when this is 0.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &download);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Tomery update check");
    const auto result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // Tested before `result`, because the refused write also makes curl report an error.
    if (download.tooLong) return std::unexpected("The update feed is too large.");
    if (result != CURLE_OK) return std::unexpected(std::string("Can't reach the update feed: ") + curl_easy_strerror(result));
    if (status != 200) return std::unexpected("The update feed answered with status " + std::to_string(status) + ".");
    return parse(download.bytes);
}

// Compares numbers, not text: "1.10" is newer than "1.9", while "1.2" and "1.2.0" are equal and so
// neither is newer.
bool UpdateFeed::isNewer(std::string_view candidate, std::string_view current) {
    const auto a = versionParts(candidate);
    const auto b = versionParts(current);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const long x = i < a.size() ? a[i] : 0;
        const long y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

}  // namespace tomery::platform
