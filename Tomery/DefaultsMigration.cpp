/*
 * Carries old preference keys over to their new places, one key at a time: read the old value,
 * write it where it now belongs, then remove the old key. The order matters in the fix migration,
 * where a failed write returns before the removal and so leaves the key for another try.
 */
#include "DefaultsMigration.hpp"

#include "Preferences.hpp"

#include "Catalog/Records/ReaderTheme.hpp"
#include "Catalog/Settings/SettingKeys.hpp"

namespace tomery::app {

using catalog::FixMode;
using catalog::SettingKeys;

void migrateFixPreferences(platform::PreferenceStore& defaults, const catalog::SettingsStore& settings) {
    if (const auto choice = defaults.text(oldFixChoiceKey)) {
        // Any word other than "Review each change" becomes automatic.
        const auto mode = *choice == "Review each change" ? FixMode::review : FixMode::automatic;
        if (!settings.setIfAbsent(SettingKeys::fixChoice(), mode)) return;
        defaults.remove(oldFixChoiceKey);
    }
    if (defaults.contains(oldFixThresholdKey)) {
        const auto threshold = defaults.number(oldFixThresholdKey);
        if (threshold && *threshold >= 50 && *threshold <= 100) {
            if (!settings.setIfAbsent(SettingKeys::fixThreshold(), *threshold)) return;
        }
        defaults.remove(oldFixThresholdKey);
    }
}

void migrateReaderThemePreferences(platform::PreferenceStore& defaults, platform::PreferenceStore& preferences) {
    const auto word = defaults.text(oldReaderPaperKey);
    if (!word) return;
    // An unknown word, or a light theme already set, writes none of the three keys, but the old
    // key still goes.
    if (const auto choice = catalog::ReaderTheme::legacyChoice(*word); choice && !preferences.contains("readerLightTheme")) {
        preferences.set("readerMatchSystem", choice->matchSystem);
        setReaderThemePreference(preferences, "readerLightTheme", choice->light);
        setReaderThemePreference(preferences, "readerDarkTheme", choice->dark);
    }
    defaults.remove(oldReaderPaperKey);
}

}  // namespace tomery::app
