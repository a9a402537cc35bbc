// The Reading from Amazon section over a real catalog and an Amazon sync on a loopback account: the lines and rows
// each status row gives, Sync Now's answers, Sign Out, the titles not matched and their sheet, the settings' deep
// link to the sign-in sheet, and the walk labels.
#include "SettingsTestSupport.hpp"
#include "TestSupport.hpp"

#include "Tomery/AmazonSync/AmazonSyncSettings.hpp"
#include "Tomery/Common/LaunchOptions.hpp"
#include "Tomery/Common/SettingsRoute.hpp"
#include "Tomery/Common/WalkTargetQueries.hpp"

#include "LoopbackHTTP.hpp"
#include "Metadata/RelativeDates.hpp"
#include "ReadingSync/AmazonSetups.hpp"

#include <QSignalSpy>
#include <QTest>

#include <condition_variable>
#include <mutex>

using namespace tomery::app;
using tomery::catalog::AmazonSession;
using tomery::libraryfs::AmazonCredentials;
using tomery::libraryfs::MemoryCredentialStore;
using tomery::libraryfs::StoredCookie;
using testsupport::LoopbackHTTP;

namespace {

// The tests drive a real settings section over an engine whose Amazon sync reads from a loopback
// server, then look at the text, visibility and walk labels of its widgets. State changes either
// by SQL through seed or through the section's own controls, and the tests poll for the result
// because it can reach the widgets later. SetUp opens the engine but no section: a test calls
// build once whatever must exist beforehand is in place. The search route waits on a gate shared
// with the test body, so that a sync run can be held open. The listing is empty, so a finished run
// counts 0 books.
const std::string emptyListing = R"({"body": "{\"itemsList\": []}"})";

}  // namespace

