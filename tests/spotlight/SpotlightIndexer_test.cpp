/*
 * Runs the engine on a temporary database folder with an index that records its calls and a clock
 * the test controls, and checks what the indexer writes, removes and remembers. A test may fill
 * the database first; it then opens the engine, changes books or settings through it, and polls
 * until the job rows, the queue count and the saved state show the outcome. Holding the clock's
 * settle wait parks the follower so that several changes land in one pass, while holding the gated
 * index stops a build inside a batch. Either hold must be released before the work goes on.
 */
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Records/Job.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "Spotlight/RecordingSpotlightIndex.hpp"
#include "Spotlight/SpotlightIndexer.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

using namespace tomery::catalog;
using namespace tomery::libraryfs;
using namespace std::chrono_literals;
using tomery::spotlight::RecordingSpotlightIndex;
using Call = RecordingSpotlightIndex::Call;
using Rebuild = tomery::libraryfs::SpotlightIndexer::Rebuild;

namespace {

// Polls every 10 ms. The limit is spent only when the condition stays false, so a long default
// costs a passing test nothing.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (predicate()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, for a condition that came true during the final sleep.
    return predicate();
}

// The indexer's clock: a boot-time reading the test sets, settle waits that pass at once unless held, and start
// delays (a minute or more) that only a stop or a rebuild ends.
struct TestClock {
    // Guards now, hold and sleeping, which the test and the indexer's threads share.
    std::mutex mutex;
    // The _any variant is needed because its wait accepts a stop token; plain
    // std::condition_variable has no such overload.
    std::condition_variable_any changed;
    double now = 1000;
    bool hold = false;
    int sleeping = 0;

    // The returned functions capture this, so the TestClock has to outlive the engine that holds
    // them. The last one gives a fixed wall-clock time, which lets a test compare indexedAt
    // exactly.
    tomery::spotlight::SpotlightIndexer::Clock clock() {
        return {[this] {
                    std::lock_guard lock(mutex);
                    return now;
                },
                [this](SpotlightIndexer::Duration duration, std::stop_token stop) {
                    std::unique_lock lock(mutex);
                    if (duration >= std::chrono::minutes(1)) {
                        // The predicate is constantly false, so only the stop token ends this
                        // wait. The settle time of 50 ms used by the fixture falls below the
                        // one-minute limit and takes the path further down.
                        changed.wait(lock, stop, [] { return false; });
                        return false;
                    }
                    // Counted before waiting and under the same mutex. With hold off the wait
                    // returns without releasing the mutex, so someoneSleeps sees a count above
                    // zero only for a sleeper that is really parked.
                    ++sleeping;
                    changed.notify_all();
                    changed.wait(lock, stop, [&] { return !hold; });
                    --sleeping;
                    // False tells the caller that a stop, not the passing of the settle time,
                    // ended the wait.
                    return !stop.stop_requested();
                },
                [] { return 1.7e9; }};
    }
    void set(double seconds) {
        std::lock_guard lock(mutex);
        now = seconds;
    }
    void holdSleeps(bool held) {
        {
            std::lock_guard lock(mutex);
            hold = held;
        }
        changed.notify_all();
    }
    bool someoneSleeps() {
        std::lock_guard lock(mutex);
        return sleeping > 0;
    }
};

// A recording index whose `index` calls can be held at their start, to act while a batch is under way.
class GatedIndex final : public SpotlightIndexing {
public:
    RecordingSpotlightIndex inner;
    // Closing the gate affects calls to index that start afterwards; opening it wakes those
    // already waiting.
    void holdIndexing(bool held) {
        {
            std::lock_guard lock(mutex_);
            held_ = held;
        }
        changed_.notify_all();
    }
    bool isHeld() {
        std::lock_guard lock(mutex_);
        return waiting_ > 0;
    }
    // The wait takes no stop token, so cancelling a job doesn't free a held call: the test must
    // open the gate as well. The recording happens outside the mutex, after the gate has let the
    // call through.
    SpotlightResult<void> index(const std::vector<SpotlightItem>& items) override {
        {
            std::unique_lock lock(mutex_);
            ++waiting_;
            changed_.wait(lock, [&] { return !held_; });
            --waiting_;
        }
        return inner.index(items);
    }
    // The other calls aren't gated, so a build's opening removeAll is recorded before its first
    // batch is held.
    SpotlightResult<void> remove(const std::vector<std::int64_t>& ids) override { return inner.remove(ids); }
    SpotlightResult<void> removeAll() override { return inner.removeAll(); }
    SpotlightResult<std::optional<std::string>> lastToken() override { return inner.lastToken(); }
    SpotlightResult<void> setToken(const std::string& token) override { return inner.setToken(token); }
    SpotlightResult<std::int64_t> count() override { return inner.count(); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int waiting_ = 0;
};

class IndexerTest : public ::testing::Test {
protected:
    std::filesystem::path folder() const { return dir.path() / "data"; }

