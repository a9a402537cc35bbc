#pragma once
// The settings window's twelve panes: their stored names, sidebar groups, titles, icons and search words; the
// sidebar's search test; and the record of panes visited before and after the current one. Plain values, no Qt.
#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace tomery::app {

// In sidebar order; the first eight are in the Library group, the last four in Reading.
enum class SettingsPane { files, import, metadata, browsing, people, devices, backups, notifications, text, page, themes, reader };

enum class SettingsGroup { library, reading };

struct PaneIcon {
    std::string_view symbol;  // the symbol's name, also its bundled picture's
    double red, green, blue;  // the square's colour (sRGB)
};

namespace settingspanes {

constexpr const char* preferenceKey = "settingsPane";

constexpr std::array<SettingsPane, 12> all = {
    SettingsPane::files,   SettingsPane::import,  SettingsPane::metadata,      SettingsPane::browsing,
    SettingsPane::people,  SettingsPane::devices, SettingsPane::backups,       SettingsPane::notifications,
    SettingsPane::text,    SettingsPane::page,    SettingsPane::themes,        SettingsPane::reader};
constexpr std::array<SettingsGroup, 2> groups = {SettingsGroup::library, SettingsGroup::reading};

// "files", "import", … exactly; any other text (a capital, a space) gives none.
std::string_view rawValue(SettingsPane pane);
std::optional<SettingsPane> fromRawValue(std::string_view text);
std::string_view title(SettingsPane pane);
SettingsGroup group(SettingsPane pane);
const PaneIcon& icon(SettingsPane pane);
const std::vector<std::string_view>& keywords(SettingsPane pane);
// "Library" and "Reading", the sidebar's section headers.
std::string_view rawValue(SettingsGroup group);

// Whether the sidebar lists the pane for the search: the text without spaces and tabs at its ends, lower-cased, is
// empty or stands inside the lower-cased title or one keyword.
bool matches(SettingsPane pane, std::string_view search);
// The panes of the group that match, in order.
std::vector<SettingsPane> matching(SettingsGroup group, std::string_view search);

}  // namespace settingspanes

// The panes behind and ahead of the current one; no limit. The window keeps one while it lives.
struct PaneHistory {
    std::vector<SettingsPane> behind;  // most recent last
    std::vector<SettingsPane> ahead;   // the one Forward gives last

    // A visit from `current` to another pane: `current` goes behind and nothing stays ahead. The same pane again
    // changes nothing.
    void visit(SettingsPane current, SettingsPane next);
    // The pane to show, moving `current` ahead; none (and no change) with nothing behind.
    std::optional<SettingsPane> back(SettingsPane current);
    // The mirror of back.
    std::optional<SettingsPane> forward(SettingsPane current);

    bool operator==(const PaneHistory&) const = default;
};

}  // namespace tomery::app
