/*
 * Drives a ReleaseChecker against a real engine in a temporary folder, with a scripted source and
 * a clock that never really waits. A check asks the source about each series to visit, pausing in
 * between, records the outcome with the engine, hands new volumes to the announcing callback and
 * then ends its job. The fixture collects job ends, announcements and pauses under one mutex, and
 * time moves when a test changes a number. A series' first complete answer is only a baseline, so
 * tests of announcements run two checks.
 */
#include "SeriesWatch/ReleaseChecker.hpp"

#include "../catalog/CatalogTestSupport.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <thread>

using namespace tomery::serieswatch;
using namespace tomery::catalog;
using tomery::libraryfs::Engine;

namespace {

// Notes the name of each series asked about, then answers with the function the test put in reply.
// The mutex guards only asked; tests exchange reply between checks, when no lookup is running.
struct ScriptedSource final : ReleaseSource {
    std::function<LookupResult(const SeriesLookup&, std::stop_token)> reply;
    mutable std::mutex mutex;
    mutable std::vector<std::string> asked;

    std::string name() const override { return "Scripted"; }
    LookupResult lookUp(const SeriesLookup& series, std::stop_token stop) const override {
        {
            std::scoped_lock lock(mutex);
            asked.push_back(series.name);
        }
        // The lock is released before this call, so a reply that blocks, as in the test of
        // overlapping checks, doesn't hold it.
        return reply(series, stop);
    }
};

FoundVolume numbered(double index) {
    return FoundVolume{"Volume " + seriesPositionText(index), index, std::nullopt, std::nullopt, {}, {}};
}

class ReleaseCheckerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Engine::Setup setup;
        setup.folder = dir / "data";
        setup.jobEnded = [this](const JobEnd& end) {
            std::scoped_lock lock(mutex);
            ends.push_back(end);
        };
        engine.emplace(std::move(Engine::open(std::move(setup)).value()));
    }
    // Stops the engine while the mutex and ends still exist. They are declared after the engine
    // and so destroyed before it, and its callback writes to them.
    void TearDown() override { engine->stop(); }

    // Books #1 and #2 of each series, followed; a source that knows volumes 1-3 of every series.
    void follow(const std::vector<std::string>& names) {
        for (const auto& name : names) {
            for (double index : {1.0, 2.0})
                catalogtest::insertBook(*engine->database(), name + " " + seriesPositionText(index), {name, index},
                                        "\"seriesName\", \"seriesIndex\"");
            // A failed assertion leaves only this helper, and the calling test goes on.
            ASSERT_TRUE(engine->following()->follow(name, 100));
        }
    }

    std::shared_ptr<ReleaseChecker> checker(std::shared_ptr<const ReleaseSource> source) {
        ReleaseChecker::Parts parts{engine->following(), engine->jobs(), engine->settings(), std::move(source),
                                    [this](const std::vector<ReleaseNotice>& notices) {
                                        std::scoped_lock lock(mutex);
                                        found.push_back(notices);
                                        // Keeps how many jobs had ended at the moment of
                                        // announcing, so a test can tell that the announcement
                                        // came before its own job's end.
                                        foundBeforeEnd.push_back(ends.size());
                                    },
                                    std::chrono::seconds(1),
                                    ReleaseChecker::Clock{[this] { return now; },
                                                          [this](std::chrono::nanoseconds d, std::stop_token stop) {
                                                              {
                                                                  std::scoped_lock lock(mutex);
                                                                  sleeps.push_back(d);
                                                              }
                                                              // Called outside the lock, because a hook may end a
                                                              // job, and the callback for that takes the same
                                                              // mutex.
                                                              if (sleepHook) sleepHook();
                                                              // Read after the hook, so a hook that requests a
                                                              // stop already makes this sleep answer false.
                                                              return !stop.stop_requested();
                                                          }}};
        return std::make_shared<ReleaseChecker>(std::move(parts));
    }

    std::shared_ptr<ScriptedSource> source(std::function<LookupResult(const SeriesLookup&, std::stop_token)> reply) {
        auto s = std::make_shared<ScriptedSource>();
        s->reply = std::move(reply);
        return s;
    }
    static LookupResult volumes(std::vector<double> indexes) {
        // The last value marks the answer as not partial, so it can set a baseline.
        SourceAnswer answer{"Scripted", std::nullopt, {}, false};
        for (double i : indexes) answer.volumes.push_back(numbered(i));
        return answer;
    }

    std::int64_t total(const std::string& title) {
        return catalogtest::integer(*engine->database(), "SELECT \"total\" FROM \"jobs\" WHERE \"title\" = ?", {title});
    }
    FollowedSeries row(const std::string& name) { return engine->following()->followedSeries(name).value().value(); }

    testsupport::TempDir dir;
    std::optional<Engine> engine;
    std::mutex mutex;
    std::vector<JobEnd> ends;
    std::vector<std::vector<ReleaseNotice>> found;
    std::vector<std::size_t> foundBeforeEnd;
    std::vector<std::chrono::nanoseconds> sleeps;
    std::function<void()> sleepHook;
    double now = 1'000'000;
};