    // Books added before the engine opens, in one transaction.
    void booksBeforeOpening(int count) {
        // The handle is local and goes away on return, before the engine opens the same folder.
        auto db = TomeryDatabase::open(folder());
        ASSERT_TRUE(db) << db.error().description();
        addBooks(**db, count);
    }
    // Inserts ids 1 to count in a fresh database, which the tests rely on when they name books by
    // id. The prefix keeps the paths of separate calls apart: "quiet" gives /library/quiet1.epub,
    // "loud" gives /library/loud1.epub.
    static void addBooks(DatabaseWriter& db, int count, const std::string& prefix = "b") {
        // The recursive query emits its first row before it tests the limit, so a count of 0 would
        // still insert one book.
        if (count <= 0) return;
        auto added = db.write([&](Connection& c) {
            return c.execute(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)\n"
                "INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", \"author\", "
                "\"authorSort\", \"addedAt\") SELECT '/library/' || ? || i || '.epub', 1, 1, ? || i, ? || i, "
                "'B. Author', 'Author, B.', 1 FROM n",
                {count, prefix, prefix, prefix});
        });
        ASSERT_TRUE(added) << added.error().description();
    }
    // The start delay defaults to none. A delay of a minute or more is parked by TestClock until a
    // stop or a rebuild, and a null index stands for a desktop without search.
    void open(std::shared_ptr<SpotlightIndexing> index, std::optional<std::chrono::steady_clock::duration> after = 0s) {
        Engine::Setup setup;
        setup.folder = folder();
        setup.spotlightSetup = tomery::spotlight::live(std::move(index), after, 50ms, clock.clock());
        auto opened = Engine::open(setup);
        ASSERT_TRUE(opened) << opened.error().description();
        engine = std::move(*opened);
    }
    // Stops the engine's work while the clock and the folder it uses still exist. The engine may
    // be empty, since a test can call this itself between cases.
    void TearDown() override {
        if (engine) engine->stop();
    }

    // Oldest first, so front() is the first job with this title and back() the latest. A failed
    // read is reported and gives an empty list.
    std::vector<Job> jobs(const std::string& title) {
        auto rows = engine->database()->read(
            [&](Connection& c) { return Job::fetchAll(c, "WHERE \"title\" = ? ORDER BY \"id\"", {title}); });
        EXPECT_TRUE(rows) << rows.error().description();
        return rows.value_or(std::vector<Job>{});
    }
    // True once there are exactly count jobs and the latest has ended, whether it succeeded,
    // failed or was stopped. The count must be at least 1, because back() needs a row.
    bool finished(const std::string& title, std::size_t count) {
        const auto rows = jobs(title);
        return rows.size() == count && rows.back().state != JobState::running;
    }
    SpotlightIndexState state() { return engine->spotlightState()->state().value_or(SpotlightIndexState{}); }
    // A failed read gives -1, which can't be mistaken for an empty queue.
    std::int64_t queued() { return engine->spotlightState()->queuedCount().value_or(-1); }
    // Plain SQL with no call to the indexer, so a pass that follows shows the change was noticed
    // through the database.
    void retitle(std::int64_t id, const std::string& title) {
        ASSERT_TRUE(engine->database()->write([&](Connection& c) {
            return c.execute("UPDATE \"books\" SET \"title\" = ? WHERE \"id\" = ?", {title, id});
        }));
    }
    void setSpotlight(bool on) { ASSERT_TRUE(engine->settings()->set(SettingKeys::spotlight(), on).wait()); }
    // The calls after the first `from`.
    static std::vector<Call> callsFrom(const RecordingSpotlightIndex& index, std::size_t from) {
        const auto calls = index.calls();
        // The clamp turns a start beyond the end into an empty result instead of an invalid
        // iterator.
        return std::vector<Call>(calls.begin() + static_cast<std::ptrdiff_t>(std::min(from, calls.size())), calls.end());
    }

