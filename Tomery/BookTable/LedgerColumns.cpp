/*
 * Holds the fixed facts about each column, formats dates in three styles with ICU, and converts
 * the set of hidden columns to and from its stored text. Column lookups go through one table
 * indexed by the enum's value. Date formatting enters through formatDate, which takes a lock and
 * then picks a helper that keeps its formatter between calls. The stored text is built and read
 * against the same default set, so the two conversions must change together.
 */
#include "LedgerColumns.hpp"

#include "Metadata/WallClock.hpp"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/reldatefmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace tomery::app {

using Sort = catalog::BookFilter::Sort;

namespace ledger {

namespace {

// Entries must stand in the enum's order, because info uses the column's value as the index. The
// identifiers are what the stored column choice is written in, so renaming one makes older texts
// lose that column. Widths leave out the gap between columns. The hidden-by-default flags are kept
// apart from defaultHidden and have to agree with it.
constexpr std::array<LedgerColumnInfo, 10> table = {{
    {LedgerColumn::title, "title", "Title", 300, 140, false, false, Sort::title, false, false},
    {LedgerColumn::author, "author", "Author", 130, 44, false, false, Sort::author, false, true},
    {LedgerColumn::series, "series", "Series", 150, 44, false, false, Sort::series, false, true},
    {LedgerColumn::tags, "tags", "Tags", 110, 44, false, false, std::nullopt, false, true},
    {LedgerColumn::size, "size", "Size", 60, 44, true, true, std::nullopt, false, true},
    {LedgerColumn::added, "added", "Added", 80, 44, false, true, Sort::recent, false, true},
    {LedgerColumn::state, "state", "State", 64, 44, false, false, std::nullopt, false, true},
    {LedgerColumn::owners, "owners", "Belongs To", 110, 44, false, false, std::nullopt, true, true},
    {LedgerColumn::device, "device", "Device", 140, 44, false, false, std::nullopt, true, true},
    {LedgerColumn::progress, "progress", "Progress", 52, 44, true, true, std::nullopt, true, true},
}};

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// A formatter made for the current default locale, made again when that changes.
template <class Formatter>
struct PerLocale {
    std::string locale;
    std::unique_ptr<Formatter> formatter;
};

// Guards the formatters kept in the static variables of the helpers below. The helpers do not
// lock; formatDate holds this for them.
std::mutex formatters;

}  // namespace

const LedgerColumnInfo& info(LedgerColumn column) { return table[static_cast<std::size_t>(column)]; }

std::string_view rawValue(LedgerColumn column) { return info(column).identifier; }

// Matches the identifier exactly, case included; an unknown name gives no column, which lets
// readers of stored text skip it.
std::optional<LedgerColumn> columnFromText(std::string_view text) {
    for (const auto& entry : table)
        if (entry.identifier == text) return entry.column;
    return std::nullopt;
}

std::optional<Sort> sort(LedgerColumn column) { return info(column).sort; }

bool isExtra(LedgerColumn column) {
    return column == LedgerColumn::owners || column == LedgerColumn::device || column == LedgerColumn::progress;
}

std::string_view rawValue(LedgerDateStyle style) {
    switch (style) {
        case LedgerDateStyle::medium: return "medium";
        case LedgerDateStyle::numeric: return "numeric";
        case LedgerDateStyle::relative: return "relative";
    }
    return "medium";
}

// Compares against rawValue, so the names are written in one place and the two directions cannot
// drift apart.
std::optional<LedgerDateStyle> dateStyleFromText(std::string_view text) {
    for (auto style : {LedgerDateStyle::medium, LedgerDateStyle::numeric, LedgerDateStyle::relative})
        if (rawValue(style) == text) return style;
    return std::nullopt;
}

namespace {

std::string formatMedium(double seconds) {
    static PerLocale<icu::DateFormat> medium;
    const std::string locale = icu::Locale::getDefault().getName();
    // An ICU formatter stays with the locale it was made for, so the locale's name is compared on
    // each call. A failed creation leaves the pointer null: the text is empty and the next call
    // tries again.
    if (!medium.formatter || medium.locale != locale) {
        medium.formatter.reset(icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, icu::Locale::getDefault()));
        medium.locale = locale;
    }
    if (!medium.formatter) return {};
    icu::UnicodeString out;
    // ICU counts time in milliseconds, the callers in seconds.
    medium.formatter->format(seconds * 1000.0, out);
    return utf8(out);
}

std::string formatNumeric(double seconds) {
    // The time zone is the one current when the formatter is made.
    static const std::unique_ptr<icu::SimpleDateFormat> numeric = [] {
        UErrorCode status = U_ZERO_ERROR;
        auto format = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(u"yyyy-MM-dd"), icu::Locale::getRoot(), status);
        if (U_FAILURE(status)) return std::unique_ptr<icu::SimpleDateFormat>();
        // The formatter takes ownership of the zone. The root locale above keeps the pattern's
        // output independent of the user's language.
        format->adoptTimeZone(icu::TimeZone::createDefault());
        return format;
    }();
    if (!numeric) return {};
    icu::UnicodeString out;
    numeric->format(seconds * 1000.0, out);
    return utf8(out);
}

