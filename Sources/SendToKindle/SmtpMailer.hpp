#pragma once
// The mailer of ordinary launches: sends each message itself over SMTP (libcurl) from an account of the accounts
// file, with the account's password from the keyring. Returning means the server took the message: "handed to
// Mail" here. The connection is encrypted before anything is said that matters: `starttls` accounts require
// STARTTLS (a server that doesn't offer it fails before AUTH), `tls` accounts speak TLS from the start; the
// server's certificate and name are verified. Attachments are streamed from disk as base64 MIME parts
// (MimeMessage); there is no body text. A transfer fails when no byte moves for two minutes (not when it is merely
// long); once the server has the message, the session's QUIT waits ten seconds at most.
//
// Holds no connection between calls; concurrent sends each use their own.
#include "LibraryFS/Engine/KindleMailer.hpp"
#include "SendToKindle/MailAccountsFile.hpp"
#include "SendToKindle/MailPasswords.hpp"

#include <chrono>
#include <memory>
#include <optional>

namespace tomery::sendtokindle {

using libraryfs::KindleMailer;
using libraryfs::KindleMessage;
using libraryfs::MailAccounts;
using libraryfs::MailFailure;

class SmtpMailer final : public KindleMailer {
public:
    struct Options {
        // Certificates to trust instead of the system's (tests hand their own authority).
        std::optional<std::filesystem::path> authority;
        // How long no byte may move before the send fails.
        std::chrono::seconds stall{120};
    };

    static constexpr const char* noAccount = "No mail account is set up";
    static constexpr const char* noEncryption = "The mail server doesn’t offer an encrypted connection";
    static constexpr const char* noAnswer = "The mail server didn’t answer in two minutes";
    static constexpr const char* hungUp = "The mail server closed the connection while sending";
    static constexpr const char* unreachable = "The mail server couldn’t be reached";

    SmtpMailer(MailAccountsFile accounts, std::shared_ptr<MailPasswords> passwords);
    SmtpMailer(MailAccountsFile accounts, std::shared_ptr<MailPasswords> passwords, Options options);

    std::expected<void, MailFailure> send(const KindleMessage& message, std::stop_token stop) override;
    // The file's addresses; `failed` when it can't be read.
    MailAccounts accounts() override;

private:
    MailAccountsFile accounts_;
    std::shared_ptr<MailPasswords> passwords_;
    Options options_;
};

}  // namespace tomery::sendtokindle