    testsupport::TempDir dir;
    TestClock clock;
    // Declared last and so destroyed first, while the clock and the folder are still there. It is
    // optional because a test may fill the database before opening it.
    std::optional<Engine> engine;
};

// These build expected calls for whole comparison, ids and order included. An expected removed({})
// means a remove call with an empty list, which differs from no call.
Call indexed(std::vector<std::int64_t> ids) { return {Call::Kind::index, std::move(ids), {}}; }
Call removed(std::vector<std::int64_t> ids) { return {Call::Kind::remove, std::move(ids), {}}; }
Call removedAll() { return {Call::Kind::removeAll, {}, {}}; }

// Both ends are included: ids(1, 3) gives 1, 2, 3, and a start above the end gives nothing.
std::vector<std::int64_t> ids(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> range;
    for (auto id = from; id <= to; ++id) range.push_back(id);
    return range;
}

}  // namespace

TEST_F(IndexerTest, AFullBuildWritesEveryLiveBookInPagesAndEndsWithOneToken) {
    struct Case {
        int books;
        std::string detail;
    };
    for (const auto& c : std::vector<Case>{{450, "450 books in desktop search"}, {1, "1 book in desktop search"},
                                           {0, "0 books in desktop search"}}) {
        SCOPED_TRACE(c.books);
        // The previous case's engine is stopped and destroyed before its folder is deleted, so
        // each case starts from a new database with ids from 1.
        TearDown();
        engine.reset();
        std::filesystem::remove_all(folder());
        booksBeforeOpening(c.books);
        auto index = std::make_shared<RecordingSpotlightIndex>();
        open(index);
        // Inserting books queues them as well, so the test also waits for the build to clear the
        // queue before it compares the saved state.
        ASSERT_TRUE(eventually([&] { return finished("Adding books to desktop search", 1) && queued() == 0; }));
        const auto job = jobs("Adding books to desktop search").front();
        EXPECT_EQ(job.state, JobState::finished);
        EXPECT_EQ(job.total, c.books);
        EXPECT_EQ(job.detail, c.detail);

        // The indexer makes up the token, so the test takes it from the index and checks that the
        // database holds the same one.
        const auto token = index->token();
        ASSERT_TRUE(token);
        EXPECT_EQ(token->size(), 36u);
        const auto row = state();
        EXPECT_EQ(row.token, token);
        EXPECT_EQ(row.books, c.books);
        EXPECT_EQ(row.indexedAt, 1.7e9);
        EXPECT_FALSE(row.lastError);
        EXPECT_EQ(index->count().value_or(-1), c.books);

        std::vector<Call> expected = {removedAll()};
        // Pages hold up to 200 ids: 450 books give 1–200, 201–400 and 401–450. With 0 books the
        // loop adds nothing, leaving only the removal and the token.
        for (int first = 1; first <= c.books; first += 200) expected.push_back(indexed(ids(first, std::min(first + 199, c.books))));
        // The token comes last, so an index that has it has received every page.
        expected.push_back({Call::Kind::setToken, {}, *token});
        EXPECT_EQ(index->calls(), expected);
    }
}

