/*
 * Turns command-line arguments into a LaunchOptions through a table that maps each switch name to
 * the action storing its value. parse() walks the arguments from left to right, so a repeated
 * switch overwrites its earlier value, except --case and --add-books, which append. Unknown
 * arguments are skipped, and an unreadable number becomes none or a default instead of stopping
 * the launch. install() replaces the process-wide instance that current() returns.
 */
#include "LaunchOptions.hpp"

#include "LibraryFS/Engine/LoopbackURL.hpp"

#include <QUrl>

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>

namespace tomery::app {

namespace launchvalues {

// Reads the whole text as a decimal number. from_chars takes a minus but no plus, so one leading
// plus is removed by hand: "+5" gives 5 and "-5" gives -5, while "+-5", "++5", " 5" and an empty
// text give none. A value too large for 64 bits gives none as well.
std::optional<std::int64_t> integer(std::string_view text) {
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first foreign character without an error, so "12x" is caught only by
    // comparing the end.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> number(std::string_view text) {
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also accepts "inf" and "nan" for a double; the finite test keeps them out of the
    // options.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Parts that aren't numbers are skipped, and order and duplicates are kept: "3,x,,7,3" gives 3, 7,
// 3. Spaces aren't trimmed, so "3, 7" gives just 3.
std::vector<std::int64_t> idList(std::string_view text) {
    std::vector<std::int64_t> ids;
    while (true) {
        const auto comma = text.find(',');
        if (auto id = integer(text.substr(0, comma))) ids.push_back(*id);
        // Without a further comma, the substr() above has already taken the rest of the text, so
        // the last part is done.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return ids;
}

// A relative reference such as "books/feed" is valid to QUrl, hence the separate test for a
// scheme. The text is returned as typed, not as QUrl would write it.
std::optional<std::string> url(std::string_view text) {
    const QUrl parsed(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme().isEmpty()) return std::nullopt;
    return std::string(text);
}

}  // namespace launchvalues

namespace {

using Apply = std::function<void(LaunchOptions&, const std::string& value, const std::filesystem::path& cwd)>;
using Missing = std::function<void(LaunchOptions&)>;

// takesValue tells parse() whether to consume one argument or two. A switch without a value leaves
// `missing` empty, which is fine because parse() calls it for value switches alone.
struct Switch {
    bool takesValue = true;
    Apply apply;
    Missing missing;  // what a value switch given last does
};

// Relative paths are resolved against the directory handed to parse(), not the process's own:
// "books" with "/home/a" gives "/home/a/books". Nothing checks that the path exists.
std::filesystem::path pathFrom(const std::string& text, const std::filesystem::path& cwd) {
    std::filesystem::path path(text);
    return path.is_absolute() ? path : cwd / path;
}

// `field` is a pointer to a member of LaunchOptions, so one template serves every path option. A
// switch given last without its value clears what an earlier one set.
template <class Field>
Switch pathSwitch(Field field) {
    return {true, [field](LaunchOptions& o, const std::string& v, const std::filesystem::path& cwd) {
                o.*field = pathFrom(v, cwd);
            }, [field](LaunchOptions& o) { o.*field = std::nullopt; }};
}

template <class Field>
Switch textSwitch(Field field) {
    return {true, [field](LaunchOptions& o, const std::string& v, const std::filesystem::path&) { o.*field = v; },
            [field](LaunchOptions& o) { o.*field = std::nullopt; }};
}

// An unusable URL stores none, which also drops one set by an earlier use of the switch.
template <class Field>
Switch urlSwitch(Field field) {
    return {true, [field](LaunchOptions& o, const std::string& v, const std::filesystem::path&) {
                o.*field = launchvalues::url(v);
            }, [field](LaunchOptions& o) { o.*field = std::nullopt; }};
}

// The list is assigned, not extended: a second use replaces the ids of the first.
template <class Field>
Switch idListSwitch(Field field) {
    return {true, [field](LaunchOptions& o, const std::string& v, const std::filesystem::path&) {
                o.*field = launchvalues::idList(v);
            }, [field](LaunchOptions& o) { (o.*field).clear(); }};
}

template <class Field>
Switch flagSwitch(Field field) {
    return {false, [field](LaunchOptions& o, const std::string&, const std::filesystem::path&) { o.*field = true; },
            {}};
}

const std::map<std::string, Switch, std::less<>>& switches() {
    using O = LaunchOptions;
    // Built once, on first use. Entries written out in full parse their value in their own way or
    // need a default: "--voyage-seconds abc" gives 600, as does the switch without a value. For
    // the two appending switches, a lacking value leaves the earlier entries alone.
    static const std::map<std::string, Switch, std::less<>> table = {
        {"--data-dir", pathSwitch(&O::dataDirectory)},
        {"--device-volumes", pathSwitch(&O::deviceVolumes)},
        {"--boarding-volumes", pathSwitch(&O::boardingVolumes)},
        {"--library", pathSwitch(&O::library)},
        {"--measure", flagSwitch(&O::measure)},
        {"--layout", {true, [](O& o, const std::string& v, const auto&) {
                          o.layout = libraryLayoutFromRawValue(v);
                      }, [](O& o) { o.layout = std::nullopt; }}},
        {"--cover-size", {true, [](O& o, const std::string& v, const auto&) { o.coverSize = launchvalues::integer(v); },
                          [](O& o) { o.coverSize = std::nullopt; }}},
        {"--search", textSwitch(&O::search)},
        {"--select", {true, [](O& o, const std::string& v, const auto&) { o.selectedBook = launchvalues::integer(v); },
                      [](O& o) { o.selectedBook = std::nullopt; }}},
        {"--script", textSwitch(&O::script)},
        {"--case", {true, [](O& o, const std::string& v, const auto&) { o.cases.push_back(v); }, [](O&) {}}},
        {"--voyage-seconds", {true, [](O& o, const std::string& v, const auto&) {
                                  o.voyageSeconds = launchvalues::number(v).value_or(600);
                              }, [](O& o) { o.voyageSeconds = 600; }}},
        {"--library-location", pathSwitch(&O::libraryLocation)},
        {"--import-calibre", pathSwitch(&O::importCalibre)},
        {"--add-books", {true, [](O& o, const std::string& v, const std::filesystem::path& cwd) {
                             o.addBooks.push_back(pathFrom(v, cwd));
                         }, [](O&) {}}},
        {"--watch-folder", pathSwitch(&O::watchFolder)},
        {"--fix-books", idListSwitch(&O::fixBooks)},
        {"--fix-review", flagSwitch(&O::fixReview)},
        {"--fix-threshold", {true, [](O& o, const std::string& v, const auto&) {
                                 o.fixThreshold = launchvalues::integer(v).value_or(80);
                             }, [](O& o) { o.fixThreshold = 80; }}},
        {"--agent", {true, [](O& o, const std::string& v, const auto&) { o.fakeAgent = v == "fake"; },
                     [](O& o) { o.fakeAgent = false; }}},
        {"--daily-work-after", {true, [](O& o, const std::string& v, const auto&) {
                                    o.dailyWorkAfter = launchvalues::number(v);
                                }, [](O& o) { o.dailyWorkAfter = std::nullopt; }}},
        {"--delete-to", {true, [](O& o, const std::string& v, const auto&) {
                             o.deleteTo = catalog::fromRawValue<catalog::DeleteDestination>(v);
                         }, [](O& o) { o.deleteTo = std::nullopt; }}},
        {"--delete-books", idListSwitch(&O::deleteBooks)},
        {"--put-back", idListSwitch(&O::putBack)},
        {"--empty-deleted", flagSwitch(&O::emptyDeleted)},
        {"--back-up", flagSwitch(&O::backUp)},
        {"--notify-background", {true, [](O& o, const std::string& v, const auto&) {
                                     o.notifyInBackgroundAfter = launchvalues::number(v);
                                 }, [](O& o) { o.notifyInBackgroundAfter = std::nullopt; }}},
        {"--record-opens", flagSwitch(&O::recordOpens)},
        {"--release-fixture", pathSwitch(&O::releaseFixture)},
        {"--kindle-outbox", pathSwitch(&O::kindleOutbox)},
        {"--amazon-server", urlSwitch(&O::amazonServer)},
        {"--update-feed", urlSwitch(&O::updateFeed)},
        {"--spotlight-index", textSwitch(&O::spotlightIndex)},
        {"--background", flagSwitch(&O::background)},
    };
    return table;
}

std::mutex currentMutex;
LaunchOptions& currentOptions() {
    static LaunchOptions options;
    return options;
}

}  // namespace

LaunchOptions LaunchOptions::parse(const std::vector<std::string>& arguments,
                                   const std::filesystem::path& currentDirectory) {
    LaunchOptions options;
    const auto& table = switches();
    // Starts at 1 because the first argument is the program name. With "app --measure --cover-size
    // 120 x", index 1 sets the flag, index 2 takes 120 and moves on to 4, and "x" is skipped.
    for (std::size_t i = 1; i < arguments.size();) {
        const auto found = table.find(arguments[i]);
        if (found == table.end()) {
            ++i;
            continue;
        }
        const auto& entry = found->second;
        if (!entry.takesValue) {
            entry.apply(options, {}, currentDirectory);
            ++i;
            continue;
        }
        if (i + 1 >= arguments.size()) {
            entry.missing(options);
            break;
        }
        // The next argument is the value whatever it looks like: "--search --measure" searches for
        // "--measure" and doesn't turn measuring on.
        entry.apply(options, arguments[i + 1], currentDirectory);
        i += 2;
    }
    return options;
}

const LaunchOptions& LaunchOptions::current() {
    std::lock_guard lock(currentMutex);
    return currentOptions();
}

void LaunchOptions::install(LaunchOptions options) {
    std::lock_guard lock(currentMutex);
    currentOptions() = std::move(options);
}

// Just these five options count; a launch with --library alone is still ordinary.
bool LaunchOptions::isOrdinary() const {
    return !dataDirectory && !measure && !script && !layout && !coverSize;
}

// The address is handed out only together with a data directory of its own and when it points to
// this machine; otherwise there is no override.
std::optional<std::string> LaunchOptions::loopbackOverrideURL() const {
    if (!dataDirectory || !amazonServer || !libraryfs::isLoopbackURL(*amazonServer)) return std::nullopt;
    return amazonServer;
}

}  // namespace tomery::app
