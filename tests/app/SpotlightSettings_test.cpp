// The Spotlight section of the Browsing pane: its texts as a table, then the section over a real catalog (the state
// row, the queue and the running jobs it observes, the switch it writes) and its rebuild answers against the idle
// indexer, no engine, and a live indexer over a recording index.
#include "SettingsTestSupport.hpp"
#include "TestSupport.hpp"

#include "Tomery/Settings/SpotlightSettings.hpp"
#include "Tomery/Settings/BrowsingPane.hpp"
#include "Tomery/Common/WalkTargetQueries.hpp"

#include "Catalog/Settings/SettingKeys.hpp"
#include "Metadata/WallClock.hpp"
#include "Spotlight/RecordingSpotlightIndex.hpp"
#include "Spotlight/SpotlightIndexer.hpp"

#include <QTest>

using namespace tomery::app;
using tomery::catalog::SettingKeys;
using tomery::catalog::SpotlightIndexState;

namespace {

// Every row gets the same leading 1, so a case differs only in token, time, count and error. With
// no token and no time it stands for a library whose index was never finished.
SpotlightIndexState stateRow(std::optional<std::string> token, std::optional<double> indexedAt, std::int64_t books,
                             std::optional<std::string> lastError = std::nullopt) {
    return {1, std::move(token), indexedAt, books, std::move(lastError)};
}

std::string text(const QLabel* label) { return label->text().toStdString(); }

}  // namespace

class SpotlightSettingsTest : public apptest::SettingsTest {
protected:
    // The markers are switched by a static call that outlives the fixture, so they are turned off
    // after each test here. At the end of the one test that needs them, a failed assertion would
    // skip it.
    void TearDown() override {
        WalkTargets::setActiveForTesting(false);
        SettingsTest::TearDown();
    }
    // The section watches the fixture's engine, so it has to be gone before that engine is.
    void destroyViews() override { section.reset(); }

    // Builds a new section, which destroys the one from an earlier call: the returned reference
    // holds only until the next show or reset. Without an engine the section has no catalog to
    // observe.
    SpotlightSettings& show(bool withEngine = true) {
        section = std::make_unique<SpotlightSettings>(context(withEngine));
        section->resize(560, 240);
        section->show();
        return *section;
    }
    // Replaces the test's engine by one whose indexer works on a recording index (started by no delay).
    void useRecordingIndex() {
        // The section and the queries go first, so nothing built over the old engine is left when
        // reopenEngine replaces it.
        section.reset();
        queries.reset();
        tomery::libraryfs::Engine::Setup setup;
        // The indexer shares the index with the fixture, so a test can read the calls and items it
        // leaves there.
        setup.spotlightSetup = tomery::spotlight::live(index, std::nullopt, std::chrono::milliseconds(50));
        reopenEngine(std::move(setup));
    }
    // Waits for the write, not for the section to notice it, so callers wait on the switch as
    // well. A failed assertion returns from this helper only.
    void setSpotlight(bool on) {
        ASSERT_TRUE(engine->settings()->set(SettingKeys::spotlight(), on).wait());
    }
    // Asks about visibility within the section, which doesn't depend on the section itself being
    // on screen.
    bool statusShown() const { return section->statusRow()->isVisibleTo(section.get()); }

    std::shared_ptr<tomery::spotlight::RecordingSpotlightIndex> index =
        std::make_shared<tomery::spotlight::RecordingSpotlightIndex>();
    std::unique_ptr<SpotlightSettings> section;
};

