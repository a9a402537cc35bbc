/*
 * Keeps the fixed table of settings panes and answers questions about it: stored name, title,
 * icon, group and whether a search finds a pane. A pane's enum value is its index in the table, so
 * both must keep the same order. PaneHistory is separate from the table: it holds two stacks of
 * panes, behind and ahead, while the caller keeps the current pane and passes it in on each move.
 */
#include "Tomery/Common/SettingsPane.hpp"

#include "Metadata/TextTools.hpp"

#include <string>

namespace tomery::app {

namespace {

// The views point at string literals, which live as long as the program, so they can be handed out
// freely.
struct PaneInfo {
    std::string_view raw;
    std::string_view title;
    PaneIcon icon;
    std::vector<std::string_view> keywords;
};

// Built on the first call and shared from then on. Write keywords in lower case: matches lowers
// the search text but compares keywords as they stand, so a capital letter here would never be
// found.
const std::array<PaneInfo, 12>& infos() {
    static const std::array<PaneInfo, 12> table = {{
        {"files", "Files", {"folder.fill", 0.231, 0.612, 0.965},
         {"library", "location", "folder", "pattern", "structure", "move books", "book files", "update", "epub"}},
        {"import", "Import", {"tray.and.arrow.down.fill", 0.184, 0.706, 0.341},
         {"add books", "duplicate", "skip", "format", "main format", "azw3", "import history", "watched folder",
          "downloads", "trash", "originals", "ai", "fix"}},
        {"metadata", "Metadata", {"tag.fill", 0.941, 0.549, 0.0},
         {"sort", "author", "last name", "title", "article", "series", "number", "language", "ai", "fix", "claude",
          "confidence"}},
        {"browsing", "Browsing", {"square.grid.2x2.fill", 0.357, 0.341, 0.839},
         {"new window", "open", "covers", "ledger", "grid", "list", "sort", "cover size", "captions", "columns",
          "date", "dates"}},
        {"people", "People", {"person.2.fill", 0.204, 0.596, 0.859},
         {"person", "owner", "belongs", "whose", "shared", "likes", "nobody yet", "new books", "family",
          "add person", "remove"}},
        {"devices", "Devices", {"ipad", 0.227, 0.227, 0.243},
         {"kindle", "kobo", "e-reader", "ereader", "usb", "copy", "waiting", "progress", "eject", "forget", "rename",
          "owner", "mobi", "azw3", "file name", "details", "cover"}},
        {"backups", "Backups & Trash", {"clock.arrow.circlepath", 0.427, 0.427, 0.451},
         {"backup", "back up", "restore", "time machine", "delete", "deleted", "recently deleted", "trash", "empty",
          "undo"}},
        {"notifications", "Notifications", {"bell.fill", 0.937, 0.239, 0.2},
         {"notification", "notify", "alert", "banner", "long job", "background", "import results", "device",
          "kindle", "copying", "finishes"}},
        {"text", "Text", {"textformat", 0.122, 0.478, 0.878},
         {"font", "typeface", "size", "bold", "line spacing", "paragraph", "indent", "align", "justify", "hyphen",
          "publisher"}},
        {"page", "Page", {"book.pages.fill", 0.627, 0.478, 0.31},
         {"layout", "scroll", "pages", "columns", "margins", "line length", "page turn", "slide", "edge", "click",
          "full screen", "toolbar"}},
        {"themes", "Themes", {"paintpalette.fill", 0.659, 0.31, 0.839},
         {"theme", "colour", "color", "dark", "light", "night", "paper", "sepia", "grey", "white", "custom",
          "pictures", "images", "invert"}},
        {"reader", "Reader", {"book.fill", 0.937, 0.416, 0.169},
         {"open", "quick open", "space", "return", "apple books", "kindle", "app", "double-click", "new window",
          "progress", "time left", "percent"}},
    }};
    return table;
}

// The index is not checked, so every enum value needs its entry in the table.
const PaneInfo& info(SettingsPane pane) { return infos()[static_cast<std::size_t>(pane)]; }

}  // namespace

namespace settingspanes {

std::string_view rawValue(SettingsPane pane) { return info(pane).raw; }

// The inverse of rawValue, by exact comparison: "files" is found, "Files" gives nullopt, so
// callers must handle text that names no pane.
std::optional<SettingsPane> fromRawValue(std::string_view text) {
    for (auto pane : all)
        if (info(pane).raw == text) return pane;
    return std::nullopt;
}

std::string_view title(SettingsPane pane) { return info(pane).title; }

SettingsGroup group(SettingsPane pane) {
    // The group follows from the order alone: in the table's order, files to notifications come
    // before text and are library, and text to reader are reading. Moving a pane across that
    // border changes its group.
    return static_cast<int>(pane) < static_cast<int>(SettingsPane::text) ? SettingsGroup::library
                                                                          : SettingsGroup::reading;
}

const PaneIcon& icon(SettingsPane pane) { return info(pane).icon; }

const std::vector<std::string_view>& keywords(SettingsPane pane) { return info(pane).keywords; }

std::string_view rawValue(SettingsGroup group) { return group == SettingsGroup::library ? "Library" : "Reading"; }

bool matches(SettingsPane pane, std::string_view search) {
    const auto wanted = metadata::text::toLower(metadata::text::trimSpacesAndTabs(search));
    // A search that is empty or only blanks finds every pane, so clearing the search brings the
    // full list back.
    if (wanted.empty()) return true;
    // Titles have capitals and are lowered for the comparison. " Trash" becomes "trash", which is
    // found in the title of backups and among the keywords of import.
    if (metadata::text::toLower(title(pane)).find(wanted) != std::string::npos) return true;
    // Part of a keyword is enough: "art" finds "article".
    for (auto keyword : keywords(pane))
        if (keyword.find(wanted) != std::string_view::npos) return true;
    return false;
}

// The result keeps the order of all; it is empty when nothing in the group fits.
std::vector<SettingsPane> matching(SettingsGroup wanted, std::string_view search) {
    std::vector<SettingsPane> panes;
    for (auto pane : all)
        if (group(pane) == wanted && matches(pane, search)) panes.push_back(pane);
    return panes;
}

}  // namespace settingspanes

// Going files, import, people leaves files and import behind. back(people) then returns import and
// puts people ahead, and forward(import) returns people again.
void PaneHistory::visit(SettingsPane current, SettingsPane next) {
    // Choosing the current pane again is no move, so the panes ahead survive; a real visit drops
    // them.
    if (current == next) return;
    behind.push_back(current);
    ahead.clear();
}

std::optional<SettingsPane> PaneHistory::back(SettingsPane current) {
    // With nothing behind, neither stack changes and the caller stays where it is.
    if (behind.empty()) return std::nullopt;
    const auto pane = behind.back();
    behind.pop_back();
    ahead.push_back(current);
    return pane;
}

// The mirror of back: the current pane goes behind, so the two calls undo each other.
std::optional<SettingsPane> PaneHistory::forward(SettingsPane current) {
    if (ahead.empty()) return std::nullopt;
    const auto pane = ahead.back();
    ahead.pop_back();
    behind.push_back(current);
    return pane;
}

}  // namespace tomery::app
