/*
 * Decides whether an event deserves a notice and writes its text. A finished job is sorted by its
 * title, and its kind, length and outcome are then held against the policy's settings. Read-state
 * changes and releases go through static functions instead, whose callers say by `wanted` whether
 * notices are on. Each path ends in a `Post` or in none. The rest turns kinds, destinations and
 * read changes into text and back, so that they can travel outside the program's own types.
 */
#include "LibraryFS/Engine/NotificationPolicy.hpp"

#include <fmt/format.h>
#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <memory>

namespace tomery::libraryfs {

using catalog::JobEnd;
using catalog::ReadState;
using catalog::ReadStateChange;
using catalog::ReleaseNotice;
using Policy = NotificationPolicy;

namespace {

// Read in both directions, by `rawValue` and `kindFromRaw`, so a name can't differ between them. A
// new kind needs a row here, or it is written as "other".
constexpr std::array<std::pair<Policy::Kind, std::string_view>, 6> kindNames{{
    {Policy::Kind::importing, "import"},
    {Policy::Kind::deviceSync, "device"},
    {Policy::Kind::markedRead, "read"},
    {Policy::Kind::newRelease, "release"},
    {Policy::Kind::releaseCheck, "releaseCheck"},
    {Policy::Kind::other, "other"},
}};

// The pieces of a date text read as decimal numbers; pieces that are not one are dropped.
std::vector<int> datePieces(std::string_view text) {
    std::vector<int> numbers;
    while (!text.empty()) {
        const auto dash = text.find('-');
        const auto piece = text.substr(0, dash);
        int value = 0;
        if (!piece.empty()) {
            const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
            // `from_chars` stops at the first non-digit and still reports success, so the end is
            // checked too: "03a" is dropped, not read as 3.
            if (error == std::errc{} && end == piece.data() + piece.size()) numbers.push_back(value);
        }
        if (dash == std::string_view::npos) break;
        text.remove_prefix(dash + 1);
    }
    return numbers;
}

}  // namespace

std::string_view rawValue(Policy::ImportNotice value) {
    return value == Policy::ImportNotice::notification ? "notification" : "activityBar";
}

std::string_view rawValue(Policy::Kind value) {
    for (const auto& [kind, name] : kindNames)
        if (kind == value) return name;
    return "other";
}

std::string_view rawValue(Policy::Destination value) {
    switch (value) {
    case Policy::Destination::importHistory:
        return "importHistory";
    case Policy::Destination::following:
        return "following";
    case Policy::Destination::library:
        break;
    }
    return "library";
}

std::optional<Policy::ImportNotice> importNoticeFromRaw(std::string_view raw) {
    if (raw == "activityBar") return Policy::ImportNotice::activityBar;
    if (raw == "notification") return Policy::ImportNotice::notification;
    return std::nullopt;
}

std::optional<Policy::Kind> kindFromRaw(std::string_view raw) {
    for (const auto& [kind, name] : kindNames)
        if (name == raw) return kind;
    return std::nullopt;
}

std::optional<Policy::Destination> destinationFromRaw(std::string_view raw) {
    // Compares with `rawValue`, so the names are spelled only once; a destination missing from
    // this list can't be decoded.
    for (auto d : {Policy::Destination::importHistory, Policy::Destination::library, Policy::Destination::following})
        if (rawValue(d) == raw) return d;
    return std::nullopt;
}

// Import and release-check titles must match exactly, device jobs by their first word, all with
// regard to case. Marked-read and new-release never come from here, as their posts set the kind
// themselves.
Policy::Kind Policy::kindOfJob(std::string_view title) {
    if (std::ranges::find(importJobTitles, title) != importJobTitles.end()) return Kind::importing;
    if (title.starts_with("Copying ") || title.starts_with("Reading ")) return Kind::deviceSync;
    if (title == releaseCheckJobTitle) return Kind::releaseCheck;
    return Kind::other;
}

Policy::Destination Policy::destination(Kind kind) {
    switch (kind) {
    case Kind::importing:
        return Destination::importHistory;
    case Kind::newRelease:
        return Destination::following;
    default:
        return Destination::library;
    }
}

std::optional<Policy::Post> Policy::jobPost(const JobEnd& end, bool appIsActive) const {
    if (end.outcome == JobEnd::Outcome::stopped) return std::nullopt;
    // The detail is the body of the notice, so without one even a failed job posts nothing.
    if (!end.detail || end.detail->empty()) return std::nullopt;
    const Kind kind = kindOfJob(end.title);
    // The limit itself isn't long: at the default, 60 seconds stays silent and 61 counts. A
    // release check never posts for its length.
    const bool isLong = notifyLongJobs && end.seconds > longJobSeconds && !appIsActive && kind != Kind::releaseCheck;
    bool posts = isLong;
    // The kind's own setting can only add to the long-job rule. With the defaults, a 90-second
    // import posts if the app is in the background, and not if it is active.
    if (kind == Kind::importing) posts = importNotice == ImportNotice::notification || isLong;
    if (kind == Kind::deviceSync) posts = notifyDevice || isLong;
    if (!posts) return std::nullopt;
    Post post;
    post.kind = kind;
    post.text = end.outcome == JobEnd::Outcome::failed ? end.title + " failed: " + *end.detail : *end.detail;
    return post;
}

std::optional<Policy::Post> Policy::markedReadPost(const std::vector<ReadStateChange>& changes, bool wanted) {
    std::vector<ReadStateChange> kept;
    // Only changes that end in the read state count; a book set back to unread is neither named
    // nor kept in the post.
    for (const auto& change : changes)
        if (change.after.state == ReadState::read) kept.push_back(change);
    if (!wanted || kept.empty()) return std::nullopt;
    Post post;
    post.kind = Kind::markedRead;
    post.text = kept.size() == 1 ? "Marked " + kept.front().title + " as read"
                                 : fmt::format("Marked {} books as read", kept.size());
    post.readChanges = std::move(kept);
    return post;
}

std::optional<Policy::Post> Policy::releasePost(const ReleaseNotice& notice, std::string_view today,
                                                const std::string& locale) {
    if (notice.releases.empty()) return std::nullopt;
    const auto& first = notice.releases.front();
    std::string text;
    // Several volumes share one notice that names just the first, so their dates aren't looked at.
    if (notice.releases.size() >= 2) {
        text = fmt::format("{} new volumes, from {}", notice.releases.size(), first.label());
    } else if (first.releaseDate) {
        const auto date = releaseDateText(*first.releaseDate, locale);
        text = first.isUpcoming(today) ? "Announced: " + first.label() + ", for " + date
                                       : "New: " + first.label() + ", out " + date;
    } else {
        text = "New: " + first.label();
    }
    Post post;
    post.kind = Kind::newRelease;
    post.text = std::move(text);
    post.series = notice.series;
    return post;
}

std::vector<Policy::Post> Policy::releasePosts(const std::vector<ReleaseNotice>& notices, bool wanted,
                                               std::string_view today, const std::string& locale) {
    std::vector<Post> posts;
    if (!wanted) return posts;
    for (const auto& notice : notices)
        if (auto post = releasePost(notice, today, locale)) posts.push_back(std::move(*post));
    return posts;
}

// Every failure on the way, from too few numbers to an ICU error, returns the text as it came, so
// a notice always has some date to show.
std::string Policy::releaseDateText(std::string_view date, const std::string& locale) {
    const auto numbers = datePieces(date);
    const std::string unchanged(date);
    if (numbers.size() < 2) return unchanged;
    const int month = numbers[1];
    // A month alone is placed on its first day; the pattern chosen below then leaves the day out.
    const int day = numbers.size() >= 3 ? numbers[2] : 1;
    // The calendar is lenient, so check the fields before building the date.
    if (month < 1 || month > 12 || day < 1 || day > 31) return unchanged;

    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale where = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
    std::unique_ptr<icu::Calendar> calendar(new icu::GregorianCalendar(where, status));
    if (U_FAILURE(status)) return unchanged;
    // A new calendar holds the current time; clearing it leaves midnight of the date set below.
    calendar->clear();
    // Strict mode catches what the range check lets through: February 30 passes as a day up to 31,
    // but `getTime` then fails.
    calendar->setLenient(false);
    // ICU counts months from 0, so March goes in as 2.
    calendar->set(numbers[0], month - 1, day);
    const UDate when = calendar->getTime(status);
    if (U_FAILURE(status)) return unchanged;

    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(where, status));
    if (U_FAILURE(status)) return unchanged;
    // The skeleton names only the fields wanted; the locale decides their order and punctuation.
    const auto pattern =
        generator->getBestPattern(icu::UnicodeString(numbers.size() >= 3 ? "yMMMd" : "yMMMM"), status);
    if (U_FAILURE(status)) return unchanged;
    icu::SimpleDateFormat format(pattern, where, status);
    if (U_FAILURE(status)) return unchanged;
    // Formats with the calendar that made `when`. The locale's own might not be Gregorian and
    // would then show another year.
    format.setCalendar(*calendar);
    icu::UnicodeString text;
    format.format(when, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::optional<std::string> Policy::encodeReadChanges(const std::vector<ReadStateChange>& changes) {
    if (changes.empty()) return std::nullopt;
    auto list = nlohmann::ordered_json::array();
    for (const auto& change : changes) list.push_back(change.toJSON());
    try {
        return list.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // a title that is not UTF-8
    }
}

std::vector<ReadStateChange> Policy::decodeReadChanges(std::string_view bytes) {
    // With exceptions turned off, malformed text yields a discarded value, tested next.
    const auto json = nlohmann::json::parse(bytes, nullptr, false);
    if (json.is_discarded() || !json.is_array()) return {};
    std::vector<ReadStateChange> changes;
    for (const auto& element : json) {
        auto change = ReadStateChange::fromJSON(element);
        // All or nothing: one unreadable element drops the whole list, so a caller never gets part
        // of the changes.
        if (!change) return {};
        changes.push_back(std::move(*change));
    }
    return changes;
}

}  // namespace tomery::libraryfs
