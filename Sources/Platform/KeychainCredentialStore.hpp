#pragma once
// The Amazon session in the desktop keyring (the Secret Service, through QtKeychain): one item under the service
// (the app's identifier, or the one a test launch passes) and the account "amazon-session", holding the session's
// stored form. Never a plain-text fallback.
//
// Saving writes the item in place, so a refused write leaves the old session loadable; it fails as `unreadable`
// "Keyring status " and QtKeychain's error code. Saving none or a session without cookies removes the item.
// Loading gives none for a missing, locked or unreadable item. Calls of one store run one at a time; each waits
// for the keyring in an event loop of its own (see `runKeyringJob`), so call it off the GUI thread.
#include "LibraryFS/Engine/AmazonCredentialStore.hpp"
#include "Platform/Keyring.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tomery::platform {

class KeychainCredentialStore final : public libraryfs::AmazonCredentialStore {
public:
    using Keyring = platform::Keyring;

    static constexpr const char* defaultService = "org.quennet.tomery";
    static constexpr const char* defaultAccount = "amazon-session";

    // Without a keyring given, the desktop keyring through QtKeychain.
    explicit KeychainCredentialStore(std::string service = defaultService, std::string account = defaultAccount,
                                     std::shared_ptr<Keyring> keyring = nullptr);

    const std::string& service() const { return service_; }
    const std::string& account() const { return account_; }

    std::optional<libraryfs::AmazonCredentials> load() override;
    std::expected<void, libraryfs::AmazonSyncError> save(
        const std::optional<libraryfs::AmazonCredentials>& credentials) override;

private:
    std::string service_;
    std::string account_;
    std::shared_ptr<Keyring> keyring_;
    std::mutex mutex_;
};

}  // namespace tomery::platform