// The number of series checked appears only when nothing is new. Otherwise the volumes are added
// up, as in 2 + 1 + 2 = 5 for three series, and a lone series is named. The failure text takes the
// first error and adds how many series failed, unless just one was checked.
TEST(ReleaseCheckerTexts, SummariesAndFailures) {
    const auto notice = [](std::string series, std::size_t n) {
        // Only the number of releases matters to the text, so n default ones will do.
        return ReleaseNotice{std::move(series), std::vector<SeriesRelease>(n)};
    };
    EXPECT_EQ(ReleaseChecker::summary({}, 4), "Nothing new in 4 series");
    EXPECT_EQ(ReleaseChecker::summary({}, 1), "Nothing new in 1 series");
    EXPECT_EQ(ReleaseChecker::summary({notice("Salt Kings", 1)}, 3), "1 new volume in Salt Kings");
    EXPECT_EQ(ReleaseChecker::summary({notice("Salt Kings", 2)}, 2), "2 new volumes in Salt Kings");
    EXPECT_EQ(ReleaseChecker::summary({notice("A", 1), notice("B", 1)}, 2), "2 new volumes in 2 series");
    EXPECT_EQ(ReleaseChecker::summary({notice("A", 2), notice("B", 1), notice("C", 2)}, 9), "5 new volumes in 3 series");
    EXPECT_EQ(ReleaseChecker::failureText({"X"}, 1), "X");
    EXPECT_EQ(ReleaseChecker::failureText({"X"}, 3), "X, for 1 of 3 series");
    EXPECT_EQ(ReleaseChecker::failureText({"X", "Y"}, 9), "X, for 2 of 9 series");
}

TEST_F(ReleaseCheckerTest, AFailingSeriesFailsTheJobAfterEverySeriesWasAsked) {
    follow({"Amber", "Birch", "Cedar"});
    auto scripted = source([](const SeriesLookup& s, std::stop_token) -> LookupResult {
        if (s.name == "Birch") return std::unexpected(ReleaseSourceError::unavailable("Scripted", 503));
        return volumes({1, 2, 3, 4});
    });
    auto check = checker(scripted);
    // A first complete answer sets the baseline and announces nothing; the second announces what is new.
    ASSERT_TRUE(check->checkNow(std::nullopt));
    EXPECT_TRUE(found.empty());
    // The library holds volumes 1 and 2, but 3 and 4 already belong to the baseline, so only 5 is
    // new in the second check.
    scripted->reply = [](const SeriesLookup& s, std::stop_token) -> LookupResult {
        if (s.name == "Birch") return std::unexpected(ReleaseSourceError::unavailable("Scripted", 503));
        return volumes({1, 2, 3, 4, 5});
    };
    now += 10;
    // True means that the check ran, not that it went well: this job fails.
    ASSERT_TRUE(check->checkNow(std::nullopt));

    EXPECT_EQ(scripted->asked, (std::vector<std::string>{"Amber", "Birch", "Cedar", "Amber", "Birch", "Cedar"}));
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[1].title, "Checking for New Releases");
    EXPECT_EQ(ends[1].outcome, JobEnd::Outcome::failed);
    EXPECT_EQ(ends[1].detail, "Scripted didn't answer (HTTP 503), for 1 of 3 series");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(foundBeforeEnd[0], 1u);  // announced before the second job ended
    ASSERT_EQ(found[0].size(), 2u);
    EXPECT_EQ(found[0][0].series, "Amber");
    EXPECT_EQ(found[0][1].series, "Cedar");
    // Three series need two pauses, between them and not after the last, so two checks make four.
    EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>(4, std::chrono::seconds(1))));
    EXPECT_EQ(row("Birch").failures, 2);
    EXPECT_EQ(row("Birch").lastError, "Scripted didn't answer (HTTP 503)");
    EXPECT_EQ(row("Amber").failures, 0);
}

