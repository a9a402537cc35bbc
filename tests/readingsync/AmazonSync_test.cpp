/*
 * Drives Amazon syncs against a scripted loopback server, with an engine opened on a temporary
 * folder, and checks the requests, the job ends, the stored status and the books' read states.
 * Time is simulated: pauses are recorded instead of slept, and the clock is a value that the tests
 * move by hand. Callbacks from the engine and the sync fill vectors in the fixture under one
 * mutex. Routes have to be set before the run that needs them, and a run needs a signed-in session
 * as well as a reader. The last test stands apart from the fixture and checks which ready-made
 * setups provide a reader.
 */
#include "ReadingSync/AmazonSync.hpp"

#include "../catalog/CatalogTestSupport.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "LoopbackHTTP.hpp"
#include "ReadingSync/AmazonSetups.hpp"
#include "ReadingSync/CloudReaderClient.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>

using namespace tomery::readingsync;
using namespace tomery::catalog;
using tomery::libraryfs::AmazonCredentials;
using tomery::libraryfs::AmazonSyncStarted;
using tomery::libraryfs::Engine;
using tomery::libraryfs::MemoryCredentialStore;
using tomery::libraryfs::StoredCookie;
using testsupport::LoopbackHTTP;
using namespace std::chrono_literals;

namespace {

// Seconds, like every time set through the fixture's clock; the waits below are therefore written
// as 3600 for an hour.
constexpr double start = 1'800'000'000;

// The page is JSON inside JSON: the inner object is dumped to text and stored as the string
// "body", so a reader has to parse twice. Without a next token the key is left out entirely, which
// marks the last page.
std::string listing(const nlohmann::json& items, std::optional<std::string> next) {
    nlohmann::json inner{{"itemsList", items}};
    if (next) inner["paginationToken"] = *next;
    return nlohmann::json{{"body", inner.dump()}}.dump();
}

// A test starts signed out even though SetUp already stores credentials, because the session state
// is kept separately in the engine's title store. Tests that need a session call signIn() first.
class AmazonSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        Engine::Setup setup;
        setup.folder = dir / "data";
        // The callback locks because a job can end on another thread than the test's, as it does
        // after runAndWait.
        setup.jobEnded = [this](const JobEnd& end) {
            std::scoped_lock lock(mutex);
            ends.push_back(end);
        };
        engine.emplace(std::move(Engine::open(std::move(setup)).value()));
        // The cookie's domain is the loopback address, so that it fits the server the tests run
        // against.
        credentials = std::make_shared<MemoryCredentialStore>(
            AmazonCredentials{{StoredCookie{"session-id", "s1", "127.0.0.1", "/", std::nullopt, true}}, "Agent"});
    }
    // The sync holds parts taken from the engine, so it is let go first. The engine is stopped
    // here, and not left to its destructor, while the mutex and vectors its callback uses still
    // exist: they are declared after the engine and so are destroyed before it.
    void TearDown() override {
        sync.reset();
        engine->stop();
    }

    // The argument has three meanings: an empty string, the default, points the reader at the
    // fixture's own server, any other text is used as the base URL, and nullopt leaves makeReader
    // unset so that the sync has no reader. Each call replaces the fixture's sync, so a reference
    // from an earlier call must not be used afterwards.
    AmazonSync& make(std::optional<std::string> server = std::string()) {
        AmazonSync::Parts parts;
        parts.store = engine->amazonTitles();
        parts.jobs = engine->jobs();
        parts.settings = engine->settings();
        parts.readStates = engine->readStates();
        parts.credentials = credentials;
        if (server) {
            const auto base = server->empty() ? http.url("/") : *server;
            parts.makeReader = [base](const AmazonCredentials& c, AmazonStore) {
                return std::make_shared<const CloudReaderClient>(base, c);
            };
        }
        parts.spacing = 3s;
        parts.progressCap = 40;
        // Returns at once, so the 3 s spacing costs no test time. The result tells the sync
        // whether to carry on: false means a stop was requested, possibly by the hook just before.
        parts.pause = [this](std::chrono::nanoseconds d, std::stop_token stop) {
            {
                std::scoped_lock lock(mutex);
                pauses.push_back(d);
            }
            // Runs after the lock is released, because a hook may finish a job, and the jobEnded
            // callback then takes the same mutex.
            if (pauseHook) pauseHook();
            return !stop.stop_requested();
        };
        parts.now = [this] { return now.load(); };
        parts.markedRead = [this](const std::vector<ReadStateChange>& changes) {
            std::scoped_lock lock(mutex);
            marked.push_back(changes);
        };
        sync = std::make_shared<AmazonSync>(std::move(parts));
        return *sync;
    }

    // The ASIN goes in with the insert, as null when there is none, and the author follows in a
    // separate update. Both must be in place before a run, since matching uses them.
    std::int64_t addBook(const std::string& title, const std::string& author, std::optional<std::string> asin) {
        const auto id = catalogtest::insertBook(*engine->database(), title, {asin ? DatabaseValue(*asin) : DatabaseValue()}, "\"asin\"");
        catalogtest::exec(*engine->database(), "UPDATE \"books\" SET \"author\" = ? WHERE \"id\" = ?", {author, id});
        return id;
    }

    // The scripted account: B001 read to the end (book 1 by its ASIN), B002 half way (book 2 by title and
    // author), B003 a sample; two pages.
    void scriptAccount() {
        // The handler picks the page by the token in the query: the first request gets two items
        // and the token p2, the request with p2 gets the sample and no further token, which ends
        // the listing.
        http.route("/kindle-library/search", [](const LoopbackHTTP::Request& r) {
            if (r.query().find("paginationToken=p2") != std::string::npos)
                return LoopbackHTTP::Response{200, listing({{{"asin", "B003"}, {"title", "A Sample"}, {"isSample", true}}}, {}), {}};
            return LoopbackHTTP::Response{
                200,
                listing({{{"asin", "B001"}, {"title", "First Book"}, {"authors", {"Doe, Jane"}}, {"percentageRead", 100}},
                         {{"asin", "B002"}, {"title", "Second Book"}, {"authors", {"Roe, Rick"}}}},
                        "p2"),
                {}};
        });
        http.route("/service/web/register/getDeviceToken",
                   LoopbackHTTP::Response{200, R"({"deviceSessionToken": "DT"})", {}});
        const std::string base = http.url("/");
        // Only the answer for B002 names a metadataUrl, so /meta is asked once. Position 51 lies
        // half way between the start 1 and the end 101 given there: 50 of 100. B001 gets a
        // position without a range to measure it against, but its listing already says 100
        // percent.
        http.route("/service/mobile/reader/startReading", [base](const LoopbackHTTP::Request& r) {
            if (r.query().find("asin=B002") != std::string::npos)
                return LoopbackHTTP::Response{
                    200, R"({"lastPageReadData": {"position": 51, "syncTime": 1800000000000}, "metadataUrl": ")" + base + R"(meta"})", {}};
            return LoopbackHTTP::Response{200, R"({"lastPageReadData": {"position": 900}})", {}};
        });
        http.route("/meta", LoopbackHTTP::Response{200, R"({"startPosition": 1, "endPosition": 101})", {}});
    }
    // Writes the session state straight to the store and leaves the credentials alone. A failed
    // assertion here leaves only this helper, so the calling test would go on.
    void signIn() { ASSERT_TRUE(engine->amazonTitles()->setSession(AmazonSession::signedIn, start - 100)); }
    AmazonSyncStatus status() { return engine->amazonTitles()->status().value(); }
    ReadState stateOf(std::int64_t book) {
        return static_cast<ReadState>(catalogtest::integer(*engine->database(), "SELECT \"readState\" FROM \"books\" WHERE \"id\" = ?", {book}));
    }
    // The path leaves out the query, so both listing pages would look alike; the added " p2" tells
    // them apart.
    std::vector<std::string> paths() {
        std::vector<std::string> p;
        for (const auto& r : http.log()) p.push_back(r.path() + (r.query().find("paginationToken=p2") != std::string::npos ? " p2" : ""));
        return p;
    }

    testsupport::TempDir dir;
    LoopbackHTTP http;
    std::optional<Engine> engine;
    std::shared_ptr<MemoryCredentialStore> credentials;
    std::shared_ptr<AmazonSync> sync;
    std::mutex mutex;
    std::vector<JobEnd> ends;
    std::vector<std::chrono::nanoseconds> pauses;
    std::vector<std::vector<ReadStateChange>> marked;
    std::function<void()> pauseHook;
    std::atomic<double> now{start};
};

