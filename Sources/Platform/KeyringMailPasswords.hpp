#pragma once
// SMTP passwords in the desktop keyring (the Secret Service, through QtKeychain), under the service
// "org.quennet.tomery". Each call waits for the keyring in an event loop of its own, so it may be made from any
// thread while the application object exists, but not from the GUI thread's own event handling of a keyring job.
#include "SendToKindle/MailPasswords.hpp"

namespace tomery::platform {

class KeyringMailPasswords final : public sendtokindle::MailPasswords {
public:
    std::expected<std::optional<std::string>, std::string> password(const std::string& key) override;
    std::expected<void, std::string> setPassword(const std::string& key, const std::string& password) override;
    std::expected<void, std::string> removePassword(const std::string& key) override;
};

}  // namespace tomery::platform
