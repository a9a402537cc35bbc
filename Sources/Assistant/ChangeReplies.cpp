/*
 * Builds the pieces that change tools put in their answers: a job as a JSON object, a time as UTC
 * text, and the refusal for a missing feature. jobJSON uses the state and time helpers for its
 * fields. No state is kept between calls.
 */
#include "Assistant/ChangeReplies.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

namespace tomery::assistant {

namespace {

std::string_view stateWord(catalog::JobState state) {
    switch (state) {
    case catalog::JobState::running:
        return "running";
    case catalog::JobState::finished:
        return "finished";
    case catalog::JobState::failed:
        return "failed";
    case catalog::JobState::interrupted:
        return "interrupted";
    }
    // Reached only by a value outside the enumerators above. Without a default case, the compiler
    // can warn when a new state has no word.
    return "running";
}

}  // namespace

std::string utcTimeText(double seconds) {
    using namespace std::chrono;
    // floor rather than a plain cast, so times before 1970 round down too: -0.5 becomes -1, which
    // reads 1969-12-31T23:59:59Z. NaN and infinity become 0, because converting them to an integer
    // is undefined.
    const auto whole = std::isfinite(seconds) ? static_cast<std::int64_t>(std::floor(seconds)) : 0;
    const sys_seconds time{std::chrono::seconds(whole)};
    // Rounding down to the day keeps the remainder between 0 and 24 hours, for negative times as
    // well.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count());
}

JSON jobJSON(const catalog::Job& job) {
    return JSON::object({{"id", job.id},
                         {"title", job.title},
                         {"state", stateWord(job.state)},
                         {"completed", job.completed},
                         {"total", job.total},
                         {"detail", job.detail},
                         {"startedAt", utcTimeText(job.startedAt)},
                         {"finishedAt", job.finishedAt ? JSON(utcTimeText(*job.finishedAt)) : JSON()}});
}

ToolFailure notAvailable(std::string_view feature, bool plural) {
    return ToolFailure{fmt::format("{} {} available here.", feature, plural ? "aren't" : "isn't")};
}

}  // namespace tomery::assistant
