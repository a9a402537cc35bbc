/*
 * Turns the bridge's arguments into options, a help request or a failure by looking up each name
 * in a small table whose entries carry the code that stores their value. Parsing settles the data
 * directory; the socket's path is worked out later, on request, from whatever was stored.
 */
#include "BridgeOptions.hpp"

#include "Assistant/UnixSocket.hpp"

#include <functional>
#include <string_view>

namespace tomery::mcp {

namespace {

struct Option {
    std::string_view name;
    std::string_view value;  // what the value names, for the failure when it is missing
    // Value options set their field from the next argument, or clear it when there is none.
    std::function<void(BridgeOptions&, const std::optional<std::string>& value)> apply;
    // Entries with this set have an empty apply, and calling that would throw, so parse must test
    // help first.
    bool help = false;
};

// Expands only "~" alone or a leading "~/": with home /home/a, "~/books" becomes /home/a/books,
// while "~bob/x" is an ordinary relative name.
std::filesystem::path expandedPath(const std::string& value, const std::filesystem::path& currentDirectory,
                                   const std::filesystem::path& home) {
    std::filesystem::path path(value);
    // Both characters are dropped because joining "/books" would replace home instead of extending
    // it.
    if (value == "~") path = home;
    else if (value.starts_with("~/")) path = home / value.substr(2);
    return path.is_absolute() ? path : currentDirectory / path;
}

}  // namespace

BridgeOptions::Parsed BridgeOptions::parse(const std::vector<std::string>& arguments,
                                           const std::filesystem::path& currentDirectory,
                                           const std::filesystem::path& home) {
    // Built anew in each call, since the first entry's lambda holds references to this call's
    // folders.
    const Option table[] = {
        {"--data-dir", "a folder", [&](BridgeOptions& o, const std::optional<std::string>& value) {
             o.dataDirectory = value ? std::optional(expandedPath(*value, currentDirectory, home)) : std::nullopt;
         }},
        {"--socket", "a path", [](BridgeOptions& o, const std::optional<std::string>& value) { o.socket = value; }},
        {"-h", {}, {}, true},
        {"--help", {}, {}, true},
    };
    BridgeOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const Option* found = nullptr;
        for (const auto& option : table)
            if (option.name == arguments[i]) found = &option;
        if (!found) return Failure{"unknown argument " + arguments[i]};
        if (found->help) return Help{};
        if (i + 1 >= arguments.size())
            return Failure{std::string(found->name) + " needs " + std::string(found->value)};
        found->apply(options, arguments[i + 1]);
        // Steps over the value, so "--socket --help" stores "--help" as the path.
        ++i;
    }
    return options;
}

std::string BridgeOptions::socketPath(const std::filesystem::path& defaultDataDirectory) const {
    if (socket) return *socket;
    return assistant::unixsocket::socketPath(dataDirectory.value_or(defaultDataDirectory)).string();
}

}  // namespace tomery::mcp