std::string formatRelative(double seconds, double now) {
    static PerLocale<icu::RelativeDateTimeFormatter> relative;
    const std::string locale = icu::Locale::getDefault().getName();
    UErrorCode status = U_ZERO_ERROR;
    if (!relative.formatter || relative.locale != locale) {
        relative.formatter = std::make_unique<icu::RelativeDateTimeFormatter>(icu::Locale::getDefault(), nullptr,
                                                                              UDAT_STYLE_LONG,
                                                                              UDISPCTX_CAPITALIZATION_NONE, status);
        relative.locale = locale;
        // Dropping the formatter makes the next call build a new one, although the locale's name
        // has already been recorded.
        if (U_FAILURE(status)) {
            relative.formatter.reset();
            return {};
        }
    }
    // The largest calendar unit in which the date and now differ, counted from the date.
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
    if (U_FAILURE(status)) return {};
    // The calendar is set to the earlier of the two moments and measured towards the later, so the
    // differences come out as zero or more; the direction returns as the sign given to format.
    const bool past = seconds <= now;
    calendar->setTime((past ? seconds : now) * 1000.0, status);
    const UDate target = (past ? now : seconds) * 1000.0;
    struct Step {
        UCalendarDateFields field;
        URelativeDateTimeUnit unit;
    };
    static constexpr std::array<Step, 7> steps = {{{UCAL_YEAR, UDAT_REL_UNIT_YEAR},
                                                    {UCAL_MONTH, UDAT_REL_UNIT_MONTH},
                                                    {UCAL_WEEK_OF_YEAR, UDAT_REL_UNIT_WEEK},
                                                    {UCAL_DATE, UDAT_REL_UNIT_DAY},
                                                    {UCAL_HOUR_OF_DAY, UDAT_REL_UNIT_HOUR},
                                                    {UCAL_MINUTE, UDAT_REL_UNIT_MINUTE},
                                                    {UCAL_SECOND, UDAT_REL_UNIT_SECOND}}};
    std::optional<std::pair<std::int32_t, URelativeDateTimeUnit>> found;
    // fieldDifference also moves the calendar forward by the amount it returns, so each step
    // measures what the larger units left over, and the steps must run from year to second. Full
    // units count, not calendar boundaries: from 30 December to the same time on 2 January, year,
    // month and week give 0 and day gives 3. The first non-zero amount is kept.
    for (const auto& step : steps) {
        const auto difference = calendar->fieldDifference(target, step.field, status);
        if (U_FAILURE(status)) return {};
        if (difference != 0 && !found) found = std::pair{difference, step.unit};
    }
    // Two moments less than a second apart find no unit and are described as 0 seconds.
    const auto [amount, unit] = found.value_or(std::pair{0, UDAT_REL_UNIT_SECOND});
    icu::UnicodeString out;
    // This overload prefers words to numbers where the locale has them, such as "yesterday" for -1
    // day.
    relative.formatter->format(past ? -amount : amount, unit, out, status);
    if (U_FAILURE(status)) return {};
    return utf8(out);
}

}  // namespace

