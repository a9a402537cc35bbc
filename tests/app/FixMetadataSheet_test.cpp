// The Fix Metadata sheet over an engine whose fixer asks a canned AI double.
#include "FixTestSupport.hpp"

#include "Tomery/ImportAndFix/FixMetadataSheet.hpp"

#include "Catalog/Settings/SettingKeys.hpp"

#include <QTest>

#include <gtest/gtest.h>

using namespace tomery::app;
using tomery::catalog::FixMode;
using tomery::catalog::SettingKeys;

namespace {

// Opens the sheet over the fixture's engine and judges a run by the rows it leaves in the catalog.
class FixMetadataSheetTest : public apptest::FixTest {
protected:
    void destroyViews() override { sheet.reset(); }

    // Replaces the sheet of an earlier call, so a reference returned before is dangling
    // afterwards.
    FixMetadataSheet& open(std::vector<std::int64_t> ids, bool withEngine = true) {
        FixMetadataSheet::Setup setup{{QUuid::createUuid(), std::move(ids)}, context(withEngine),
                                      [this] { ++fixesOpened; }};
        sheet = std::make_unique<FixMetadataSheet>(std::move(setup));
        sheet->show();
        return *sheet;
    }
    // The fixer's last run: its fix rows' states and thresholds.
    std::string fixes() {
        // Folds the fix rows into one string, state and threshold joined by @ and rows by spaces:
        // a fix in state 1 run at 82 reads "1@82".
        return sqlite("SELECT group_concat(state || '@' || threshold, ' ') FROM bookFixes ORDER BY id");
    }
    bool fixJobEnded() {
        // Holds only when exactly one fix job has left state 0; no such job, or two, gives a
        // different count.
        return sqlite("SELECT count(*) FROM jobs WHERE title = 'Fixing metadata with AI' AND state <> 0") == "1";
    }

    std::unique_ptr<FixMetadataSheet> sheet;
    // Counts the calls of the callback handed to the sheet in open().
    int fixesOpened = 0;
};

TEST_F(FixMetadataSheetTest, TheBookCountNamesTheTitleAndTheButton) {
    struct Case {
        std::size_t count;
        const char* title;
        const char* button;
    };
    // One is the only singular, zero takes the plural, and 1204 shows the grouping separator.
    for (const auto& c : std::vector<Case>{{1, "Fix Metadata for 1 Book", "Fix 1 Book"},
                                           {1204, "Fix Metadata for 1,204 Books", "Fix 1,204 Books"},
                                           {0, "Fix Metadata for 0 Books", "Fix 0 Books"},
                                           {2, "Fix Metadata for 2 Books", "Fix 2 Books"}}) {
        SCOPED_TRACE(c.count);
        std::vector<std::int64_t> ids(c.count);
        // This test adds no books for these ids; the texts follow from how many ids the sheet is
        // given.
        for (std::size_t i = 0; i < c.count; ++i) ids[i] = static_cast<std::int64_t>(i) + 1;
        auto& shown = open(ids);
        EXPECT_EQ(shown.title()->text(), c.title);
        EXPECT_EQ(shown.fixButton()->text(), c.button);
    }
}

TEST_F(FixMetadataSheetTest, AnUnsetModeOpensOnAutomaticAtEightyPercent) {
    auto& shown = open({1});
    EXPECT_TRUE(shown.mode()->segment(static_cast<int>(FixMode::automatic))->isChecked());
    EXPECT_EQ(shown.certainty()->text(), "80%");
    EXPECT_TRUE(shown.slider()->isVisibleTo(&shown));
    EXPECT_FALSE(shown.reviewText()->isVisibleTo(&shown));
    // The slider runs from 50 to 100 in steps of 5; its ends are stored as they are reached.
    EXPECT_EQ(shown.slider()->maximum() - shown.slider()->minimum(), 10);
    // The slider counts steps, not percent: (100 - 50) / 5 gives the 10 units checked above, so
    // 80% lies six units above the minimum.
    shown.slider()->setValue(shown.slider()->minimum());
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.certainty()->text() == "50%"; }));
    shown.slider()->setValue(shown.slider()->maximum());
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.certainty()->text() == "100%"; }));
}

TEST_F(FixMetadataSheetTest, AStoredFractionalThresholdShowsAndRunsCutToAWholeNumber) {
    const auto book = apptest::addBook(*engine, "Old Title");
    // The write is waited for, so the sheet opens over the stored value. 82 lies between the
    // slider's stops 80 and 85, so the label and the run can't be taken from a slider position.
    ASSERT_TRUE(engine->settings()->set(SettingKeys::fixThreshold(), 82.5).wait());
    auto& shown = open({book});
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.certainty()->text() == "82%"; }));
    QTest::keyClick(&shown, Qt::Key_Return);  // Return presses Fix
    EXPECT_FALSE(shown.isVisible());
    ASSERT_TRUE(apptest::waitUntil([&] { return fixJobEnded(); }));
    EXPECT_EQ(fixes(), "1@82");  // applied automatically: 90 is at least 82
    // An automatic run leaves nothing to review, so the callback isn't called.
    EXPECT_EQ(fixesOpened, 0);
}

TEST_F(FixMetadataSheetTest, ReviewModeRunsWithApplyOffAndOpensAIFixes) {
    const auto book = apptest::addBook(*engine, "Old Title");
    auto& shown = open({book});
    // Segments are addressed by the numeric value of FixMode.
    shown.mode()->segment(static_cast<int>(FixMode::review))->click();
    ASSERT_TRUE(waitForStored("fixChoice", "review"));
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.reviewText()->isVisibleTo(&shown); }));
    EXPECT_FALSE(shown.slider()->isVisibleTo(&shown));
    shown.fixButton()->click();
    EXPECT_FALSE(shown.isVisible());
    // Checked without a wait: the callback has run by the time click() returns, whether or not the
    // job has ended.
    EXPECT_EQ(fixesOpened, 1);
    ASSERT_TRUE(apptest::waitUntil([&] { return fixJobEnded(); }));
    // The canned confidence of 90 would pass the threshold of 80, yet the fix stays in state 0 and
    // the title is untouched. The threshold is recorded all the same.
    EXPECT_EQ(fixes(), "0@80");  // waits for review
    EXPECT_EQ(sqlite("SELECT title FROM books WHERE id = " + std::to_string(book)), "Old Title");
}

TEST_F(FixMetadataSheetTest, CancelRunsNothingAndKeepsAModeChangedInTheSheet) {
    const auto book = apptest::addBook(*engine, "Old Title");
    auto& shown = open({book});
    shown.mode()->segment(static_cast<int>(FixMode::review))->click();
    ASSERT_TRUE(waitForStored("fixChoice", "review"));
    QTest::keyClick(&shown, Qt::Key_Escape);  // Escape presses Cancel
    EXPECT_FALSE(shown.isVisible());
    EXPECT_EQ(shown.result(), QDialog::Rejected);
    // Gives a job started by mistake 100 ms to show up before the count of jobs is expected to be
    // 0.
    QTest::qWait(100);
    EXPECT_EQ(stored("fixChoice"), "review");
    EXPECT_EQ(sqlite("SELECT count(*) FROM jobs"), "0");
    EXPECT_EQ(fixesOpened, 0);
}

TEST_F(FixMetadataSheetTest, WithoutAnEngineFixDoesNothingAndTheSheetStays) {
    auto& shown = open({1}, false);
    shown.fixButton()->click();
    EXPECT_TRUE(shown.isVisible());
    EXPECT_EQ(fixesOpened, 0);
}

}  // namespace