class AmazonSyncSettingsTest : public apptest::SettingsTest {
protected:
    // Sync and sign-in get their server from different places: reopen gives the engine's reader
    // the loopback address, while the launch options name no server, so sync works here and the
    // sign-in sheet reports Amazon as out of reach.
    void SetUp() override {
        SettingsTest::SetUp();
        // A launch on a data directory without an Amazon server: the sign-in sheet has no page to load.
        LaunchOptions::install(apptest::options({"--data-dir", (folder / "data").string()}));
        reopen(http.url("/"));
        http.route("/kindle-library/search", [this](const LoopbackHTTP::Request&) {
            std::unique_lock lock(gate);
            // The predicate is checked again on each wake-up, so a spurious one can't let the
            // answer out early. With held at its default of false the request is answered at once.
            opened.wait(lock, [this] { return !held; });
            return LoopbackHTTP::Response{200, emptyListing, {}};
        });
    }
    void TearDown() override {
        // Comes first so that a request still waiting at the gate can finish, even when a failed
        // ASSERT left the test before its own release.
        release();
        SettingsTest::TearDown();
        // Empty options replace those from SetUp, so the data directory of this test doesn't carry
        // over to the next one.
        LaunchOptions::install({});
    }
    // The section is a child of host and dies with it, so only the raw pointer is cleared. The
    // shared route outlives the views, and a request left raised there would open a sheet in the
    // next section built. Calling this with no views is harmless.
    void destroyViews() override {
        section = nullptr;
        host.reset();
        SettingsRoute::shared().setSignInToAmazon(false);
    }
    // The engine again, with a sync whose reader is the server (none: no reader in this launch).
    void reopen(std::optional<std::string> server) {
        // The section is built over context(), so the views go before the queries, and both go
        // before the engine is replaced.
        destroyViews();
        queries.reset();
        tomery::libraryfs::Engine::Setup setup;
        // The same credential store is handed to each engine, so signIn works on the current
        // engine's store whether it runs before or after a reopen.
        setup.amazonSetup = tomery::readingsync::AmazonSetups::fixture(credentials, server);
        reopenEngine(std::move(setup));
    }
    // Waits for the section's first delivery, so callers can read the widgets straight away. The
    // wait is an EXPECT because a gtest ASSERT can't be used in a function that returns a value.
    // The pointer stays good until destroyViews.
    AmazonSyncSettings* build() {
        host = std::make_unique<QWidget>();
        host->resize(640, 700);
        auto* column = new QVBoxLayout(host.get());
        section = new AmazonSyncSettings(context(), host.get());
        column->addWidget(section);
        host->show();
        EXPECT_TRUE(apptest::waitUntil([&] { return section->delivered(); }));
        return section;
    }
    // Being signed in has two halves: the cookies in the credential store and the session state in
    // the catalog. The widgets follow the catalog row alone, which is why the status row test gets
    // by with seeding it. A failed ASSERT here leaves only this helper, not the calling test.
    void signIn() {
        ASSERT_TRUE(credentials->save(AmazonCredentials{{StoredCookie{"session-id", "s1", "127.0.0.1", "/", {}, false}}, "UA"}));
        ASSERT_TRUE(engine->amazonTitles()->setSession(AmazonSession::signedIn, 1'700'000'000));
    }
    // The flag changes under the lock, so a request can't check it, miss the notification and then
    // sleep for good. Notifying after the unlock spares the woken thread a wait for the mutex.
    // Repeated calls do no harm, and TearDown counts on that.
    void release() {
        {
            std::scoped_lock lock(gate);
            held = false;
        }
        opened.notify_all();
    }
    // isVisibleTo asks whether the row itself is hidden within host, so the answer doesn't depend
    // on the host window being on screen.
    bool shows(QWidget* row) const { return row->isVisibleTo(host.get()); }
    bool waitFor(const std::function<bool()>& done) { return apptest::waitUntil(done); }

    std::mutex gate;
    std::condition_variable opened;
    // Read and written under gate once requests can arrive.
    bool held = false;
    // Declared after the gate and its condition variable, so it is destroyed before them: the
    // route handler uses both.
    LoopbackHTTP http;
    std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
    std::unique_ptr<QWidget> host;
    AmazonSyncSettings* section = nullptr;
};

TEST_F(AmazonSyncSettingsTest, EveryStatusRowShowsItsLinesAndButtons) {
    auto* s = build();
    // A fresh catalog.
    EXPECT_FALSE(s->syncToggle()->isChecked());
    EXPECT_EQ(s->storePicker()->currentText(), QString::fromStdString(tomery::catalog::title(tomery::catalog::AmazonStore::com)));
    EXPECT_EQ(s->storePicker()->count(), 13);
    EXPECT_EQ(s->account()->text(), "Not signed in. You sign in on Amazon’s own page; Tomery never sees your password.");
    EXPECT_EQ(s->accountButton()->text(), "Sign In…");
    EXPECT_FALSE(shows(s->syncRow()));
    EXPECT_FALSE(shows(s->unmatchedRow()));
    EXPECT_FALSE(shows(s->problem()));
    EXPECT_TRUE(s->footer()->text().endsWith("Your sign-in is kept in your keyring."));
    apptest::screenshot(host.get(), "amazon-section-fresh");
    // The switch and the store are library settings.
    s->syncToggle()->click();
    ASSERT_TRUE(waitForStored("amazonSync", "1"));
    // setCurrentIndex doesn't emit activated, which Qt keeps for a person's choice, so the test
    // emits it by hand. Index 2 is the store saved as "de".
    s->storePicker()->setCurrentIndex(2);
    emit s->storePicker()->activated(2);
    ASSERT_TRUE(waitForStored("amazonStore", "de"));
    ASSERT_TRUE(waitFor([&] { return s->storePicker()->currentText().contains("amazon.de"); }));
    EXPECT_TRUE(s->syncToggle()->isChecked());

    const double at = 1'760'000'000, next = at + 7200;
    // Expected dates go through the metadata formatters instead of being literals, since a
    // relative date can read differently depending on the day of the run.
    const auto date = [](double t) { return QString::fromStdString(tomery::metadata::text::shortRelativeDate(t)); };
    const auto dateTime = [](double t) { return QString::fromStdString(tomery::metadata::text::shortRelativeDateTime(t)); };
    const QColor orange(255, 149, 0);
    struct Case {
        // The assignments of an UPDATE on the status row. Columns not named keep the reset values
        // the loop writes first.
        std::string set;
        QString account, button, lastSync, detail;
        bool orangeLine;
    };
    // The cases vary one condition at a time. Without lastSyncAt the line is "Not synced yet";
    // with lastError it becomes "Last try … failed", and "Next try after" appears only when
    // nextSyncAt is set too. Session 2 gives the orange account line, whose date drops out when
    // sessionChangedAt is NULL. A failed try with session 1 stays in the normal colour.
    const std::vector<Case> cases{
        {"\"session\" = 1", "Signed in. Your sign-in is kept in your keyring.", "Sign Out", "Not synced yet",
         "Sync Now reads your Amazon library.", false},
        {"\"session\" = 1, \"lastSyncAt\" = " + std::to_string(at), "Signed in. Your sign-in is kept in your keyring.",
         "Sign Out", "Last synced " + dateTime(at), "0 books at Amazon, 0 found in Tomery. 0 changed.", false},
        {"\"session\" = 1, \"lastSyncAt\" = " + std::to_string(at) + ", \"titles\" = 1234, \"matched\" = 2, \"updated\" = 1",
         "Signed in. Your sign-in is kept in your keyring.", "Sign Out", "Last synced " + dateTime(at),
         "1234 books at Amazon, 2 found in Tomery. 1 changed.", false},
        {"\"session\" = 2, \"sessionChangedAt\" = " + std::to_string(at) + ", \"lastSyncAt\" = " + std::to_string(at) +
             ", \"lastError\" = 'Amazon ended the session'",
         "Amazon ended the session on " + date(at) + ". Sync is paused.", "Sign In Again…",
         "Last try " + dateTime(at) + " failed", "Amazon ended the session.", true},
        {"\"session\" = 2", "Amazon ended the session. Sync is paused.", "Sign In Again…", "Not synced yet",
         "Sync Now reads your Amazon library.", true},
        {"\"session\" = 1, \"lastSyncAt\" = " + std::to_string(at) + ", \"lastError\" = 'Amazon didn’t answer (HTTP 503)', "
             "\"nextSyncAt\" = " + std::to_string(next),
         "Signed in. Your sign-in is kept in your keyring.", "Sign Out", "Last try " + dateTime(at) + " failed",
         "Amazon didn’t answer (HTTP 503). Next try after " + dateTime(next) + ".", false},
        {"\"session\" = 1, \"lastSyncAt\" = " + std::to_string(at) + ", \"lastError\" = 'Amazon didn’t answer (HTTP 503)'",
         "Signed in. Your sign-in is kept in your keyring.", "Sign Out", "Last try " + dateTime(at) + " failed",
         "Amazon didn’t answer (HTTP 503).", false},
    };
    for (const auto& c : cases) {
        // The first statement clears what the previous case set, so the order of the cases doesn't
        // matter. Both are UPDATEs and would change nothing without a row, so the row must already
        // be in the catalog.
        seed({"UPDATE \"amazonSync\" SET \"session\" = 0, \"sessionChangedAt\" = NULL, \"lastSyncAt\" = NULL, "
              "\"lastError\" = NULL, \"nextSyncAt\" = NULL, \"titles\" = 0, \"matched\" = 0, \"updated\" = 0",
              "UPDATE \"amazonSync\" SET " + c.set});
        // Neighbouring cases differ in at least one of these two texts, so the wait can't pass on
        // what the previous case left. Once both match, the other widgets are checked without
        // waiting.
        ASSERT_TRUE(waitFor([&] { return s->account()->text() == c.account && s->detail()->text() == c.detail; }))
            << c.set << ": " << s->account()->text().toStdString() << " | " << s->detail()->text().toStdString();
        EXPECT_EQ(s->accountButton()->text(), c.button) << c.set;
        EXPECT_EQ(s->lastSync()->text(), c.lastSync) << c.set;
        EXPECT_TRUE(shows(s->syncRow())) << c.set;
        // Comparing the two booleans checks both ways: orange must be there when expected and
        // absent otherwise.
        EXPECT_EQ(s->account()->palette().color(QPalette::WindowText) == orange, c.orangeLine) << c.set;
    }
    apptest::screenshot(host.get(), "amazon-section-failed");

    // No status row reads as signed out and never synced.
    seed({"DELETE FROM \"amazonSync\""});
    // The last case was signed in, so the test waits for the status to empty before it reads the
    // button.
    ASSERT_TRUE(waitFor([&] { return !s->status(); }));
    EXPECT_EQ(s->accountButton()->text(), "Sign In…");
    EXPECT_FALSE(shows(s->syncRow()));
}

TEST_F(AmazonSyncSettingsTest, TheNotMatchedRowFollowsTheTitlesAndOpensTheirSheet) {
    auto* s = build();
    const auto title = [](int id, const std::string& asin, const std::string& name, int match, int sample) {
        return "INSERT INTO \"amazonTitles\" (\"id\", \"asin\", \"title\", \"author\", \"sample\", \"match\", \"seenAt\") "
               "VALUES (" + std::to_string(id) + ", '" + asin + "', '" + name + "', 'Ann Author', " +
               std::to_string(sample) + ", " + std::to_string(match) + ", 1)";
    };
    // Match values 0 and 3 count as not matched, which gives apple, Zebra and Banana: 3. The title
    // with match 1 and the sample with match 4 are left out.
    seed({title(1, "A1", "apple", 0, 0), title(2, "A2", "Zebra", 3, 0), title(3, "A3", "Banana", 0, 0),
          title(4, "A4", "Matched", 1, 0), title(5, "A5", "A Sample", 4, 1)});
    ASSERT_TRUE(waitFor([&] { return shows(s->unmatchedRow()) && s->unmatchedCount()->text() == "Not matched: 3"; }))
        << s->unmatchedCount()->text().toStdString();
    // Match 2 takes Banana out of the count as well, so 3 becomes 2.
    seed({"UPDATE \"amazonTitles\" SET \"match\" = 2 WHERE \"id\" = 3"});
    ASSERT_TRUE(waitFor([&] { return s->unmatchedCount()->text() == "Not matched: 2"; }));

    s->showButton()->click();
    auto* sheet = s->unmatchedSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    EXPECT_EQ(sheet->size(), QSize(560, 420));
    const auto* model = sheet->table()->model();
    ASSERT_EQ(model->rowCount(), 2);
    // The ambiguous title first, though it sorts last by name.
    EXPECT_EQ(model->index(0, 0).data().toString(), "Zebra");
    // The reason comes from the match value: 3 reads as several books fitting, 0 as not in Tomery.
    EXPECT_EQ(model->index(0, 2).data().toString(), "More than one book fits: not guessed");
    EXPECT_EQ(model->index(1, 0).data().toString(), "apple");
    EXPECT_EQ(model->index(1, 1).data().toString(), "Ann Author");
    EXPECT_EQ(model->index(1, 2).data().toString(), "Not in Tomery");
    EXPECT_EQ(model->headerData(0, Qt::Horizontal).toString(), "Amazon title");
    EXPECT_EQ(sheet->table()->selectionMode(), QAbstractItemView::NoSelection);
    apptest::screenshot(sheet, "amazon-not-matched");

    // Return is Done.
    QTest::keyClick(sheet, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !s->unmatchedSheet(); }));

