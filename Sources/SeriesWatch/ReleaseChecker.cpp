/*
 * Runs one release check at a time as a job, for a caller or for the hourly schedule. Both ways
 * meet in check(), which claims running_ under the mutex, gets the due series from the store and
 * lets work() visit them inside a job. work() records each result in the store before going on to
 * the next series, so a stop loses nothing already recorded. The schedule keeps no state of its
 * own and waits only through the checker's clock, so its stop token ends the waits too.
 */
#include "SeriesWatch/ReleaseChecker.hpp"

#include "Metadata/WallClock.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Threads/TaskGroup.hpp"
#include "Metadata/CoreLog.hpp"

namespace tomery::serieswatch {

ReleaseChecker::Clock ReleaseChecker::Clock::system() {
    return {metadata::secondsNow, [](std::chrono::nanoseconds duration, std::stop_token stop) {
                return catalog::TaskGroup::sleepCountingSuspend(duration, stop);
            }};
}

ReleaseChecker::ReleaseChecker(Parts parts) : parts_(std::move(parts)) {
    // An empty callback is replaced here, so that work() can call `found` without testing it.
    if (!parts_.found) parts_.found = [](const std::vector<catalog::ReleaseNotice>&) {};
}

bool ReleaseChecker::checkNow(const std::optional<std::string>& series) { return check(true, series); }

// False means only that another check is running. A check with nothing due, a failed one and a
// stopped one all answer true.
bool ReleaseChecker::check(bool force, const std::optional<std::string>& name, std::stop_token outer) {
    {
        // The lock covers just the test and the claim, not the check itself; a second caller gets
        // its answer at once instead of waiting.
        std::scoped_lock lock(mutex_);
        if (running_) return false;
        running_ = true;
    }
    // Gives up the claim on every way out, exceptions included. It is made only after the claim
    // succeeded; otherwise the early return above would clear the flag of the check that is
    // running.
    struct Done {
        ReleaseChecker& checker;
        ~Done() {
            std::scoped_lock lock(checker.mutex_);
            checker.running_ = false;
        }
    } done{*this};

    auto series = parts_.store->lookups(force, name, parts_.clock.now());
    if (!series) {
        // The check can't know what to visit: the job says why instead of the check passing unseen.
        const auto text = series.error().description();
        (void)parts_.jobs->run(jobTitle, 0, [text](std::int64_t, std::stop_token) -> catalog::JobResult {
            return std::unexpected(catalog::JobError(text));
        });
        return true;
    }
    // No job is started when nothing is due.
    if (series->empty()) return true;
    (void)parts_.jobs->run(jobTitle, static_cast<std::int64_t>(series->size()),
                           [&](std::int64_t jobID, std::stop_token jobStop) -> catalog::JobResult {
                               // Joins the job's stop and the caller's into one token. The
                               // callbacks refer to `either`, so they are declared after it and
                               // destroyed before it. A stop requested earlier runs its callback
                               // during construction and so isn't missed.
                               std::stop_source either;
                               std::stop_callback byJob(jobStop, [&] { either.request_stop(); });
                               std::stop_callback byCaller(outer, [&] { either.request_stop(); });
                               return work(*series, jobID, either.get_token());
                           });
    return true;
}

catalog::JobResult ReleaseChecker::work(const std::vector<catalog::SeriesLookup>& series, std::int64_t jobID,
                                        std::stop_token stop) {
    // Without a source the job fails before any series is visited, so no failure is recorded
    // against a series.
    if (!parts_.source) return std::unexpected(catalog::JobError(ReleaseSourceError::noSource().message()));
    std::vector<catalog::ReleaseNotice> notices;
    std::vector<std::string> failures;
    // The notices gathered so far go out first, as the store has already recorded their volumes.
    const auto stopped = [&]() -> catalog::JobResult {
        if (!notices.empty()) parts_.found(notices);
        return std::unexpected(catalog::JobError::cancellation());
    };
    // A failure is recorded for its own series and the loop goes on. The text is moved only after
    // the store has been given it.
    const auto failed = [&](const catalog::SeriesLookup& lookup, std::string text) {
        (void)parts_.store->recordFailure(lookup.id, text, parts_.clock.now());
        failures.push_back(std::move(text));
    };

    for (std::size_t i = 0; i < series.size(); ++i) {
        if (stop.stop_requested()) return stopped();
        // The pause lies between series, not before the first: four series mean three pauses. A
        // false answer means that the wait was stopped.
        if (i > 0 && !parts_.clock.sleep(parts_.spacing, stop)) return stopped();
        const auto& lookup = series[i];
        auto answer = parts_.source->lookUp(lookup, stop);
        if (answer) {
            // Three outcomes: an error while recording counts as a failure of this series, an
            // empty optional means nothing to announce, and otherwise there is a notice.
            auto notice = parts_.store->recordAnswer(*answer, lookup.id, parts_.clock.now());
            if (!notice) failed(lookup, notice.error().description());
            else if (*notice) notices.push_back(std::move(**notice));
        } else {
            // A lookup ended by a stop isn't the series' failure, so nothing is recorded for it.
            // The token is tested too, in case the stop surfaced as another kind of error.
            if (answer.error().isCancelled() || stop.stop_requested()) return stopped();
            failed(lookup, answer.error().message());
        }
        (void)parts_.jobs->progress(jobID, static_cast<std::int64_t>(i + 1));
    }
    // Announced before the result is decided: a single failure makes the whole job fail, yet the
    // new volumes of the other series still go out.
    if (!notices.empty()) parts_.found(notices);
    if (failures.empty()) return summary(notices, series.size());
    return std::unexpected(catalog::JobError(failureText(failures, series.size())));
}

std::string ReleaseChecker::summary(const std::vector<catalog::ReleaseNotice>& notices, std::size_t visited) {
    std::size_t volumes = 0;
    // Volumes are counted, not notices: two notices with 2 and 1 releases give "3 new volumes in 2
    // series".
    for (const auto& notice : notices) volumes += notice.releases.size();
    if (volumes == 0) return "Nothing new in " + std::to_string(visited) + " series";
    std::string text = volumes == 1 ? "1 new volume" : std::to_string(volumes) + " new volumes";
    return text + " in " + (notices.size() == 1 ? notices.front().series : std::to_string(notices.size()) + " series");
}

// `failures` must not be empty, since its first text is always used. Three failures in five series
// read "…, for 3 of 5 series".
std::string ReleaseChecker::failureText(const std::vector<std::string>& failures, std::size_t visited) {
    if (visited == 1 && failures.size() == 1) return failures.front();
    return failures.front() + ", for " + std::to_string(failures.size()) + " of " + std::to_string(visited) + " series";
}

void ReleaseChecker::runSchedule(std::chrono::steady_clock::duration firstDelay, std::stop_token stop) {
    ReleaseSchedule{*this, *parts_.jobs}.run(firstDelay, stop);
}

void ReleaseSchedule::run(std::chrono::nanoseconds firstDelay, std::stop_token stop) const {
    const auto& clock = checker.parts().clock;
    if (!clock.sleep(firstDelay, stop)) return;
    while (!stop.stop_requested()) {
        while (true) {
            // An unreadable job state counts as idle, so it can't hold the checks back forever.
            const auto busy = jobs.isRunning();
            if (!busy || !*busy) break;
            if (!clock.sleep(std::chrono::seconds(60), stop)) return;
        }
        // Read anew each round, so a changed setting takes effect at the next turn without a
        // restart.
        const auto settings = checker.parts().settings->settings();
        if (!settings || settings->value(catalog::SettingKeys::releaseChecks())) checker.check(false, std::nullopt, stop);
        // The hour starts when the check has ended, so a long check moves the following ones back.
        if (!clock.sleep(std::chrono::hours(1), stop)) return;
    }
}

}  // namespace tomery::serieswatch