TEST_F(AmazonSyncTest, ARunListsMatchesReadsPositionsAndMarksFinishedBooksRead) {
    // The title differs from the listed "First Book", so only the ASIN can match, and it must do
    // so across case. The second book has no ASIN and needs "Rick Roe" to equal "Roe, Rick".
    const auto first = addBook("Something Else", "Jane Doe", "b001");
    const auto second = addBook("Second Book", "Rick Roe", std::nullopt);
    scriptAccount();
    signIn();
    auto& s = make();
    ASSERT_TRUE(s.run({}));

    EXPECT_EQ(paths(), (std::vector<std::string>{"/kindle-library/search", "/kindle-library/search p2",
                                                 "/service/web/register/getDeviceToken",
                                                 "/service/mobile/reader/startReading",
                                                 "/service/mobile/reader/startReading", "/meta"}));
    // Six requests have five gaps, each with the full spacing; there is no pause before the first
    // or after the last.
    EXPECT_EQ(pauses, std::vector<std::chrono::nanoseconds>(5, 3s));
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].title, "Reading from Amazon");
    EXPECT_EQ(ends[0].detail, "Amazon: 3 titles, 2 in Tomery, 2 updated, marked 1 read");
    EXPECT_EQ(catalogtest::integer(*engine->database(), "SELECT \"total\" FROM \"jobs\""), 4);
    const auto row = status();
    EXPECT_EQ(row.titles, 3);
    EXPECT_EQ(row.matched, 2);
    EXPECT_EQ(row.updated, 2);
    EXPECT_EQ(row.lastSyncAt, start);
    EXPECT_FALSE(row.lastError);
    EXPECT_EQ(stateOf(first), ReadState::read);
    EXPECT_EQ(stateOf(second), ReadState::reading);
    // Only the finished book is reported as marked read. The second one also changes state, to
    // reading, but does not appear here.
    ASSERT_EQ(marked.size(), 1u);
    ASSERT_EQ(marked[0].size(), 1u);
    EXPECT_EQ(marked[0][0].after.bookID, first);

    // The session never leaves the requests.
    for (const auto& end : ends) EXPECT_EQ(end.detail.value_or("").find("s1"), std::string::npos);
}

