#include "Catalog/Settings/SettingKeys.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "LibraryFS/Import/FolderWatcher.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace tomery::catalog;
using namespace tomery::libraryfs;
using namespace std::chrono_literals;

namespace {

int threadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (predicate()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return predicate();
}

struct RecordingIndexer : SpotlightIndexer {
    std::atomic<int> starts{0};
    std::atomic<int> refreshes{0};
    void start(std::stop_token) override { ++starts; }
    void refresh() override { ++refreshes; }
};

struct RecordingSchedule : ReleaseChecking, AmazonSyncing {
    std::atomic<int> runs{0};
    void runSchedule(std::chrono::steady_clock::duration, std::stop_token stop) override {
        ++runs;
        TaskGroup::sleep(std::chrono::hours(1), stop);  // runs for the life of the engine
    }
};

class EngineTest : public ::testing::Test {
protected:
    Engine::Setup setup() {
        Engine::Setup s;
        s.folder = dir.path() / "data";
        return s;
    }
    std::int64_t jobsTitled(Engine& engine, const std::string& title) {
        auto count = engine.database->read([&](Connection& c) {
            return c.fetchValue<std::int64_t>("SELECT count(*) FROM \"jobs\" WHERE \"title\" = ?", {title});
        });
        return count && *count ? **count : -1;
    }
    testsupport::TempDir dir;
};

TEST_F(EngineTest, ACatalogThatCantBeOpenedGivesAnErrorAndNoEngine) {
    const int before = threadCount();
    auto s = setup();
    testsupport::writeFile(s.folder, "not a folder");
    auto engine = Engine::open(s);
    ASSERT_FALSE(engine);
    EXPECT_EQ(threadCount(), before);
}

TEST_F(EngineTest, WithoutSchedulesExactlySixTasksStartAndStopLeavesNoThread) {
    const int before = threadCount();
    {
        auto engine = Engine::open(setup());
        ASSERT_TRUE(engine) << engine.error().description();
        EXPECT_EQ(engine->startedTasks(),
                  (std::vector<std::string>{"settings observation", "folder watcher", "long-description indexing",
                                            "unfinished re-sort", "backup bookkeeping", "Recently Deleted repair"}));
        EXPECT_TRUE(std::filesystem::exists(engine->database ? dir.path() / "data" / "tomery.sqlite" : ""));
        EXPECT_FALSE(std::filesystem::exists(engine->coversFolder));  // made by its first writer
        engine->stop();
    }
    EXPECT_TRUE(eventually([&] { return threadCount() == before; })) << threadCount() << " vs " << before;
}

TEST_F(EngineTest, EverySetUpScheduleAddsItsTaskInOrder) {
    auto s = setup();
    auto schedules = std::make_shared<RecordingSchedule>();
    auto indexer = std::make_shared<RecordingIndexer>();
    s.releaseSetup.checksAfter = 0s;
    s.releaseSetup.checker = [schedules](const ReleaseSetup::Context&) { return schedules; };
    s.amazonSetup.syncsAfter = 0s;
    s.amazonSetup.sync = [schedules](const AmazonSetup::Context&) { return schedules; };
    s.spotlightSetup.startsAfter = 0s;
    s.spotlightSetup.indexer = [indexer](const SpotlightSetup::Context&) { return indexer; };
    s.dailyWorkAfter = 1h;
    auto engine = Engine::open(s);
    ASSERT_TRUE(engine);
    const auto names = engine->startedTasks();
    ASSERT_EQ(names.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(names.begin() + 6, names.end()),
              (std::vector<std::string>{"release schedule", "Amazon schedule", "Spotlight start", "daily work"}));
    EXPECT_TRUE(eventually([&] { return schedules->runs == 2 && indexer->starts == 1; }));
    engine->stop();  // ends the schedules and the daily work's first wait
}

TEST_F(EngineTest, SettingReactions) {
    auto s = setup();
    auto indexer = std::make_shared<RecordingIndexer>();
    s.spotlightSetup.indexer = [indexer](const SpotlightSetup::Context&) { return indexer; };
    auto engine = Engine::open(s);
    ASSERT_TRUE(engine);
    auto& settings = *engine->settings;
    // Let the observation take its first snapshot: reactions fire only for later changes.
    std::this_thread::sleep_for(300ms);
    auto added = engine->database->write([](Connection& c) {
        return c.execute("INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", "
                         "\"author\", \"authorSort\", \"authorLastNameSort\", \"addedAt\") VALUES "
                         "('/nowhere/a.epub', 1, 1, 'A', 'a', 'Ann Author', 'author, ann', 'author, ann', 1)");
    });
    ASSERT_TRUE(added);

    ASSERT_TRUE(settings.set(SettingKeys::spotlight(), false).wait());
    EXPECT_TRUE(eventually([&] { return indexer->refreshes == 1; }));

    ASSERT_TRUE(settings.set(SettingKeys::authorSort(), AuthorOrder::asWritten).wait());
    EXPECT_TRUE(eventually([&] { return jobsTitled(*engine, "Re-sorting books") == 1 && !engine->resorter->isRunning(); }));
    EXPECT_FALSE(engine->books->needsResort().value_or(true));
    ASSERT_TRUE(settings.set(SettingKeys::titleArticles(), false).wait());
    EXPECT_TRUE(eventually([&] { return jobsTitled(*engine, "Re-sorting books") == 2 && !engine->resorter->isRunning(); }));
    EXPECT_FALSE(engine->books->needsResort().value_or(true));

    // Turning "keep files updated" off fires nothing; on again updates the out-of-date files.
    ASSERT_TRUE(engine->database->write([](Connection& c) {
        return c.execute("UPDATE \"books\" SET \"isManaged\" = 1, \"fileOutOfDate\" = 1");
    }));
    ASSERT_TRUE(settings.set(SettingKeys::keepFilesUpdated(), false).wait());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(jobsTitled(*engine, "Updating book files"), 0);
    ASSERT_TRUE(settings.set(SettingKeys::keepFilesUpdated(), true).wait());
    EXPECT_TRUE(eventually([&] { return jobsTitled(*engine, "Updating book files") == 1; }));

    // A new watched folder restarts the watcher on it.
    const auto inbox = dir.path() / "inbox";
    std::filesystem::create_directories(inbox);
    ASSERT_TRUE(settings.set(SettingKeys::watchFolderEnabled(), true).wait());
    ASSERT_TRUE(settings.set(SettingKeys::watchFolder(), WatchedFolder{inbox.string(), std::nullopt}).wait());
    EXPECT_TRUE(eventually([&] { return engine->watcher->watchedFolder() == inbox; }));
    engine->stop();
}

TEST_F(EngineTest, TheWatchedFolderFeedsTheBookImporter) {
    auto s = setup();
    const auto inbox = dir.path() / "inbox";
    std::filesystem::create_directories(inbox);
    {
        auto engine = Engine::open(s);
        ASSERT_TRUE(engine);
        ASSERT_TRUE(engine->settings->set(SettingKeys::watchFolder(), WatchedFolder{inbox.string(), std::nullopt}).wait());
        ASSERT_TRUE(engine->settings->set(SettingKeys::watchFolderEnabled(), true).wait());
        engine->stop();
    }
    // A file that arrives while nothing runs is offered at the next launch.
    std::this_thread::sleep_for(1100ms);
    testsupport::writeFile(inbox / "new.epub", "book");
    auto engine = Engine::open(s);
    ASSERT_TRUE(engine);
    EXPECT_TRUE(eventually([&] { return !engine->adder->offers().empty(); }, 15s));
    const auto offers = engine->adder->offers();
    ASSERT_FALSE(offers.empty());
    EXPECT_EQ(offers.front().urls, std::vector<std::filesystem::path>{inbox / "new.epub"});
    engine->stop();
}

}  // namespace
