/*
 * Plays the part of a search index with a map of items by book id, one token and a log of calls,
 * all under one mutex. A changing call checks for a set failure first, then edits the state and
 * appends to the log under the same lock, so the log follows the order in which the changes took
 * effect. The getters return copies.
 */
#include "Spotlight/RecordingSpotlightIndex.hpp"

namespace tomery::spotlight {

using libraryfs::SpotlightResult;

SpotlightResult<void> RecordingSpotlightIndex::index(const std::vector<libraryfs::SpotlightItem>& items) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    Call call{Call::Kind::index, {}, {}};
    for (const auto& item : items) {
        // A book indexed again replaces its item, while the log keeps repeats: items for 7 and 7
        // leave one item and log 7 twice.
        items_.insert_or_assign(item.bookID, item);
        call.bookIDs.push_back(item.bookID);
    }
    calls_.push_back(std::move(call));
    return {};
}

SpotlightResult<void> RecordingSpotlightIndex::remove(const std::vector<std::int64_t>& bookIDs) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    // Ids without an item are no error, and the call is logged with them all the same.
    for (const auto id : bookIDs) items_.erase(id);
    calls_.push_back({Call::Kind::remove, bookIDs, {}});
    return {};
}

SpotlightResult<void> RecordingSpotlightIndex::removeAll() {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    items_.clear();
    // The token goes with the items, so a caller that compares tokens finds none and builds again.
    token_.reset();
    calls_.push_back({Call::Kind::removeAll, {}, {}});
    return {};
}

SpotlightResult<std::optional<std::string>> RecordingSpotlightIndex::lastToken() {
    std::lock_guard lock(mutex_);
    return token_;
}

SpotlightResult<void> RecordingSpotlightIndex::setToken(const std::string& token) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    token_ = token;
    calls_.push_back({Call::Kind::setToken, {}, token});
    return {};
}

SpotlightResult<std::int64_t> RecordingSpotlightIndex::count() {
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(items_.size());
}

std::map<std::int64_t, libraryfs::SpotlightItem> RecordingSpotlightIndex::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

std::vector<RecordingSpotlightIndex::Call> RecordingSpotlightIndex::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::optional<std::string> RecordingSpotlightIndex::token() const {
    std::lock_guard lock(mutex_);
    return token_;
}

void RecordingSpotlightIndex::setFailure(std::optional<std::string> failure) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
}

void RecordingSpotlightIndex::simulateIndexLoss() {
    // Works even while a failure is set, as failure_ isn't consulted here.
    std::lock_guard lock(mutex_);
    items_.clear();
    token_.reset();
}

}  // namespace tomery::spotlight