TEST_F(AmazonSyncTest, AnEmptyAccountPrunesEverythingAndAsksForNoPositions) {
    http.route("/kindle-library/search", LoopbackHTTP::Response{200, listing(nlohmann::json::array(), {}), {}});
    // This title was stored ten seconds before the run. An empty listing counts as the whole
    // account, so the title has to be gone afterwards.
    ASSERT_TRUE(engine->amazonTitles()->recordListed({AmazonListed{"OLD", "Old", "", false, 0, {}, {}, AmazonMatch::none}}, start - 10));
    signIn();
    ASSERT_TRUE(make().run({}));
    EXPECT_EQ(paths(), std::vector<std::string>{"/kindle-library/search"});
    EXPECT_EQ(ends.at(0).detail, "Amazon: 0 titles, 0 in Tomery, 0 updated");
    EXPECT_TRUE(engine->amazonTitles()->allTitles().value().empty());
    EXPECT_TRUE(marked.empty());
}

TEST_F(AmazonSyncTest, FailuresBackOffAndExpiryStopsTheSession) {
    signIn();
    http.route("/kindle-library/search", LoopbackHTTP::Response{503, "busy", {}});
    auto& s = make();
    // The wait doubles with each failure from one hour up to a day: the sixth would be 115200 and
    // is held at 86400, as is the seventh. The clock moves 10 s per round, so each wait is seen to
    // count from its own failure.
    const std::vector<double> waits{3600, 7200, 14400, 28800, 57600, 86400, 86400};
    for (const double wait : waits) {
        ASSERT_TRUE(s.run({}));
        EXPECT_EQ(status().nextSyncAt, now.load() + wait);
        now = now + 10;
    }
    EXPECT_EQ(status().failures, 7);
    EXPECT_EQ(ends.back().outcome, JobEnd::Outcome::failed);
    EXPECT_EQ(ends.back().detail, status().lastError);

    // A sign-in clears the count; a Retry-After longer than the wait wins.
    signIn();
    // With the count cleared, the first wait would be 3600 again, so 7200 can only come from the
    // header.
    http.route("/kindle-library/search", LoopbackHTTP::Response{503, "busy", {{"Retry-After", "7200"}}});
    ASSERT_TRUE(s.run({}));
    EXPECT_EQ(status().nextSyncAt, now.load() + 7200);

    http.route("/kindle-library/search", LoopbackHTTP::Response{401, "", {}});
    // Taken before the 401 to show that expiry is not handled as a failure: neither the count nor
    // the next try moves. From then on a run is turned down until a new sign-in.
    const auto before = status();
    ASSERT_TRUE(s.run({}));
    EXPECT_EQ(status().session, AmazonSession::expired);
    EXPECT_EQ(status().failures, before.failures);
    EXPECT_EQ(status().nextSyncAt, before.nextSyncAt);
    EXPECT_EQ(s.runAndWait(), (AmazonSyncStarted{AmazonSyncStarted::Kind::notSignedIn, 0}));
}

