#pragma once
// The switches a harness, a test or the desktop passes when it starts the app, read once from the argument list
// into one value that never changes. A person's launch passes none of them (an "ordinary" launch); the others are
// test, measurement and automation launches and get stand-ins for the outside services.
#include "Tomery/Common/LibraryLayout.hpp"

#include "Catalog/Settings/DeleteDestination.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::app {

struct LaunchOptions {
    std::optional<std::filesystem::path> dataDirectory;
    std::optional<std::filesystem::path> deviceVolumes;
    std::optional<std::filesystem::path> boardingVolumes;
    std::optional<std::filesystem::path> library;
    bool measure = false;
    std::optional<LibraryLayout> layout;
    std::optional<std::int64_t> coverSize;
    std::optional<std::string> search;
    std::optional<std::int64_t> selectedBook;
    std::optional<std::string> script;
    std::vector<std::string> cases;
    double voyageSeconds = 600;
    std::optional<std::filesystem::path> libraryLocation;
    std::optional<std::filesystem::path> importCalibre;
    std::vector<std::filesystem::path> addBooks;
    std::optional<std::filesystem::path> watchFolder;
    std::vector<std::int64_t> fixBooks;
    bool fixReview = false;
    std::int64_t fixThreshold = 80;
    bool fakeAgent = false;
    std::optional<double> dailyWorkAfter;
    std::optional<catalog::DeleteDestination> deleteTo;
    std::vector<std::int64_t> deleteBooks;
    std::vector<std::int64_t> putBack;
    bool emptyDeleted = false;
    bool backUp = false;
    std::optional<double> notifyInBackgroundAfter;
    bool recordOpens = false;
    std::optional<std::filesystem::path> releaseFixture;
    std::optional<std::filesystem::path> kindleOutbox;
    std::optional<std::string> amazonServer;
    std::optional<std::string> updateFeed;
    std::optional<std::string> spotlightIndex;
    // The first window opens minimized without taking the focus (a start on behalf of the MCP bridge).
    bool background = false;

    // The argument list (index 0 is the program) read once, for the options, the command and the desktop's request:
    // in order, each argument is a switch, a switch's value, a file of "--add" or an operand. A value switch takes
    // the next argument whatever it looks like (none when given last); "--add" takes the arguments up to one that
    // begins with "--"; after "--" every argument is an operand.
    struct Argument {
        enum class Kind { option, file, operand, end };  // end: the "--"
        Kind kind;
        std::string text;                  // the argument; a switch's name
        std::optional<std::string> value;  // a value switch's value
    };
    static std::vector<Argument> read(const std::vector<std::string>& arguments);

    // The switches of the list set their fields; unknown switches and operands are skipped. A value switch given last
    // sets its "no value" result. Relative paths are taken against `currentDirectory`.
    static LaunchOptions parse(const std::vector<std::string>& arguments,
                               const std::filesystem::path& currentDirectory = std::filesystem::current_path());
    // The options of this process: set once by the app's entry (`install`), the defaults before that.
    static const LaunchOptions& current();
    static void install(LaunchOptions options);

    // No data directory, measurement, script, layout or cover size: a person's launch.
    bool isOrdinary() const;
    // The Amazon server override: `amazonServer` when a data directory is given and it is a loopback address.
    std::optional<std::string> loopbackOverrideURL() const;

    bool operator==(const LaunchOptions&) const = default;

    // What the argument list asks before anything starts, as GNU programs read it: "--help" and "--version" print
    // and end the run; an operand before "--" that begins with "-" ends it with the usage.
    struct Command {
        enum class Kind { run, help, version, unknownOption };
        Kind kind = Kind::run;
        std::string argument;  // the unknown option
        bool operator==(const Command&) const = default;
    };
    static Command command(const std::vector<std::string>& arguments);
    // The text "--help" prints: every switch the list reads, with its value and what it is for.
    static std::string usage();
    // The switches the list reads, "--add" and the two above among them.
    static std::vector<std::string> switchNames();
};

// Value forms of the switches, exposed for their tests.
namespace launchvalues {
std::optional<std::int64_t> integer(std::string_view text);
std::optional<double> number(std::string_view text);
std::vector<std::int64_t> idList(std::string_view text);
std::optional<std::string> url(std::string_view text);
}  // namespace launchvalues

}  // namespace tomery::app