TEST_F(SpotlightSettingsTest, TextsTable) {
    using namespace spotlighttexts;
    // A fixed clock handed to detail keeps the ages exact: now - 2 * 3600 reads "2 hours ago" and
    // now - 86400 reads "yesterday".
    const double now = 1'700'000'000;
    struct Case {
        const char* name;
        State state;
        // Running index jobs and waiting changes. The headline depends on the first alone, the
        // detail line on both.
        std::int64_t working, queued;
        std::string headline;
        Detail detail;
    };
    // The table fixes which text wins. A running job takes the headline over any count; otherwise
    // a token or a time is enough to show the count. In the detail an error comes before queued
    // changes, those before "Adding books", and the age comes last: with 1 job, 7 changes and
    // "disk full", the error is shown. A token without a time still gets the "Builds a minute or
    // two" text.
    const std::vector<Case> cases = {
        {"fresh library", stateRow(std::nullopt, std::nullopt, 0), 0, 0, "Not built yet",
         {"Builds a minute or two after Tomery opens."}},
        {"no row", std::nullopt, 0, 0, "Not built yet", {"Builds a minute or two after Tomery opens."}},
        {"full build, nothing queued", stateRow(std::nullopt, std::nullopt, 0), 1, 0, "Updating\u2026",
         {"Adding books"}},
        {"one queued change", stateRow("t", now - 60, 5), 0, 1, "5 books in desktop search", {"1 changes to add"}},
        {"queued during a build", stateRow(std::nullopt, std::nullopt, 0), 1, 2345, "Updating\u2026",
         {"2,345 changes to add"}},
        {"one book", stateRow("t", now - 2 * 3600, 1), 0, 0, "1 book in desktop search", {"Updated 2 hours ago"}},
        {"grouped count", stateRow("t", now - 86400, 1234), 0, 0, "1,234 books in desktop search", {"Updated yesterday"}},
        {"empty library built", stateRow("t", now - 3600, 0), 0, 0, "0 books in desktop search", {"Updated 1 hour ago"}},
        {"updated, token forgotten", stateRow(std::nullopt, now - 3600, 3), 0, 0, "3 books in desktop search",
         {"Updated 1 hour ago"}},
        {"token, never timed", stateRow("t", std::nullopt, 3), 0, 0, "3 books in desktop search",
         {"Builds a minute or two after Tomery opens."}},
        {"failed build while a job runs", stateRow(std::nullopt, std::nullopt, 0, "disk full"), 1, 7, "Updating\u2026",
         {"Last try failed: disk full", true}},
        {"failed update", stateRow("t", now - 60, 9, "no room"), 0, 0, "9 books in desktop search",
         {"Last try failed: no room", true}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(headline(c.state, c.working), c.headline) << c.name;
        EXPECT_EQ(detail(c.state, c.working, c.queued, now), c.detail) << c.name;
    }
    EXPECT_EQ(footer(true), "Tomery keeps its own index, kept up to date as books change. Nothing leaves this computer.");
    EXPECT_EQ(footer(false), "Turning this off removes every Tomery book from desktop search.");
}

TEST_F(SpotlightSettingsTest, FollowsTheStateRowTheQueueAndTheRunningJobs) {
    auto& s = show();
    EXPECT_EQ(s.header().toStdString(), "Desktop Search");
    EXPECT_EQ(s.toggle()->text().toStdString(), "Show books in desktop search");
    // The first row arrives asynchronously. The headline can't tell when, since "Not built yet" is
    // also the text for no row, so the state itself is awaited.
    ASSERT_TRUE(apptest::waitUntil([&] { return s.state().has_value(); }));
    EXPECT_TRUE(s.toggle()->isChecked());
    EXPECT_TRUE(statusShown());
    EXPECT_EQ(text(s.headline()), "Not built yet");
    EXPECT_EQ(text(s.detail()), "Builds a minute or two after Tomery opens.");
    EXPECT_EQ(text(s.footer()), spotlighttexts::footer(true));
    EXPECT_TRUE(s.rebuildButton()->isEnabled());
    EXPECT_FALSE(s.problemLabel()->isVisibleTo(&s));

    // A full build runs: the button waits for it.
    seed({"INSERT INTO jobs (title, completed, total, state, detail, startedAt) VALUES ('Adding books to desktop search', 0, "
          "10, 0, NULL, 1700000000)"});
    // Nothing is queued yet, so the detail falls to "Adding books" rather than a number of
    // changes.
    ASSERT_TRUE(apptest::waitUntil([&] { return s.working() == 1; }));
    EXPECT_EQ(text(s.headline()), "Updating\u2026");
    EXPECT_EQ(text(s.detail()), "Adding books");
    EXPECT_FALSE(s.rebuildButton()->isEnabled());
    // Another title, or a finished job, isn't index work.
    seed({"INSERT INTO jobs (title, completed, total, state, startedAt) VALUES ('Importing', 0, 1, 0, 1700000000)",
          "INSERT INTO jobs (title, completed, total, state, startedAt) VALUES ('Updating desktop search', 1, 1, 1, "
          "1700000000)"});
    // Ends the full build while "Importing" is still in state 0. The count can reach 0 only if
    // that job was never included.
    seed({"UPDATE jobs SET state = 1 WHERE title = 'Adding books to desktop search'"});
    ASSERT_TRUE(apptest::waitUntil([&] { return s.working() == 0; }));
    EXPECT_TRUE(s.rebuildButton()->isEnabled());

    // A new book queues one change.
    book("Harbour Tales");
    ASSERT_TRUE(apptest::waitUntil([&] { return s.queued() == 1; }));
    EXPECT_EQ(text(s.detail()), "1 changes to add");

    // The section compares with the real clock here, so the time is taken from it: 7200 seconds
    // back gives "Updated 2 hours ago", with room for the seconds the test itself takes.
    seed({"DELETE FROM spotlightQueue",
          "UPDATE spotlightIndex SET token = 'x', indexedAt = " + std::to_string(tomery::metadata::secondsNow() - 7200) +
              ", books = 1234 WHERE id = 1"});
    // The emptied queue and the changed row need not reach the section together, so both are
    // awaited before the detail is read.
    ASSERT_TRUE(apptest::waitUntil([&] { return s.queued() == 0 && text(s.headline()) == "1,234 books in desktop search"; }));
    EXPECT_EQ(text(s.detail()), "Updated 2 hours ago");
    // Kept from before the failure, to prove further down that the orange comes with the error and
    // isn't the label's usual colour.
    const auto secondary = s.detail()->palette().color(QPalette::WindowText);

    seed({"UPDATE spotlightIndex SET lastError = 'The index file is read-only.' WHERE id = 1"});
    ASSERT_TRUE(apptest::waitUntil([&] { return s.state() && s.state()->lastError; }));
    EXPECT_EQ(text(s.detail()), "Last try failed: The index file is read-only.");
    EXPECT_EQ(s.detail()->palette().color(QPalette::WindowText), QColor(255, 149, 0));
    EXPECT_NE(secondary, QColor(255, 149, 0));
    apptest::screenshot(&s, "SpotlightSettings-failed");

    // The row going away answers the default headline.
    seed({"DELETE FROM spotlightIndex"});
    ASSERT_TRUE(apptest::waitUntil([&] { return !s.state(); }));
    EXPECT_EQ(text(s.headline()), "Not built yet");
}

TEST_F(SpotlightSettingsTest, TheSwitchWritesTheSettingAndOffHidesTheRow) {
    auto& s = show();
    ASSERT_TRUE(apptest::waitUntil([&] { return s.state().has_value(); }));
    s.toggle()->click();
    // The click flips the check box by itself, so the stored setting is what shows that the
    // section wrote it.
    ASSERT_TRUE(apptest::waitUntil([&] { return !s.library().snapshot().value(SettingKeys::spotlight()); }));
    EXPECT_FALSE(s.toggle()->isChecked());
    EXPECT_FALSE(statusShown());
    EXPECT_EQ(text(s.footer()), "Turning this off removes every Tomery book from desktop search.");
    // Looks past the snapshot into the table: the setting must have its own row there.
    EXPECT_FALSE(sqlite("SELECT value FROM settings WHERE key = 'spotlight'").empty());

    // The other direction: a write made outside the section has to move the switch and bring the
    // row back.
    setSpotlight(true);
    ASSERT_TRUE(apptest::waitUntil([&] { return s.toggle()->isChecked(); }));
    EXPECT_TRUE(statusShown());
    EXPECT_EQ(text(s.footer()), spotlighttexts::footer(true));
}

TEST_F(SpotlightSettingsTest, WalkMarkersFollowTheRunningJobs) {
    // Turned on before the section is built, so its controls can be marked from the start.
    WalkTargets::setActiveForTesting(true);
    auto& s = show();
    ASSERT_TRUE(apptest::waitUntil([&] { return s.state().has_value(); }));
    EXPECT_EQ(WalkTargets::find("Show books in desktop search"), s.toggle());
    EXPECT_EQ(WalkTargets::find("Rebuild Desktop Search Index"), s.rebuildButton());
    seed({"INSERT INTO jobs (title, completed, total, state, startedAt) VALUES ('Updating desktop search', 0, 600, 0, "
          "1700000000)"});
    ASSERT_TRUE(apptest::waitUntil([&] { return s.working() == 1; }));
    // During an index job only the rebuild button is marked as disabled; the switch stays usable.
    for (const auto& target : WalkTargets::targets()) {
        if (target.label == "Rebuild Desktop Search Index") {
            EXPECT_FALSE(target.enabled);
        }
        if (target.label == "Show books in desktop search") {
            EXPECT_TRUE(target.enabled);
        }
        // Ignoring case, this matches both controls' labels. Neither may carry a value or a range,
        // even though the job stands at 0 of 600.
        if (target.label.contains("desktop search", Qt::CaseInsensitive)) {
            EXPECT_FALSE(target.value || target.range);
        }
    }
}

TEST_F(SpotlightSettingsTest, RebuildWithoutAnIndexOrAnEngineSaysWhyOrDoesNothing) {
    auto& s = show();
    ASSERT_TRUE(apptest::waitUntil([&] { return s.state().has_value(); }));
    // A real click, so the button's connection is tested along with the answer.
    QTest::mouseClick(s.rebuildButton(), Qt::LeftButton);
    ASSERT_TRUE(apptest::waitUntil([&] { return s.problem().has_value(); }));
    EXPECT_EQ(s.problem()->toStdString(), "Desktop search isn\u2019t available to this copy of Tomery.");
    EXPECT_TRUE(s.problemLabel()->isVisibleTo(&s));
    EXPECT_EQ(text(s.problemLabel()), "Desktop search isn\u2019t available to this copy of Tomery.");

    // This replaces the first section, so s must not be used from here on.
    auto& bare = show(false);
    QTest::mouseClick(bare.rebuildButton(), Qt::LeftButton);
    // That no problem appears can't be awaited, so a late answer gets 100 ms to show up.
    QTest::qWait(100);
    EXPECT_FALSE(bare.problem());
    EXPECT_EQ(text(bare.headline()), "Not built yet");
}

TEST_F(SpotlightSettingsTest, RebuildAnswersOffOrStartsABuildAndClearsTheLastProblem) {
    // The helper's own assertions would end only the helper; this stops the test too if the engine
    // can't be reopened.
    ASSERT_NO_FATAL_FAILURE(useRecordingIndex());
    book("Harbour Tales");
    book("Winter Letters");
    setSpotlight(false);
    auto& s = show();
    ASSERT_TRUE(apptest::waitUntil([&] { return s.state().has_value(); }));
    // With the switch off, the press must answer with a reason instead of building.
    s.rebuild();
    ASSERT_TRUE(apptest::waitUntil([&] { return s.problem().has_value(); }));
    EXPECT_EQ(s.problem()->toStdString(), "Turn on Show books in desktop search first.");

    setSpotlight(true);
    ASSERT_TRUE(apptest::waitUntil([&] { return s.toggle()->isChecked(); }));
    // A build is recognised by its setToken call on the recording index.
    const auto tokensWritten = [&] {
        return std::ranges::count(index->calls(), tomery::spotlight::RecordingSpotlightIndex::Call::Kind::setToken,
                                  &tomery::spotlight::RecordingSpotlightIndex::Call::kind);
    };
    // Turning the setting on may have built already; the press builds once more.
    ASSERT_TRUE(apptest::waitUntil([&] { return s.working() == 0 && s.queued() == 0; }));
    // Taken once jobs and queue are at rest, so that a token written later belongs to the rebuild.
    const auto before = tokensWritten();
    s.rebuild();
    // The old problem is gone as soon as the rebuild is asked for, before any build has finished.
    EXPECT_FALSE(s.problem());
    // A new token alone isn't enough: the job must have ended and the catalog's row must hold the
    // same token as the index, or the headline could still be the old one.
    ASSERT_TRUE(apptest::waitUntil([&] {
        return tokensWritten() > before && s.working() == 0 && s.state() && s.state()->token == index->token();
    }));
    EXPECT_EQ(text(s.headline()), "2 books in desktop search");
    EXPECT_EQ(index->items().size(), 2u);
    EXPECT_FALSE(s.problemLabel()->isVisibleTo(&s));
}

TEST_F(SpotlightSettingsTest, TheBrowsingPaneShowsTheSectionLast) {
    auto pane = std::make_unique<BrowsingPane>(context());
    // The search goes through all levels of children, so a second section nested elsewhere in the
    // pane would fail the count.
    const auto found = pane->findChildren<SpotlightSettings*>();
    ASSERT_EQ(found.size(), 1);
    const auto sections = pane->sections();
    // back() on an empty list is undefined, so the test stops here if there are no sections.
    ASSERT_FALSE(sections.empty());
    EXPECT_EQ(sections.back(), found.front());
}