    // With every title at match 1 the count falls to zero, and the row hides instead of showing 0.
    seed({"UPDATE \"amazonTitles\" SET \"match\" = 1"});
    ASSERT_TRUE(waitFor([&] { return !shows(s->unmatchedRow()); }));
}

TEST_F(AmazonSyncSettingsTest, SyncNowAnswersOnTheProblemLineAndSignOutHidesTheSyncRow) {
    auto* s = build();
    // Called directly because the row holding the button is hidden while signed out.
    s->syncNow();
    ASSERT_TRUE(waitFor([&] { return shows(s->problem()); }));
    EXPECT_EQ(s->problem()->text(), "Sign in first.");

    signIn();
    ASSERT_TRUE(waitFor([&] { return shows(s->syncRow()); }));
    {
        // The gate closes before the click, so the run can't get past its search request and
        // finish before the checks below.
        std::scoped_lock lock(gate);
        held = true;
    }
    QSignalSpy answered(s, &AmazonSyncSettings::syncAnswered);
    s->syncNowButton()->click();
    ASSERT_TRUE(waitFor([&] { return answered.count() == 1; }));  // long before the run ends
    EXPECT_FALSE(shows(s->problem()));
    // A failed read of the job state counts as not running, and so fails the check.
    EXPECT_TRUE(engine->jobs()->isRunning().value_or(false));

    // During the run: no message.
    s->syncNowButton()->click();
    // The second click gets its own answer while the first run is still held at the gate.
    ASSERT_TRUE(waitFor([&] { return answered.count() == 2; }));
    EXPECT_FALSE(shows(s->problem()));
    release();
    ASSERT_TRUE(waitFor([&] { return s->lastSync()->text().startsWith("Last synced "); }));
    EXPECT_EQ(s->detail()->text(), "0 books at Amazon, 0 found in Tomery. 0 changed.");

    // Sign Out forgets the session and the row follows.
    EXPECT_EQ(s->accountButton()->text(), "Sign Out");
    s->accountButton()->click();
    ASSERT_TRUE(waitFor([&] { return s->accountButton()->text() == "Sign In…"; }));
    EXPECT_FALSE(shows(s->syncRow()));
    // Signing out clears the stored cookies as well as the session in the catalog.
    EXPECT_EQ(credentials->load(), std::nullopt);
    EXPECT_EQ(s->account()->text(), "Not signed in. You sign in on Amazon’s own page; Tomery never sees your password.");
}

