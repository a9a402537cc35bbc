#pragma once
// The bridge's command line, read left to right: "--data-dir <dir>" (a leading "~" is the home folder, a
// relative path is taken against the current directory), "--socket <path>" (verbatim), "-h"/"--help" (the usage
// line). A value option takes the next argument whatever it looks like; given last, without its value, it is a
// usage failure; a repeated option's last value wins. The scan stops at the first help option or
// unknown argument.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tomery::mcp {

inline constexpr const char* usageLine = "usage: tomery-mcp [--data-dir <dir>] [--socket <path>]";

struct BridgeOptions {
    std::optional<std::filesystem::path> dataDirectory;
    std::optional<std::string> socket;

    struct Help {};
    struct Failure {
        std::string message;  // without the "tomery-mcp: " prefix
    };
    using Parsed = std::variant<BridgeOptions, Help, Failure>;

    // `arguments` are those after the program's path.
    static Parsed parse(const std::vector<std::string>& arguments, const std::filesystem::path& currentDirectory,
                        const std::filesystem::path& home);

    // "--socket" when given, else "mcp.sock" in the data directory (`defaultDataDirectory` when none is given).
    std::string socketPath(const std::filesystem::path& defaultDataDirectory) const;
    // A location was named, so the bridge never starts the app.
    bool namesLocation() const { return dataDirectory || socket; }

    bool operator==(const BridgeOptions&) const = default;
};

}  // namespace tomery::mcp
