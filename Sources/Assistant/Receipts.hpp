#pragma once
// Undo receipts: what a change hands the agent so that a later call can undo it. The undo information stays here,
// in memory; only the receipt's number crosses the wire. A store numbers its receipts 1, 2, 3 … and never reuses
// a number, keeps the 20 newest and forgets everything when the app quits. A receipt is taken out when it is used,
// so it undoes once, also when two calls race for it.
//
// Thread-safe: each store and take holds the store's mutex for one insert (with its pruning) or one removal, and
// nothing else runs under it.
#include "Catalog/Records/ReadStateSnapshot.hpp"
#include "LibraryFS/Files/DeletionReceipt.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tomery::assistant {

template <class T>
class Receipts {
public:
    static constexpr std::int64_t kept = 20;

    // Files the value under the next number and drops the receipts older than the 20 newest; the number.
    std::int64_t store(T value) {
        std::lock_guard lock(mutex_);
        const std::int64_t number = next_++;
        receipts_.emplace(number, std::move(value));
        receipts_.erase(receipts_.begin(), receipts_.upper_bound(number - kept));
        return number;
    }
    // The value filed under `number`, removed; none when it was never given, was taken or was dropped.
    std::optional<T> take(std::int64_t number) {
        std::lock_guard lock(mutex_);
        auto found = receipts_.find(number);
        if (found == receipts_.end()) return std::nullopt;
        T value = std::move(found->second);
        receipts_.erase(found);
        return value;
    }

private:
    std::mutex mutex_;
    std::int64_t next_ = 1;
    std::map<std::int64_t, T> receipts_;
};

using DeletionReceipts = Receipts<libraryfs::DeletionReceipt>;
using ReadStateReceipts = Receipts<std::vector<catalog::ReadStateSnapshot>>;

}  // namespace tomery::assistant
