/*
 * Turns a command line into launch options through one table that maps a switch's name to an
 * action on the options. read() splits the arguments into options with their values, files and
 * operands. parse() runs the table's actions over that split, while command() searches the same
 * split for help, version or an unknown option, so both agree on what is a value. The text
 * conversions answer none for malformed input, and the table settles what that means for its
 * field.
 */
#include "Tomery/Common/LaunchOptions.hpp"

#include "LibraryFS/Engine/LoopbackURL.hpp"

#include <QUrl>

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>

namespace tomery::app {

namespace launchvalues {

// std::from_chars takes a minus but no plus, so one leading plus is stripped first: "+12" gives
// 12. The sign check after it keeps "+-5" from passing as -5, and "++5" fails in from_chars.
std::optional<std::int64_t> integer(std::string_view text) {
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be a number: "12px" stops at the "p" and gives none, as does a value
    // outside 64 bits, which from_chars reports as an error.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> number(std::string_view text) {
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also reads "inf" and "nan"; isfinite turns them away, so callers can compute with
    // the result without checking for them.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Entries that aren't integers are skipped without dropping the rest: "3,x,,7" gives 3 and 7.
// Order and duplicates are kept, a space beside a number makes that entry invalid, and empty text
// gives an empty list.
std::vector<std::int64_t> idList(std::string_view text) {
    std::vector<std::int64_t> ids;
    while (true) {
        const auto comma = text.find(',');
        if (auto id = integer(text.substr(0, comma))) ids.push_back(*id);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return ids;
}

// Strict mode makes Qt reject malformed text instead of repairing it, and the scheme check drops
// relative references such as "feed.xml", which QUrl counts as valid. The answer is the text as
// given, not Qt's normalized form.
std::optional<std::string> url(std::string_view text) {
    const QUrl parsed(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme().isEmpty()) return std::nullopt;
    return std::string(text);
}

}  // namespace launchvalues

namespace {

using Apply = std::function<void(LaunchOptions&, const std::string& value, const std::filesystem::path& cwd)>;
using Missing = std::function<void(LaunchOptions&)>;

// A switch that takes no value leaves `missing` empty, and calling an empty std::function throws,
// so parse() has to test takesValue before it turns to `missing`.
struct Switch {
    bool takesValue = true;
    Apply apply;
    Missing missing;  // what a value switch given last does
};

std::filesystem::path pathFrom(const std::string& text, const std::filesystem::path& cwd) {
    std::filesystem::path path(text);
    return path.is_absolute() ? path : cwd / path;
}

// `field` is a pointer to a member of LaunchOptions, held by value in both lambdas, so one
// template serves several fields. A last "--library" without a value clears what an earlier
// "--library DIR" set.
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

// Text that url() turns down is stored as none, so a bad URL given later also removes a good one
// given earlier.
template <class Field>
Switch urlSwitch(Field field) {
    return {true, [field](LaunchOptions& o, const std::string& v, const std::filesystem::path&) {
                o.*field = launchvalues::url(v);
            }, [field](LaunchOptions& o) { o.*field = std::nullopt; }};
}

// A repeated switch replaces the list instead of adding to it: "--fix-books 1,2 --fix-books 3"
// leaves just 3.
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

// Built once, on the first call, and unchanged after that. The map's sorted keys give
// switchNames() its order. A name added here is recognized by read() and parse() at once, but
// usageText is separate text and needs its own line.
const std::map<std::string, Switch, std::less<>>& switches() {
    using O = LaunchOptions;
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
                                  // Text that isn't a finite number falls back to 600, as a
                                  // missing value does, and no error is reported.
                                  o.voyageSeconds = launchvalues::number(v).value_or(600);
                              }, [](O& o) { o.voyageSeconds = 600; }}},
        {"--library-location", pathSwitch(&O::libraryLocation)},
        {"--import-calibre", pathSwitch(&O::importCalibre)},
        {"--add-books", {true, [](O& o, const std::string& v, const std::filesystem::path& cwd) {
                             // Repeats add up here, as with "--case", and a last switch without a
                             // value leaves the earlier entries in place.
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

// Arguments are applied in order, so for a field that holds one value the last switch wins.
// Operands and the files after "--add" have no effect here, and nothing is reported as an error;
// naming an unknown option is left to command().
LaunchOptions LaunchOptions::parse(const std::vector<std::string>& arguments,
                                   const std::filesystem::path& currentDirectory) {
    LaunchOptions options;
    for (const auto& [kind, name, value] : read(arguments)) {
        const auto found = switches().find(name);
        if (kind != Argument::Kind::option || found == switches().end()) continue;
        // A value switch lacks its value just when it was the last argument. Flags take the first
        // branch, with an empty text that their action ignores.
        if (value || !found->second.takesValue) found->second.apply(options, value.value_or(""), currentDirectory);
        else found->second.missing(options);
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

namespace {

// The desktop's own switch (a request handed to the running app).
constexpr std::string_view addSwitch = "--add";

constexpr std::string_view usageText =
    "Usage: tomery [OPTION]... [tomery://book/ID]...\n"
    "A personal e-book library.\n"
    "\n"
    "  --add FILE...             add the books to the library (to the Tomery already running on the same data\n"
    "                            directory, if one is)\n"
    "  --search TEXT             search the library for TEXT\n"
    "  tomery://book/ID          show that book\n"
    "  --help                    print this help and exit\n"
    "  --version                 print the version and exit\n"
    "\n"
    "A separate data folder, for tests and trials (its preferences are not kept):\n"
    "  --data-dir DIR            keep the catalog in DIR instead of $XDG_DATA_HOME/Tomery\n"
    "  --library-location DIR    with --data-dir: file that catalog's books in DIR\n"
    "\n"
    "Test, measurement and automation launches (these need --data-dir):\n"
    "  --script NAME             run the scripted run NAME and print what it finds\n"
    "  --case NAME               with --script: one of its cases (repeatable)\n"
    "  --voyage-seconds N        with --script: how long a long run goes on\n"
    "  --measure                 time start-up, import and search\n"
    "  --library FOLDER          the books a measure or script launch imports\n"
    "  --layout grid|list        the first window's layout\n"
    "  --cover-size N            the size of the covers in the grid\n"
    "  --select ID               select the book ID\n"
    "  --import-calibre DIR      import the Calibre library in DIR\n"
    "  --add-books FILE          add FILE (repeatable)\n"
    "  --watch-folder DIR        make DIR the watched folder (it is watched once the setting is on)\n"
    "  --fix-books IDS           ask the AI fixer about the books IDS (comma-separated)\n"
    "  --fix-review              with --fix-books: keep the fixes for review instead of applying them\n"
    "  --fix-threshold N         the fixer's confidence threshold (default 80)\n"
    "  --agent fake              an AI fixer that answers at once\n"
    "  --daily-work-after SECS   run the daily work after SECS seconds\n"
    "  --delete-to DESTINATION   where deleted books go (trash or recentlyDeleted)\n"
    "  --delete-books IDS        delete the books IDS\n"
    "  --put-back IDS            put the books IDS back from Recently Deleted\n"
    "  --empty-deleted           empty Recently Deleted\n"
    "  --back-up                 back up the catalog\n"
    "  --notify-background SECS  post notifications as if in the background after SECS seconds\n"
    "  --record-opens            print the files Open and Show in Folder would open\n"
    "  --device-volumes DIR      folders in DIR stand for plugged-in e-readers\n"
    "  --boarding-volumes DIR    folders in DIR stand for e-readers plugged in for the first time\n"
    "  --release-fixture FILE    answers for the new-release check\n"
    "  --kindle-outbox DIR       Send to Kindle writes its mail into DIR\n"
    "  --amazon-server URL       a local stand-in for Amazon\n"
    "  --update-feed URL         the update feed to check\n"
    "  --spotlight-index NAME    a desktop search index of its own\n"
    "  --background              open the first window minimized, without the focus\n";

}  // namespace

std::vector<std::string> LaunchOptions::switchNames() {
    std::vector<std::string> names{"--help", "--version", std::string(addSwitch)};
    for (const auto& [name, entry] : switches()) names.push_back(name);
    return names;
}

std::string LaunchOptions::usage() { return std::string(usageText); }

// Splits without judging: text it doesn't know becomes an operand, including the form
// "--library=DIR", since names have to match exactly. "--library A --add x y --measure" gives the
// option with value A, then "--add", the files x and y, and "--measure".
std::vector<LaunchOptions::Argument> LaunchOptions::read(const std::vector<std::string>& arguments) {
    using Kind = Argument::Kind;
    std::vector<Argument> read;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        const auto found = switches().find(argument);
        if (argument == "--") {
            read.push_back({Kind::end, argument, {}});
            while (++i < arguments.size()) read.push_back({Kind::operand, arguments[i], {}});
        } else if (found != switches().end() && found->second.takesValue) {
            // The next argument is taken as the value whatever it looks like: "--search --measure"
            // searches for "--measure" and starts no measure run. `argument` refers to its own
            // element, so advancing i doesn't change it.
            const bool given = i + 1 < arguments.size();
            read.push_back({Kind::option, argument, given ? std::optional(arguments[++i]) : std::nullopt});
        } else if (found != switches().end() || argument == "--help" || argument == "--version" ||
                   argument == addSwitch) {
            read.push_back({Kind::option, argument, {}});
            // Files go on until an argument that begins with two dashes. So "-a.epub" still counts
            // as a file, while "--" stops the files and is then read as the end marker.
            while (argument == addSwitch && i + 1 < arguments.size() && !arguments[i + 1].starts_with("--"))
                read.push_back({Kind::file, arguments[++i], {}});
        } else {
            read.push_back({Kind::operand, argument, {}});
        }
    }
    return read;
}

// The first argument that decides wins: "--bogus --help" reports "--bogus", and the reverse order
// gives help. Option values aren't examined, so "--search --help" doesn't ask for help.
LaunchOptions::Command LaunchOptions::command(const std::vector<std::string>& arguments) {
    for (const auto& [kind, text, value] : read(arguments)) {
        if (kind == Argument::Kind::end) break;
        if (kind == Argument::Kind::option && text == "--help") return {Command::Kind::help, {}};
        if (kind == Argument::Kind::option && text == "--version") return {Command::Kind::version, {}};
        // A lone "-" passes as an operand, while "-x" is reported. Files after "--add" have their
        // own kind, so their leading dash isn't held against them.
        if (kind == Argument::Kind::operand && text.size() > 1 && text.front() == '-')
            return {Command::Kind::unknownOption, text};
    }
    return {};
}

// Only these five switches take a launch out of the ordinary. Others, such as "--search" or
// "--add-books", leave it ordinary, and LaunchServices and Preferences then choose live services
// and the person's store.
bool LaunchOptions::isOrdinary() const {
    return !dataDirectory && !measure && !script && !layout && !coverSize;
}

std::optional<std::string> LaunchOptions::loopbackOverrideURL() const {
    // A URL that isn't loopback counts as none, and so does one given without a data directory, so
    // a launch on the default data keeps no override.
    if (!dataDirectory || !amazonServer || !libraryfs::isLoopbackURL(*amazonServer)) return std::nullopt;
    return amazonServer;
}

}  // namespace tomery::app