TEST_F(ReleaseCheckerTest, ChecksThatFindNothingToVisitMakeNoJob) {
    auto scripted = source([](const SeriesLookup&, std::stop_token) { return volumes({}); });
    auto check = checker(scripted);
    EXPECT_TRUE(check->checkNow(std::nullopt));  // nothing followed
    follow({"Salt Kings"});
    // An unknown name is no error: the answer is still true, and no job is made.
    EXPECT_TRUE(check->checkNow(std::string("Nope")));
    EXPECT_TRUE(ends.empty());
    EXPECT_TRUE(scripted->asked.empty());

    EXPECT_TRUE(check->checkNow(std::string("SALT KINGS")));  // letter case doesn't count
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].outcome, JobEnd::Outcome::finished);
    EXPECT_EQ(ends[0].detail, "Nothing new in 1 series");
    // Not due again for six hours: an unforced check visits nothing.
    now += 21599;
    // Six hours are 21600 seconds, so the series is one second short of due. The false asks for a
    // check that respects this, whereas checkNow visits regardless.
    EXPECT_TRUE(check->check(false, std::nullopt));
    EXPECT_EQ(ends.size(), 1u);
}

TEST_F(ReleaseCheckerTest, OneFailingSeriesByNameFailsWithItsOwnText) {
    follow({"Salt Kings"});
    auto check = checker(source([](const SeriesLookup&, std::stop_token) -> LookupResult {
        return std::unexpected(ReleaseSourceError::failed("Fixture", "boom"));
    }));
    EXPECT_TRUE(check->checkNow(std::string("Salt Kings")));
    ASSERT_EQ(ends.size(), 1u);
    // With a single series the "for 1 of 1 series" part is left out.
    EXPECT_EQ(ends[0].detail, "Fixture: boom");
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(ReleaseCheckerTest, WithoutASourceTheJobFailsAndNoSeriesIsTouched) {
    follow({"Salt Kings"});
    auto check = checker(nullptr);
    EXPECT_FALSE(check->hasSource());
    EXPECT_TRUE(check->checkNow(std::nullopt));
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].outcome, JobEnd::Outcome::failed);
    EXPECT_EQ(ends[0].detail, "This launch has no release source");
    // The job still counts the one series it would have visited, though its row stays unchecked.
    EXPECT_EQ(total("Checking for New Releases"), 1);
    EXPECT_FALSE(row("Salt Kings").checkedAt);
    EXPECT_TRUE(found.empty());
}

TEST_F(ReleaseCheckerTest, ACheckAskedForDuringOneAnswersFalseAtOnce) {
    follow({"Salt Kings"});
    std::mutex gate;
    std::condition_variable changed;
    bool entered = false, release = false;
    auto check = checker(source([&](const SeriesLookup&, std::stop_token) {
        std::unique_lock lock(gate);
        entered = true;
        changed.notify_all();
        // The wait gives up the gate while it blocks, which lets the test thread take it to see
        // entered and to set release.
        changed.wait(lock, [&] { return release; });
        return volumes({});
    }));
    std::jthread first([&] { EXPECT_TRUE(check->checkNow(std::nullopt)); });
    {
        std::unique_lock lock(gate);
        // Without this wait the test thread's own check could come first and block in the source
        // for good, as only this thread sets release.
        changed.wait(lock, [&] { return entered; });
    }
    EXPECT_FALSE(check->checkNow(std::nullopt));
    EXPECT_FALSE(check->check(false, std::nullopt));
    {
        std::scoped_lock lock(gate);
        release = true;
    }
    changed.notify_all();
    // Joined before ends is read, so the first check is over by then. release stays true, and the
    // later check passes the gate without waiting.
    first.join();
    EXPECT_EQ(ends.size(), 1u);
    now += 10;
    EXPECT_TRUE(check->checkNow(std::nullopt));  // free again
    EXPECT_EQ(ends.size(), 2u);
}