std::string formatDate(LedgerDateStyle style, double seconds, double now) {
    // The mutex is not recursive: nothing called under it may come back to formatDate, directly or
    // through mediumSample.
    std::lock_guard lock(formatters);
    switch (style) {
        case LedgerDateStyle::medium: return formatMedium(seconds);
        case LedgerDateStyle::numeric: return formatNumeric(seconds);
        case LedgerDateStyle::relative: return formatRelative(seconds, now);
    }
    return {};
}

std::string formatDate(LedgerDateStyle style, double seconds) {
    const double now = metadata::secondsNow();
    return formatDate(style, seconds, now);
}

// Formats the 28th of each month of 2026, so the day has two digits, and keeps the longest text.
// Length is counted in characters, not in drawn width, and on a tie the earlier month stays. If no
// calendar can be made the sample is empty.
const std::string& mediumSample() {
    static const std::string sample = [] {
        std::string widest;
        std::size_t widestLength = 0;
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
        if (U_FAILURE(status)) return widest;
        for (int month = 0; month < 12; ++month) {
            // ICU calls do nothing when handed a failed status, so without this reset one failing
            // month would spoil all that follow. The clear below drops the current time of day,
            // and months count from 0.
            status = U_ZERO_ERROR;
            calendar->clear();
            calendar->set(2026, month, 28);
            const UDate date = calendar->getTime(status);
            if (U_FAILURE(status)) continue;
            const std::string text = formatDate(LedgerDateStyle::medium, date / 1000.0);
            icu::UnicodeString characters = icu::UnicodeString::fromUTF8(text);
            const auto length = static_cast<std::size_t>(characters.countChar32());
            if (length > widestLength) {
                widest = text;
                widestLength = length;
            }
        }
        return widest;
    }();
    return sample;
}

}  // namespace ledger

// Stored texts record differences from this set, so changing it changes what texts already saved
// mean.
const std::set<LedgerColumn>& LedgerColumns::defaultHidden() {
    static const std::set<LedgerColumn> hidden = {LedgerColumn::owners, LedgerColumn::device, LedgerColumn::progress};
    return hidden;
}

// Writes hidden columns that are shown by default by name, then shown columns that are hidden by
// default with a "+". With tags, owners and progress hidden the text is "tags,+device"; the
// default choice gives an empty text. Going through allColumns gives equal sets equal texts.
std::string LedgerColumns::storedForm() const {
    std::string text;
    const auto add = [&text](std::string_view piece) {
        if (!text.empty()) text += ',';
        text += piece;
    };
    for (auto column : ledger::allColumns)
        if (hidden.contains(column) && !defaultHidden().contains(column)) add(ledger::rawValue(column));
    for (auto column : ledger::allColumns)
        if (!hidden.contains(column) && defaultHidden().contains(column)) add("+" + std::string(ledger::rawValue(column)));
    return text;
}

// Applies the pieces in turn to the default set: "tags,+device" hides tags and shows device,
// leaving owners and progress hidden. Empty pieces and unknown names are skipped, so an empty text
// yields the default.
LedgerColumns LedgerColumns::fromStoredForm(std::string_view text) {
    LedgerColumns columns;
    std::size_t start = 0;
    // The end itself is a valid start: after a trailing comma the last piece is empty, and the
    // loop then ends at the missing comma.
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const auto piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (!piece.empty()) {
            if (piece.front() == '+') {
                if (auto column = ledger::columnFromText(piece.substr(1))) columns.hidden.erase(*column);
            } else if (auto column = ledger::columnFromText(piece)) {
                columns.hidden.insert(*column);
            }
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // Done after all pieces, so a text that names the title cannot hide it.
    columns.hidden.erase(LedgerColumn::title);
    return columns;
}

}  // namespace tomery::app
