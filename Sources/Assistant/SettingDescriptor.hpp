#pragma once
// One setting that the settings tool lists and changes: its name, the Settings pane that shows it, what it does,
// the values it takes (its kind), whether a change waits for Move Books, and how to read and write it.
//
// `acceptedValue` tests an agent's value against the kind and gives the value to hand to `write` (trimmed,
// snapped, resolved), or a refusal "<name>: <reason>". `write` is only ever given such a value, but every write
// still takes any JSON and falls back as its row says. `read` and `write` may run on any thread, several at once.
#include "Assistant/JSON.hpp"
#include "Assistant/ToolFailure.hpp"
#include "Catalog/Settings/SettingKey.hpp"
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Settings/StagedSettingKey.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tomery::assistant {

// Why a read or a write didn't work: a refusal in the setting's own words (sent as it is), or a failure of the
// store (sent after "<name> wasn't changed: ").
struct SettingError {
    std::string text;
    bool refusal = false;

    static SettingError refused(std::string text) { return {std::move(text), true}; }
    static SettingError failed(std::string text) { return {std::move(text), false}; }
};

struct SettingDescriptor {
    struct Integer {
        std::int64_t lower = 0;
        std::int64_t upper = 0;
        std::int64_t step = 1;
    };
    struct Number {
        double lower = 0;
        double upper = 0;
        double step = 1;
    };
    struct IntegerChoice {
        std::vector<std::int64_t> values;
    };
    struct Choice {
        std::vector<std::string> values;
    };
    struct Text {
        bool nonEmpty = false;
    };
    struct Folder {
        bool mustExist = false;
    };
    struct Subset {
        std::vector<std::string> members;
    };
    struct Custom {
        std::string explained;  // the words after "must be " in a refusal
        std::function<std::optional<JSON>(const JSON&)> accepts;
    };
    struct Bool {};
    struct Colour {};
    // "" (Tomery's own reader) or the desktop id of an installed application, such as "org.gnome.Evince.desktop":
    // a ".desktop" file of that name in $XDG_DATA_HOME/applications or in an "applications" folder of
    // $XDG_DATA_DIRS. Never a path.
    struct App {};
    using Kind = std::variant<Integer, Number, IntegerChoice, Choice, Text, Folder, Subset, Custom, Bool, Colour, App>;

    using Read = std::function<std::expected<JSON, SettingError>()>;
    using Write = std::function<std::expected<void, SettingError>(const JSON&)>;

    std::string name;
    std::string pane;
    std::string note;
    Kind kind;
    bool staged = false;
    Read read;
    Write write;
    // When set, why only the user may change the setting: the settings tool refuses every change with it.
    std::string userOnly;

    // The value to write, or the refusal "<name>: <reason>". Reads the file system for folders and apps.
    std::expected<JSON, ToolFailure> acceptedValue(const JSON& value) const;
    // What the kind accepts, as listings show it under "allowed".
    JSON allowed() const;
    // {"name", "pane", "note", "value" (from `read`), "allowed", and "staged": true for a staged setting}.
    std::expected<JSON, SettingError> listing() const;
};

// The canonical form of an absolute path: realpath of the path when it exists, else the canonical form of its
// parent with the last component appended as written. A path that isn't absolute comes back as it is.
std::string resolvedPath(std::string_view path);
// A leading "~" (alone or before "/") is the user's home folder, "~name" that user's; other paths come back as
// they are. An unknown user leaves the path as it is.
std::string expandedTilde(std::string_view path);
// The file of an installed application's desktop id, looked up in $XDG_DATA_HOME/applications (default
// ~/.local/share/applications), then in each $XDG_DATA_DIRS folder's "applications" (default /usr/local/share and
// /usr/share); none for an id that isn't valid or isn't installed.
std::optional<std::filesystem::path> installedDesktopEntry(std::string_view id);

// A fresh snapshot of the settings table; a write's end. Their errors are failures of the store.
std::expected<catalog::LibrarySettings, SettingError> settingsSnapshot(const catalog::SettingsStore& store);
std::expected<void, SettingError> waitedWrite(const catalog::SettingWrite& write);

// Read and write bodies shared by the setting rows. Reads take a fresh snapshot of the settings table.
// A staged text: the applied text, or {"staged": waiting, "inEffect": applied} while a change waits.
SettingDescriptor::Read readStagedText(std::shared_ptr<catalog::SettingsStore> store,
                                       catalog::StagedSettingKey<std::string> key);
// Stages a path (a value that isn't a string writes nothing); the path that resolves like the applied text stages
// the applied text itself, which withdraws a waiting change.
SettingDescriptor::Write writeStagedPath(std::shared_ptr<catalog::SettingsStore> store,
                                         catalog::StagedSettingKey<std::string> key);
SettingDescriptor::Read readFlag(std::shared_ptr<catalog::SettingsStore> store, catalog::SettingKey<bool> key);
// A value that isn't a JSON Boolean writes the key's default.
SettingDescriptor::Write writeFlag(std::shared_ptr<catalog::SettingsStore> store, catalog::SettingKey<bool> key);

}  // namespace tomery::assistant
