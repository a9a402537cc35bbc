/*
 * Works out the user's folders from environment variables, the user-dirs.dirs file and the
 * password database, falling back to a default when these give nothing. The file is parsed by
 * hand, not run by a shell, so a leading $HOME is the only variable it expands. The data directory
 * can be overridden for the whole process; the override and its mutex are the only state kept
 * between calls.
 */
#include "Catalog/Settings/UserFolders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

namespace {

// Guards dataDirectoryOverride, where an empty path means that no override is set.
std::mutex dataDirectoryMutex;
std::filesystem::path dataDirectoryOverride;

std::optional<std::filesystem::path> absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    // A relative value counts as unset, and so does an empty one, whose first character is the
    // terminator.
    if (value == nullptr || *value != '/') return std::nullopt;
    return std::filesystem::path(value);
}

// One entry of user-dirs.dirs: NAME="$HOME/relative" or NAME="/absolute". Nothing when absent, malformed or
// disabled (set to the home folder itself).
std::optional<std::filesystem::path> userDir(std::string_view name) {
    const auto configHome = absoluteFromEnvironment("XDG_CONFIG_HOME").value_or(UserFolders::home() / ".config");
    std::ifstream file(configHome / "user-dirs.dirs");
    if (!file) return std::nullopt;
    const auto home = UserFolders::home();
    std::optional<std::filesystem::path> found;
    std::string line;
    int lines = 0;
    while (std::getline(file, line) && ++lines < 10000) {
        std::string_view text(line);
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        if (!text.starts_with(name)) continue;
        text.remove_prefix(name.size());
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        // Requiring "=" after the name and any blanks keeps a longer name that starts with this
        // one from matching.
        if (!text.starts_with('=')) continue;
        text.remove_prefix(1);
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        if (!text.starts_with('"')) continue;
        text.remove_prefix(1);
        const auto close = text.find('"');
        if (close == std::string_view::npos) continue;
        std::string value;
        for (std::size_t i = 0; i < close; ++i) {
            if (text[i] == '\\' && i + 1 < close) ++i;
            value += text[i];
        }
        // The last assignment wins, as when the file is sourced by a shell.
        if (value.starts_with("$HOME")) {
            std::string_view rest = std::string_view(value).substr(5);
            // "$HOMEwork" would name another variable, so it clears an earlier find instead of
            // being read as the home folder.
            if (!rest.empty() && rest.front() != '/') {
                found.reset();
                continue;
            }
            while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
            // rest must have lost its leading slashes, as an absolute right side would replace
            // home in the join. "$HOME/" leaves rest empty, which means disabled.
            found = rest.empty() ? std::nullopt : std::optional(home / rest);
        } else if (value.starts_with('/')) {
            found = std::filesystem::path(value).lexically_normal() == home.lexically_normal()
                        ? std::nullopt
                        : std::optional(std::filesystem::path(value));
        } else {
            found.reset();
        }
    }
    if (found) {
        auto text = found->string();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        return std::filesystem::path(text);
    }
    return found;
}

}  // namespace

std::filesystem::path UserFolders::home() {
    if (const char* value = std::getenv("HOME"); value != nullptr && *value != '\0') return value;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    // The strings of entry point into buffer, which is still alive when the return builds the path
    // from pw_dir.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr)
        return result->pw_dir;
    return "/";
}

std::filesystem::path UserFolders::documents() { return userDir("XDG_DOCUMENTS_DIR").value_or(home() / "Documents"); }

std::filesystem::path UserFolders::downloads() { return userDir("XDG_DOWNLOAD_DIR").value_or(home() / "Downloads"); }

std::filesystem::path UserFolders::dataDirectory() {
    {
        std::lock_guard lock(dataDirectoryMutex);
        // The path is copied while the lock is held, so a concurrent setDataDirectory can't change
        // it midway.
        if (!dataDirectoryOverride.empty()) return dataDirectoryOverride;
    }
    return absoluteFromEnvironment("XDG_DATA_HOME").value_or(home() / ".local" / "share") / "Tomery";
}

void UserFolders::setDataDirectory(const std::filesystem::path& path) {
    std::lock_guard lock(dataDirectoryMutex);
    dataDirectoryOverride = path;
}

}  // namespace tomery::catalog
