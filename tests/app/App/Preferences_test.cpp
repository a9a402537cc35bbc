/*
 * Checks how preferences are kept, typed and announced, and which store a launch gets. A person's
 * launch uses a lasting file, a harness launch a separate file that starts empty, and one whose
 * folder can't be made stays in memory. The tests make a store, change it, drop it and open
 * another on the same folder, so what they read back has been through the file. Harness tests also
 * compare the person's file before and after.
 */
#include "AppTestSupport.hpp"

#include "Tomery/App/Preferences.hpp"

#include "TestSupport.hpp"

#include <QSignalSpy>


using namespace tomery::app;
using tomery::platform::PreferenceStore;
using tomery::platform::PreferenceValue;

namespace {

class PreferencesTest : public apptest::AppTest {};

TEST_F(PreferencesTest, APersonsLaunchKeepsItsChoicesAcrossLaunchesWithTheirTypes) {
    const auto config = folder / "config" / "Tomery";
    {
        // The store goes away at the end of this block, so the values below come from the file and
        // not from memory.
        auto store = Preferences::makeStore(apptest::options({}), config);
        store->set("coverCaptions", false);
        store->set("coverSize", std::int64_t{5});
        store->set("readerLineHeight", 2.0);
        store->set("readerFace", std::string("serif"));
    }
    const auto file = config / Preferences::personalFileName;
    ASSERT_TRUE(std::filesystem::exists(file));
    auto again = Preferences::makeStore(apptest::options({}), config);
    EXPECT_EQ(again->boolean("coverCaptions"), false);
    EXPECT_EQ(again->integer("coverSize"), 5);
    EXPECT_EQ(again->number("readerLineHeight"), 2.0);
    EXPECT_FALSE(again->integer("readerLineHeight")) << "2.0 stays a number with a fraction";
    EXPECT_EQ(again->text("readerFace"), "serif");
    EXPECT_FALSE(again->text("coverSize")) << "an integer is no text";
    EXPECT_EQ(again->number("coverSize"), 5.0) << "a whole number reads as a number";
    // For a person's launch there are no overrides to hand on, and the store itself serves as the
    // standard one. The harness test below shows the opposite: one value in the domain and no
    // standard store.
    EXPECT_TRUE(Preferences::domain(apptest::options({}), *again).empty());
    EXPECT_EQ(Preferences::standardIfPlain(apptest::options({}), *again), again.get());
}

TEST_F(PreferencesTest, AHarnessLaunchStartsFromDefaultsAndNeverTouchesThePersonsFile) {
    const auto config = folder / "config" / "Tomery";
    // The temporary store ends with this statement, and its file is read right after as the text
    // to compare with later.
    Preferences::makeStore(apptest::options({}), config)->set("coverSize", std::int64_t{6});
    const auto personal = testsupport::readFile(config / Preferences::personalFileName);
    const auto harness = apptest::options({"--data-dir", (folder / "d").string()});
    {
        auto store = Preferences::makeStore(harness, config);
        EXPECT_FALSE(store->contains("coverSize"));
        store->set("coverSize", std::int64_t{2});
        EXPECT_EQ(Preferences::domain(harness, *store).size(), 1u);
        EXPECT_EQ(Preferences::standardIfPlain(harness, *store), nullptr);
    }
    EXPECT_TRUE(std::filesystem::exists(config / Preferences::harnessFileName));
    auto next = Preferences::makeStore(harness, config);
    EXPECT_FALSE(next->contains("coverSize")) << "the harness file is wiped at the next harness launch";
    EXPECT_EQ(testsupport::readFile(config / Preferences::personalFileName), personal);
}

TEST_F(PreferencesTest, AHarnessStoreThatCantBeMadeLivesInMemoryNotInThePersonsFile) {
    // A file where the folder should be: even root can't make the folder.
    const auto config = folder / "config-is-a-file";
    testsupport::writeFile(config, "not a folder");
    auto personalFolder = folder / "config-is-a-file";
    // The parent of this path is a plain file, so creating the folder fails. An empty file() then
    // marks a store that lives in memory only.
    auto store = Preferences::makeStore(apptest::options({"--measure"}), config / "Tomery");
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->file().empty());
    store->set("coverSize", std::int64_t{4});
    EXPECT_EQ(store->integer("coverSize"), 4);
    EXPECT_EQ(testsupport::readFile(personalFolder), "not a folder");
}

TEST_F(PreferencesTest, WritesAreWholeAndAnnouncedOncePerChange) {
    auto made = PreferenceStore::atFile(folder / "p" / "preferences.json", false);
    ASSERT_TRUE(made);
    // The first star unwraps the result of opening, the second the pointer to the store.
    auto& store = **made;
    QSignalSpy changed(&store, &PreferenceStore::changed);
    store.set("notifyDevice", true);
    store.set("notifyDevice", true);
    store.set("notifyDevice", false);
    store.remove("notifyDevice");
    store.remove("notifyDevice");
    // Five calls make three changes: absent to true, true to false, and the removal. Setting the
    // same value again and removing a missing key stay silent.
    ASSERT_EQ(changed.count(), 3);
    EXPECT_EQ(changed.at(0).at(0).toString(), "notifyDevice");
    store.set("readerCustomInk", std::string("#24352a"));
    const auto text = testsupport::readFile(folder / "p" / "preferences.json");
    EXPECT_NE(text.find("\"readerCustomInk\": \"#24352a\""), std::string::npos) << text;
    // No temporary file is left beside it.
    int files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder / "p")) ++files;
    EXPECT_EQ(files, 1);
}

TEST_F(PreferencesTest, AnUnreadablePersonalFileIsNoStoreAndValuesOfOtherKindsReadAsAbsent) {
    testsupport::writeFile(folder / "bad.json", "{ not json");
    EXPECT_FALSE(PreferenceStore::atFile(folder / "bad.json", false));
    testsupport::writeFile(folder / "typed.json", R"({"coverSize": "4", "readerFlow": "sideways", "x": [1], "b": 1})");
    auto store = PreferenceStore::atFile(folder / "typed.json", false);
    ASSERT_TRUE(store);
    // Each value must have the right JSON type: the string "4" is no integer, the number 1 is no
    // boolean, and an array counts as missing.
    EXPECT_FALSE((*store)->integer("coverSize"));
    // The store checks types, not meanings, so it hands back a word that no setting may know.
    EXPECT_EQ((*store)->text("readerFlow"), "sideways");
    EXPECT_FALSE((*store)->contains("x"));
    EXPECT_FALSE((*store)->boolean("b"));
}

TEST_F(PreferencesTest, ReaderThemesAreStoredByTheirCaseName) {
    auto store = PreferenceStore::inMemory();
    // The text stored is the name of the case, not its number, so reordering the cases would not
    // change saved choices.
    setReaderThemePreference(*store, "readerDarkTheme", tomery::catalog::ReaderTheme::ID::grey);
    EXPECT_EQ(store->text("readerDarkTheme"), "grey");
}

}  // namespace
