/*
 * Serves covers from a least-recently-used cache and, on a miss, reads and decodes the thumbnail
 * with the mutex released, so a slow decode doesn't hold up other callers. The map, the use list
 * and the running cost change together under that mutex. A decode compares the generation from
 * before and after its work to learn whether its result may still be cached.
 */
#include "LibraryFS/Covers/CoverLoader.hpp"


#include "LibraryFS/Covers/CoverDecoding.hpp"

namespace tomery::libraryfs {

namespace fs = std::filesystem;

CoverLoader::CoverLoader(CoverThumbnails thumbnails, std::size_t costLimit)
    : thumbnails_(std::move(thumbnails)), costLimit_(costLimit) {}

std::shared_ptr<const CoverImage> CoverLoader::cachedImage(std::int64_t bookID) const {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(bookID);
    if (found == entries_.end()) return nullptr;
    // Splicing moves the list node without invalidating the iterator stored in the entry.
    uses_.splice(uses_.begin(), uses_, found->second.use);
    return found->second.image;
}

std::shared_ptr<const CoverImage> CoverLoader::image(std::int64_t bookID, std::stop_token stop) {
    if (auto cached = cachedImage(bookID)) return cached;
    if (stop.stop_requested()) return nullptr;
    std::string colorSpace;
    std::uint64_t generation = 0;
    {
        // Both are read under one lock, so the generation matches the colour space used for
        // decoding.
        std::lock_guard lock(mutex_);
        colorSpace = colorSpace_;
        generation = generation_;
    }
    const auto bytes = cover::readImageFile(thumbnails_.fileFor(bookID));
    if (!bytes) return nullptr;
    auto decoded = cover::screenImage(*bytes, CoverThumbnails::maxPixelSize, colorSpace);
    if (!decoded) return nullptr;
    auto image = std::make_shared<const CoverImage>(std::move(*decoded));

    std::lock_guard lock(mutex_);
    // The caller still gets its image; caching one above the limit would evict everything, itself
    // included.
    if (generation != generation_ || image->cost() > costLimit_) return image;
    // Another thread may have cached this book during the decode; its cost must not count twice.
    if (const auto old = entries_.find(bookID); old != entries_.end()) {
        cost_ -= old->second.image->cost();
        uses_.erase(old->second.use);
        entries_.erase(old);
    }
    uses_.push_front(bookID);
    entries_.emplace(bookID, Entry{image, uses_.begin()});
    cost_ += image->cost();
    evictLocked();
    return image;
}

// The caller holds the mutex. At the default limit, 400 × 600 covers cost 960,000 bytes each, so
// the 157th evicts one.
void CoverLoader::evictLocked() {
    while (cost_ > costLimit_ && !uses_.empty()) {
        const auto found = entries_.find(uses_.back());
        cost_ -= found->second.image->cost();
        entries_.erase(found);
        uses_.pop_back();
    }
}

void CoverLoader::useColorSpace(std::string colorSpace) {
    std::unordered_map<std::int64_t, Entry> dropped;  // freed outside the lock
    std::lock_guard lock(mutex_);
    if (colorSpace == colorSpace_) return;
    colorSpace_ = std::move(colorSpace);
    ++generation_;
    dropped.swap(entries_);
    uses_.clear();
    cost_ = 0;
}

std::string CoverLoader::colorSpace() const {
    std::lock_guard lock(mutex_);
    return colorSpace_;
}

void CoverLoader::forget(std::int64_t bookID) {
    std::lock_guard lock(mutex_);
    // Raised even when nothing is cached, since a decode of the old file may be under way.
    ++generation_;
    const auto found = entries_.find(bookID);
    if (found == entries_.end()) return;
    cost_ -= found->second.image->cost();
    uses_.erase(found->second.use);
    entries_.erase(found);
}

std::size_t CoverLoader::totalCost() const {
    std::lock_guard lock(mutex_);
    return cost_;
}

std::size_t CoverLoader::count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace tomery::libraryfs
