#pragma once
// The SMTP accounts Send to Kindle may send from, kept in "mail-accounts.json" in the app's configuration folder:
// address, server, port, security and user name of each, in order; the first is the default account. Never a
// password (those are in MailPasswords). The file is written whole (a temporary file renamed over it), readable
// by its owner only.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tomery::sendtokindle {

struct MailAccount {
    enum class Security { startTLS, tls };  // "starttls": upgrade a plain connection (port 587); "tls": port 465

    std::string address;
    std::string server;
    int port = 587;
    Security security = Security::startTLS;
    std::string user;

    bool operator==(const MailAccount&) const = default;
};

class MailAccountsFile {
public:
    static constexpr const char* fileName = "mail-accounts.json";

    explicit MailAccountsFile(std::filesystem::path path) : path_(std::move(path)) {}

    // The accounts; none when the file doesn't exist; a text for people when it can't be read or understood.
    std::expected<std::vector<MailAccount>, std::string> load() const;
    std::expected<void, std::string> save(const std::vector<MailAccount>& accounts) const;

    // The addresses of a list as the account list shows them: trimmed of spaces and tabs, empty ones dropped, and
    // an address kept only the first time it appears in any letter case.
    static std::vector<std::string> addresses(const std::vector<MailAccount>& accounts);

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace tomery::sendtokindle
