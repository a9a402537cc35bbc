/*
 * Finds desktop entry files, parses them into applications and starts one with a list of files.
 * The user's own folder is searched first, and both the lookup of one id and the full listing let
 * the first entry found for an id decide, even when it can't be started. An Exec value is decoded
 * in stages: string escapes when the entry is read, then quotes and field codes when the arguments
 * are built. Failures travel back as text in std::expected. Nothing is cached, so each lookup or
 * listing reads the environment and the files again.
 */
#include "Tomery/Common/DesktopApps.hpp"

#include "Catalog/Settings/DesktopApplicationId.hpp"

#include <QProcess>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

namespace tomery::app {

namespace {

// An empty variable counts as unset; both give an empty path.
std::filesystem::path fromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? std::filesystem::path(value) : std::filesystem::path();
}

// The "[Desktop Entry]" group's keys, unlocalized. QSettings' INI reading would take a backslash and commas as its
// own syntax, so the file is read by hand.
std::map<std::string, std::string> readEntry(const std::filesystem::path& file) {
    // A file that can't be opened yields an empty map, which appAt then refuses because it has no
    // Type.
    std::map<std::string, std::string> keys;
    FILE* f = std::fopen(file.c_str(), "r");
    if (!f) return keys;
    std::string line;
    bool inGroup = false;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, f)) {
        line = buffer;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Any other group header switches reading off again, so an Exec key in an action's
            // group can't be taken for the main one.
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inGroup) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        auto key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        auto value = line.substr(equals + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        // The first of two equal keys wins. A localized key such as "Name[de]" is stored under
        // that full text and so never replaces "Name".
        keys.try_emplace(key, value);
    }
    std::fclose(f);
    return keys;
}

// The general escapes of a string value (\s \n \t \r \\).
std::string unescapeValue(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        switch (next) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        // Unknown escapes keep their backslash, because words() still needs it: \" in an Exec
        // value must arrive there unchanged. A file's "\\$HOME" becomes "\$HOME" here and $HOME
        // after the quotes are resolved.
        default: out += '\\'; out += next;
        }
    }
    return out;
}

// Splits the Exec value into words: unquoted whitespace separates; inside double quotes a backslash keeps the next
// of " ` $ \ literally.
std::expected<std::vector<std::pair<std::string, bool>>, std::string> words(const std::string& exec) {
    // The line "My App" %F, with the quotes as shown, gives (My App, true) and (%F, false). One
    // quoted part marks the whole word, and arguments() uses the mark to tell a bare field code
    // from quoted text.
    std::vector<std::pair<std::string, bool>> result;  // word, whether it was quoted
    std::string word;
    bool inWord = false, quoted = false, inQuotes = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (inQuotes) {
            if (c == '"') {
                inQuotes = false;
            } else if (c == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
                word += exec[++i];
            } else {
                word += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t') {
            // inWord rather than the text decides whether there is a word, so "" yields an empty
            // argument while a run of spaces yields none.
            if (inWord) result.emplace_back(std::move(word), quoted);
            word.clear();
            inWord = quoted = false;
            continue;
        }
        inWord = true;
        if (c == '"') {
            inQuotes = quoted = true;
            continue;
        }
        word += c;
    }
    if (inQuotes) return std::unexpected(std::string("its command line has an unclosed quote"));
    if (inWord) result.emplace_back(std::move(word), quoted);
    return result;
}

