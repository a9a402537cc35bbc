#pragma once
// Sends a person's chosen books to their Kindle's e-mail address. Planning reads the Kindle address and the
// sending account from the settings, picks one file per book (KindleFormats) and packs the files into messages
// (KindleLimits, KindlePacker); nothing is written until the job exists. The job then records the refused books,
// and for each message writes its books' `sending` rows, hands it to the mailer and settles the rows; a mailer's
// failure fails that message's rows and the job goes on with the next one. It fails at its end with a summary
// when any book was refused or didn't reach the mailer.
//
// Threads: a send job runs as a task of the engine's task group (`send` returns once the job row exists); the
// group's stop stops the job like the job's own cancel. Several jobs may run at once; within one, messages go one
// after another. Holds only shared services: any thread may call it.
#include "LibraryFS/Engine/KindleMailSetup.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tomery::sendtokindle {

using libraryfs::KindleCandidate;
using libraryfs::KindleMailer;
using libraryfs::KindleMessage;

class KindleEmailSender final : public libraryfs::KindleEmailSending {
public:
    using Context = libraryfs::KindleMailSetup::Context;

    // The reason on a message's rows when its job was stopped while the mailer had it.
    static constexpr const char* stoppedReason = "Stopped before the mail server had it";

    explicit KindleEmailSender(Context context) : c_(std::move(context)) {}

    // The engine's set-up for this mailer: the service built on the engine's stores.
    static libraryfs::KindleMailSetup setup(std::shared_ptr<KindleMailer> mailer);

    Result<Plan> plan(const std::vector<std::int64_t>& bookIDs) override;
    Result<Started> send(const std::vector<std::int64_t>& bookIDs) override;
    Result<void> sendAndWait(const std::vector<std::int64_t>& bookIDs) override;
    Result<Started> retry(std::int64_t jobID) override;

    // The texts of a send.
    static std::string jobTitle(const Plan& plan);
    static KindleMessage message(const std::string& recipient, const std::string& sender,
                                 const std::vector<Chosen>& books);
    static std::string handedText(std::int64_t handed, const std::string& recipient, const Plan& plan);
    static std::string failureSummary(std::int64_t handed, std::int64_t failed,
                                      const std::vector<std::string>& failures, const std::vector<Refusal>& refused);

private:
    // Runs the job on the task group; `started` gets the job id once the row exists, `ended` once the job ended
    // (or an error when the job couldn't be made or the group was stopped first).
    void launch(const Plan& plan, std::function<void(Result<std::int64_t>)> started,
                std::function<void(Result<void>)> ended);
    Result<Started> start(const Plan& plan);
    catalog::JobResult deliver(std::int64_t jobID, const Plan& plan, std::stop_token stop) const;

    Context c_;
};

}  // namespace tomery::sendtokindle
