#pragma once
// Where the Amazon session lives: the keyring in ordinary launches, memory in test launches. Loads and saves of one
// store run one at a time.
#include "LibraryFS/Engine/AmazonCredentials.hpp"
#include "LibraryFS/Engine/AmazonSyncError.hpp"

#include <expected>
#include <mutex>
#include <optional>

namespace tomery::libraryfs {

class AmazonCredentialStore {
public:
    virtual ~AmazonCredentialStore() = default;
    // The saved session; none when nothing is saved or what is saved can't be read. Never fails.
    virtual std::optional<AmazonCredentials> load() = 0;
    // Replaces the saved session; none, or a session without cookies, forgets it. A refused write fails and leaves
    // what was saved before.
    virtual std::expected<void, AmazonSyncError> save(const std::optional<AmazonCredentials>& credentials) = 0;
};

// Keeps exactly what it is given (also a session without cookies) for the life of the store.
class MemoryCredentialStore final : public AmazonCredentialStore {
public:
    explicit MemoryCredentialStore(std::optional<AmazonCredentials> credentials = std::nullopt)
        : credentials_(std::move(credentials)) {}

    std::optional<AmazonCredentials> load() override {
        std::scoped_lock lock(mutex_);
        return credentials_;
    }
    std::expected<void, AmazonSyncError> save(const std::optional<AmazonCredentials>& credentials) override {
        std::scoped_lock lock(mutex_);
        credentials_ = credentials;
        return {};
    }

private:
    std::mutex mutex_;
    std::optional<AmazonCredentials> credentials_;
};

}  // namespace tomery::libraryfs