// The application of an entry file, or why it can't be started.
std::expected<DesktopApp, std::string> appAt(const std::string& id, const std::filesystem::path& file) {
    // Looking up a missing key with [] adds an empty value, so absent and empty keys are treated
    // alike below; this is why the map isn't const.
    auto keys = readEntry(file);
    if (keys["Type"] != "Application" || keys["Hidden"] == "true")
        return std::unexpected("“" + id + "” isn’t an application that can be started");
    if (keys["Exec"].empty()) return std::unexpected("“" + id + "” names no program to start");
    std::vector<std::string> types;
    const auto list = keys["MimeType"];
    for (std::size_t start = 0; start < list.size();) {
        // Without a closing semicolon the last type ends at the end of the text.
        // "text/html;;image/png" gives two types, as the empty piece is skipped.
        const auto end = std::min(list.find(';', start), list.size());
        if (end > start) types.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return DesktopApp{id, keys["Name"].empty() ? id : unescapeValue(keys["Name"]), unescapeValue(keys["Exec"]),
                      unescapeValue(keys["Icon"]), file, std::move(types)};
}

QString local(const std::filesystem::path& file) { return QString::fromStdString(file.string()); }
// Full encoding turns a space into %20, so the address holds no characters a receiving program
// would have to guess about.
QString uri(const std::filesystem::path& file) {
    return QUrl::fromLocalFile(local(file)).toString(QUrl::FullyEncoded);
}

}  // namespace

namespace DesktopApps {

// The order is the precedence: find() and installed() both stop at the first folder that has an
// id.
std::vector<std::filesystem::path> searchFolders() {
    std::vector<std::filesystem::path> folders;
    auto home = fromEnvironment("XDG_DATA_HOME");
    if (home.empty() && !fromEnvironment("HOME").empty()) home = fromEnvironment("HOME") / ".local/share";
    if (!home.empty()) folders.push_back(home / "applications");
    std::string dirs = std::getenv("XDG_DATA_DIRS") && *std::getenv("XDG_DATA_DIRS") ? std::getenv("XDG_DATA_DIRS")
                                                                                     : "/usr/local/share:/usr/share";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const auto colon = dirs.find(':', start);
        const auto piece = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // Empty and relative pieces are skipped: "/a::b:/c" gives /a/applications and
        // /c/applications.
        if (!piece.empty() && std::filesystem::path(piece).is_absolute())
            folders.push_back(std::filesystem::path(piece) / "applications");
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return folders;
}

std::expected<DesktopApp, std::string> find(const std::string& id) {
    // The id is checked before it becomes part of a path.
    if (!catalog::DesktopApplicationId::isValid(id)) return std::unexpected("“" + id + "” isn’t an application id");
    for (const auto& folder : searchFolders()) {
        // An id with dashes may also name a file in a subfolder ("kde-okular.desktop" in "kde/okular.desktop").
        std::vector<std::filesystem::path> candidates{folder / id};
        // Dashes turn into slashes from the left, one more each round: a-b-c.desktop is tried as
        // itself, then a/b-c.desktop, then a/b/c.desktop.
        for (std::size_t dash = id.find('-'); dash != std::string::npos; dash = id.find('-', dash + 1)) {
            auto relative = id;
            for (std::size_t i = 0; i <= dash; ++i)
                if (relative[i] == '-') relative[i] = '/';
            candidates.push_back(folder / relative);
        }
        for (const auto& file : candidates) {
            std::error_code error;
            if (!std::filesystem::is_regular_file(file, error)) continue;
            // The first file found settles the answer, even as an error, so a user's entry with
            // Hidden=true switches off the system's entry of the same id.
            return appAt(id, file);
        }
    }
    return std::unexpected("no application “" + id + "” is installed");
}

std::vector<DesktopApp> installed() {
    // Keyed by id, so the stable sort below leaves applications with equal names in id order.
    std::map<std::string, DesktopApp> found;
    std::set<std::string> seen;
    for (const auto& folder : searchFolders()) {
        std::error_code error;
        if (!std::filesystem::is_directory(folder, error)) continue;
        // The error_code forms keep an unreadable folder from throwing; a failed step ends the
        // walk of this folder and the next one still gets its turn.
        for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (it->path().extension() != ".desktop" || !it->is_regular_file(error)) continue;
            auto id = it->path().lexically_relative(folder).string();
            std::replace(id.begin(), id.end(), '/', '-');
            // The id is marked as seen before the entry is parsed, so a hidden or unusable entry
            // still masks one with the same id in a later folder.
            if (!seen.insert(id).second || !catalog::DesktopApplicationId::isValid(id)) continue;
            if (auto app = appAt(id, it->path())) found.emplace(id, std::move(*app));
        }
    }
    std::vector<DesktopApp> apps;
    for (auto& [id, app] : found) apps.push_back(std::move(app));
    std::stable_sort(apps.begin(), apps.end(), [](const DesktopApp& a, const DesktopApp& b) {
        return QString::fromStdString(a.name).localeAwareCompare(QString::fromStdString(b.name)) < 0;
    });
    return apps;
}

