#pragma once
// Where SMTP passwords live: the desktop keyring in the app (Sources/Platform), memory in tests. A password
// never goes anywhere else: not into logs, failure texts, the accounts file or settings.
#include <expected>
#include <optional>
#include <string>

namespace tomery::sendtokindle {

class MailPasswords {
public:
    // The keyring service the passwords are filed under.
    static constexpr const char* service = "org.quennet.tomery";
    // The key of an account's password: "smtp:<user>@<server>:<port>".
    static std::string key(const std::string& user, const std::string& server, int port) {
        return "smtp:" + user + "@" + server + ":" + std::to_string(port);
    }

    virtual ~MailPasswords() = default;
    // The password under the key, none when there is none; an error text (without the password) when the
    // keyring can't be read.
    virtual std::expected<std::optional<std::string>, std::string> password(const std::string& key) = 0;
    virtual std::expected<void, std::string> setPassword(const std::string& key, const std::string& password) = 0;
    virtual std::expected<void, std::string> removePassword(const std::string& key) = 0;
};

}  // namespace tomery::sendtokindle
