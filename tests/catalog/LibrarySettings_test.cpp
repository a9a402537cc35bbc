// Reading settings from a snapshot of the "settings" rows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unordered_set>

#include "Catalog/Settings/LibrarySettings.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "TestSupport.hpp"

using namespace tomery::catalog;

// Points HOME at a temporary directory for the length of each test, because the default library
// folder is derived from it.
class LibrarySettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // getenv returns null when HOME is unset, and setenv may invalidate the pointer it
        // returned, so the text is copied before HOME changes.
        if (const char* value = std::getenv("HOME")) savedHome = value;
        setenv("HOME", home.path().c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
    }
    void TearDown() override { setenv("HOME", savedHome.c_str(), 1); }

    testsupport::TempDir home;
    std::string savedHome;
};

TEST_F(LibrarySettingsTest, AnEmptySnapshotReadsEveryDefault) {
    const LibrarySettings empty;
    EXPECT_FALSE(empty.hasPendingChanges());
    EXPECT_EQ(empty.libraryFolder(), home.path() / "Documents" / "Tomery Library");
    EXPECT_EQ(empty.value(SettingKeys::backupKeep()), 14);
    EXPECT_EQ(empty.value(SettingKeys::readThreshold()), 90.0);
    EXPECT_EQ(empty.value(SettingKeys::keepFilesUpdated()), true);
    EXPECT_EQ(empty.value(SettingKeys::duplicatePolicy()), DuplicatePolicy::attach);
    // With neither a pending nor an applied row, a staged setting also ends at its default.
    EXPECT_EQ(empty.pendingValue(SettingKeys::Staged::folderStructure()), LibrarySettings::defaultFolderStructure);
    EXPECT_EQ(empty, LibrarySettings(std::vector<Setting>{}));
}

TEST_F(LibrarySettingsTest, ValuesPendingValuesAndTheLibraryFolder) {
    // Staged values sit beside the applied ones under the same key with ".pending" appended.
    const LibrarySettings settings(std::vector<Setting>{
        {"backupKeep", "30"},
        {"readThreshold", "49.9"},
        {"fileNameLimit", "64"},
        {"fileNameLimit.pending", "65"},
        {"folderStructure", "{title}"},
        {"folderStructure.pending", "{author}/{title}"},
        {"asciiFileNames", "1"},
        {"libraryLocation", "/srv/books"},
        {"someoneElsesRow", "kept"},
    });
    EXPECT_EQ(settings.value(SettingKeys::backupKeep()), 30);
    // The stored 49.9 is refused, and a refused applied value reads as the default of 90.
    EXPECT_EQ(settings.value(SettingKeys::readThreshold()), 90.0);
    EXPECT_TRUE(settings.hasPendingChanges());
    // A refused pending text reads as the default, not as the applied value.
    EXPECT_EQ(settings.pendingValue(SettingKeys::Staged::fileNameLimit()), 0);
    // The refused 65 affects the pending reading alone; the applied 64 is still accepted and
    // returned.
    EXPECT_EQ(settings.value(SettingKeys::fileNameLimit()), 64);
    EXPECT_EQ(settings.pendingValue(SettingKeys::Staged::folderStructure()), "{author}/{title}");
    EXPECT_EQ(settings.value(SettingKeys::folderStructure()), "{title}");
    // Without a pending row the applied value shows.
    EXPECT_TRUE(settings.pendingValue(SettingKeys::Staged::asciiFileNames()));
    EXPECT_EQ(settings.libraryFolder(), std::filesystem::path("/srv/books"));
    // text() returns the raw row even for a key that has no typed setting, and nullopt when there
    // is no such row.
    EXPECT_EQ(settings.text("someoneElsesRow"), "kept");
    EXPECT_EQ(settings.text("absent"), std::nullopt);
}

TEST_F(LibrarySettingsTest, LibraryFolderFallsBackForEmptyOrRefusedLocations) {
    const auto fallback = home.path() / "Documents" / "Tomery Library";
    // An empty text, a relative path and the bare root are each refused as a library location, so
    // all three lead to the folder under HOME.
    for (const char* stored : {"", "relative/books", "/"}) {
        const LibrarySettings settings(std::vector<Setting>{{"libraryLocation", stored}});
        EXPECT_EQ(settings.libraryFolder(), fallback) << stored;
    }
}

TEST_F(LibrarySettingsTest, SnapshotsCompareAndHashByTheirRows) {
    const LibrarySettings a(std::vector<Setting>{{"x", "1"}, {"y", "2"}});
    const LibrarySettings b(std::vector<Setting>{{"y", "2"}, {"x", "1"}});
    // c differs from a in one value and d lacks one row, so equality has to look at both the
    // values and the number of rows.
    const LibrarySettings c(std::vector<Setting>{{"x", "1"}, {"y", "3"}});
    const LibrarySettings d(std::vector<Setting>{{"x", "1"}});
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(a, d);
    EXPECT_EQ(std::hash<LibrarySettings>{}(a), std::hash<LibrarySettings>{}(b));
    std::unordered_set<LibrarySettings> set{a, b, c, d};
    // a and b hold the same rows in a different order, so they collapse into one entry and four
    // snapshots leave three.
    EXPECT_EQ(set.size(), 3u);

    // A repeated key: the later row wins.
    const auto texts = LibrarySettings::textsFromRows({{"x", "1"}, {"x", "2"}});
    EXPECT_EQ(texts.at("x"), "2");
}