TEST_F(AmazonSyncTest, ARefusedPositionEndsThePositionsButNotTheRun) {
    for (int i = 1; i <= 3; ++i) addBook("Book " + std::to_string(i), "Jane Doe", "b00" + std::to_string(i));
    nlohmann::json items = nlohmann::json::array();
    // The items carry no authors, and their title is not that of a book, so all three match by
    // ASIN alone.
    for (int i = 1; i <= 3; ++i) items.push_back({{"asin", "B00" + std::to_string(i)}, {"title", "Book"}});
    http.route("/kindle-library/search", LoopbackHTTP::Response{200, listing(items, {}), {}});
    http.route("/service/web/register/getDeviceToken", LoopbackHTTP::Response{200, R"({"deviceSessionToken": "DT"})", {}});
    int asked = 0;
    const std::string base = http.url("/");
    http.route("/service/mobile/reader/startReading", [&](const LoopbackHTTP::Request&) {
        // The first two positions are answered and the third is refused. The two already read are
        // kept, hence "2 updated", and the job still ends as finished with a note about progress.
        return ++asked == 3 ? LoopbackHTTP::Response{403, "", {}}
                            : LoopbackHTTP::Response{200, R"({"lastPageReadData": {"position": 5}, "metadataUrl": ")" + base + R"(meta"})", {}};
    });
    http.route("/meta", LoopbackHTTP::Response{200, R"({"startPosition": 1, "endPosition": 9})", {}});
    signIn();
    ASSERT_TRUE(make().run({}));
    EXPECT_EQ(ends.at(0).outcome, JobEnd::Outcome::finished);
    EXPECT_EQ(ends.at(0).detail, "Amazon: 3 titles, 3 in Tomery, 2 updated, progress wasn’t available");
}

TEST_F(AmazonSyncTest, AStopInAPauseAppliesWhatWasFoundAndLeavesTheStatus) {
    const auto first = addBook("Something Else", "Jane Doe", "b001");
    scriptAccount();
    signIn();
    auto& s = make();
    std::stop_source stop;
    int seen = 0;
    pauseHook = [&] {
        // The first pause comes before page two, so by the second one the listing is complete and
        // no position has been asked for.
        if (++seen == 2) stop.request_stop();  // in the pause before the device token
    };
    ASSERT_TRUE(s.run({}, stop.get_token()));
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].outcome, JobEnd::Outcome::stopped);
    EXPECT_EQ(ends[0].detail, "Reading from Amazon stopped");
    EXPECT_EQ(stateOf(first), ReadState::read);  // its listed 100 % was applied
    // A stopped run counts as neither a success nor a failure, so the schedule is left as it was.
    EXPECT_EQ(status().lastSyncAt, std::nullopt);
    EXPECT_EQ(status().failures, 0);
}

