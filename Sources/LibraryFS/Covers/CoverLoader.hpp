#pragma once
// Book covers decoded from their thumbnails, drawn for the screen's colour space and kept in a cache bounded by the
// bytes of its images (least recently used first out). Safe to use from any thread.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "LibraryFS/Covers/CoverImage.hpp"
#include "LibraryFS/Covers/CoverThumbnails.hpp"

namespace tomery::libraryfs {

class CoverLoader {
public:
    static constexpr std::size_t defaultCostLimit = 150'000'000;

    explicit CoverLoader(CoverThumbnails thumbnails, std::size_t costLimit = defaultCostLimit);
    CoverLoader(const CoverLoader&) = delete;
    CoverLoader& operator=(const CoverLoader&) = delete;

    // The cached image only; never touches the disk.
    std::shared_ptr<const CoverImage> cachedImage(std::int64_t bookID) const;
    // The cached image, else the book's thumbnail decoded on the calling thread; nothing when there is no
    // readable thumbnail or `stop` was raised before reading.
    std::shared_ptr<const CoverImage> image(std::int64_t bookID, std::stop_token stop = {});
    // The colour space images are drawn into: "srgb" (the start), another libvips profile name or an ICC profile
    // file. A different one empties the cache.
    void useColorSpace(std::string colorSpace);
    std::string colorSpace() const;
    // Drops the book's cached image; the next `image` reads the file again.
    void forget(std::int64_t bookID);

    std::size_t totalCost() const;
    std::size_t count() const;

private:
    struct Entry {
        std::shared_ptr<const CoverImage> image;
        std::list<std::int64_t>::iterator use;
    };

    void evictLocked();

    CoverThumbnails thumbnails_;
    std::size_t costLimit_;
    mutable std::mutex mutex_;
    std::unordered_map<std::int64_t, Entry> entries_;
    mutable std::list<std::int64_t> uses_;  // most recent first
    std::size_t cost_ = 0;
    std::string colorSpace_ = "srgb";
    // Raised by every forget and colour-space change: a decode that began before one is not cached.
    std::uint64_t generation_ = 0;
};

}  // namespace tomery::libraryfs
