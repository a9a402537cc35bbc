/*
 * Turns an Amazon session into JSON text for one keyring item and back. Load and save hold the
 * same mutex through the whole keyring call, so a load can't fall in the middle of a save.
 */
#include "Platform/KeychainCredentialStore.hpp"

namespace tomery::platform {

// A null keyring is replaced here, so load and save use the pointer unchecked.
KeychainCredentialStore::KeychainCredentialStore(std::string service, std::string account,
                                                 std::shared_ptr<Keyring> keyring)
    : service_(std::move(service)),
      account_(std::move(account)),
      keyring_(keyring ? std::move(keyring) : Keyring::desktop()) {}

std::optional<libraryfs::AmazonCredentials> KeychainCredentialStore::load() {
    std::scoped_lock lock(mutex_);
    const auto bytes = keyring_->read(service_, account_);
    if (!bytes) return std::nullopt;
    return libraryfs::AmazonCredentials::fromJSON(*bytes);
}

std::expected<void, libraryfs::AmazonSyncError> KeychainCredentialStore::save(
    const std::optional<libraryfs::AmazonCredentials>& credentials) {
    std::scoped_lock lock(mutex_);
    // Testing for none first keeps the cookies check from reading an empty optional.
    if (!credentials || credentials->cookies.empty()) {
        keyring_->remove(service_, account_);  // nothing there is fine
        return {};
    }
    if (const int status = keyring_->write(service_, account_, credentials->toJSON()); status != 0)
        return std::unexpected(libraryfs::AmazonSyncError::unreadable("Keyring status " + std::to_string(status)));
    return {};
}

}  // namespace tomery::platform
