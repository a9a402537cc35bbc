#pragma once
// Moves choices older versions kept among the UI preferences to where they live now: the AI fixer's choice and
// threshold into the library settings, the reader's single appearance word into the light/dark theme
// preferences. A value already in its new place is never overwritten; the old key is removed once handled.
// Ordinary launches only (the caller decides).
#include "Platform/PreferenceStore.hpp"

#include "Catalog/Settings/FixMode.hpp"
#include "Catalog/Settings/SettingsStore.hpp"

#include <optional>

namespace tomery::app {

// Old keys.
inline constexpr const char* oldFixChoiceKey = "fixChoice";
inline constexpr const char* oldFixThresholdKey = "fixThreshold";
inline constexpr const char* oldReaderPaperKey = "readerPaper";

// A failed catalog write keeps its old key (and stops the steps after it) for the next launch. A threshold that
// is no number from 50 to 100 is not written, and its key is removed. Blocks on the catalog's writer.
void migrateFixPreferences(platform::PreferenceStore& defaults, const catalog::SettingsStore& settings);

// The same in three steps, for a caller that keeps the catalog off the GUI thread: what the old keys hold (GUI
// thread), the catalog writes (any thread; they answer which old keys may go), the removal (GUI thread).
struct FixPreferences {
    std::optional<catalog::FixMode> choice;  // the old choice key is there
    bool hasThreshold = false;
    std::optional<double> threshold;  // a number from 50 to 100
    struct Handled {
        bool choice = false;
        bool threshold = false;
    };
    static FixPreferences read(const platform::PreferenceStore& defaults);
    Handled write(const catalog::SettingsStore& settings) const;
    static void remove(platform::PreferenceStore& defaults, Handled handled);
};
// Reads "readerPaper" from `defaults` and writes the new theme keys into `preferences` (the same store in a
// person's launch).
void migrateReaderThemePreferences(platform::PreferenceStore& defaults, platform::PreferenceStore& preferences);

}  // namespace tomery::app
