#pragma once
// The one UI preference store of the process. A person's launch keeps its choices in
// $XDG_CONFIG_HOME/Tomery/preferences.json; every other launch uses the harness file beside it, deleted when it
// is first opened, so a harness never sees or changes a person's choices. When the harness file can't be used the
// store lives in memory only (never the person's file).
#include "Tomery/Common/LaunchOptions.hpp"
#include "Platform/PreferenceStore.hpp"

#include "Catalog/Records/ReaderTheme.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace tomery::app {

class Preferences {
public:
    static constexpr const char* personalFileName = "preferences.json";
    static constexpr const char* harnessFileName = "org.quennet.tomery.harness.json";

    // $XDG_CONFIG_HOME/Tomery (~/.config/Tomery).
    static std::filesystem::path configFolder();
    // The store for a launch with these options, in `folder`.
    static std::unique_ptr<platform::PreferenceStore> makeStore(const LaunchOptions& options,
                                                                const std::filesystem::path& folder = configFolder());

    // The person's store in an ordinary launch (where old preferences are migrated from), none otherwise.
    static platform::PreferenceStore* standardIfPlain(const LaunchOptions& options, platform::PreferenceStore& store);
    // Everything the harness store holds, for the walk's report; empty in an ordinary launch.
    static std::map<std::string, platform::PreferenceValue, std::less<>> domain(const LaunchOptions& options,
                                                                                const platform::PreferenceStore& store);
};

// Writes a reader theme as the text of its case.
void setReaderThemePreference(platform::PreferenceStore& store, std::string_view key, catalog::ReaderTheme::ID theme);

}  // namespace tomery::app
