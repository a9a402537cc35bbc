#pragma once
// The command line of tomery-search-provider: "--data-dir PATH" (a relative path is taken from the working
// folder; none: the app's own data directory), "--index NAME" (none: the library's index) and "--query TEXT"
// (print the matches and exit instead of serving), each value in the argument after its option; "--help".
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tomery::searchprovider {

struct ProviderOptions {
    struct Help {};
    struct Failure {
        std::string message;
    };

    std::optional<std::filesystem::path> dataDirectory;
    std::string index;
    std::optional<std::string> query;

    static constexpr const char* usage =
        "usage: tomery-search-provider [--data-dir PATH] [--index NAME] [--query TEXT]";

    // `arguments` without the program name.
    static std::variant<ProviderOptions, Help, Failure> parse(const std::vector<std::string>& arguments,
                                                              const std::filesystem::path& currentDirectory);
};

}  // namespace tomery::searchprovider
