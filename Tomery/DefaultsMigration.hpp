#pragma once
// Moves choices older versions kept among the UI preferences to where they live now: the AI fixer's choice and
// threshold into the library settings, the reader's single appearance word into the light/dark theme
// preferences. A value already in its new place is never overwritten; the old key is removed once handled.
// Ordinary launches only (the caller decides).
#include "Platform/PreferenceStore.hpp"

#include "Catalog/Settings/SettingsStore.hpp"

namespace tomery::app {

// Old keys.
inline constexpr const char* oldFixChoiceKey = "fixChoice";
inline constexpr const char* oldFixThresholdKey = "fixThreshold";
inline constexpr const char* oldReaderPaperKey = "readerPaper";

// A failed catalog write keeps its old key (and stops the steps after it) for the next launch. A threshold that
// is no number from 50 to 100 is not written, and its key is removed. Blocks on the catalog's writer.
void migrateFixPreferences(platform::PreferenceStore& defaults, const catalog::SettingsStore& settings);
// Reads "readerPaper" from `defaults` and writes the new theme keys into `preferences` (the same store in a
// person's launch).
void migrateReaderThemePreferences(platform::PreferenceStore& defaults, platform::PreferenceStore& preferences);

}  // namespace tomery::app
