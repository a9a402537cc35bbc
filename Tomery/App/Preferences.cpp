/*
 * Decides where UI preferences are kept and which store other code gets to see, both from whether
 * the launch is ordinary.
 */
#include "Preferences.hpp"

#include <QLoggingCategory>

#include <cstdlib>

namespace tomery::app {

namespace {
Q_LOGGING_CATEGORY(preferencesLog, "org.quennet.tomery.preferences")
}

std::filesystem::path Preferences::configFolder() {
    // An unset, empty or relative XDG_CONFIG_HOME is passed over for HOME; with HOME unset or
    // empty too, the folder is "/.config/Tomery".
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return std::filesystem::path(config) / "Tomery";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/") / ".config" / "Tomery";
}

std::unique_ptr<platform::PreferenceStore> Preferences::makeStore(const LaunchOptions& options,
                                                                  const std::filesystem::path& folder) {
    const bool ordinary = options.isOrdinary();
    auto store = platform::PreferenceStore::atFile(folder / (ordinary ? personalFileName : harnessFileName), !ordinary);
    if (store) return std::move(*store);
    // This fallback also covers an ordinary launch: when the personal file can't be opened,
    // choices last only as long as the process, and the warning is the sign of it.
    qCWarning(preferencesLog, "UI preferences kept in memory only: %s", store.error().c_str());
    return platform::PreferenceStore::inMemory();
}

platform::PreferenceStore* Preferences::standardIfPlain(const LaunchOptions& options, platform::PreferenceStore& store) {
    return options.isOrdinary() ? &store : nullptr;
}

std::map<std::string, platform::PreferenceValue, std::less<>> Preferences::domain(
    const LaunchOptions& options, const platform::PreferenceStore& store) {
    if (options.isOrdinary()) return {};
    return store.all();
}

void setReaderThemePreference(platform::PreferenceStore& store, std::string_view key, catalog::ReaderTheme::ID theme) {
    store.set(key, std::string(catalog::ReaderTheme::rawValue(theme)));
}

}  // namespace tomery::app
