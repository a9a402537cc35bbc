/*
 * Carries old preference values to their new homes and drops each old key only after its value was
 * dealt with. For the fixer, read takes a snapshot, write stores it and reports what is settled,
 * and remove deletes just those keys. The reader's theme moves in a single step between preference
 * stores.
 */
#include "DefaultsMigration.hpp"

#include "Preferences.hpp"

#include "Catalog/Records/ReaderTheme.hpp"
#include "Catalog/Settings/SettingKeys.hpp"

namespace tomery::app {

using catalog::FixMode;
using catalog::SettingKeys;

FixPreferences FixPreferences::read(const platform::PreferenceStore& defaults) {
    FixPreferences found;
    // Only this exact text means review; any other stored text counts as automatic.
    if (const auto choice = defaults.text(oldFixChoiceKey))
        found.choice = *choice == "Review each change" ? FixMode::review : FixMode::automatic;
    if (defaults.contains(oldFixThresholdKey)) {
        found.hasThreshold = true;
        const auto threshold = defaults.number(oldFixThresholdKey);
        // Both ends are allowed: 75 is kept, while 30 leaves hasThreshold true and threshold
        // empty, so write stores nothing yet reports the key as handled.
        if (threshold && *threshold >= 50 && *threshold <= 100) found.threshold = *threshold;
    }
    return found;
}

FixPreferences::Handled FixPreferences::write(const catalog::SettingsStore& settings) const {
    Handled handled;
    if (choice) {
        // Returning here leaves both flags false, so the threshold's old key stays too.
        if (!settings.setIfAbsent(SettingKeys::fixChoice(), *choice)) return handled;
        handled.choice = true;
    }
    if (hasThreshold) {
        if (threshold && !settings.setIfAbsent(SettingKeys::fixThreshold(), *threshold)) return handled;
        handled.threshold = true;
    }
    return handled;
}

void FixPreferences::remove(platform::PreferenceStore& defaults, Handled handled) {
    if (handled.choice) defaults.remove(oldFixChoiceKey);
    if (handled.threshold) defaults.remove(oldFixThresholdKey);
}

void migrateFixPreferences(platform::PreferenceStore& defaults, const catalog::SettingsStore& settings) {
    FixPreferences::remove(defaults, FixPreferences::read(defaults).write(settings));
}

void migrateReaderThemePreferences(platform::PreferenceStore& defaults, platform::PreferenceStore& preferences) {
    const auto word = defaults.text(oldReaderPaperKey);
    if (!word) return;
    // An existing light theme blocks all three writes; the old key goes even then, or when its
    // word is unknown.
    if (const auto choice = catalog::ReaderTheme::legacyChoice(*word); choice && !preferences.contains("readerLightTheme")) {
        preferences.set("readerMatchSystem", choice->matchSystem);
        setReaderThemePreference(preferences, "readerLightTheme", choice->light);
        setReaderThemePreference(preferences, "readerDarkTheme", choice->dark);
    }
    defaults.remove(oldReaderPaperKey);
}

}  // namespace tomery::app