TEST_F(ReleaseCheckerTest, AStoppedCheckStillAnnouncesWhatItRecorded) {
    follow({"Amber", "Birch", "Cedar"});
    auto scripted = source([](const SeriesLookup&, std::stop_token) { return volumes({1, 2, 3}); });
    auto check = checker(scripted);
    ASSERT_TRUE(check->checkNow(std::nullopt));  // the baseline
    // Drops what the baseline check noted, so the comparison below covers the second check alone.
    scripted->asked.clear();
    sleeps.clear();
    scripted->reply = [](const SeriesLookup&, std::stop_token) { return volumes({1, 2, 3, 4}); };
    std::stop_source stop;
    sleepHook = [&] { stop.request_stop(); };  // stopped during the pause after the first series
    now += 10;
    ASSERT_TRUE(check->check(true, std::nullopt, stop.get_token()));
    // The stopped pause keeps Birch and Cedar from being asked, but Amber's new volume 4 was
    // recorded before it and must still be announced.
    EXPECT_EQ(scripted->asked, std::vector<std::string>{"Amber"});
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[1].outcome, JobEnd::Outcome::stopped);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0][0].series, "Amber");
    EXPECT_EQ(found[0][0].releases.size(), 1u);
    EXPECT_EQ(row("Amber").checkedAt, 1'000'010);
    EXPECT_EQ(row("Cedar").checkedAt, 1'000'000);  // not visited again
}

TEST_F(ReleaseCheckerTest, AStoreThatCantListTheSeriesFailsTheJob) {
    follow({"Salt Kings"});
    // Done after follow, which needs the table. Listing the series then fails in the database, and
    // the job's detail carries an error text that names the table.
    catalogtest::exec(*engine->database(), "ALTER TABLE \"followedSeries\" RENAME TO \"followedSeriesGone\"");
    auto check = checker(source([](const SeriesLookup&, std::stop_token) { return volumes({}); }));
    EXPECT_TRUE(check->checkNow(std::nullopt));
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].title, "Checking for New Releases");
    EXPECT_EQ(ends[0].outcome, JobEnd::Outcome::failed);
    EXPECT_NE(ends[0].detail.value_or("").find("followedSeries"), std::string::npos) << ends[0].detail.value_or("");
}

// The pauses trace the schedule: 300 s before the first look, 60 s twice while another job runs,
// an hour after the round that found checks off, and an hour after the round that checked. The
// hook makes its changes during these pauses, so the next look sees them.
TEST_F(ReleaseCheckerTest, TheScheduleWaitsForQuietAndHonoursTheSetting) {
    follow({"Salt Kings"});
    auto scripted = source([](const SeriesLookup&, std::stop_token) { return volumes({}); });
    auto check = checker(scripted);
    std::stop_source stop;
    const auto busy = engine->jobs()->start("Adding books", 3);
    ASSERT_TRUE(busy);
    // Waits for the write, so the schedule doesn't start on the setting's former value.
    ASSERT_TRUE(engine->settings()->set(SettingKeys::releaseChecks(), false).wait());
    int wakes = 0;
    sleepHook = [&] {
        ++wakes;
        if (wakes == 3) (void)engine->jobs()->finish(*busy);   // the import ends after two polls
        if (wakes == 4) (void)engine->settings()->set(SettingKeys::releaseChecks(), true).wait();
        // Sleeps return at once here, so only this stop ends the schedule.
        if (wakes == 5) stop.request_stop();
    };
    check->runSchedule(std::chrono::seconds(300), stop.get_token());
    using namespace std::chrono_literals;
    EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{300s, 60s, 60s, 1h, 1h}));
    // The first round found "releaseChecks" off; the second checked.
    EXPECT_EQ(scripted->asked, std::vector<std::string>{"Salt Kings"});
}

}  // namespace
