#pragma once
// What the walk reports after every step: the state of the walk window and the app as one JSON object (the
// window's title and subtitle, the list's rows, groups and selection, the browse state, the windows and sheets on
// screen, the labels and buttons of the accessibility trees and the walk targets, what the run recorded as
// opened, the devices, the notices, the preferences and the colour of a point above the first visible cover), its
// compact rendering with keys sorted at every level, and the record of what the app would have opened elsewhere.
// Grid-only keys ("captioned_cells") and ledger-only keys ("columns", "ledger_cells") are left out where they don't
// apply; "cover_of" and "cover_rgb" only with a visible cover. GUI thread only.
#include "Tomery/Common/WalkTargetQueries.hpp"

#include <QMenu>
#include <QPointer>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::platform {
class PreferenceStore;
}

namespace tomery::app {
class BrowseState;
class DeviceMonitor;
}  // namespace tomery::app

namespace tomery::app::walk {

// The run's record of what the app opened or revealed in other applications, and the menu a step kept.
struct Opened {
    std::vector<std::string> items;   // verb ":" file name
    std::vector<std::string> causes;  // the input event being handled: "1x2", "10x0", … or "none"
    std::unique_ptr<QMenu> menu;
    void record(const std::string& verb, const std::vector<std::filesystem::path>& files, const std::string& cause);
};

// Where the dump reads the app's parts; any may be missing.
struct DumpSources {
    QPointer<BrowseState> state;
    const Opened* opened = nullptr;
    QPointer<DeviceMonitor> devices;
    const platform::PreferenceStore* preferences = nullptr;
    std::function<std::vector<std::string>()> notices;
};

nlohmann::json stateDump(QWidget* window, const DumpSources& sources);
// Compact, keys sorted, UTF-8 as is, "/" written "\/"; empty when it can't be rendered.
std::string renderJSON(const nlohmann::json& value);
// A text in double quotes for notes and errors: double and single quotes, backslashes and control characters
// escaped.
std::string quoteText(std::string_view text);
// Texts quoted and joined by ", " in square brackets.
std::string quoteList(const std::vector<std::string>& texts);

inline constexpr std::string_view coverPrefix = "Cover of ";
// The first target whose label begins with "Cover of ".
std::optional<WalkTargets::Target> coverTarget(const std::vector<WalkTargets::Target>& targets);
// [title, "on"/"off"] per item, separators left out.
nlohmann::json menuSummary(const QList<QAction*>& items);
// The preference values (texts, numbers and truth values) by key.
nlohmann::json plainPreferences(const platform::PreferenceStore* preferences);
// The volume name of the first connected e-reader, "none" without one.
std::string deviceName(const DeviceMonitor* devices);
// [r, g, b] of one point of the window (window coordinates); empty outside it.
nlohmann::json pixelColour(QWidget* window, QPointF point);

}  // namespace tomery::app::walk
