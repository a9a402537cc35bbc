// The catalogue of library settings: names, order, defaults, accept rules and staged keys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "Catalog/Settings/LibrarySettings.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Settings/UserFolders.hpp"
#include "TestSupport.hpp"

using namespace tomery::catalog;

namespace {

// Points HOME and the XDG folders into a private folder for one test and puts them back afterwards.
class UserFolderEnvironment {
public:
    explicit UserFolderEnvironment(const std::filesystem::path& home) {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
            const char* value = std::getenv(name);
            // The text is copied before setenv can make the pointer from getenv stale. An unset
            // variable is kept as nullopt, apart from one set to an empty text, so the destructor
            // can put back either state.
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        setenv("HOME", home.c_str(), 1);
        // With both variables unset, the folders are found under the private home, at .config and
        // .local/share.
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
        // An empty path drops a directory set earlier, so the data directory is worked out from
        // the environment again.
        UserFolders::setDataDirectory({});
    }
    // Runs even when an ASSERT leaves the test early, so changed variables do not reach the next
    // test.
    ~UserFolderEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        // Done last, after the old variables are back.
        UserFolders::setDataDirectory({});
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct CatalogueRow {
    std::string name;
    std::string defaultText;
    bool staged;
    std::vector<std::string> accepted;  // read back as themselves
    std::vector<std::string> refused;   // read as the default
};

}  // namespace

// home is declared first because environment takes its path. Members are destroyed in reverse
// order, so the variables are restored before the folder object goes away.
class SettingCatalogue : public ::testing::Test {
protected:
    testsupport::TempDir home;
    UserFolderEnvironment environment{home.path()};
};

TEST_F(SettingCatalogue, EveryKeyHasItsDefaultAcceptRuleAndStaging) {
    const std::string h = home.path().string();
    // A Boolean reads only from "0" and "1"; these texts fall back to the default of each key,
    // whichever that is.
    const std::vector<std::string> booleanRefused{"", "true", "2", " 1"};
    // The rows stand in the order of SettingKeys::all(), as the loop pairs them by position. Some
    // accept rules are fixed sets: fileNameLimit takes 64 but not 65. Others are ranges with both
    // ends included, such as 50 to 100 for readThreshold. libraryLocation refuses relative paths,
    // the root, and the data directory with all below it, and it resolves dots first, so "/srv/.."
    // counts as the root. folderStructure refuses blank text, including Unicode spaces, yet takes
    // a lone line feed.
    const std::vector<CatalogueRow> table{
        {"backupKeep", "14", false, {"7", "14", "30"}, {"20", "0", "-7", "14.0"}},
        {"latestBackup", "0.0 0", false, {"1700000000.5 4096", "0.0 0"}, {"12", "nan 5", "inf 5", "1 2 3"}},
        {"backupDaily", "1", false, {"0", "1"}, booleanRefused},
        {"defaultLanguage", "", false, {"en", "", "pt-BR"}, {}},
        {"libraryLocation", h + "/Documents/Tomery Library", true, {"/srv/books", "/media/ann/Library"},
         {"", "books", "./books", "/", "//", "/srv/..", h + "/.local/share/Tomery",
          h + "/.local/share/Tomery/Library", h + "/.local/share/Tomery/./x/../Library"}},
        {"folderStructure", "{author}/{series}/{index} - {title}", true,
         {" {title}", "{author}\t", "\n", "{title}/\xe2\x80\x83"},
         {"", "   ", "\t \t", "\xe2\x80\x83\xc2\xa0"}},
        {"asciiFileNames", "0", true, {"0", "1"}, booleanRefused},
        {"fileNameLimit", "0", true, {"0", "150", "100", "64"}, {"65", "50", "-1"}},
        {"keepFilesUpdated", "1", false, {"0", "1"}, booleanRefused},
        {"writeCovers", "1", false, {"0", "1"}, booleanRefused},
        {"hasLibrary", "0", false, {"0", "1"}, booleanRefused},
        {"duplicatePolicy", "attach", false, {"attach", "skip"}, {"Skip", "merge"}},
        {"matchByTitle", "1", false, {"0", "1"}, booleanRefused},
        {"mainFormatOrder", "epubFirst", false, {"epubFirst", "azw3First", "firstAdded"}, {"mobiFirst"}},
        {"watchFolderEnabled", "0", false, {"0", "1"}, booleanRefused},
        {"watchFolder", "\n" + h + "/Downloads", false, {"\n/srv/in", "AAEC\n/srv/in"}, {"", "\n"}},
        {"watchFolderSince", "0.0", false, {"1700000000.5", "0.0"}, {"nan", "inf", "-inf", "1e999", "soon"}},
        {"trashOriginals", "0", false, {"0", "1"}, booleanRefused},
        {"fixOnImport", "0", false, {"0", "1"}, booleanRefused},
        {"deviceReadProgress", "1", false, {"0", "1"}, booleanRefused},
        {"readThreshold", "90.0", false, {"50.0", "100.0", "75.5"}, {"49.9", "100.1", "120.0", "nan", "inf"}},
        {"deviceAssignOwners", "1", false, {"0", "1"}, booleanRefused},
        {"deviceCopyQueue", "1", false, {"0", "1"}, booleanRefused},
        {"deviceEject", "0", false, {"0", "1"}, booleanRefused},
        {"deviceWriteDetails", "1", false, {"0", "1"}, booleanRefused},
        {"deviceFileName", "titleAuthor", false, {"titleAuthor", "title"}, {"TitleAuthor"}},
        {"amazonSync", "0", false, {"0", "1"}, booleanRefused},
        {"amazonStore", "com", false, {"co.uk", "de", "com.br", "nl"}, {"couk", "uk", "COM"}},
        {"kindleEmail", "", false, {"", "ann@kindle.com"}, {"ann", "ann@kindle", "a b@kindle.com"}},
        {"kindleEmailFrom", "", false, {"", "ann@example.org"}, {"@example.org", "ann@@example.org"}},
        {"newBookOwner", "0", false, {"0", "3", "9223372036854775807"}, {"-1", "x"}},
        {"deleteTo", "recentlyDeleted", false, {"recentlyDeleted", "trash"}, {"bin"}},
        {"quickOpenApp", "", false, {"", "org.gnome.Evince.desktop", "calibre-ebook-viewer.desktop"},
         {"/usr/bin/evince", "evince", "../evil.desktop", "sub/dir.desktop", "-x.desktop", ".desktop",
          "a b.desktop", "okular.desktop;rm"}},
        {"openApp", "", false, {"", "org.kde.okular.desktop"}, {"/usr/bin/okular", "okular"}},
        {"authorSort", "lastName", false, {"lastName", "asWritten"}, {"firstName"}},
        {"titleArticles", "1", false, {"0", "1"}, booleanRefused},
        {"seriesStyle", "book", false, {"book", "hash", "comma", "number", "name"}, {"roman"}},
        {"fixChoice", "automatic", false, {"review", "automatic"}, {"manual"}},
        {"fixThreshold", "80.0", false, {"50.0", "100.0"}, {"49.0", "101.0", "nan"}},
        {"releaseChecks", "1", false, {"0", "1"}, booleanRefused},
        {"spotlight", "1", false, {"0", "1"}, booleanRefused},
    };

    const auto entries = SettingKeys::all();
    // A new setting needs both a row in the table and a higher count here. Both sizes are asserted
    // before the loop, since it indexes the two lists together.
    ASSERT_EQ(entries.size(), 41u);
    ASSERT_EQ(table.size(), entries.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& row = table[i];
        const auto& entry = entries[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(entry.name, row.name);
        EXPECT_EQ(entry.staged, row.staged);
        EXPECT_EQ(entry.defaultText, row.defaultText);
        // A setting that was never stored reads as its default.
        EXPECT_EQ(entry.readText(std::nullopt), row.defaultText);
        // readText decodes the text and writes the value back, so the accepted lists must hold the
        // written form: "100.0" for readThreshold, although "100" can be read as well.
        for (const auto& text : row.accepted) EXPECT_EQ(entry.readText(text), text) << "accepted <" << text << ">";
        for (const auto& text : row.refused)
            EXPECT_EQ(entry.readText(text), row.defaultText) << "refused <" << text << ">";
    }
    // An unknown name gives an empty optional.
    ASSERT_TRUE(SettingKeys::entry("spotlight").has_value());
    EXPECT_FALSE(SettingKeys::entry("sortKeysWritten").has_value());
}

TEST_F(SettingCatalogue, TypedKeysMatchTheirEntries) {
    // The typed keys return values, not texts, and both ends of the range are accepted.
    EXPECT_EQ(SettingKeys::readThreshold().value("100"), 100.0);
    EXPECT_EQ(SettingKeys::readThreshold().value("50"), 50.0);
    EXPECT_EQ(SettingKeys::amazonStore().value("co.uk"), AmazonStore::couk);
    // The default folder has no bookmark at all, which is not the same value as one with an empty
    // bookmark.
    EXPECT_EQ(SettingKeys::watchFolder().defaultValue,
              (WatchedFolder{(home.path() / "Downloads").string(), std::nullopt}));
    // Accepted text is kept as it is; the leading space is not trimmed away.
    EXPECT_EQ(SettingKeys::folderStructure().value(" {title}"), " {title}");
    EXPECT_EQ(SettingKeys::defaultLanguage().value(std::nullopt), "");

    // A staged setting has a second name for the value that is still waiting, made by adding
    // ".pending" to its own.
    EXPECT_EQ(SettingKeys::Staged::libraryLocation().pendingName(), "libraryLocation.pending");
    EXPECT_EQ(SettingKeys::Staged::folderStructure().pendingName(), "folderStructure.pending");
    EXPECT_EQ(SettingKeys::Staged::asciiFileNames().pendingName(), "asciiFileNames.pending");
    EXPECT_EQ(SettingKeys::Staged::fileNameLimit().pendingName(), "fileNameLimit.pending");
    // The applied part is an ordinary key with the same reading rule.
    EXPECT_EQ(SettingKeys::Staged::fileNameLimit().applied.value("64"), 64);
}

TEST_F(SettingCatalogue, DefaultsFollowTheUserDirsAndTheDataDirectoryInUse) {
    testsupport::writeFile(home.path() / ".config" / "user-dirs.dirs",
                           "# written by xdg-user-dirs-update\n"
                           "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                           "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
                           "XDG_DOWNLOAD_DIR=\"/srv/downloads/\"\n");
    // $HOME in the file stands for the home folder. The defaults are worked out when the key is
    // asked for, so a file written after the fixture was set up still counts.
    EXPECT_EQ(SettingKeys::libraryLocation().defaultValue, (home.path() / "Dokumente" / "Tomery Library").string());
    // The slash at the end of "/srv/downloads/" is dropped.
    EXPECT_EQ(SettingKeys::watchFolder().defaultValue.path, "/srv/downloads");

    // A folder switched off (set to the home folder) falls back to the usual name.
    testsupport::writeFile(home.path() / ".config" / "user-dirs.dirs",
                           "XDG_DOCUMENTS_DIR=\"$HOME/\"\nXDG_DOWNLOAD_DIR=\"relative/dir\"\n");
    EXPECT_EQ(SettingKeys::libraryLocation().defaultValue, (home.path() / "Documents" / "Tomery Library").string());
    // A relative path in the file is ignored as well, with the same fallback to the usual name.
    EXPECT_EQ(SettingKeys::watchFolder().defaultValue.path, (home.path() / "Downloads").string());

    // XDG_CONFIG_HOME moves the file.
    testsupport::TempDir config;
    // The file lies directly in the folder named by XDG_CONFIG_HOME, without a ".config" level.
    testsupport::writeFile(config / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    EXPECT_EQ(SettingKeys::libraryLocation().defaultValue, (home.path() / "Papers" / "Tomery Library").string());

    // A library inside the data directory the app runs on is refused, wherever that directory is.
    const auto key = SettingKeys::libraryLocation();
    // The same key object accepts this path now and refuses it once the data directory has
    // changed, so the rule looks the directory up on each reading and not when the key is made.
    EXPECT_EQ(key.value("/srv/data/Library"), "/srv/data/Library");
    UserFolders::setDataDirectory("/srv/data");
    EXPECT_EQ(key.value("/srv/data/Library"), key.defaultValue);
    // The data directory itself is refused, not just what lies inside it.
    EXPECT_EQ(key.value("/srv/data"), key.defaultValue);
    // Paths are compared by whole folder names: "/srv/database" begins with the text "/srv/data"
    // but is not inside that folder.
    EXPECT_EQ(key.value("/srv/database"), "/srv/database");
    // The usual data directory is free for a library while the app runs on another one.
    EXPECT_EQ(key.value((home.path() / ".local/share/Tomery/Library").string()),
              (home.path() / ".local/share/Tomery/Library").string());
    setenv("XDG_DATA_HOME", "/var/lib/ann", 1);
    UserFolders::setDataDirectory({});
    // With no directory set, the rule follows XDG_DATA_HOME, so the protected folder is now
    // "/var/lib/ann/Tomery".
    EXPECT_EQ(key.value("/var/lib/ann/Tomery/x"), key.defaultValue);
}
