/*
 * Builds the typed key of each library setting, and a list that shows them all through text alone.
 * The helpers come first: they make keys and the rules that decide which decoded values count.
 * Each accessor then joins a row name, a default and sometimes a rule, and a stored text that
 * fails decoding or the rule reads as the default. The list wraps the same keys and flags the
 * staged ones, so both routes read a text alike.
 */
#include "Catalog/Settings/SettingKeys.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "Catalog/Records/KindleAddress.hpp"
#include "Catalog/Settings/DesktopApplicationId.hpp"
#include "Catalog/Settings/LibrarySettings.hpp"
#include "Catalog/Settings/UserFolders.hpp"

namespace tomery::catalog {

namespace {

// T can be deduced only when the default already has the setting's type, as with true or an
// enumerator. Literals such as "" or 0 need it spelled out, and so does a rule given as a plain
// function or a lambda, which deduction cannot match to std::function.
template <SettingValue T>
SettingKey<T> key(std::string name, T defaultValue, std::function<bool(const T&)> accepts = {}) {
    return SettingKey<T>{std::move(name), std::move(defaultValue), std::move(accepts)};
}

// The choices are copied into the rule, so it does not depend on the array passed in. For
// backupKeep, 30 is accepted while 10 is refused and reads as the default 14.
template <std::size_t N>
std::function<bool(const std::int64_t&)> oneOf(const std::array<std::int64_t, N>& choices) {
    return [choices](const std::int64_t& value) { return std::ranges::find(choices, value) != choices.end(); };
}

// Both ends are included. NaN is refused as well, because its comparisons are false.
std::function<bool(const double&)> between(double low, double high) {
    return [low, high](const double& value) { return value >= low && value <= high; };
}

// The double codec reads "inf" and "nan" as numbers, so they have to be refused here. A NaN would
// also differ from itself, and a reaction watching the key would see a change between equal
// snapshots.
bool isFinite(const double& value) { return std::isfinite(value); }

// Empty passes so that the rule agrees with the default of the keys using it, which is empty too.
bool isEmptyOrPlausibleAddress(const std::string& text) { return text.empty() || KindleAddress::isPlausible(text); }

bool isEmptyOrApplicationId(const std::string& text) { return text.empty() || DesktopApplicationId::isValid(text); }

// A space separator or a tab.
bool isTrimmable(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

// Not empty once space separators and tabs are removed at both ends; line breaks are content.
bool hasContentBesidesSpaces(const std::string& text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, offset, length, c);
        // Malformed UTF-8 gives a negative code point and counts as content. A text of blanks and
        // tabs is refused, a lone line break is accepted, and a no-break space is trimmed like a
        // plain one.
        if (c < 0 || !isTrimmable(c)) return true;
    }
    return false;
}

// The path as components, without "." and ".." and a trailing separator.
std::filesystem::path normalPath(const std::filesystem::path& path) {
    // Works on the text of the path without touching the disk, so the folder need not exist.
    auto normal = path.lexically_normal();
    // A trailing separator leaves an empty last component, which would upset the comparison by
    // components: "/books/" becomes "/books". The second test keeps the root folder as it is.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// An absolute path that is not the root folder and not inside (or equal to) the data directory.
bool isUsableLibraryLocation(const std::string& text) {
    const std::filesystem::path path(text);
    // An empty text is not absolute either, so it stops here and reads as the default.
    if (!path.is_absolute()) return false;
    const auto normal = normalPath(path);
    // Checked after normalising, so that "/.." is recognised as the root too.
    if (!normal.has_relative_path()) return false;
    const auto data = normalPath(UserFolders::dataDirectory());
    // If the walk reaches the end of data, all its components lead the candidate. With data at
    // "/u/data", both "/u/data" and "/u/data/x" are refused, while "/u/database" passes because
    // whole components are compared, not characters.
    return std::mismatch(data.begin(), data.end(), normal.begin(), normal.end()).first != data.end();
}

template <SettingValue T>
SettingKeys::Entry entryOf(const SettingKey<T>& key, bool staged) {
    // The key is copied into readText because the one passed in may be a temporary, as it is in
    // all(). Reading decodes, applies the rule and encodes again, so for backupKeep "+7" comes out
    // as "7" and "10" as "14".
    return SettingKeys::Entry{
        key.name, staged, settingText(key.defaultValue),
        [key](std::optional<std::string_view> text) { return settingText(key.value(text)); }};
}

}  // namespace

SettingKey<std::int64_t> SettingKeys::backupKeep() {
    return key<std::int64_t>("backupKeep", 14, oneOf(LibrarySettings::backupKeepChoices));
}
SettingKey<BackupRecord> SettingKeys::latestBackup() {
    // A time that is not finite discards the whole record, not just that field.
    return key<BackupRecord>("latestBackup", BackupRecord{}, [](const BackupRecord& record) {
        return std::isfinite(record.madeAt);
    });
}
SettingKey<bool> SettingKeys::backupDaily() { return key("backupDaily", true); }
SettingKey<std::string> SettingKeys::defaultLanguage() { return key<std::string>("defaultLanguage", ""); }
SettingKey<std::string> SettingKeys::libraryLocation() {
    return key<std::string>("libraryLocation", (UserFolders::documents() / "Tomery Library").string(),
                            isUsableLibraryLocation);
}
SettingKey<std::string> SettingKeys::folderStructure() {
    return key<std::string>("folderStructure", std::string(LibrarySettings::defaultFolderStructure),
                            hasContentBesidesSpaces);
}
SettingKey<bool> SettingKeys::asciiFileNames() { return key("asciiFileNames", false); }
SettingKey<std::int64_t> SettingKeys::fileNameLimit() {
    return key<std::int64_t>("fileNameLimit", 0, oneOf(LibrarySettings::fileNameLimitChoices));
}
SettingKey<bool> SettingKeys::keepFilesUpdated() { return key("keepFilesUpdated", true); }
SettingKey<bool> SettingKeys::writeCovers() { return key("writeCovers", true); }
SettingKey<bool> SettingKeys::hasLibrary() { return key("hasLibrary", false); }
SettingKey<DuplicatePolicy> SettingKeys::duplicatePolicy() { return key("duplicatePolicy", DuplicatePolicy::attach); }
SettingKey<bool> SettingKeys::matchByTitle() { return key("matchByTitle", true); }
SettingKey<MainFormatOrder> SettingKeys::mainFormatOrder() {
    return key("mainFormatOrder", MainFormatOrder::epubFirst);
}
SettingKey<bool> SettingKeys::watchFolderEnabled() { return key("watchFolderEnabled", false); }
SettingKey<WatchedFolder> SettingKeys::watchFolder() {
    return key("watchFolder", WatchedFolder{UserFolders::downloads().string(), std::nullopt});
}
SettingKey<double> SettingKeys::watchFolderSince() { return key<double>("watchFolderSince", 0, isFinite); }
SettingKey<bool> SettingKeys::trashOriginals() { return key("trashOriginals", false); }
SettingKey<bool> SettingKeys::fixOnImport() { return key("fixOnImport", false); }
SettingKey<bool> SettingKeys::deviceReadProgress() { return key("deviceReadProgress", true); }
// Values out of range are replaced by the default, not clamped: a stored 49 reads as 90, not 50.
SettingKey<double> SettingKeys::readThreshold() { return key<double>("readThreshold", 90, between(50, 100)); }
SettingKey<bool> SettingKeys::deviceAssignOwners() { return key("deviceAssignOwners", true); }
SettingKey<bool> SettingKeys::deviceCopyQueue() { return key("deviceCopyQueue", true); }
SettingKey<bool> SettingKeys::deviceEject() { return key("deviceEject", false); }
SettingKey<bool> SettingKeys::deviceWriteDetails() { return key("deviceWriteDetails", true); }
SettingKey<DeviceFileName> SettingKeys::deviceFileName() { return key("deviceFileName", DeviceFileName::titleAuthor); }
SettingKey<bool> SettingKeys::amazonSync() { return key("amazonSync", false); }
SettingKey<AmazonStore> SettingKeys::amazonStore() { return key("amazonStore", AmazonStore::com); }
SettingKey<std::string> SettingKeys::kindleEmail() {
    return key<std::string>("kindleEmail", "", isEmptyOrPlausibleAddress);
}
SettingKey<std::string> SettingKeys::kindleEmailFrom() {
    return key<std::string>("kindleEmailFrom", "", isEmptyOrPlausibleAddress);
}
SettingKey<std::int64_t> SettingKeys::newBookOwner() {
    return key<std::int64_t>("newBookOwner", 0, [](const std::int64_t& id) { return id >= 0; });
}
SettingKey<DeleteDestination> SettingKeys::deleteTo() {
    return key("deleteTo", DeleteDestination::recentlyDeleted);
}
SettingKey<std::string> SettingKeys::quickOpenApp() {
    return key<std::string>("quickOpenApp", "", isEmptyOrApplicationId);
}
SettingKey<std::string> SettingKeys::openApp() { return key<std::string>("openApp", "", isEmptyOrApplicationId); }
SettingKey<AuthorOrder> SettingKeys::authorSort() { return key("authorSort", AuthorOrder::lastName); }
SettingKey<bool> SettingKeys::titleArticles() { return key("titleArticles", true); }
SettingKey<SeriesStyle> SettingKeys::seriesStyle() { return key("seriesStyle", SeriesStyle::book); }
SettingKey<FixMode> SettingKeys::fixChoice() { return key("fixChoice", FixMode::automatic); }
SettingKey<double> SettingKeys::fixThreshold() { return key<double>("fixThreshold", 80, between(50, 100)); }
SettingKey<bool> SettingKeys::releaseChecks() { return key("releaseChecks", true); }
SettingKey<bool> SettingKeys::spotlight() { return key("spotlight", true); }

// Each staged key wraps the applied one, so pending and applied texts share one rule and default.
// The qualifier is needed: inside Staged the bare name would mean the staged function itself.
StagedSettingKey<std::string> SettingKeys::Staged::libraryLocation() { return {SettingKeys::libraryLocation()}; }
StagedSettingKey<std::string> SettingKeys::Staged::folderStructure() { return {SettingKeys::folderStructure()}; }
StagedSettingKey<bool> SettingKeys::Staged::asciiFileNames() { return {SettingKeys::asciiFileNames()}; }
StagedSettingKey<std::int64_t> SettingKeys::Staged::fileNameLimit() { return {SettingKeys::fileNameLimit()}; }

// This list is kept by hand. A new setting cannot be found by entry() until it is added here, and
// its flag has to match its presence in Staged.
std::vector<SettingKeys::Entry> SettingKeys::all() {
    return {
        entryOf(backupKeep(), false),         entryOf(latestBackup(), false),
        entryOf(backupDaily(), false),        entryOf(defaultLanguage(), false),
        entryOf(libraryLocation(), true),     entryOf(folderStructure(), true),
        entryOf(asciiFileNames(), true),      entryOf(fileNameLimit(), true),
        entryOf(keepFilesUpdated(), false),   entryOf(writeCovers(), false),
        entryOf(hasLibrary(), false),         entryOf(duplicatePolicy(), false),
        entryOf(matchByTitle(), false),       entryOf(mainFormatOrder(), false),
        entryOf(watchFolderEnabled(), false), entryOf(watchFolder(), false),
        entryOf(watchFolderSince(), false),   entryOf(trashOriginals(), false),
        entryOf(fixOnImport(), false),        entryOf(deviceReadProgress(), false),
        entryOf(readThreshold(), false),      entryOf(deviceAssignOwners(), false),
        entryOf(deviceCopyQueue(), false),    entryOf(deviceEject(), false),
        entryOf(deviceWriteDetails(), false), entryOf(deviceFileName(), false),
        entryOf(amazonSync(), false),         entryOf(amazonStore(), false),
        entryOf(kindleEmail(), false),        entryOf(kindleEmailFrom(), false),
        entryOf(newBookOwner(), false),       entryOf(deleteTo(), false),
        entryOf(quickOpenApp(), false),       entryOf(openApp(), false),
        entryOf(authorSort(), false),         entryOf(titleArticles(), false),
        entryOf(seriesStyle(), false),        entryOf(fixChoice(), false),
        entryOf(fixThreshold(), false),       entryOf(releaseChecks(), false),
        entryOf(spotlight(), false),
    };
}

// Builds the whole list on each call, so a caller with many names does better to keep one result
// of all(). The list is a temporary, which is why the match can be moved out of it.
std::optional<SettingKeys::Entry> SettingKeys::entry(std::string_view name) {
    for (auto& item : all())
        if (item.name == name) return std::move(item);
    return std::nullopt;
}

}  // namespace tomery::catalog