TEST_F(IndexerTest, EditsWithinTheSettleTimeMakeOneQuietPass) {
    booksBeforeOpening(5);
    auto index = std::make_shared<RecordingSpotlightIndex>();
    // The build's own queue clearing sends the follower into a settle wait, held until the edits are in.
    clock.holdSleeps(true);
    open(index);
    ASSERT_TRUE(eventually([&] { return finished("Adding books to desktop search", 1) && clock.someoneSleeps(); }));
    // Taken once the build has ended and the follower is parked, so later calls belong to the pass
    // under test.
    const auto before = index->calls().size();

    // Three edits touch two books. The pass is expected to send ids 1 and 2 once each, with the
    // latest title of book 1.
    retitle(1, "one");
    retitle(2, "two");
    retitle(1, "one again");
    clock.holdSleeps(false);
    ASSERT_TRUE(eventually([&] { return queued() == 0; }));
    std::this_thread::sleep_for(200ms);  // a further pass, if any, has run
    EXPECT_EQ(callsFrom(*index, before), (std::vector<Call>{indexed({1, 2}), removed({})}));
    EXPECT_EQ(index->items().at(1).title, "one again");
    EXPECT_EQ(jobs("Updating desktop search").size(), 0u);
    EXPECT_EQ(jobs("Adding books to desktop search").size(), 1u);
    EXPECT_EQ(state().books, 5);
}

// Checks both sides of the limit: 500 queued rows are handled without a job, 501 get one.
TEST_F(IndexerTest, MoreThan500QueuedRowsRunAsAJob) {
    auto index = std::make_shared<RecordingSpotlightIndex>();
    open(index);
    ASSERT_TRUE(eventually([&] { return finished("Adding books to desktop search", 1); }));

    // Held before the insert, so the pass can't begin until the test lets it. A parked follower
    // shows the change was noticed.
    clock.holdSleeps(true);
    addBooks(*engine->database(), 500, "quiet");
    ASSERT_TRUE(eventually([&] { return clock.someoneSleeps(); }));
    clock.holdSleeps(false);
    // The first batch must be fully accounted for before the next insert, or its rows could count
    // towards the second.
    ASSERT_TRUE(eventually([&] { return queued() == 0 && state().books == 500; }));
    EXPECT_EQ(jobs("Updating desktop search").size(), 0u);

    clock.holdSleeps(true);
    addBooks(*engine->database(), 501, "loud");
    ASSERT_TRUE(eventually([&] { return clock.someoneSleeps(); }));
    clock.holdSleeps(false);
    ASSERT_TRUE(eventually([&] { return finished("Updating desktop search", 1) && queued() == 0; }));
    const auto job = jobs("Updating desktop search").front();
    // The total covers the queued rows, not the library, which by now has 500 + 501 = 1001 books.
    EXPECT_EQ(job.total, 501);
    EXPECT_EQ(job.detail, "501 books updated in desktop search");
    EXPECT_EQ(job.state, JobState::finished);
    // Polled, so the test doesn't depend on whether the book count is saved before or after the
    // job ends.
    EXPECT_TRUE(eventually([&] { return state().books == 1001; }));
    EXPECT_EQ(index->count().value_or(-1), 1001);
}

TEST_F(IndexerTest, TheSettingOffRemovesEverythingAndOnBuildsAgain) {
    booksBeforeOpening(3);
    auto index = std::make_shared<RecordingSpotlightIndex>();
    open(index);
    ASSERT_TRUE(eventually([&] { return finished("Adding books to desktop search", 1); }));
    std::this_thread::sleep_for(300ms);  // the settings observation's first snapshot fires nothing

    setSpotlight(false);
    // Switching off resets the saved state to its defaults, so the token and the book count go
    // too.
    ASSERT_TRUE(eventually([&] { return state() == SpotlightIndexState{}; }));
    EXPECT_EQ(index->calls().back(), removedAll());
    EXPECT_EQ(index->count().value_or(-1), 0);
    EXPECT_EQ(engine->spotlight()->rebuild(), Rebuild::off());
    const auto calls = index->calls().size();
    // Nothing indexed: a further pass with the setting off calls nothing.
    retitle(1, "unseen");
    std::this_thread::sleep_for(300ms);
    // That nothing happened can only be seen by waiting a while and comparing the number of calls.
    EXPECT_EQ(index->calls().size(), calls);

    setSpotlight(true);
    // The first build's job row stays, so the new build makes two. It reads the library afresh and
    // picks up the title changed while the setting was off.
    ASSERT_TRUE(eventually([&] { return finished("Adding books to desktop search", 2) && index->count().value_or(0) == 3; }));
    EXPECT_EQ(state().books, 3);
    EXPECT_EQ(index->items().at(1).title, "unseen");
}

