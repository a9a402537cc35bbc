/*
 * Reads the search provider's arguments in one pass and returns filled options, a help request or
 * the first failure.
 */
#include "ProviderOptions.hpp"

#include "Spotlight/LocalSearchIndex.hpp"

namespace tomery::searchprovider {

std::variant<ProviderOptions, ProviderOptions::Help, ProviderOptions::Failure> ProviderOptions::parse(
    const std::vector<std::string>& arguments, const std::filesystem::path& currentDirectory) {
    ProviderOptions options;
    options.index = std::string(spotlight::LocalSearchIndex::libraryName);
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& option = arguments[i];
        if (option == "--help" || option == "-h") return Help{};
        // Names are checked before values, so an unknown last argument is reported as unknown, not
        // as lacking a value.
        if (option != "--data-dir" && option != "--index" && option != "--query")
            return Failure{"unknown option " + option};
        if (i + 1 >= arguments.size()) return Failure{option + " needs a value"};
        // Moves i onto the value, so "--query --help" searches for "--help".
        const auto& value = arguments[++i];
        if (option == "--data-dir") {
            // Joined below, an empty value would silently mean the working folder.
            if (value.empty()) return Failure{"--data-dir needs a value"};
            // An absolute value replaces currentDirectory; "../b" from /home/a gives /home/b.
            options.dataDirectory = (currentDirectory / value).lexically_normal();
        } else if (option == "--index") {
            if (!spotlight::LocalSearchIndex::isValidName(value))
                return Failure{"“" + value + "” can't name a search index"};
            options.index = value;
        } else {
            options.query = value;
        }
    }
    return options;
}

}  // namespace tomery::searchprovider
