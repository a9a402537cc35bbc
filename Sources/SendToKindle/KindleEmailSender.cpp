/*
 * Turns a list of book ids into messages for the mailer and runs the sending as a job. `plan` does
 * all the checks that can fail without leaving a trace, and its result is passed by value through
 * `launch` into `deliver`, which works from the plan and never looks at the settings again.
 * `launch` is the single way into the task group; `start` waits on it for the job id and
 * `sendAndWait` for the job's end, each through a `Handoff` shared with the task. `LaunchEnds`
 * makes sure such a waiting caller gets an answer even when the task is dropped before it runs.
 */
#include "SendToKindle/KindleEmailSender.hpp"

#include "Metadata/WallClock.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "SendToKindle/KindleFormats.hpp"
#include "SendToKindle/KindleLimits.hpp"
#include "SendToKindle/KindlePacker.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

namespace tomery::sendtokindle {

using namespace tomery::catalog;

namespace {

double now() {
    return metadata::secondsNow();
}

// A value handed from one thread to another: the first one given counts, later ones are dropped.
template <class T>
class Handoff {
public:
    void give(T value) {
        {
            std::lock_guard lock(mutex_);
            if (value_) return;
            value_.emplace(std::move(value));
        }
        // Notifying after the lock is released lets the woken thread take the mutex at once.
        ready_.notify_all();
    }
    // Moves the value out but leaves `value_` engaged, so a second call would return a moved-from
    // value: take once per handoff.
    T take() {
        std::unique_lock lock(mutex_);
        // The predicate covers a value given before the wait began as well as spurious wake-ups.
        ready_.wait(lock, [&] { return value_.has_value(); });
        return std::move(*value_);
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<T> value_;
};

// Gives `fallback` to both ends when the task holding it ends (run or dropped) without having given them.
struct LaunchEnds {
    std::function<void(KindleEmailSender::Result<std::int64_t>)> started;
    std::function<void(KindleEmailSender::Result<void>)> ended;
    // Whoever calls one of the functions must empty it first, as `launch` does with
    // `std::exchange`; one left set is called again here with the error.
    ~LaunchEnds() {
        const std::string stopped = "Sending stopped before it began";
        if (started) started(std::unexpected(KindleEmailSender::Error(stopped)));
        if (ended) ended(std::unexpected(KindleEmailSender::Error(stopped)));
    }
};

}  // namespace

libraryfs::KindleMailSetup KindleEmailSender::setup(std::shared_ptr<KindleMailer> mailer) {
    libraryfs::KindleMailSetup setup;
    setup.mailer = std::move(mailer);
    setup.sender = [](const Context& context) { return std::make_shared<KindleEmailSender>(context); };
    return setup;
}

KindleEmailSender::Result<KindleEmailSender::Plan> KindleEmailSender::plan(const std::vector<std::int64_t>& bookIDs) {
    // Recipient and sender come from this one snapshot, so a settings change during planning can't
    // mix old and new values.
    auto snapshot = c_.settings->settings();
    if (!snapshot) return std::unexpected(snapshot.error());
    Plan plan;
    plan.recipient = snapshot->value(SettingKeys::kindleEmail());
    if (plan.recipient.empty()) return std::unexpected(Failure::noAddress());
    if (bookIDs.empty()) return std::unexpected(Failure::noBooks());
    // The limit counts the ids as passed, repeats included, since repeats are dropped only below.
    if (bookIDs.size() > maxBooks) return std::unexpected(Failure::tooMany(static_cast<std::int64_t>(bookIDs.size())));

    std::vector<Chosen> chosen;
    std::unordered_set<std::int64_t> seen;
    for (const auto id : bookIDs) {
        // Ids 7, 7, 9 plan books 7 and 9, each at its first place in the list.
        if (!seen.insert(id).second) continue;
        auto book = c_.books->book(id);
        if (!book) return std::unexpected(book.error());
        // A missing or deleted book is left out without a refusal, so it appears in neither the
        // messages nor the job's summary.
        if (!*book || (*book)->deletedAt) continue;
        auto records = c_.books->files(id);
        std::vector<KindleCandidate> candidates;
        for (const auto& record : records.value_or(std::vector<BookFileInfo>{})) {
            const std::filesystem::path url(record.path);
            std::error_code error;
            // A record whose file is gone from disk is no candidate. The `error_code` overloads
            // keep file system trouble from throwing out of `plan`.
            if (!std::filesystem::is_regular_file(url, error) || error) continue;
            const auto size = std::filesystem::file_size(url, error);
            if (error) continue;
            std::string format = record.format;
            if (format.empty()) {
                // A record without a format takes it from the file name: "book.epub" gives
                // ".epub", and dropping the dot leaves "epub".
                format = url.extension().string();
                if (!format.empty()) format.erase(0, 1);
            }
            candidates.emplace_back(url, format, static_cast<std::int64_t>(size));
        }
        // The choice holds either a file or a reason; the refusal branch dereferences the reason
        // unchecked and relies on that.
        auto choice = KindleFormats::choose(candidates);
        if (const auto* file = choice.file())
            chosen.push_back({id, (*book)->title, *file});
        else
            plan.refused.push_back({id, (*book)->title, *choice.reason()});
    }
    // A plan with refusals but no messages is still valid: its job records the refusals and then
    // fails with their summary.
    if (chosen.empty() && plan.refused.empty()) return std::unexpected(Failure::noBooks());
    plan.sender = snapshot->value(SettingKeys::kindleEmailFrom());
    plan.messages = KindlePacker::pack(chosen, [](const Chosen& c) { return c.file.size; },
                                       KindleLimits::filesPerMessage, KindleLimits::bytes);
    return plan;
}

void KindleEmailSender::launch(const Plan& plan, std::function<void(Result<std::int64_t>)> started,
                               std::function<void(Result<void>)> ended) {
    // Shared, so copies of the task closure hold one pair of callbacks and the destructor's
    // fallback fires once, when the last holder lets go.
    auto ends = std::make_shared<LaunchEnds>();
    ends->started = std::move(started);
    ends->ended = std::move(ended);
    // The task keeps its own copy of the sender and the plan, so it may outlive the caller's
    // objects.
    c_.tasks->start("Kindle send", [self = *this, plan, ends](std::stop_token groupStop) {
        // Declared outside the callback because it must last as long as the job, yet it can be
        // built only once the job id is known. If the group has already stopped, building it
        // cancels the job at once.
        std::optional<std::stop_callback<std::function<void()>>> link;
        // The job's total is one step per message; a plan with only refusals counts as 1 so the
        // total isn't zero.
        auto ran = self.c_.jobs->run(
            jobTitle(plan), plan.messages.empty() ? 1 : static_cast<std::int64_t>(plan.messages.size()),
            [&](std::int64_t jobID, std::stop_token stop) { return self.deliver(jobID, plan, std::move(stop)); },
            [&](std::int64_t jobID) {
                // Stopping the engine stops the job as its own cancel would.
                link.emplace(groupStop, std::function<void()>([jobs = self.c_.jobs, jobID] { jobs->cancel(jobID); }));
                if (auto s = std::exchange(ends->started, {})) s(jobID);
            });
        // Destroying the callback waits for one running on another thread, so no cancel for this
        // job can start after this.
        link.reset();
        // Still set here when the job failed before its id was announced; the caller waiting for
        // the id then gets the error.
        if (auto s = std::exchange(ends->started, {}); s && !ran) s(std::unexpected(Error(ran.error())));
        if (auto e = std::exchange(ends->ended, {})) {
            if (ran) e({});
            else e(std::unexpected(Error(ran.error())));
        }
    });
}

KindleEmailSender::Result<KindleEmailSender::Started> KindleEmailSender::start(const Plan& plan) {
    // Shared with the callback, which the task may still hold after this call has returned.
    auto answer = std::make_shared<Handoff<Result<std::int64_t>>>();
    launch(plan, [answer](Result<std::int64_t> id) { answer->give(std::move(id)); }, {});
    auto id = answer->take();
    if (!id) return std::unexpected(id.error());
    return Started{*id, plan};
}

KindleEmailSender::Result<KindleEmailSender::Started> KindleEmailSender::send(const std::vector<std::int64_t>& bookIDs) {
    auto planned = plan(bookIDs);
    if (!planned) return std::unexpected(planned.error());
    return start(*planned);
}

// Blocks the calling thread until the job has ended; a failed or cancelled job comes back as the
// error.
KindleEmailSender::Result<void> KindleEmailSender::sendAndWait(const std::vector<std::int64_t>& bookIDs) {
    auto planned = plan(bookIDs);
    if (!planned) return std::unexpected(planned.error());
    auto done = std::make_shared<Handoff<Result<void>>>();
    launch(*planned, [](Result<std::int64_t>) {}, [done](Result<void> ended) { done->give(std::move(ended)); });
    return done->take();
}

KindleEmailSender::Result<KindleEmailSender::Started> KindleEmailSender::retry(std::int64_t jobID) {
    auto books = c_.sends->retryable(jobID);
    if (!books) return std::unexpected(books.error());
    if (books->empty()) return std::unexpected(Failure::nothingToRetry());
    // Plans afresh, so the retry uses today's settings and files and runs as a new job.
    return send(*books);
}

JobResult KindleEmailSender::deliver(std::int64_t jobID, const Plan& plan, std::stop_token stop) const {
    std::vector<KindleSendStore::Refusal> refusals;
    for (const auto& r : plan.refused) refusals.push_back({r.bookID, r.reason});
    // Refusals are recorded before the first message, so they are kept even if the job is
    // cancelled right after.
    if (auto r = c_.sends->refuse(refusals, jobID, plan.recipient, plan.sender, now()); !r)
        return std::unexpected(JobError(r.error()));

    std::int64_t handed = 0;
    std::int64_t failed = 0;
    std::vector<std::string> failures;
    for (std::size_t i = 0; i < plan.messages.size(); ++i) {
        // Stopping between messages leaves the earlier ones settled and writes no rows for the
        // rest.
        if (stop.stop_requested()) return std::unexpected(JobError::cancellation());
        const auto& books = plan.messages[i];
        std::vector<KindleAttempt> attempts;
        for (const auto& b : books)
            attempts.push_back({b.bookID, b.file.url.filename().string(), b.file.format, b.file.size});
        auto rows = c_.sends->begin(attempts, jobID, plan.recipient, plan.sender, now());
        if (!rows) return std::unexpected(JobError(rows.error()));

        std::optional<std::string> failure;
        if (auto sent = c_.mailer->send(message(plan.recipient, plan.sender, books), stop); !sent) {
            failure = sent.error().text;
        } else if (auto settled = c_.sends->finish(*rows, std::nullopt, now()); !settled) {
            failure = settled.error().description();
        } else {
            handed += static_cast<std::int64_t>(books.size());
        }
        if (failure) {
            // A stop is looked at only after a failure: a message the mailer accepted despite the
            // stop stays settled as handed, and the check at the top of the loop ends the job.
            if (stop.stop_requested()) {
                (void)c_.sends->finish(*rows, std::string(stoppedReason), now());
                return std::unexpected(JobError::cancellation());
            }
            if (auto settled = c_.sends->finish(*rows, failure, now()); !settled)
                return std::unexpected(JobError(settled.error()));
            // Moved only after `finish` has used the text. `failures` grows by one per message
            // while `failed` counts books: a failed message of 5 books adds 1 and 5.
            failures.push_back(std::move(*failure));
            failed += static_cast<std::int64_t>(books.size());
        }
        (void)c_.jobs->progress(jobID, static_cast<std::int64_t>(i + 1));
    }
    if (failures.empty() && plan.refused.empty()) return handedText(handed, plan.recipient, plan);
    return std::unexpected(JobError(failureSummary(handed, failed, failures, plan.refused)));
}

std::string KindleEmailSender::jobTitle(const Plan& plan) {
    if (plan.bookCount() == 1) {
        // With no messages, the single book must be a refused one.
        const auto& title = plan.messages.empty() ? plan.refused.front().title : plan.messages.front().front().title;
        return "Sending “" + title + "” to Kindle";
    }
    return "Sending " + std::to_string(plan.bookCount()) + " books to Kindle";
}

KindleMessage KindleEmailSender::message(const std::string& recipient, const std::string& sender,
                                         const std::vector<Chosen>& books) {
    KindleMessage m;
    m.recipient = recipient;
    m.sender = sender;
    m.subject = books.size() == 1 ? books.front().title : std::to_string(books.size()) + " books from Tomery";
    for (const auto& b : books) m.files.push_back({b.file.url.string(), b.file.size});
    return m;
}

std::string KindleEmailSender::handedText(std::int64_t handed, const std::string& recipient, const Plan& plan) {
    std::string what;
    // `deliver` asks for this text only when nothing failed or was refused, so one handed book is
    // the plan's only book.
    if (handed == 1 && !plan.messages.empty())
        what = "“" + plan.messages.front().front().title + "”";
    else
        what = std::to_string(handed) + " books";
    return "Handed " + what + " to the mail server for " + recipient;
}

// With 20 handed, 5 failed and 4 refused, the parts are the 20, the 5 with the first failure's
// text, three refusal lines and "1 more can’t be sent".
std::string KindleEmailSender::failureSummary(std::int64_t handed, std::int64_t failed,
                                              const std::vector<std::string>& failures,
                                              const std::vector<Refusal>& refused) {
    std::vector<std::string> parts;
    if (handed >= 1) parts.push_back(std::to_string(handed) + " handed to the mail server");
    if (!failures.empty()) parts.push_back(std::to_string(failed) + " didn’t reach the mail server: " + failures.front());
    for (std::size_t i = 0; i < refused.size() && i < 3; ++i) parts.push_back(refused[i].line());
    if (refused.size() > 3) parts.push_back(std::to_string(refused.size() - 3) + " more can’t be sent");
    std::string text;
    for (const auto& p : parts) text += (text.empty() ? "" : "; ") + p;
    return text;
}

}  // namespace tomery::sendtokindle