// Types are compared as exact text, so upper and lower case count as different; the order by name
// comes from installed().
std::vector<DesktopApp> handling(std::string_view mimeType) {
    std::vector<DesktopApp> apps;
    for (auto& app : installed())
        if (std::find(app.mimeTypes.begin(), app.mimeTypes.end(), mimeType) != app.mimeTypes.end())
            apps.push_back(std::move(app));
    return apps;
}

std::expected<QStringList, std::string> arguments(const DesktopApp& app,
                                                  const std::vector<std::filesystem::path>& files) {
    auto split = words(app.exec);
    if (!split) return std::unexpected(split.error());
    QStringList out;
    bool tookFiles = false;
    for (const auto& [word, quoted] : *split) {
        // A word that is only a list code becomes one argument per file.
        if (!quoted && (word == "%F" || word == "%U" || word == "%f" || word == "%u")) {
            const bool uris = word == "%U" || word == "%u";
            for (const auto& file : files) out << (uris ? uri(file) : local(file));
            tookFiles = true;
            continue;
        }
        if (!quoted && word == "%i") {
            // Becomes two separate arguments, or none when the entry has no icon.
            if (!app.icon.empty()) out << "--icon" << QString::fromStdString(app.icon);
            continue;
        }
        std::string expanded;
        bool drop = false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            // A percent sign at the end of the word has no code after it and stays as text.
            if (word[i] != '%' || i + 1 == word.size()) {
                expanded += word[i];
                continue;
            }
            switch (word[++i]) {
            case '%': expanded += '%'; break;
            case 'c': expanded += app.name; break;
            case 'k': expanded += app.entry.string(); break;
            case 'f':
            case 'u':
                // Inside a longer word a file code takes the first file.
                if (!files.empty())
                    expanded += (word[i] == 'u' ? uri(files.front()) : local(files.front())).toStdString();
                tookFiles = true;
                break;
            case 'F':
            case 'U':
                // Several files can't fit inside one word, so the whole word is left out.
                // tookFiles stays unset, so the files are still appended at the end unless another
                // word takes them.
                drop = true;
                break;
            default: break;  // deprecated or unknown codes are removed
            }
        }
        // A word that was only a deprecated code goes away with it.
        if (!quoted && word.size() == 2 && word[0] == '%' && expanded.empty()) drop = true;
        // A quoted empty word is kept and passed on as an empty argument.
        if (!drop) out << QString::fromStdString(expanded);
    }
    // Checked before the files are appended below, or the first of them would land in the
    // program's place.
    if (out.isEmpty() || out.front().isEmpty()) return std::unexpected(std::string("its command line names no program"));
    // An entry without a file code still receives the files: "viewer --new" with /a.pdf becomes
    // viewer --new /a.pdf.
    if (!tookFiles)
        for (const auto& file : files) out << local(file);
    return out;
}

std::expected<DesktopApp, std::string> launch(const std::string& id, const std::vector<std::filesystem::path>& files) {
    auto app = find(id);
    if (!app) return std::unexpected(app.error());
    auto argv = arguments(*app, files);
    if (!argv) return std::unexpected("“" + app->name + "”: " + argv.error());
    // arguments() only succeeds with a non-empty first element, so taking it is valid and leaves
    // just the program's arguments.
    const auto program = argv->takeFirst();
    // No shell is involved, so spaces and quotes in a file name reach the program as they are. The
    // started process keeps running after this application quits.
    if (!QProcess::startDetached(program, *argv))
        return std::unexpected("“" + app->name + "” could not be started");
    return *app;
}

}  // namespace DesktopApps

}  // namespace tomery::app