TEST_F(AmazonSyncSettingsTest, SyncNowInALaunchWithoutAReaderSaysSo) {
    // Signing in after this leaves the missing reader as the only obstacle; without a session the
    // answer would be "Sign in first." The section is built last, as reopen destroys any views.
    reopen(std::nullopt);
    signIn();
    auto* s = build();
    s->syncNowButton()->click();
    ASSERT_TRUE(waitFor([&] { return shows(s->problem()); }));
    EXPECT_EQ(s->problem()->text(), "This launch can’t reach Amazon.");
}

TEST_F(AmazonSyncSettingsTest, TheDeepLinkOpensTheSignInSheetOnce) {
    // Raised before the section is on screen.
    SettingsRoute::shared().setSignInToAmazon(true);
    auto* s = build();
    ASSERT_TRUE(waitFor([&] { return s->signInSheet() != nullptr; }));
    // The section lowers the flag as it takes the request, so raising it again counts as a new
    // one.
    EXPECT_FALSE(SettingsRoute::shared().signInToAmazon());
    auto* sheet = s->signInSheet();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    EXPECT_EQ(sheet->size(), QSize(680, 620));
    // This launch has no Amazon server: no page, only Cancel.
    EXPECT_FALSE(sheet->webView());
    ASSERT_TRUE(sheet->unreachable());
    EXPECT_EQ(sheet->unreachable()->text(), "This launch can’t reach Amazon.");
    EXPECT_EQ(sheet->status()->text(), "Waiting for you to sign in…");
    apptest::screenshot(sheet, "amazon-sign-in-unreachable");
    QTest::keyClick(sheet, Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !s->signInSheet(); }));

    // Raised while it is shown: at once, and only one sheet however often.
    SettingsRoute::shared().setSignInToAmazon(true);
    // Checked without waiting: the sheet must exist by the time the setter returns.
    ASSERT_TRUE(s->signInSheet());
    EXPECT_FALSE(SettingsRoute::shared().signInToAmazon());
    SettingsRoute::shared().setSignInToAmazon(true);
    // Searches from the top-level window, so a second sheet would be found wherever below it it
    // was parented.
    EXPECT_EQ(host->window()->findChildren<AmazonSignInSheet*>().size(), 1);
    s->signInSheet()->cancelButton()->click();
    ASSERT_TRUE(waitFor([&] { return !s->signInSheet(); }));

    // The button opens it too; the flag stays down.
    s->accountButton()->click();
    EXPECT_TRUE(s->signInSheet());
    EXPECT_FALSE(SettingsRoute::shared().signInToAmazon());
}

