#pragma once
// What Send to Kindle hands to a mail system, and the mailer interface it goes through. One mailer is chosen at
// launch and shared by every caller for the life of the engine, so implementations accept concurrent calls.
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <vector>

namespace tomery::libraryfs {

// One message: book files attached, no body.
struct KindleMessage {
    struct File {
        std::string path;       // absolute path of the book file
        std::int64_t size = 0;  // bytes, as the sender measured it
        bool operator==(const File&) const = default;
    };

    std::string recipient;  // the Kindle's address
    std::string sender;     // empty: the mail system's default account
    std::string subject;
    std::vector<File> files;

    bool operator==(const KindleMessage&) const = default;
};

// A mailer's refusal; `text` is shown to people as it stands.
struct MailFailure {
    std::string text;
    bool operator==(const MailFailure&) const = default;
};

// The sender addresses a mail system offers, or why they couldn't be listed.
struct MailAccounts {
    enum class Kind { list, failed };
    Kind kind = Kind::list;
    std::vector<std::string> addresses;  // list
    std::string failure;                 // failed

    static MailAccounts listing(std::vector<std::string> addresses) { return {Kind::list, std::move(addresses), {}}; }
    static MailAccounts failedWith(std::string text) { return {Kind::failed, {}, std::move(text)}; }
    bool operator==(const MailAccounts&) const = default;
};

class KindleMailer {
public:
    virtual ~KindleMailer() = default;
    // Hands one message over; returning means the mail system has it. Every failure (also a file that can't be
    // read, or `stop` raised while the message was on its way) comes back as a MailFailure with its text.
    virtual std::expected<void, MailFailure> send(const KindleMessage& message, std::stop_token stop) = 0;
    // Never fails: a failure is an answer of its own.
    virtual MailAccounts accounts() = 0;
};

// The mailer of launches in which sending isn't available.
class NoMailer final : public KindleMailer {
public:
    static constexpr const char* unavailable = "sending by email isn’t available in this launch";
    std::expected<void, MailFailure> send(const KindleMessage&, std::stop_token) override {
        return std::unexpected(MailFailure{unavailable});
    }
    MailAccounts accounts() override { return MailAccounts::listing({}); }
};

}  // namespace tomery::libraryfs
