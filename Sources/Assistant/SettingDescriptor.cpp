/*
 * Checks the values offered for settings, describes what each setting accepts, and supplies read
 * and write bodies that setting rows share. A change passes through acceptedValue first, which
 * returns the normalised value or a refusal, and that result is what the row's write should be
 * given. The path helpers build on each other: a folder is tilde-expanded, tested on disk and then
 * resolved, and writeStagedPath relies on that resolved form when it compares paths. Reads and
 * writes made here hold shared ownership of the store, and each read works on one fresh snapshot.
 */
#include "Assistant/SettingDescriptor.hpp"

#include "Catalog/Settings/DesktopApplicationId.hpp"
#include "Metadata/TextTools.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>

namespace tomery::assistant {

namespace {

namespace text = metadata::text;

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += items[i];
    }
    return out;
}

std::string joined(const std::vector<std::int64_t>& items) {
    std::vector<std::string> texts;
    for (auto item : items) texts.push_back(std::to_string(item));
    return joined(texts);
}

std::string curlyQuoted(std::string_view value) { return fmt::format("\u201C{}\u201D", value); }

// Halves away from zero, as std::round does.
double snapped(double value, const SettingDescriptor::Number& range) {
    // Counts steps from the lower bound, not from zero, so the step must not be 0. With lower 0,
    // upper 1 and step 0.6, the value 1 is 1.67 steps, rounds to 2 and gives 1.2.
    double s = std::round((value - range.lower) / range.step) * range.step + range.lower;
    // Rounding to a step can pass the upper bound when the range isn't a whole number of steps;
    // the 1.2 above comes back to 1.
    s = std::min(s, range.upper);
    // Drops binary residue such as 0.30000000000000004, which becomes 0.3. A step finer than 0.001
    // would be lost here.
    return std::round(s * 1000) / 1000;
}

// The cast matters: isxdigit is undefined for a negative char, which a non-ASCII byte can be.
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Without a user, a non-empty HOME wins over the password database. A named user is looked up only
// in the database, since HOME says nothing about other accounts.
std::optional<std::string> homeOf(const std::optional<std::string>& user) {
    if (!user) {
        if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
    }
    // sysconf gives -1 when the system states no size, hence the fallback.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd entry{};
    passwd* found = nullptr;
    const int rc = user ? getpwnam_r(user->c_str(), &entry, buffer.data(), buffer.size(), &found)
                        : getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // An unknown user is not an error to these calls: they return 0 and leave found null, so both
    // have to be tested.
    if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
    // The entry's strings point into the local buffer, so the folder must be copied out before
    // returning.
    return std::string(found->pw_dir);
}

enum class PathKind { none, folder, other };

// stat follows symbolic links, so a link to a folder counts as a folder. A dangling link, or a
// path that can't be reached, counts as none.
PathKind kindAt(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return PathKind::none;
    return S_ISDIR(info.st_mode) ? PathKind::folder : PathKind::other;
}

std::string parentOf(std::string path) {
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    // Trailing slashes are gone by now, so "/a/b/" gives "/a". "/a" gives "/", and a name without
    // a slash gives an empty string.
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Refusals here leave out the setting's name, which acceptedValue puts in front. They quote the
// path as it was given, not the expanded one.
std::expected<JSON, std::string> folderValue(const JSON& value, bool mustExist) {
    const auto* given = value.stringValue();
    if (!given) return std::unexpected("must be a folder's path.");
    std::string path = expandedTilde(*given);
    // Tested after the tilde is expanded, so "~/Books" passes, while "~name/Books" for an unknown
    // user is still unexpanded and is refused here.
    if (!path.starts_with('/')) return std::unexpected("must be an absolute path.");
    switch (kindAt(path)) {
    case PathKind::other:
        return std::unexpected(fmt::format("{} is a file, not a folder.", curlyQuoted(*given)));
    case PathKind::folder:
        break;
    case PathKind::none:
        // Without mustExist a missing folder is accepted, but just one level deep: its parent has
        // to be there already. Nothing is created here.
        if (mustExist) return std::unexpected(fmt::format("there is no folder at {}.", curlyQuoted(*given)));
        // The folder that would hold it must be a folder, not merely something.
        if (kindAt(parentOf(path)) != PathKind::folder)
            return std::unexpected(fmt::format("the folder that would hold {} isn't there.", curlyQuoted(*given)));
        break;
    }
    return JSON(resolvedPath(path));
}

}  // namespace

