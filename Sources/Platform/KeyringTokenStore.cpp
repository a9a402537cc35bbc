/*
 * Keeps one token as a keyring item, trimming it on the way in and checking its encoding on the
 * way out, with a mutex held across the keyring call.
 */
#include "Platform/KeyringTokenStore.hpp"

#include "Metadata/TextTools.hpp"

namespace tomery::platform {

KeyringTokenStore::KeyringTokenStore(std::string service, std::string account, std::shared_ptr<Keyring> keyring)
    : service_(std::move(service)),
      account_(std::move(account)),
      keyring_(keyring ? std::move(keyring) : Keyring::desktop()) {}

std::optional<std::string> KeyringTokenStore::load() {
    std::scoped_lock lock(mutex_);
    auto token = keyring_->read(service_, account_);
    // The optional is tested first, as the encoding check reads through it; an item that isn't
    // valid UTF-8 counts as no token.
    if (!token || !metadata::text::isValidUTF8(*token)) return std::nullopt;
    return token;
}

std::expected<void, std::string> KeyringTokenStore::save(std::optional<std::string> token) {
    std::scoped_lock lock(mutex_);
    // No token and a blank one both become the empty string, so " \n" removes the item, while "
    // abc\n" is written as "abc".
    const auto trimmed = token ? std::string(metadata::text::trim(*token)) : std::string();
    if (trimmed.empty()) {
        keyring_->remove(service_, account_);
        return {};
    }
    if (const int status = keyring_->write(service_, account_, trimmed); status != 0)
        return std::unexpected("Keyring: status " + std::to_string(status));
    return {};
}

}  // namespace tomery::platform
