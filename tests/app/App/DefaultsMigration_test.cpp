/*
 * Checks how old preferences move to their new places: the fix choice and threshold from the
 * preference store into the catalog's settings, and the reader's single paper word into separate
 * theme preferences. Tables of cases fill an in-memory store, run the migration once and compare
 * both the new values and what is left of the old keys. The fix cases use a real engine on a data
 * folder, the theme cases need only the store. A value already at the new place wins over the old
 * one.
 */
#include "AppTestSupport.hpp"

#include "Tomery/App/DefaultsMigration.hpp"

#include "Catalog/Settings/SettingKeys.hpp"

using namespace tomery::app;
using tomery::catalog::FixMode;
using tomery::catalog::SettingKeys;
using tomery::platform::PreferenceStore;
using tomery::platform::PreferenceValue;

namespace {

class DefaultsMigrationTest : public apptest::AppTest {
protected:
    // The base goes first because the engine opens below `folder`. TearDown runs the other way
    // round, so the engine is stopped and destroyed before the base cleans up.
    void SetUp() override {
        AppTest::SetUp();
        engine.emplace(apptest::openEngine(folder / "data"));
    }
    void TearDown() override {
        engine->stop();
        engine.reset();
        AppTest::TearDown();
    }
    // Reads the raw text of a setting, so a test sees what is stored and not a default. A failed
    // read and a missing key both give nullopt.
    std::optional<std::string> stored(const std::string& key) {
        auto settings = engine->settings()->settings();
        if (!settings) return std::nullopt;
        if (auto text = settings->text(key)) return std::string(*text);
        return std::nullopt;
    }
    // Optional because the engine can't be opened until SetUp has run the base.
    std::optional<tomery::libraryfs::Engine> engine;
};

TEST_F(DefaultsMigrationTest, FixChoiceAndThresholdMoveIntoTheCatalogOnce) {
    struct Case {
        const char* name;
        // An empty value here or in the next two fields means that the key isn't set before the
        // migration; an empty expectation means that the catalog must hold no row for it.
        std::optional<PreferenceValue> choice;
        std::optional<PreferenceValue> threshold;
        std::optional<std::string> catalogChoiceBefore;
        std::optional<std::string> expectedChoice;
        std::optional<std::string> expectedThreshold;
        bool choiceKeyRemains;
    };
    const std::vector<Case> cases = {
        {"review", std::string("Review each change"), std::nullopt, std::nullopt, "review", std::nullopt, false},
        {"anything else is automatic", std::string("Apply automatically"), std::nullopt, std::nullopt, "automatic",
         std::nullopt, false},
        {"the catalog's value stays; the key goes", std::string("Review each change"), std::nullopt, "automatic",
         "automatic", std::nullopt, false},
        {"a threshold in range", std::nullopt, 70.0, std::nullopt, std::nullopt, "70", false},
        {"a whole-number threshold", std::nullopt, std::int64_t{95}, std::nullopt, std::nullopt, "95", false},
        {"threshold edges", std::nullopt, 50.0, std::nullopt, std::nullopt, "50", false},
        {"junk threshold: not written", std::nullopt, std::string("high"), std::nullopt, std::nullopt, std::nullopt,
         false},
        {"threshold out of range: not written", std::nullopt, 0.5, std::nullopt, std::nullopt, std::nullopt, false},
        {"threshold above 100: not written", std::nullopt, 250.0, std::nullopt, std::nullopt, std::nullopt, false},
        {"a choice that is no text counts as absent", std::int64_t{1}, std::nullopt, std::nullopt, std::nullopt,
         std::nullopt, true},
    };
    for (const auto& c : cases) {
        auto defaults = PreferenceStore::inMemory();
        (void)engine->database()->write([](auto& connection) {
            // All cases share one catalog. Without this, the "review" left by the first case would
            // count as the catalog's own value and the second would never become "automatic".
            return connection.execute(R"(DELETE FROM "settings" WHERE "key" IN ('fixChoice', 'fixThreshold'))");
        });
        if (c.catalogChoiceBefore)
            ASSERT_TRUE(engine->settings()->setIfAbsent(SettingKeys::fixChoice(),
                                                      *c.catalogChoiceBefore == "review" ? FixMode::review
                                                                                         : FixMode::automatic));
        if (c.choice) defaults->set(oldFixChoiceKey, *c.choice);
        if (c.threshold) defaults->set(oldFixThresholdKey, *c.threshold);
        migrateFixPreferences(*defaults, *engine->settings());
        EXPECT_EQ(stored("fixChoice"), c.expectedChoice) << c.name;
        const auto threshold = stored("fixThreshold");
        EXPECT_EQ(threshold.has_value(), c.expectedThreshold.has_value()) << c.name;
        // Compared as numbers, so that "70" and "70.0" are the same threshold.
        if (threshold && c.expectedThreshold) EXPECT_EQ(std::stod(*threshold), std::stod(*c.expectedThreshold)) << c.name;
        // Only a choice that isn't text keeps its key; one that lost to the catalog's value is
        // removed like a moved one.
        EXPECT_EQ(defaults->contains(oldFixChoiceKey), c.choiceKeyRemains) << c.name;
        // The threshold's key goes even when its value was refused, as with "high", 0.5 or 250, so
        // it isn't tried again at each launch.
        EXPECT_FALSE(defaults->contains(oldFixThresholdKey)) << c.name;
    }
}

TEST_F(DefaultsMigrationTest, AFailedCatalogWriteKeepsTheOldKeysForTheNextLaunch) {
    auto defaults = PreferenceStore::inMemory();
    defaults->set(oldFixChoiceKey, std::string("Review each change"));
    defaults->set(oldFixThresholdKey, 70.0);
    (void)engine->database()->write([](auto& connection) {
        // The trigger refuses every insert into the settings while reads still work. Both old
        // values are good ones, so the refused write is what keeps their keys.
        return connection.executeScript(
            R"(CREATE TRIGGER "refuse" BEFORE INSERT ON "settings" BEGIN SELECT RAISE(ABORT, 'refused'); END;)");
    });
    migrateFixPreferences(*defaults, *engine->settings());
    EXPECT_TRUE(defaults->contains(oldFixChoiceKey));
    EXPECT_TRUE(defaults->contains(oldFixThresholdKey)) << "the threshold step doesn't run after a failed choice";
}

TEST(ReaderThemeMigration, TheOldWordBecomesTheLightAndDarkThemes) {
    struct Case {
        std::string word;
        // Set for the case where a light theme was chosen before the migration; the three fields
        // below are what the store must hold afterwards, nullopt for a missing key.
        std::optional<std::string> lightBefore;
        std::optional<bool> matchSystem;
        std::optional<std::string> light;
        std::optional<std::string> dark;
    };
    // "sepia" alone gives paper and night with matching off. With "grey" already there nothing is
    // written, not even the dark theme. "mauve" is no known word and writes nothing either, but
    // the old key goes in both cases.
    const std::vector<Case> cases = {
        {"auto", std::nullopt, true, "white", "night"},
        {"light", std::nullopt, false, "white", "night"},
        {"sepia", std::nullopt, false, "paper", "night"},
        {"night", std::nullopt, false, "night", "night"},
        {"sepia", "grey", std::nullopt, "grey", std::nullopt},
        {"mauve", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto store = PreferenceStore::inMemory();
        store->set(oldReaderPaperKey, c.word);
        if (c.lightBefore) store->set("readerLightTheme", *c.lightBefore);
        // The old word is read from one store and the themes are written to another; here both are
        // the same one.
        migrateReaderThemePreferences(*store, *store);
        EXPECT_EQ(store->boolean("readerMatchSystem"), c.matchSystem) << c.word;
        EXPECT_EQ(store->text("readerLightTheme"), c.light) << c.word;
        EXPECT_EQ(store->text("readerDarkTheme"), c.dark) << c.word;
        EXPECT_FALSE(store->contains(oldReaderPaperKey)) << c.word;
    }
}

}  // namespace