std::expected<void, SettingError> waitedWrite(const catalog::SettingWrite& write) {
    if (auto s = write.wait(); !s) return std::unexpected(SettingError::failed(s.error().description()));
    return {};
}

std::expected<catalog::LibrarySettings, SettingError> settingsSnapshot(const catalog::SettingsStore& store) {
    auto settings = store.settings();
    if (!settings) return std::unexpected(SettingError::failed(settings.error().description()));
    return std::move(*settings);
}

std::string expandedTilde(std::string_view path) {
    if (!path.starts_with('~')) return std::string(path);
    // In "~/Books" the slash is at 1, so the name is empty and means the current user. In
    // "~user/Books" it is at 5, and the four characters between are the name.
    const auto slash = path.find('/');
    const std::string_view name = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    auto home = homeOf(name.empty() ? std::nullopt : std::optional<std::string>(name));
    if (!home) return std::string(path);
    return *home + std::string(slash == std::string_view::npos ? std::string_view() : path.substr(slash));
}

std::string resolvedPath(std::string_view path) {
    const std::string given(path);
    if (!given.starts_with('/')) return given;
    // Given a null buffer, realpath allocates the result with malloc, so it has to be released
    // with free.
    if (char* real = ::realpath(given.c_str(), nullptr)) {
        std::string result(real);
        std::free(real);
        return result;
    }
    std::string trimmed = given;
    while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.pop_back();
    const auto slash = trimmed.find_last_of('/');
    const std::string last = trimmed.substr(slash + 1);
    // Each call drops one component until a parent exists; "/" resolves, which ends the recursion.
    // If /srv/books links to /data/books, the missing /srv/books/new becomes /data/books/new.
    const std::string parent = resolvedPath(slash == 0 ? "/" : trimmed.substr(0, slash));
    // Only the root ends with a slash; the test keeps "/" and "new" from becoming "//new".
    return parent.ends_with('/') ? parent + last : parent + "/" + last;
}

