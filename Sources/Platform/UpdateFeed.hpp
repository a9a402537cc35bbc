#pragma once
// The update feed: a small JSON object {"version": "1.2.0", "page": "https://…"} that says which version is the
// newest and where to read about it. Only read: nothing fetched is ever run; installing is the package manager's
// job.
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

namespace tomery::platform {

struct UpdateFeedEntry {
    std::string version;
    std::string page;  // empty when the feed names none or names one that isn't http(s)
    bool operator==(const UpdateFeedEntry&) const = default;
};

class UpdateFeed {
public:
    static constexpr std::size_t sizeLimit = 256 * 1024;

    // Whether a feed may be read from this address: https anywhere, http only on this machine.
    static bool isAllowedAddress(std::string_view url);
    // Reads the feed entry from the feed's bytes.
    static std::expected<UpdateFeedEntry, std::string> parse(std::string_view bytes);
    // Fetches and reads the feed (no redirects, at most `sizeLimit` bytes, 20 s); the reason when it can't.
    static std::expected<UpdateFeedEntry, std::string> fetch(const std::string& url, std::stop_token stop = {});
    // Whether `candidate` is a later version than `current`: dotted numbers compared part by part, a missing
    // part counting as 0; text after the numbers of a part is ignored.
    static bool isNewer(std::string_view candidate, std::string_view current);
};

}  // namespace tomery::platform