TEST_F(AmazonSyncTest, SyncNowAnswersOnceTheJobExists) {
    EXPECT_EQ(make().runAndWait().kind, AmazonSyncStarted::Kind::notSignedIn);  // nothing written
    EXPECT_TRUE(ends.empty());
    signIn();
    // The session is valid now, so the missing reader is the reason that remains for not starting.
    EXPECT_EQ(make(std::nullopt).runAndWait().kind, AmazonSyncStarted::Kind::noReader);

    std::mutex gate;
    std::condition_variable changed;
    bool release = false;
    // Holds the listing request until the test releases it, so the first run is certain to be in
    // progress during the checks below. runAndWait must return while this handler still blocks; if
    // it waited for the end of the run, the test would hang here.
    http.route("/kindle-library/search", [&](const LoopbackHTTP::Request&) {
        std::unique_lock lock(gate);
        changed.wait(lock, [&] { return release; });
        return LoopbackHTTP::Response{200, listing(nlohmann::json::array(), {}), {}};
    });
    auto& s = make();
    const auto started = s.runAndWait();
    ASSERT_EQ(started.kind, AmazonSyncStarted::Kind::started);
    EXPECT_GT(started.job, 0);
    EXPECT_EQ(s.runAndWait().kind, AmazonSyncStarted::Kind::alreadyRunning);
    EXPECT_FALSE(s.run({}));
    const auto held = s.syncNow();
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message, "Another Amazon sync is running.");
    {
        std::scoped_lock lock(gate);
        release = true;
    }
    changed.notify_all();
    // The run ends on another thread, so this polls for up to 5 s (500 times 10 ms) instead of
    // waiting forever.
    for (int i = 0; i < 500 && ends.empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].outcome, JobEnd::Outcome::finished);
    // The first run still holds the sync for a moment after its job has ended. A sync now returns only once its
    // own run has ended.
    auto now = s.syncNow();
    for (int i = 0; i < 500 && !now && now.error().message == "Another Amazon sync is running."; ++i) {
        std::this_thread::sleep_for(10ms);
        now = s.syncNow();
    }
    ASSERT_TRUE(now) << now.error().message;
    // Locked only after the run has ended; holding the mutex earlier would block the jobEnded
    // callback.
    std::scoped_lock lock(mutex);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[1].outcome, JobEnd::Outcome::finished);
}

TEST_F(AmazonSyncTest, SignInOutAndCheck) {
    auto& s = make();
    const AmazonCredentials fresh{{StoredCookie{"at-main", "x", "127.0.0.1", "/", std::nullopt, true}}, "UA"};
    http.route("/kindle-library/search", LoopbackHTTP::Response{200, listing(nlohmann::json::array(), {}), {}});
    ASSERT_TRUE(s.checkSignIn(fresh, AmazonStore::com));
    // The request carries the credentials passed in, not the "session-id" cookie stored in SetUp.
    EXPECT_EQ(http.log().at(0).header("Cookie"), std::vector<std::string>{"at-main=x"});
    EXPECT_EQ(status().session, AmazonSession::signedOut);  // a check stores nothing

    http.route("/kindle-library/search", LoopbackHTTP::Response{401, "", {}});
    const auto expired = s.checkSignIn(fresh, AmazonStore::com);
    ASSERT_FALSE(expired);
    ASSERT_TRUE(expired.error().amazon);
    EXPECT_EQ(expired.error().amazon->kind, tomery::libraryfs::AmazonSyncError::Kind::expired);

    // The route still answers 401, so signing in does not depend on a request being accepted; it
    // stores the credentials and sets the session.
    ASSERT_TRUE(s.signIn(fresh));
    EXPECT_EQ(status().session, AmazonSession::signedIn);
    EXPECT_EQ(credentials->load(), fresh);
    ASSERT_TRUE(s.signOut());
    EXPECT_EQ(status().session, AmazonSession::signedOut);
    EXPECT_EQ(credentials->load(), std::nullopt);

    EXPECT_TRUE(s.hasReader(AmazonStore::de));
    EXPECT_FALSE(make(std::nullopt).hasReader(AmazonStore::de));
    EXPECT_EQ(make(std::nullopt).checkSignIn(fresh, AmazonStore::com).error().amazon->kind,
              tomery::libraryfs::AmazonSyncError::Kind::noReader);
}

