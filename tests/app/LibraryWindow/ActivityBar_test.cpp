// The activity strip: which state shows, from a table of job, device and batch situations; its texts and
// controls over a real catalog (progress, Stop, failures, notes and their timer, owner notices) and that each
// strip keeps its own dismissals.
#include "ViewTestSupport.hpp"

#include "Tomery/LibraryWindow/ActivityBar.hpp"
#include "Tomery/Common/SettingsRoute.hpp"
#include "Tomery/Common/WalkTargetQueries.hpp"

#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QToolButton>

#include <thread>

#include <unicode/locid.h>

using namespace tomery::app;
using tomery::catalog::Job;
using tomery::catalog::JobState;
using tomery::catalog::OwnerBatch;
using State = ActivityBar::Content::State;


namespace {

// A fixed time handed to content(), so limits such as 599 against 600 seconds are exact and don't
// depend on how fast the test runs. The tests with a live strip use wallNow() instead.
constexpr double now = 1'800'000'000;

// Builds a job in memory. finishedAt comes before the progress numbers, so a running job with
// progress must pass {} for both detail and finishedAt.
Job job(std::int64_t id, std::string title, JobState state, std::optional<std::string> detail = {},
        std::optional<double> finishedAt = {}, std::int64_t completed = 0, std::int64_t total = 0) {
    Job j;
    j.id = id;
    j.title = std::move(title);
    j.state = state;
    j.detail = std::move(detail);
    j.finishedAt = finishedAt;
    j.completed = completed;
    j.total = total;
    return j;
}

// Without an owner the device counts as unowned, which is what makes the strip ask about it once
// it is mounted.
tomery::catalog::DeviceSummary device(std::int64_t id, std::string name, std::optional<std::int64_t> owner = {}) {
    tomery::catalog::DeviceSummary d;
    d.id = id;
    d.name = std::move(name);
    d.personID = owner;
    return d;
}

OwnerBatch batch(std::int64_t id, std::string source, double createdAt) {
    OwnerBatch b;
    b.id = id;
    b.source = std::move(source);
    b.summary = "Gave 3 books to Ann";
    b.createdAt = createdAt;
    return b;
}

// Checks the choice of state as a pure function of its inputs and a time. A case names only the
// inputs it needs, and the rest keep their defaults.
TEST(ActivityBarContent, TheFirstStateThatAppliesShows) {
    struct Case {
        const char* what;
        ActivityBar::Inputs inputs;
        State state;
        std::optional<std::int64_t> shownID;  // the job, device or batch shown
    };
    // Three days is 259,200 seconds, far past the limits for notes and batches: a failure has no
    // age limit and still shows.
    const auto failedLongAgo = job(9, "Backing up the catalog", JobState::failed, "disk full", now - 3 * 86400);
    // An hour old against the 8 seconds a plain note gets, so it shows only because import notes
    // are exempt from that limit.
    const auto importNote = job(5, "Adding books", JobState::finished, "Added 2 books", now - 3600);
    // Between a note and an owner batch the later one wins: a note finished 5 s ago beats a batch
    // made 100 s ago, but a batch of 10 s ago beats a note of an hour ago. The launch time works
    // likewise: an import that finished 3600 s ago is dropped when launch was 60 s ago and kept
    // when it was 7200 s ago.
    std::vector<Case> cases = {
        {"nothing at all", {}, State::idle, {}},
        {"the running job with the lower id",
         {.running = {job(4, "Adding books", JobState::running), job(6, "Indexing book files", JobState::running)},
          .recent = {failedLongAgo}},
         State::running, 4},
        {"a failure of days ago, ahead of an unowned mounted device",
         {.recent = {failedLongAgo}, .devices = {device(2, "Kindle")}, .mounted = {2}}, State::failed, 9},
        {"an interrupted last job is no failure",
         {.recent = {job(9, "Adding books", JobState::interrupted, {}, now - 5)}, .devices = {device(2, "Kindle")},
          .mounted = {2}},
         State::newDevice, 2},
        {"an owned or unmounted device is not asked about",
         {.devices = {device(2, "Kindle", 1), device(3, "Paperwhite")}, .mounted = {2}}, State::idle, {}},
        {"of two unowned mounted devices, the one seen last (listed first)",
         {.devices = {device(3, "Paperwhite"), device(2, "Kindle")}, .mounted = {2, 3}}, State::newDevice, 3},
        {"a batch 599 s old", {.batch = batch(7, "device", now - 599)}, State::ownerBatch, 7},
        {"a batch 600 s old", {.batch = batch(7, "device", now - 600)}, State::idle, {}},
        {"a dismissed batch", {.batch = batch(7, "device", now - 10), .dismissedBatch = 7}, State::idle, {}},
        {"an import note of an hour ago stays", {.recent = {importNote}}, State::note, 5},
        {"a plain note 7 s old", {.recent = {job(8, "Backing up the catalog", JobState::finished, "Saved", now - 7)}},
         State::note, 8},
        {"a plain note 8 s old", {.recent = {job(8, "Backing up the catalog", JobState::finished, "Saved", now - 8)}},
         State::idle, {}},
        {"the newest finished without detail: the older one with a detail is considered",
         {.recent = {job(10, "Indexing book files", JobState::finished, {}, now - 1), importNote}}, State::note, 5},
        {"only the newest candidate counts: an old plain note hides an older import",
         {.recent = {job(10, "Backing up the catalog", JobState::finished, "Saved", now - 60), importNote}},
         State::idle, {}},
        {"a dismissed note", {.recent = {importNote}, .dismissedNote = 5}, State::idle, {}},
        {"an import of an earlier run leaves no note", {.recent = {importNote}, .launchedAt = now - 60}, State::idle, {}},
        {"an import of this run keeps its note", {.recent = {importNote}, .launchedAt = now - 7200}, State::note, 5},
        {"an import that finished after the owner batch: its result wins",
         {.recent = {job(5, "Adding books", JobState::finished, "Added 3,000 books", now - 5)},
          .batch = batch(7, "device", now - 100)},
         State::note, 5},
        {"an owner batch newer than the note wins", {.recent = {importNote}, .batch = batch(7, "device", now - 10)},
         State::ownerBatch, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Jobs and devices are passed in the order the strip would receive them, newest or last
        // seen first, and content() relies on that order when it picks one.
        const auto content = ActivityBar::content(c.inputs, now);
        EXPECT_EQ(content.state, c.state);
        // Takes the id from whichever of the three is filled in. It stays empty for idle, so an
        // idle state that still carries a job, device or batch fails too.
        std::optional<std::int64_t> shown;
        if (content.job) shown = content.job->id;
        if (content.device) shown = content.device->id;
        if (content.batch) shown = content.batch->id;
        EXPECT_EQ(shown, c.shownID);
    }
}

// Checks the wording by itself, with no widget or catalog.
TEST(ActivityBarContent, Texts) {
    // Counts as the job's own notes write them ("Added 3,000 books"), whatever Qt's locale says.
    UErrorCode status = U_ZERO_ERROR;
    // The thousands separator comes from ICU's default locale, so this one is set once and only
    // Qt's varies in the loop. If Qt's were used, de_DE would give 1.204 and fail.
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    for (const char* locale : {"en_US", "C", "de_DE"}) {
        QLocale::setDefault(QLocale(locale));
        EXPECT_EQ(ActivityBar::runningText(job(1, "Adding books", JobState::running, {}, {}, 1204, 3000)),
                  "Adding books: 1,204 of 3,000")
            << locale;
    }
    QLocale::setDefault(QLocale("en_US"));
    // Progress is worth showing only with more than one item: totals of 1 and 0 both leave the
    // bare title.
    EXPECT_EQ(ActivityBar::runningText(job(1, "Adding books", JobState::running, {}, {}, 1, 1)), "Adding books");
    EXPECT_EQ(ActivityBar::runningText(job(1, "Adding books", JobState::running, {}, {}, 0, 0)), "Adding books");
    EXPECT_EQ(ActivityBar::failedText(job(1, "Adding books", JobState::failed)), "Adding books failed: unknown error");
    EXPECT_EQ(ActivityBar::failedText(job(1, "Adding books", JobState::failed, "no space")),
              "Adding books failed: no space");
    // The source picks the sentence: the assistant is named in front, a device at the end. The
    // full stop is added by the text, as the summary has none.
    EXPECT_EQ(ActivityBar::batchText(batch(1, "assistant", 0)), "Your assistant: Gave 3 books to Ann.");
    EXPECT_EQ(ActivityBar::batchText(batch(1, "device", 0)), "Gave 3 books to Ann, from a device.");
}

// Stands in for the devices and the owner changes. It only records calls and leaves the catalog
// alone, so a device stays unowned after an assignment and a batch remains after Undo. The tests
// rely on this to press several controls in turn.
class MountedDevices final : public ActivityServices {
public:
    std::set<std::int64_t> connectedDeviceIDs() const override { return mounted; }
    void assignOwner(std::int64_t deviceID, std::int64_t personID) override { assigned.emplace_back(deviceID, personID); }
    void undoOwnerBatch(std::int64_t batchID) override { undone.push_back(batchID); }
    std::set<std::int64_t> mounted;
    std::vector<std::pair<std::int64_t, std::int64_t>> assigned;
    std::vector<std::int64_t> undone;
};

class ActivityBarTest : public apptest::ViewTest {
protected:
    // The strips hold plain pointers to the engine, services and preferences, so they go first.
    void destroyViews() override { bars.clear(); }

    // Creates and shows one strip. The fixture keeps ownership, and since it holds each strip by
    // unique_ptr, the returned pointer stays valid when another is added.
    ActivityBar* strip(std::chrono::milliseconds noteTimeout = std::chrono::milliseconds(8000)) {
        ActivityBar::Setup setup;
        // A second strip reuses the queries the fixture already has, so two strips watch the same
        // data and differ only in their own state.
        setup.queries = queries ? queries : makeQueries();
        setup.engine = &*engine;
        setup.services = &services;
        setup.preferences = preferences.get();
        setup.openWindow = [this](Scene scene) { opened.push_back(scene); };
        // The default of 8000 ms matches the 8 s limit in the table above; a test that waits for a
        // note to go passes a shorter time.
        setup.noteTimeout = noteTimeout;
        bars.push_back(std::make_unique<ActivityBar>(std::move(setup)));
        bars.back()->resize(900, 28);
        bars.back()->show();
        return bars.back().get();
    }
    // Seconds since 1970 with a fraction, the form the seeded rows use. Live strips compare
    // against the real clock, so the fixed time above would not do for them.
    static double wallNow() {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    // Polls, because a catalog write reaches the strip only after a while. It returns the result
    // so that each caller chooses whether a timeout ends the test.
    bool shows(ActivityBar* bar, State state) {
        return apptest::waitUntil([&] { return bar->shown().state == state; });
    }

    std::unique_ptr<tomery::platform::PreferenceStore> preferences = tomery::platform::PreferenceStore::inMemory();
    MountedDevices services;
    std::vector<Scene> opened;
    std::vector<std::unique_ptr<ActivityBar>> bars;
};

TEST_F(ActivityBarTest, ARunningJobShowsItsProgressAndStopsOnlyWhenItCan) {
    // The expected "1,204 of 3,000" depends on the locale's grouping.
    useLocale("en_US");
    auto* bar = strip();
    EXPECT_TRUE(shows(bar, State::idle));
    EXPECT_EQ(bar->text(), "Library up to date");
    apptest::screenshot(bar, "activity-idle");

    // A row this process can't stop: no Stop button.
    seed({"INSERT INTO \"jobs\" (\"id\", \"title\", \"completed\", \"total\", \"startedAt\") VALUES (50, "
          "'Indexing book files', 2, 9, 1)"});
    // The insert gives no state, and the column's default is read as running.
    ASSERT_TRUE(shows(bar, State::running));
    EXPECT_EQ(bar->text(), "Indexing book files: 2 of 9");
    // Job 50 exists only as a row, with nothing in this process to receive a stop request. The
    // strip is already in its running state here, so the missing button isn't just one that has
    // yet to appear.
    EXPECT_FALSE(apptest::findByAccessibleName<QToolButton>(bar, "Stop"));
    seed({"DELETE FROM \"jobs\""});
    ASSERT_TRUE(shows(bar, State::idle));

    // A job run here: Stop cancels it.
    auto jobs = engine->jobs();
    std::atomic<bool> ran{false};
    // run() returns only when the job's body does, so it needs a worker while the test thread
    // keeps the strip's events going. The body loops until it is asked to stop, which makes the
    // click below the one thing that ends it.
    workers->post([jobs, &ran] {
        (void)jobs->run("Adding books", 3000, [jobs](std::int64_t id, std::stop_token stop) -> tomery::catalog::JobResult {
            (void)jobs->progress(id, 1204);
            while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Returning a cancellation ends the job with a "stopped" note instead of a failure.
            return std::unexpected(tomery::catalog::JobError::cancellation());
        });
        ran = true;
    });
    ASSERT_TRUE(apptest::waitUntil([&] { return bar->text() == "Adding books: 1,204 of 3,000"; }));
    QToolButton* stop = nullptr;
    // Waited for separately from the text, as the button may appear later than the progress.
    ASSERT_TRUE(apptest::waitUntil([&] { return (stop = apptest::findByAccessibleName<QToolButton>(bar, "Stop")); }));
    EXPECT_TRUE(stop->toolTip().contains("Stop Adding books"));
    apptest::screenshot(bar, "activity-running");
    stop->click();
    // ran is set only after run() has returned, so this shows that the click reached the job's
    // stop token.
    EXPECT_TRUE(apptest::waitUntil([&] { return ran.load(); }));
    // A stopped job finishes with a note that imports keep.
    EXPECT_TRUE(apptest::waitUntil([&] { return bar->text() == "Adding books stopped"; }));
    EXPECT_TRUE(apptest::findByAccessibleName<QPushButton>(bar, "Show Import History"));
}

// Guards the handover from progress to result. The older batch becomes eligible as soon as no job
// runs, so a strip that learned of the job's end before its result would show the batch for a
// moment.
TEST_F(ActivityBarTest, AJobsEndShowsItsResultAtOnceAlsoWhileAListScrolls) {
    // An owner batch older than the import, which must not show between the import's progress and its result.
    seed({"INSERT INTO \"ownerBatches\" (\"id\", \"source\", \"summary\", \"createdAt\") VALUES (8, 'device', "
          "'Gave 2 books on Kindle to Ann', " + std::to_string(wallNow()) + ")"});
    auto* bar = strip();
    // Confirms that the batch does show when nothing else applies; otherwise its absence later
    // would prove nothing.
    ASSERT_TRUE(shows(bar, State::ownerBatch));

    auto jobs = engine->jobs();
    // Holds the job at 1 of 3,000 until the test has seen that text and set busy, so that the end
    // falls while the list scrolls.
    std::atomic<bool> go{false};
    std::atomic<bool> ran{false};
    workers->post([jobs, &go, &ran] {
        (void)jobs->run("Adding books", 3000, [jobs, &go](std::int64_t id, std::stop_token) -> tomery::catalog::JobResult {
            (void)jobs->progress(id, 1);
            while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // Thirty quick updates, from 100 to 3,000, leave the strip a backlog of progress just
            // before the result.
            for (std::int64_t done = 100; done <= 3000; done += 100) (void)jobs->progress(id, done);
            return std::optional<std::string>("Added 3,000 books");
        });
        ran = true;
    });
    ASSERT_TRUE(apptest::waitUntil([&] { return bar->text() == "Adding books: 1 of 3,000"; }));
    // The user scrolls the list while the import ends.
    busy = true;
    go = true;
    ASSERT_TRUE(apptest::waitUntil([&] { return ran.load(); }));
    QStringList seen;
    const bool ended = apptest::waitUntil([&] {
        // Records a text whenever it differs from the last one, before testing the state, so the
        // final text is in the list as well.
        if (seen.isEmpty() || seen.back() != bar->text()) seen << bar->text();
        return bar->shown().state == State::note;
    });
    // Reset before the assertion, which may leave the test early.
    busy = false;
    ASSERT_TRUE(ended) << "still showing " << bar->text().toStdString();
    EXPECT_EQ(bar->text(), "Added 3,000 books");
    // The batch's text matches neither form, so it fails here if it was recorded on the way.
    for (const auto& text : seen)
        EXPECT_TRUE(text.startsWith("Adding books: ") || text == "Added 3,000 books")
            << "between the progress and the result: " << text.toStdString();
}

TEST_F(ActivityBarTest, FailuresNotesAndTheirTimerAndPlainTexts) {
    // 300 ms in place of 8 seconds, so the test can watch a plain note expire.
    auto* bar = strip(std::chrono::milliseconds(300));
    const auto finished = std::to_string(wallNow());
    seed({"INSERT INTO \"jobs\" (\"id\", \"title\", \"state\", \"detail\", \"startedAt\", \"finishedAt\") VALUES (1, "
          "'Adding books', 1, '<b>Added</b> 2 books', 1, " + finished + ")"});
    // State 1 in these rows is read as finished, and state 2, used further down, as failed.
    ASSERT_TRUE(shows(bar, State::note));
    // Shown as written, never as markup.
    auto* text = apptest::findByAccessibleName<QLabel>(bar, "<b>Added</b> 2 books");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    // The tooltip shows the same characters, whether Qt takes it for markup or not.
    EXPECT_EQ(Qt::mightBeRichText(text->toolTip()) ? QTextDocumentFragment::fromHtml(text->toolTip()).toPlainText()
                                                   : text->toolTip(),
              "<b>Added</b> 2 books");
    auto* show = apptest::findByAccessibleName<QPushButton>(bar, "Show Import History");
    ASSERT_TRUE(show);
    EXPECT_EQ(show->text(), "Show");
    // The positions below are meaningful only once the pending layout has been carried out.
    QCoreApplication::processEvents();
    bar->layout()->activate();
    // Measures where the letters end rather than the label, which may be wider than its text. The
    // button may start at most 16 pixels after that point.
    const int textEnd = text->x() + text->fontMetrics().horizontalAdvance(text->text());
    EXPECT_LE(show->x() - textEnd, 16) << "Show sits beside the note, the strip's room after it: " << textEnd << ", "
                                       << show->x();
    show->click();
    EXPECT_EQ(opened, std::vector<Scene>{Scene::importHistory});
    // Longer than the strip's 300 ms, so a note that obeyed the timer would be gone by now.
    QTest::qWait(500);
    EXPECT_EQ(bar->shown().state, State::note) << "import notes stay";

    seed({"INSERT INTO \"jobs\" (\"id\", \"title\", \"state\", \"detail\", \"startedAt\", \"finishedAt\") VALUES (2, "
          "'Backing up the catalog', 1, 'Saved a copy', 1, " + std::to_string(wallNow()) + ")"});
    // Waits for the text, because the state was already note from the import.
    ASSERT_TRUE(apptest::waitUntil([&] { return bar->text() == "Saved a copy"; }));
    apptest::screenshot(bar, "activity-note");
    EXPECT_TRUE(apptest::waitUntil([&] { return bar->text() == "Library up to date"; }))
        << "a plain note goes when its time is up, and the older import note is no longer the newest candidate";

    seed({"INSERT INTO \"jobs\" (\"id\", \"title\", \"state\", \"startedAt\", \"finishedAt\") VALUES (3, "
          "'Backing up the catalog', 2, 1, " + std::to_string(wallNow()) + ")"});
    ASSERT_TRUE(shows(bar, State::failed));
    EXPECT_EQ(bar->text(), "Backing up the catalog failed: unknown error");
    // The accessible name begins with "failed:" and leaves out the reason, unlike the visible
    // text.
    EXPECT_TRUE(apptest::findByAccessibleName<QLabel>(bar, "failed: Backing up the catalog"));
    apptest::screenshot(bar, "activity-failed");

    // A failed Amazon read offers a new sign-in only while the session has expired.
    seed({"INSERT INTO \"jobs\" (\"id\", \"title\", \"state\", \"detail\", \"startedAt\", \"finishedAt\") VALUES (4, "
          "'Reading from Amazon', 2, 'Signed out', 1, " + std::to_string(wallNow()) + ")"});
    // The strip is already in the failed state from job 3, so only the text tells that job 4 has
    // taken over.
    ASSERT_TRUE(apptest::waitUntil([&] { return bar->text() == "Reading from Amazon failed: Signed out"; }));
    EXPECT_FALSE(apptest::findByAccessibleName<QPushButton>(bar, "Amazon: Sign In Again from Activity"));
    seed({"UPDATE \"amazonSync\" SET \"session\" = 1 WHERE \"id\" = 1"});
    // There is no change to wait for when the button should stay away, so a short pause gives a
    // wrong one time to appear.
    QTest::qWait(100);
    EXPECT_FALSE(apptest::findByAccessibleName<QPushButton>(bar, "Amazon: Sign In Again from Activity"));
    // Session 2 is the value that brings the button. No job is written here, so the strip must
    // follow the session's row as well as the jobs.
    seed({"UPDATE \"amazonSync\" SET \"session\" = 2 WHERE \"id\" = 1"});
    QPushButton* signIn = nullptr;
    ASSERT_TRUE(apptest::waitUntil([&] {
        return (signIn = apptest::findByAccessibleName<QPushButton>(bar, "Amazon: Sign In Again from Activity"));
    }));
    EXPECT_EQ(signIn->text(), "Sign In Again…");
    signIn->click();
    // The request to sign in and the chosen pane are both stored before the settings window opens,
    // in the shared route and the preferences, where that window can pick them up.
    EXPECT_TRUE(SettingsRoute::shared().signInToAmazon());
    EXPECT_EQ(preferences->text("settingsPane"), "devices");
    EXPECT_EQ(opened.back(), Scene::settings);
}

TEST_F(ActivityBarTest, ItsTextsAreWalkTargetsOnlyWhileTheWalkRuns) {
    // The switch is static and thus shared by the whole process, so the test sets it before the
    // strip exists and turns it off again at the end.
    WalkTargets::setActiveForTesting(false);
    auto* bar = strip();
    ASSERT_TRUE(shows(bar, State::idle));
    EXPECT_EQ(WalkTargets::find("Library up to date"), nullptr);
    EXPECT_TRUE(apptest::findByAccessibleName<QLabel>(bar, "Library up to date")) << "still named for assistive tools";

    // Turned on while the strip already exists: the names must register as its texts change,
    // without a new strip.
    WalkTargets::setActiveForTesting(true);
    seed({"INSERT INTO \"jobs\" (\"id\", \"title\", \"state\", \"startedAt\", \"finishedAt\") VALUES (3, "
          "'Backing up the catalog', 2, 1, " + std::to_string(wallNow()) + ")"});
    ASSERT_TRUE(shows(bar, State::failed));
    EXPECT_TRUE(WalkTargets::find("failed: Backing up the catalog"));
    // Going back to idle brings the first text again, this time as a target, which was not found
    // before the walk was on.
    seed({"DELETE FROM \"jobs\""});
    ASSERT_TRUE(shows(bar, State::idle));
    EXPECT_TRUE(WalkTargets::find("Library up to date"));
    WalkTargets::setActiveForTesting(false);
}

TEST_F(ActivityBarTest, OwnerNoticesAndTheirControlsAndEachStripsOwnDismissal) {
    seed({"INSERT INTO \"people\" (\"id\", \"name\", \"isSelf\", \"createdAt\") VALUES (2, 'bob', 0, 1), (3, 'Ann', 0, 1)",
          "INSERT INTO \"devices\" (\"id\", \"serial\", \"name\", \"model\", \"kind\", \"firstSeenAt\", \"lastSeenAt\") "
          "VALUES (4, 'S1', 'Kindle', 'Kindle', 'kindle', 1, 1)"});
    // Set before the strips are created, so they find the device at the start and no changed()
    // signal is needed.
    services.mounted = {4};
    auto* first = strip();
    auto* second = strip();
    ASSERT_TRUE(shows(first, State::newDevice));
    EXPECT_EQ(first->text(), "New device Kindle connected. Whose is it?");
    // The names come from the people in the catalog, which may arrive after the question itself.
    ASSERT_TRUE(apptest::waitUntil([&] { return apptest::findByAccessibleName<QPushButton>(first, "whose: bob"); }));
    QStringList buttons;
    for (auto* button : first->findChildren<QPushButton*>()) buttons << button->text();
    // You comes first and the others follow by name: bob has the lower id but stands after Ann.
    EXPECT_EQ(buttons, (QStringList{"You", "Ann", "bob", "Someone Else…"}));
    EXPECT_TRUE(apptest::findByAccessibleName<QPushButton>(first, "whose: You"));
    apptest::screenshot(first, "activity-new-device");
    apptest::findByAccessibleName<QPushButton>(first, "whose: Ann")->click();
    // Device 4 and person 3, who is Ann. The device stays unowned in the catalog, so the question
    // and its buttons are still there for the next click.
    EXPECT_EQ(services.assigned, (std::vector<std::pair<std::int64_t, std::int64_t>>{{4, 3}}));
    // Leaves an old page in the shared route, so that the empty page below shows that Someone Else
    // clears it and doesn't open on device 3.
    SettingsRoute::shared().setPage(SettingsPage::device(3));
    apptest::findByAccessibleName<QPushButton>(first, "whose: Someone Else…")->click();
    EXPECT_EQ(preferences->text("settingsPane"), "people");
    EXPECT_FALSE(SettingsRoute::shared().page());
    EXPECT_EQ(opened, std::vector<Scene>{Scene::settings});

    services.mounted.clear();
    // The set is a plain member, so changing it tells nobody; the signal makes both strips ask for
    // the connected devices again.
    emit services.changed();
    seed({"INSERT INTO \"ownerBatches\" (\"id\", \"source\", \"summary\", \"createdAt\") VALUES (8, 'assistant', "
          "'Gave 2 books to Ann', " + std::to_string(wallNow()) + ")"});
    ASSERT_TRUE(shows(first, State::ownerBatch));
    ASSERT_TRUE(shows(second, State::ownerBatch));
    EXPECT_EQ(first->text(), "Your assistant: Gave 2 books to Ann.");
    // Undo is only recorded here and the batch's row stays, which leaves the notice in place to be
    // dismissed next.
    apptest::findByAccessibleName<QPushButton>(first, "Undo owners")->click();
    EXPECT_EQ(services.undone, std::vector<std::int64_t>{8});
    apptest::findByAccessibleName<QToolButton>(first, "Dismiss")->click();
    // Checked without waiting, since a dismissal takes effect within the click. It is kept in the
    // strip and not in the catalog, so the second strip still shows the same batch.
    EXPECT_EQ(first->shown().state, State::idle);
    EXPECT_EQ(second->shown().state, State::ownerBatch);
}

}  // namespace