std::optional<std::filesystem::path> installedDesktopEntry(std::string_view id) {
    // The check comes before any lookup because the id becomes part of a file path below.
    if (!catalog::DesktopApplicationId::isValid(id)) return std::nullopt;
    std::vector<std::filesystem::path> folders;
    // A relative XDG_DATA_HOME is treated as if it were unset. This folder goes in first, so the
    // user's own entry wins over a system one with the same id.
    if (const char* dataHome = std::getenv("XDG_DATA_HOME"); dataHome && *dataHome == '/')
        folders.emplace_back(dataHome);
    else if (auto home = homeOf(std::nullopt))
        folders.emplace_back(std::filesystem::path(*home) / ".local/share");
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    const std::string dirs = dataDirs && *dataDirs ? dataDirs : "/usr/local/share/:/usr/share/";
    std::size_t start = 0;
    // The bound is inclusive so that a trailing colon yields one last empty piece. Empty and
    // relative pieces are skipped by the test for a leading slash.
    while (start <= dirs.size()) {
        const auto end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (dir.starts_with('/')) folders.emplace_back(dir);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    for (const auto& folder : folders) {
        const auto file = folder / "applications" / std::string(id);
        struct stat info {};
        if (::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return file;
    }
    return std::nullopt;
}

// Each kind has a branch that returns on every path, and whatever is left is handled as App. A
// kind added to the variant needs its own branch above that end, or its values would be tested as
// desktop ids.
std::expected<JSON, ToolFailure> SettingDescriptor::acceptedValue(const JSON& value) const {
    auto refuse = [&](std::string reason) -> std::expected<JSON, ToolFailure> {
        return std::unexpected(ToolFailure{name + ": " + reason});
    };
    if (const auto* k = std::get_if<Integer>(&kind)) {
        const auto v = value.integerValue();
        // Steps count from the lower bound and a value between steps is refused, not rounded: with
        // lower 10 and step 5, 15 passes and 12 doesn't. The step must not be 0, as it is a
        // divisor.
        if (v && *v >= k->lower && *v <= k->upper && (*v - k->lower) % k->step == 0) return JSON(*v);
        return refuse(fmt::format("must be a whole number from {} to {}{}.", k->lower, k->upper,
                                  k->step >= 2 ? fmt::format(" in steps of {}", k->step) : ""));
    }
    if (const auto* k = std::get_if<Number>(&kind)) {
        const auto v = value.numberValue();
        // The range is tested on the value as given, and only then is it moved to the nearest
        // step. NaN fails both comparisons and is refused.
        if (v && *v >= k->lower && *v <= k->upper) return JSON(snapped(*v, *k));
        return refuse(fmt::format("must be a number from {} to {}.", k->lower, k->upper));
    }
    if (const auto* k = std::get_if<IntegerChoice>(&kind)) {
        const auto v = value.integerValue();
        if (v && std::ranges::find(k->values, *v) != k->values.end()) return JSON(*v);
        return refuse(fmt::format("must be one of {}.", joined(k->values)));
    }
    if (const auto* k = std::get_if<Choice>(&kind)) {
        const auto* v = value.stringValue();
        if (v && std::ranges::find(k->values, *v) != k->values.end()) return JSON(*v);
        return refuse(fmt::format("must be one of {}.", joined(k->values)));
    }
    if (const auto* k = std::get_if<Text>(&kind)) {
        const auto* v = value.stringValue();
        if (!v) return refuse("must be text.");
        // Trimmed before the empty test, so text made only of spaces counts as empty.
        const auto trimmed = text::trim(*v, true);
        if (k->nonEmpty && trimmed.empty()) return refuse("can't be empty.");
        return JSON(trimmed);
    }
    if (const auto* k = std::get_if<Folder>(&kind)) {
        auto accepted = folderValue(value, k->mustExist);
        if (!accepted) return refuse(accepted.error());
        return *accepted;
    }
    if (const auto* k = std::get_if<Subset>(&kind)) {
        const auto* items = value.arrayValue();
        const bool allStrings =
            items && std::ranges::all_of(*items, [](const JSON& item) { return item.stringValue(); });
        // Also guards the code below, which dereferences the list and each item's string without
        // testing them again.
        if (!allStrings) return refuse(fmt::format("must be a list of: {}.", joined(k->members)));
        // Collects every unknown item first, so one refusal names them all.
        std::vector<std::string> strangers;
        for (const auto& item : *items)
            if (std::ranges::find(k->members, *item.stringValue()) == k->members.end())
                strangers.push_back(*item.stringValue());
        if (!strangers.empty())
            return refuse(fmt::format("{} isn't one of {}.", joined(strangers), joined(k->members)));
        JSON::Array chosen;
        // Walks the allowed members and not the given list, which fixes the order and removes
        // duplicates: with members a, b, c, the list c, a, c becomes a, c. An empty list is
        // accepted as it is.
        for (const auto& member : k->members)
            if (std::ranges::any_of(*items, [&](const JSON& item) { return *item.stringValue() == member; }))
                chosen.emplace_back(member);
        return JSON(std::move(chosen));
    }
    if (const auto* k = std::get_if<Custom>(&kind)) {
        // The callback may return a different value from the one it was given. Having no callback,
        // or getting nothing back from it, is a refusal.
        if (k->accepts)
            if (auto accepted = k->accepts(value)) return *accepted;
        return refuse(fmt::format("must be {}.", k->explained));
    }
    if (std::holds_alternative<Bool>(kind)) {
        if (value.boolValue()) return value;
        return refuse("must be true or false.");
    }
    if (std::holds_alternative<Colour>(kind)) {
        const auto* v = value.stringValue();
        // The length test has to come first, since it makes the index and begin() + 1 valid. The
        // result is lower case, so "#FFAA00" and "#ffaa00" are stored alike.
        if (v && v->size() == 7 && (*v)[0] == '#' && std::all_of(v->begin() + 1, v->end(), isHexDigit))
            return JSON(text::asciiLower(*v));
        return refuse("must be a colour as #RRGGBB.");
    }
    // App, the last kind.
    const auto* v = value.stringValue();
    if (!v) return refuse("must be an app's desktop id, or \"\" for Tomery.");
    if (v->empty() || installedDesktopEntry(*v)) return JSON(*v);
    return refuse(fmt::format(
        "there is no app {}. Give an installed app's desktop id (its .desktop file's name), or \"\" for Tomery.",
        curlyQuoted(*v)));
}

// What each kind accepts, as listings show it.
struct AllowedValues {
    using D = SettingDescriptor;
    JSON operator()(const D::Integer& k) const {
        return JSON::object({{"type", "integer"}, {"min", k.lower}, {"max", k.upper}, {"step", k.step}});
    }
    // The step is listed as for integers, but acceptedValue rounds to it instead of refusing.
    JSON operator()(const D::Number& k) const {
        return JSON::object({{"type", "number"}, {"min", k.lower}, {"max", k.upper}, {"step", k.step}});
    }
    JSON operator()(const D::IntegerChoice& k) const {
        return JSON::object({{"type", "integer"}, {"oneOf", JSON(JSON::Array(k.values.begin(), k.values.end()))}});
    }
    JSON operator()(const D::Choice& k) const {
        return JSON::object({{"type", "string"}, {"oneOf", JSON(JSON::Array(k.values.begin(), k.values.end()))}});
    }
    JSON operator()(const D::Text& k) const { return JSON::object({{"type", "string"}, {"nonEmpty", k.nonEmpty}}); }
    JSON operator()(const D::Folder&) const {
        return JSON::object({{"type", "string"}, {"format", "absolute folder path"}});
    }
    JSON operator()(const D::Subset& k) const {
        return JSON::object({{"type", "array"}, {"items", JSON(JSON::Array(k.members.begin(), k.members.end()))}});
    }
    JSON operator()(const D::Custom& k) const { return JSON::object({{"type", "string"}, {"format", k.explained}}); }
    JSON operator()(const D::Bool&) const { return JSON::object({{"type", "boolean"}}); }
    JSON operator()(const D::Colour&) const { return JSON::object({{"type", "string"}, {"format", "#RRGGBB"}}); }
    JSON operator()(const D::App&) const {
        return JSON::object({{"type", "string"}, {"format", "installed app's desktop id, or \"\" for Tomery"}});
    }
};

// A kind without an overload in AllowedValues doesn't compile here, unlike in acceptedValue, where
// it would fall through to the last case.
JSON SettingDescriptor::allowed() const { return std::visit(AllowedValues{}, kind); }

std::expected<JSON, SettingError> SettingDescriptor::listing() const {
    // A row without a read is listed with a null value; a read that fails gives no row at all.
    auto value = read ? read() : std::expected<JSON, SettingError>(JSON());
    if (!value) return std::unexpected(value.error());
    JSON::Object row{{"name", name}, {"pane", pane}, {"note", note}, {"value", *value}, {"allowed", allowed()}};
    if (staged) row.emplace("staged", true);
    return JSON(std::move(row));
}

SettingDescriptor::Read readStagedText(std::shared_ptr<catalog::SettingsStore> store,
                                       catalog::StagedSettingKey<std::string> key) {
    return [store = std::move(store), key = std::move(key)]() -> std::expected<JSON, SettingError> {
        auto settings = settingsSnapshot(*store);
        if (!settings) return std::unexpected(settings.error());
        // Both values come from the same snapshot, so a change made in between can't show a pair
        // that never existed together.
        const std::string pending = settings->pendingValue(key);
        const std::string applied = settings->value(key.applied);
        if (pending == applied) return JSON(applied);
        return JSON::object({{"staged", pending}, {"inEffect", applied}});
    };
}

SettingDescriptor::Write writeStagedPath(std::shared_ptr<catalog::SettingsStore> store,
                                         catalog::StagedSettingKey<std::string> key) {
    return [store = std::move(store), key = std::move(key)](const JSON& value) -> std::expected<void, SettingError> {
        const auto* path = value.stringValue();
        if (!path) return {};
        auto settings = settingsSnapshot(*store);
        if (!settings) return std::unexpected(settings.error());
        const std::string applied = settings->value(key.applied);
        // Only the applied text is resolved, so the given path must be in resolved form already.
        // If the applied /srv/books links to /data/books, choosing /data/books stages
        // "/srv/books", equal to what is applied, and so nothing is left waiting.
        const std::string staged = resolvedPath(applied) == *path ? applied : *path;
        return waitedWrite(store->stage(key, staged));
    };
}

SettingDescriptor::Read readFlag(std::shared_ptr<catalog::SettingsStore> store, catalog::SettingKey<bool> key) {
    return [store = std::move(store), key = std::move(key)]() -> std::expected<JSON, SettingError> {
        auto settings = settingsSnapshot(*store);
        if (!settings) return std::unexpected(settings.error());
        return JSON(settings->value(key));
    };
}

SettingDescriptor::Write writeFlag(std::shared_ptr<catalog::SettingsStore> store, catalog::SettingKey<bool> key) {
    return [store = std::move(store), key = std::move(key)](const JSON& value) -> std::expected<void, SettingError> {
        return waitedWrite(store->set(key, value.boolValue().value_or(key.defaultValue)));
    };
}

}  // namespace tomery::assistant
