#pragma once
// The mailer of test launches: each message becomes one JSON line appended to "outbox.jsonl" in its folder,
// unless a file "fail" there holds a text, which every send then fails with. Copies share one lock, so lines of
// concurrent sends never interleave; nothing is touched on disk before the first send.
#include "LibraryFS/Engine/KindleMailer.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tomery::sendtokindle {

using libraryfs::KindleMailer;
using libraryfs::KindleMessage;
using libraryfs::MailAccounts;
using libraryfs::MailFailure;

class RecordingMailer final : public KindleMailer {
public:
    static constexpr const char* outboxName = "outbox.jsonl";
    static constexpr const char* failName = "fail";
    // The two addresses it lists as accounts (a reserved domain that can't be delivered to).
    static constexpr const char* firstAccount = "first@example.invalid";
    static constexpr const char* secondAccount = "second@example.invalid";

    explicit RecordingMailer(std::filesystem::path folder) : folder_(std::move(folder)) {}

    std::expected<void, MailFailure> send(const KindleMessage& message, std::stop_token stop) override;
    MailAccounts accounts() override { return MailAccounts::listing({firstAccount, secondAccount}); }

    const std::filesystem::path& folder() const { return folder_; }
    // One outbox line (without its line feed), and back.
    static std::string encode(const KindleMessage& message);
    static std::optional<KindleMessage> decode(std::string_view line);

private:
    std::expected<void, MailFailure> append(const std::string& bytes);

    std::filesystem::path folder_;
    std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
};

}  // namespace tomery::sendtokindle
