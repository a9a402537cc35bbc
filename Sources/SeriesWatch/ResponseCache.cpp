/*
 * Keeps answers in two tiers: a least-recently-used list in memory, indexed by URL, and one file
 * per URL hash. A look-up tries memory, then disk, and copies a disk hit back into memory; storing
 * and refreshing work out a new expiry and write both tiers. The mutex guards the list, its index
 * and the byte count, and is released before files are touched, so a slow disk doesn't hold up
 * look-ups served from memory. Entries leave by value, since another thread may evict the original
 * once the lock is gone.
 */
#include "SeriesWatch/ResponseCache.hpp"

#include "Metadata/WallClock.hpp"
#include "Metadata/SafeWrite.hpp"
#include "Metadata/TextTools.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

namespace tomery::serieswatch {

namespace fs = std::filesystem;
using metadata::text::trim;

namespace {

constexpr std::string_view fileMark = "TomeryReleaseCache 1\n";

// curl_getdate reports an unreadable date as -1, which becomes none here.
std::optional<double> httpDate(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const time_t seconds = curl_getdate(text->c_str(), nullptr);
    if (seconds == -1) return std::nullopt;
    return static_cast<double>(seconds);
}

// The whole text must be a number: 3600 is accepted with or without quotes, while "10s", "-5",
// empty text and a value too large for long long give none.
std::optional<double> seconds(std::string_view text) {
    text = trim(text);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return static_cast<double>(value);
}

struct CacheControl {
    bool noStore = false;
    bool noCache = false;
    std::optional<double> maxAge;
};

// Directives from several Cache-Control headers add up in one result, and a later max-age replaces
// an earlier one. A max-age that can't be read counts as 0, so the answer is stale at once instead
// of falling through to Expires.
CacheControl cacheControl(const libraryfs::HTTPResponse& response) {
    CacheControl control;
    for (const auto& [name, value] : response.headers) {
        if (!metadata::text::asciiEqualsIgnoreCase(name, "Cache-Control")) continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const auto directive = trim(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            const auto equals = directive.find('=');
            const auto name = metadata::text::asciiLower(trim(directive.substr(0, equals)));
            if (name == "no-store") control.noStore = true;
            else if (name == "no-cache") control.noCache = true;
            else if (name == "max-age" && equals != std::string_view::npos)
                control.maxAge = seconds(directive.substr(equals + 1)).value_or(0);
        }
    }
    return control;
}

// The 64-bit FNV-1a hash depends on the text alone, so a later launch finds the same file;
// std::hash promises no such stability between runs.
std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

}  // namespace

ResponseCache::ResponseCache(std::optional<fs::path> folder, std::size_t memoryLimit, std::size_t diskLimit,
                             std::function<double()> now)
    : folder_(std::move(folder)), memoryLimit_(memoryLimit), diskLimit_(diskLimit),
      now_(now ? std::move(now) : std::function<double()>(metadata::secondsNow)) {}

std::optional<double> ResponseCache::freshness(const libraryfs::HTTPResponse& response, double now) {
    const auto control = cacheControl(response);
    if (control.noCache) return 0.0;
    if (control.maxAge) {
        // Age is the time the answer has already spent in caches on the way: max-age 3600 with Age
        // 600 leaves 3000 seconds. An Age above max-age is clamped to 0.
        const double age = response.header("Age").and_then([](const std::string& a) { return seconds(a); }).value_or(0);
        return std::max(0.0, *control.maxAge - age);
    }
    if (const auto expires = response.header("Expires")) {
        const auto at = httpDate(expires);
        if (!at) return 0.0;  // an invalid date means already expired
        // Expires and Date both come from the server's clock, so their difference holds even when
        // the local clock is wrong.
        const double date = httpDate(response.header("Date")).value_or(now);
        return std::max(0.0, *at - date);
    }
    return std::nullopt;
}

std::optional<ResponseCache::Entry> ResponseCache::find(const std::string& url) {
    {
        std::scoped_lock lock(mutex_);
        if (const auto found = byURL_.find(url); found != byURL_.end()) {
            // splice moves the node without copying it, so the iterators held in byURL_ stay
            // valid.
            recent_.splice(recent_.begin(), recent_, found->second);
            return *found->second;
        }
    }
    auto entry = readFile(url);
    if (entry) {
        std::scoped_lock lock(mutex_);
        keepInMemory(*entry);
    }
    return entry;
}

void ResponseCache::store(const std::string& url, const libraryfs::HTTPResponse& response) {
    if (response.status != 200) return;
    const auto control = cacheControl(response);
    const double now = now_();
    Entry entry{url, response.body, now, now, response.header("ETag").value_or(""),
                response.header("Last-Modified").value_or("")};
    const auto fresh = freshness(response, now);
    // An answer with neither a freshness time nor a validator could be neither reused nor
    // revalidated. One with just a validator is kept with freshUntil equal to now, which isFresh
    // already counts as stale.
    if (control.noStore || (!fresh && !entry.canRevalidate())) return;
    entry.freshUntil = now + fresh.value_or(0);
    keep(std::move(entry), true);
}

std::optional<ResponseCache::Entry> ResponseCache::refresh(const std::string& url,
                                                           const libraryfs::HTTPResponse& notModified) {
    // A 304 has no body, so the kept one is needed; find also brings it back from disk if memory
    // has dropped it. Validators the 304 leaves out keep their old values.
    auto entry = find(url);
    if (!entry) return std::nullopt;
    const double now = now_();
    entry->storedAt = now;
    entry->freshUntil = now + freshness(notModified, now).value_or(0);
    if (auto etag = notModified.header("ETag")) entry->etag = *etag;
    if (auto modified = notModified.header("Last-Modified")) entry->lastModified = *modified;
    keep(*entry, true);
    return entry;
}

void ResponseCache::keep(Entry entry, bool write) {
    {
        std::scoped_lock lock(mutex_);
        keepInMemory(entry);
    }
    if (write) writeFile(entry);
}

// Call with mutex_ held. The URL's earlier entry goes first, even when the new body is too large
// to keep, so memory can't go on serving the replaced answer.
void ResponseCache::keepInMemory(const Entry& entry) {
    if (const auto found = byURL_.find(entry.url); found != byURL_.end()) {
        memoryBytes_ -= found->second->body.size();
        recent_.erase(found->second);
        byURL_.erase(found);
    }
    if (entry.body.size() > memoryLimit_) return;
    recent_.push_front(entry);
    byURL_[entry.url] = recent_.begin();
    memoryBytes_ += entry.body.size();
    // With a limit of 100, bodies of 60 (oldest) and 30 plus a new 50 make 140; dropping the 60
    // leaves 80. The new entry fits by itself, so the loop stops before reaching it. The index
    // entry goes before the node because its key is read from that node.
    while (memoryBytes_ > memoryLimit_ && !recent_.empty()) {
        memoryBytes_ -= recent_.back().body.size();
        byURL_.erase(recent_.back().url);
        recent_.pop_back();
    }
}

// Needs a folder: readFile and writeFile check folder_ before calling this.
fs::path ResponseCache::fileFor(const std::string& url) const {
    return *folder_ / fmt::format("{:016x}.cache", fnv1a(url));
}

std::optional<ResponseCache::Entry> ResponseCache::readFile(const std::string& url) const {
    if (!folder_) return std::nullopt;
    std::ifstream in(fileFor(url), std::ios::binary);
    if (!in) return std::nullopt;
    std::string mark(fileMark.size(), '\0');
    if (!in.read(mark.data(), static_cast<std::streamsize>(mark.size())) || mark != fileMark) return std::nullopt;
    std::string metaLine;
    if (!std::getline(in, metaLine)) return std::nullopt;
    // Parsing without exceptions turns broken JSON into a discarded value, which fails the
    // is_object test.
    const auto meta = nlohmann::json::parse(metaLine, nullptr, false);
    if (!meta.is_object() || meta.value("url", "") != url) return std::nullopt;  // another address of the same hash
    Entry entry;
    entry.url = url;
    try {
        entry.storedAt = meta.at("storedAt").get<double>();
        entry.freshUntil = meta.at("freshUntil").get<double>();
        entry.etag = meta.at("etag").get<std::string>();
        entry.lastModified = meta.at("lastModified").get<std::string>();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    // Everything after the metadata line is the body, byte for byte, so it may hold line breaks of
    // its own.
    std::ostringstream body;
    body << in.rdbuf();
    entry.body = std::move(body).str();
    return entry;
}

void ResponseCache::writeFile(const Entry& entry) {
    if (!folder_ || entry.body.size() > diskLimit_) return;
    std::error_code error;
    fs::create_directories(*folder_, error);
    if (error) return;
    const nlohmann::json meta{{"url", entry.url},
                              {"storedAt", entry.storedAt},
                              {"freshUntil", entry.freshUntil},
                              {"etag", entry.etag},
                              {"lastModified", entry.lastModified}};
    std::string bytes(fileMark);
    // Compact JSON escapes line breaks inside strings, which keeps the metadata on the single line
    // readFile expects. Invalid UTF-8 is replaced, where the default handler would throw.
    bytes += meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    bytes += '\n';
    bytes += entry.body;
    const auto target = fileFor(entry.url);
    if (metadata::SafeWrite::replace(target, bytes, 0600)) return;

    // Oldest files go until the folder is within its limit again.
    struct Kept {
        fs::path path;
        fs::file_time_type written;
        std::uintmax_t size;
    };
    std::vector<Kept> kept;
    std::uintmax_t total = 0;
    for (const auto& item : fs::directory_iterator(*folder_, error)) {
        if (!item.is_regular_file(error) || item.path().extension() != ".cache") continue;
        // A file that vanished since the listing gives an error here and is left out of the total.
        const auto size = item.file_size(error);
        if (error) continue;
        kept.push_back({item.path(), item.last_write_time(error), size});
        total += size;
    }
    if (total <= diskLimit_) return;
    std::ranges::sort(kept, {}, &Kept::written);
    for (const auto& file : kept) {
        if (total <= diskLimit_) break;
        // The file just written is spared even if its timestamp ties with older ones. A file that
        // can't be removed still counts in the total, so the loop moves on to the next oldest.
        if (file.path == target) continue;
        if (fs::remove(file.path, error)) total -= file.size;
    }
}

}  // namespace tomery::serieswatch
