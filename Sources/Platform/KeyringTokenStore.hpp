#pragma once
// The book service's API token in the desktop keyring: one item under the service (the app's identifier) and the
// account "hardcover", holding the token's text. Saving trims blanks and line breaks from both ends and writes the
// item in place, so a refused write keeps the old token; saving none or only blanks removes the item. Loading gives
// none for a missing, locked or unreadable item. Calls of one store run one at a time, off the GUI thread.
#include "LibraryFS/Engine/ReleaseSetup.hpp"
#include "Platform/Keyring.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace tomery::platform {

class KeyringTokenStore final : public libraryfs::TokenStore {
public:
    static constexpr const char* defaultAccount = "hardcover";

    KeyringTokenStore(std::string service, std::string account = defaultAccount,
                      std::shared_ptr<Keyring> keyring = nullptr);

    std::optional<std::string> load() override;
    std::expected<void, std::string> save(std::optional<std::string> token) override;

private:
    std::string service_;
    std::string account_;
    std::shared_ptr<Keyring> keyring_;
    std::mutex mutex_;
};

}  // namespace tomery::platform