TEST_F(AmazonSyncSettingsTest, WalkLabelsOnlyInWalkRuns) {
    const auto labels = [] {
        QStringList found;
        for (const auto& target : WalkTargets::targets()) found << target.label;
        return found;
    };
    // Turns walk mode off again in its destructor, which also runs when an ASSERT returns early,
    // so later tests don't inherit it.
    struct Quiet {
        ~Quiet() { WalkTargets::setActiveForTesting(false); }
    } quiet;
    WalkTargets::setActiveForTesting(false);
    build();
    EXPECT_TRUE(labels().isEmpty()) << labels().join(", ").toStdString();
    destroyViews();

    // The mode changes while no section exists and a new one is built under it, so nothing depends
    // on existing widgets noticing the switch.
    WalkTargets::setActiveForTesting(true);
    signIn();
    // match and sample are left to their column defaults, which make the title count as not
    // matched.
    seed({"INSERT INTO \"amazonTitles\" (\"asin\", \"title\", \"seenAt\") VALUES ('X', 'x', 1)"});
    auto* s = build();
    ASSERT_TRUE(waitFor([&] { return s->accountButton()->text() == "Sign Out" && shows(s->unmatchedRow()); }));
    for (const QString& expected : QStringList{"Sync reading from Amazon", "Amazon store", "Amazon: Sign Out",
                                               "Amazon: Sync Now", "Amazon: Show Not Matched"})
        EXPECT_TRUE(labels().contains(expected)) << expected.toStdString();
    seed({"UPDATE \"amazonSync\" SET \"session\" = 2"});
    ASSERT_TRUE(waitFor([&] { return labels().contains("Amazon: Sign In Again…"); }));
    EXPECT_FALSE(labels().contains("Amazon: Sign Out"));
    // In session state 2 the same button opens the sign-in sheet instead of signing out.
    s->accountButton()->click();
    ASSERT_TRUE(s->signInSheet());
    for (const QString& expected : QStringList{"Amazon sign-in: Waiting for you to sign in…",
                                               "Amazon sign-in: This launch can’t reach Amazon.", "Amazon: Cancel"})
        EXPECT_TRUE(labels().contains(expected)) << expected.toStdString();
    s->signInSheet()->reject();
    s->showButton()->click();
    ASSERT_TRUE(s->unmatchedSheet());
    EXPECT_TRUE(labels().contains("Amazon: Done"));
}
