#pragma once
// An index that keeps its items in memory and records every call that changes it, so that the indexer runs
// without a search index. A failure set with setFailure makes index, remove, removeAll and setToken fail without
// changing or recording anything; lastToken and count still answer. Safe to call from any thread at once.
#include "LibraryFS/Engine/SpotlightSetup.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tomery::spotlight {

class RecordingSpotlightIndex final : public libraryfs::SpotlightIndexing {
public:
    struct Call {
        enum class Kind { index, remove, setToken, removeAll };
        Kind kind;
        std::vector<std::int64_t> bookIDs;  // index: the items' books in order; remove: the ids given
        std::string token;                  // setToken
        bool operator==(const Call&) const = default;
    };

    libraryfs::SpotlightResult<void> index(const std::vector<libraryfs::SpotlightItem>& items) override;
    libraryfs::SpotlightResult<void> remove(const std::vector<std::int64_t>& bookIDs) override;
    libraryfs::SpotlightResult<void> removeAll() override;
    libraryfs::SpotlightResult<std::optional<std::string>> lastToken() override;
    libraryfs::SpotlightResult<void> setToken(const std::string& token) override;
    libraryfs::SpotlightResult<std::int64_t> count() override;

    std::map<std::int64_t, libraryfs::SpotlightItem> items() const;
    std::vector<Call> calls() const;
    std::optional<std::string> token() const;
    void setFailure(std::optional<std::string> failure);
    // The system dropped the index: no items, no token, nothing recorded.
    void simulateIndexLoss();

private:
    mutable std::mutex mutex_;
    std::map<std::int64_t, libraryfs::SpotlightItem> items_;
    std::optional<std::string> token_;
    std::vector<Call> calls_;
    std::optional<std::string> failure_;
};

}  // namespace tomery::spotlight