TEST_F(AmazonSyncTest, TheScheduleRunsWhatIsDue) {
    http.route("/kindle-library/search", LoopbackHTTP::Response{200, listing(nlohmann::json::array(), {}), {}});
    auto& s = make();
    const auto searches = [&] {
        std::size_t n = 0;
        for (const auto& r : http.log()) n += r.path() == "/kindle-library/search";
        return n;
    };
    ASSERT_TRUE(engine->settings()->set(SettingKeys::amazonSync(), true).wait());
    EXPECT_FALSE(s.runIfDue());  // signed out
    signIn();
    ASSERT_TRUE(s.runIfDue());   // never synced
    EXPECT_EQ(searches(), 1u);
    // A successful sync is repeated after six hours: at five it is not yet due, at exactly six it
    // is.
    now = start + 5 * 3600;
    EXPECT_FALSE(s.runIfDue());
    now = start + 6 * 3600;
    EXPECT_TRUE(s.runIfDue());
    // A failure: due again at its next try, not before, though it failed.
    ASSERT_TRUE(engine->amazonTitles()->recordFailure("Amazon didn’t answer", now + 7200, now));
    const double failedAt = now;
    now = failedAt + 3600;
    EXPECT_FALSE(s.runIfDue());
    now = failedAt + 7200;
    // Only two hours have passed since the last success, so after a failure the recorded next try
    // takes the place of the six-hour interval.
    EXPECT_TRUE(s.runIfDue());
    EXPECT_EQ(searches(), 3u);
    ASSERT_TRUE(engine->settings()->set(SettingKeys::amazonSync(), false).wait());
    EXPECT_FALSE(s.runIfDue());
    ASSERT_TRUE(engine->settings()->set(SettingKeys::amazonSync(), true).wait());
    ASSERT_TRUE(engine->amazonTitles()->markExpired("gone", now));
    EXPECT_FALSE(s.runIfDue());

    // The loop: waits while a job runs, asking every minute, then looks once an hour.
    signIn();
    now = now + 6 * 3600;
    // Drops the pauses of earlier runs, so that the list compared below holds only those of the
    // loop.
    pauses.clear();
    const auto busy = engine->jobs()->start("Adding books", 1);
    std::stop_source stop;
    int wakes = 0;
    // The second wake ends the blocking job and the fourth stops the loop; without that stop
    // runSchedule would not return.
    pauseHook = [&] {
        ++wakes;
        if (wakes == 2) (void)engine->jobs()->finish(*busy);
        if (wakes == 4) stop.request_stop();
    };
    const auto before = searches();
    s.runSchedule(600s, stop.get_token());
    // The first 600 s is the delay passed in. The job is still running then, so 60 s follow; after
    // that the job is gone and the sync runs. Its single request needs no spacing pause. The clock
    // stands still, so the look an hour later finds nothing due, which is why only one search is
    // added.
    EXPECT_EQ(pauses, (std::vector<std::chrono::nanoseconds>{600s, 60s, 1h, 1h}));
    EXPECT_EQ(searches(), before + 1);
}

TEST(AmazonSetupsTest, OnlyALoopbackServerGivesATestLaunchAReader) {
    auto credentials = std::make_shared<MemoryCredentialStore>();
    EXPECT_EQ(AmazonSetups::live(credentials).syncsAfter, std::chrono::seconds(600));
    // No delay is set here, whereas the live setup has ten minutes.
    EXPECT_EQ(AmazonSetups::fixture(credentials, "http://127.0.0.1:9/").syncsAfter, std::nullopt);
    testsupport::TempDir dir;
    // A server that is not on loopback is ignored even when it is given, so a test launch cannot
    // reach the real service by way of a wrong setting.
    for (const auto& [server, reader] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {"http://127.0.0.1:9/", true}, {"https://read.amazon.com/", false}, {std::nullopt, false}}) {
        Engine::Setup setup;
        setup.folder = dir / "data";
        setup.amazonSetup = AmazonSetups::fixture(credentials, server);
        auto engine = Engine::open(std::move(setup)).value();
        EXPECT_EQ(engine.amazon()->hasReader(AmazonStore::com), reader) << server.value_or("none");
        // Each round opens the same folder again, so the engine is stopped before the next one
        // starts.
        engine.stop();
    }
}

}  // namespace