TEST_F(IndexerTest, AnIndexThatLostItsTokenIsRebuiltAtTheNextChange) {
    booksBeforeOpening(2);
    auto index = std::make_shared<RecordingSpotlightIndex>();
    open(index);
    ASSERT_TRUE(eventually([&] { return finished("Adding books to desktop search", 1) && queued() == 0; }));
    const auto first = state().token;

    // The loss alone starts nothing here; the edit that follows makes the indexer compare its
    // saved token with the index's.
    index->simulateIndexLoss();
    retitle(2, "changed");
    ASSERT_TRUE(eventually([&] { return finished("Adding books to desktop search", 2) && queued() == 0; }));
    EXPECT_NE(state().token, first);
    EXPECT_EQ(state().token, index->token());
    // Both books are back although only one was edited, so this was a full build and not an
    // update.
    EXPECT_EQ(index->count().value_or(-1), 2);

    // A foreign token in the index: rebuilt too.
    ASSERT_TRUE(index->setToken("someone else's"));
    retitle(1, "changed");
    ASSERT_TRUE(eventually([&] { return finished("Adding books to desktop search", 3); }));
    EXPECT_EQ(state().token, index->token());
}

TEST_F(IndexerTest, AStoppedBuildIsNotRestartedByChangesButByARefresh) {
    booksBeforeOpening(450);
    auto index = std::make_shared<GatedIndex>();
    index->holdIndexing(true);
    open(index);
    // Once a call is held, the build's job exists and is inside its first batch of 200, with more
    // pages to come.
    ASSERT_TRUE(eventually([&] { return index->isHeld(); }));
    const auto build = jobs("Adding books to desktop search").front();
    engine->jobs()->cancel(build.id);
    // The cancel is already in place when the gate opens, so the build meets it before the
    // remaining pages.
    index->holdIndexing(false);
    ASSERT_TRUE(eventually([&] { return finished("Adding books to desktop search", 1); }));
    EXPECT_EQ(jobs("Adding books to desktop search").front().detail, "Adding books to desktop search stopped");
    // The token is written last, so a stopped build leaves none. A stop isn't recorded as an
    // error.
    EXPECT_FALSE(state().token);
    EXPECT_FALSE(state().lastError);

    retitle(7, "edited after the stop");
    // The edit is still indexed on its own and leaves the queue, even though no complete build
    // exists.
    ASSERT_TRUE(eventually([&] { return queued() == 0; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(jobs("Adding books to desktop search").size(), 1u);
    EXPECT_EQ(index->inner.items().at(7).title, "edited after the stop");

    engine->spotlight()->refresh();
    // Checked without polling, so refresh must not return until its build has ended.
    EXPECT_TRUE(finished("Adding books to desktop search", 2));
    EXPECT_EQ(jobs("Adding books to desktop search").back().detail, "450 books in desktop search");
}

TEST_F(IndexerTest, AFailedBuildIsRetriedByAChangeOnlyAfterAnHour) {
    booksBeforeOpening(3);
    auto index = std::make_shared<RecordingSpotlightIndex>();
    index->setFailure("The disk is full.");
    open(index);
    ASSERT_TRUE(eventually([&] { return finished("Adding books to desktop search", 1); }));
    EXPECT_EQ(jobs("Adding books to desktop search").front().state, JobState::failed);
    EXPECT_EQ(jobs("Adding books to desktop search").front().detail, "The disk is full.");
    EXPECT_EQ(state().lastError, "The disk is full.");
    // Cleared before the steps, so whether a build is retried depends on the clock alone.
    index->setFailure(std::nullopt);

    struct Step {
        double minutes;
        std::size_t builds;
    };
    // The failure happened at clock reading 1000. Ten minutes on is 1600, too early for a retry;
    // 61 minutes on is 4660, which is 3660 seconds later and past the hour. The build counts
    // include the failed one.
    for (const auto& step : std::vector<Step>{{10, 1}, {61, 2}}) {
        // The clock moves before the edit, because the edit is what makes the indexer look at the
        // time.
        clock.set(1000 + step.minutes * 60);
        retitle(1, "at " + std::to_string(step.minutes));
        ASSERT_TRUE(eventually([&] { return queued() == 0 && finished("Adding books to desktop search", step.builds); }))
            << step.minutes;
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(jobs("Adding books to desktop search").size(), step.builds) << step.minutes;
        // The edit reaches the index in both steps, by an ordinary update in the first and by the
        // new build in the second.
        EXPECT_EQ(index->items().at(1).title, "at " + std::to_string(step.minutes)) << step.minutes;
    }
    EXPECT_EQ(state().token, index->token());
    EXPECT_FALSE(state().lastError);
}

TEST_F(IndexerTest, AFailedUpdateJobLeavesItsMessageAndTheLastCatchUp) {
    auto index = std::make_shared<RecordingSpotlightIndex>();
    open(index);
    ASSERT_TRUE(eventually([&] { return finished("Adding books to desktop search", 1); }));
    const auto caughtUp = state();

    clock.holdSleeps(true);
    // 501 rows are just enough to make the update a job, whose failure can then be seen in its
    // row.
    addBooks(*engine->database(), 501);
    ASSERT_TRUE(eventually([&] { return clock.someoneSleeps(); }));
    // Set while the follower is parked, so the failure is in place before the pass makes its first
    // call.
    index->setFailure("The index is locked.");
    clock.holdSleeps(false);
    ASSERT_TRUE(eventually([&] { return finished("Updating desktop search", 1); }));
    EXPECT_EQ(jobs("Updating desktop search").front().state, JobState::failed);
    ASSERT_TRUE(eventually([&] { return state().lastError.has_value(); }));
    EXPECT_EQ(state().lastError, "The index is locked.");
    EXPECT_EQ(state().indexedAt, caughtUp.indexedAt);
    // The failed batch isn't counted, and all its rows stay queued for a later pass.
    EXPECT_EQ(state().books, 0);
    EXPECT_EQ(queued(), 501);
}

TEST_F(IndexerTest, RebuildAnswersAndStatusTellsWhatIsKnown) {
    booksBeforeOpening(4);
    auto index = std::make_shared<RecordingSpotlightIndex>();
    open(index, 1h);  // a rebuild cuts the start delay short
    const auto answer = engine->spotlight()->rebuild();
    EXPECT_EQ(answer.kind, Rebuild::Kind::started);
    ASSERT_TRUE(eventually([&] { return finished("Adding books to desktop search", 1); }));
    // The answer carries the id of the job it started, so a caller can follow that job.
    EXPECT_EQ(jobs("Adding books to desktop search").front().id, answer.job);
    // The follower started too: a change is indexed.
    retitle(3, "followed");
    ASSERT_TRUE(eventually([&] { return queued() == 0 && index->items().at(3).title == "followed"; }));

    auto status = engine->spotlight()->status(true);
    EXPECT_TRUE(status.on);
    EXPECT_TRUE(status.available);
    EXPECT_EQ(status.state.books, 4);
    EXPECT_EQ(status.queued, 0);
    EXPECT_EQ(status.counted, 4);
    // The index is asked for its count only on request; otherwise the field stays empty.
    EXPECT_EQ(engine->spotlight()->status(false).counted, std::nullopt);
}

TEST_F(IndexerTest, WithoutAnIndexNothingRuns) {
    booksBeforeOpening(2);
    open(nullptr);
    EXPECT_EQ(engine->spotlight()->rebuild(), Rebuild::unavailable());
    engine->spotlight()->refresh();
    const auto status = engine->spotlight()->status(true);
    EXPECT_FALSE(status.available);
    EXPECT_EQ(status.counted, std::nullopt);
    // Inserts queue rows even without an index, and with nothing to work them off both remain.
    EXPECT_EQ(status.queued, 2);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(jobs("Adding books to desktop search").empty());
    const auto tasks = engine->startedTasks();
    EXPECT_EQ(std::find(tasks.begin(), tasks.end(), "Spotlight start"), tasks.end());
}
