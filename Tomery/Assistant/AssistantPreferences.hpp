#pragma once
// The app's own preferences as the assistant's setting rows: 39 rows for what the Settings window's Browsing,
// Notifications, Text, Page, Themes and Reader panes show, each reading and writing the preference of its own name.
// A stored value of the wrong kind, or a text that names no case, reads as the row's default; a write that can't be
// converted stores nothing. Nothing is staged: the app's views and the reader follow the store at once. The rows
// may be called from any thread; the store is only touched on the GUI thread.
#include "Platform/PreferenceStore.hpp"

#include "Assistant/SettingDescriptor.hpp"

#include <optional>
#include <vector>

namespace tomery::app {

std::vector<assistant::SettingDescriptor> assistantPreferences(platform::PreferenceStore& store);

// A built-in reader face's id, or an installed font family's exact name; none for anything else.
std::optional<assistant::JSON> readerFaceAccepts(const assistant::JSON& value);

}  // namespace tomery::app
