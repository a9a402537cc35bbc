#pragma once
// The release sources' HTTP cache: answers to GET requests kept under the server's caching headers, so that a
// source asked again within an answer's freshness sends nothing and a stale answer is revalidated with its ETag or
// Last-Modified. Up to `memoryLimit` bytes of bodies stay in memory (least recently used go first) and up to
// `diskLimit` bytes in files of the cache folder (oldest written go first); a body larger than a tier's limit is
// not kept in that tier. The caller decides what may be cached at all (never a request with credentials).
//
// Thread-safe. Files that can't be read or written are ignored: the cache only ever saves a request.
#include "LibraryFS/Engine/HTTPClient.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tomery::serieswatch {

class ResponseCache {
public:
    static constexpr std::size_t defaultMemoryLimit = 1'048'576;
    static constexpr std::size_t defaultDiskLimit = 20'971'520;

    struct Entry {
        std::string url;
        std::string body;
        double storedAt = 0;     // seconds since 1970
        double freshUntil = 0;   // seconds since 1970; at or before storedAt means "revalidate first"
        std::string etag;
        std::string lastModified;

        bool isFresh(double now) const { return now < freshUntil; }
        bool canRevalidate() const { return !etag.empty() || !lastModified.empty(); }
    };

    // No folder: memory only. `now` gives seconds since 1970 (the system clock by default).
    explicit ResponseCache(std::optional<std::filesystem::path> folder, std::size_t memoryLimit = defaultMemoryLimit,
                           std::size_t diskLimit = defaultDiskLimit, std::function<double()> now = {});

    std::optional<Entry> find(const std::string& url);
    // Keeps a 200 answer that allows storing (no "no-store") and says how long it is fresh or how to revalidate.
    void store(const std::string& url, const libraryfs::HTTPResponse& response);
    // A 304 for a kept answer: its freshness and validators from the new headers. Answers the refreshed entry.
    std::optional<Entry> refresh(const std::string& url, const libraryfs::HTTPResponse& notModified);

    // Seconds of freshness the headers give, counted from `now`: "no-cache" gives 0, else "max-age" less "Age",
    // else "Expires" less "Date" (or `now`); none when they say nothing.
    static std::optional<double> freshness(const libraryfs::HTTPResponse& response, double now);
    double now() const { return now_(); }

private:
    void keep(Entry entry, bool write);
    void keepInMemory(const Entry& entry);
    std::optional<Entry> readFile(const std::string& url) const;
    void writeFile(const Entry& entry);
    std::filesystem::path fileFor(const std::string& url) const;

    std::optional<std::filesystem::path> folder_;
    std::size_t memoryLimit_;
    std::size_t diskLimit_;
    std::function<double()> now_;

    std::mutex mutex_;
    std::list<Entry> recent_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> byURL_;
    std::size_t memoryBytes_ = 0;
};

}  // namespace tomery::serieswatch
