#include "LibraryFS/Engine/Engine.hpp"

#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Observation/TimerQueue.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Stores/BackupStore.hpp"
#include "Catalog/Stores/ReadStateStore.hpp"
#include "LibraryFS/Covers/CoverLoader.hpp"
#include "LibraryFS/Covers/CoverThumbnails.hpp"
#include "LibraryFS/Engine/DailyWork.hpp"
#include "LibraryFS/Files/BookDeleter.hpp"
#include "LibraryFS/Files/BookEditor.hpp"
#include "LibraryFS/Files/EPUBBookTagger.hpp"
#include "LibraryFS/Files/LibraryFiles.hpp"
#include "LibraryFS/Files/LibrarySweep.hpp"
#include "LibraryFS/Files/ReaderFiles.hpp"
#include "LibraryFS/Import/FolderWatcher.hpp"
#include "LibraryFS/Import/ImportJournal.hpp"
#include "Metadata/CoreLog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace tomery::libraryfs {

using namespace tomery::catalog;

namespace {

constexpr std::string_view logCategory = "org.quennet.tomery.engine";
// The pause before the settings are watched again after a failed read, doubling up to the limit; an observation
// that ran longer than the limit starts again from the first pause.
constexpr std::chrono::seconds observationRetry{1};
constexpr std::chrono::seconds observationRetryLimit{30};

// An action on a service that does nothing once the service is gone.
template <class T, class Action>
std::function<void()> weakly(const std::shared_ptr<T>& target, Action action) {
    return [target = std::weak_ptr<T>(target), action = std::move(action)] {
        if (auto t = target.lock()) action(*t);
    };
}

// A service whose task runs a schedule for the life of the engine, begun after `firstDelay`; none without a delay.
template <class Schedule>
Service scheduled(std::string name, const std::shared_ptr<Schedule>& schedule,
                  std::optional<std::chrono::steady_clock::duration> firstDelay) {
    Service service{std::move(name)};
    if (firstDelay)
        service.start = [schedule, first = *firstDelay](std::stop_token stop) { schedule->runSchedule(first, stop); };
    return service;
}

}  // namespace

std::filesystem::path Engine::defaultFolder() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return std::filesystem::path(data) / "Tomery";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/") / ".local" / "share" / "Tomery";
}

std::expected<Engine, DatabaseError> Engine::open(Setup setup) {
    auto lock = setup.lock;
    if (!lock) {
        auto taken = EngineLock::acquire(setup.folder);
        if (!taken) {
            const auto error = taken.error();
            if (error.value() == EWOULDBLOCK)
                return std::unexpected(DatabaseError::fileSystem(EWOULDBLOCK, EngineLock::heldMessage));
            return std::unexpected(DatabaseError::fileSystem(
                error.value(), fmt::format("The folder {} can't be used: {}", setup.folder.string(), error.message())));
        }
        lock = std::move(*taken);
    }
    auto opened = TomeryDatabase::openThenPrepare(setup.folder);
    if (!opened) return std::unexpected(opened.error());
    Engine engine;
    engine.parts_ = std::make_shared<Parts>();
    engine.parts_->lock = std::move(lock);
    build(*engine.parts_, setup, *opened);
    engine.recover(setup);
    engine.startServices(setup);
    return engine;
}

// Every store and service, in the order each one's collaborators exist.
void Engine::build(Parts& e, const Setup& setup, const std::shared_ptr<DatabasePool>& db) {
    const auto& folder = setup.folder;
    e.database = db;
    e.workers = std::make_shared<WorkerPool>(workerLimit);
    e.tasks = std::make_shared<TaskGroup>(e.workers);
    e.books = std::make_shared<BookStore>(db);
    e.queries = std::make_shared<LibraryQueries>(db);
    e.jobs = std::make_shared<JobStore>(db, setup.jobEnded ? setup.jobEnded : [](const JobEnd&) {});
    e.benchmarks = std::make_shared<CatalogBenchmarks>(db);

    e.coversFolder = folder / "Covers";
    const CoverThumbnails thumbnails(e.coversFolder);
    e.covers = std::make_shared<CoverLoader>(thumbnails);
    auto forgetCover = [cache = std::weak_ptr<CoverLoader>(e.covers)](std::int64_t bookID) {
        if (auto c = cache.lock()) c->forget(bookID);
    };
    auto sharedThumbnails = std::make_shared<CoverThumbnails>(thumbnails);
    e.importer = std::make_shared<LibraryImporter>(e.books, e.jobs, sharedThumbnails, forgetCover, e.workers);

    e.settings = std::make_shared<SettingsStore>(db);
    e.devices = std::make_shared<DeviceStore>(db);
    e.people = std::make_shared<PeopleStore>(db);
    e.readStates = std::make_shared<ReadStateStore>(db, e.books->edits());
    e.collections = std::make_shared<CollectionStore>(db);
    e.following = std::make_shared<SeriesFollowStore>(db);

    const auto& releaseSetup = setup.releaseSetup;
    e.releaseToken = releaseSetup.token;
    e.releaseCacheFolder = folder / "Release Cache";
    e.releases = releaseSetup.checker({e.following, e.jobs, e.settings, e.releaseCacheFolder, releaseSetup.token,
                                       std::chrono::seconds(1), releaseSetup.found});

    e.sender = std::make_shared<DeviceSender>(DeviceSender::Parts{e.books, e.jobs, e.settings, e.devices, e.people,
                                                                  e.readStates, setup.finder,
                                                                  setup.copier,
                                                                  setup.eject});
    e.reading = std::make_shared<ReadingStore>(db);
    e.kindleSends = std::make_shared<KindleSendStore>(db);
    e.mailer = setup.kindleMail.mailer;
    e.kindleMail = setup.kindleMail.sender({e.books, e.jobs, e.settings, e.kindleSends, e.mailer, e.tasks});

    const auto& amazonSetup = setup.amazonSetup;
    e.amazonTitles = std::make_shared<AmazonSyncStore>(db);
    e.amazon = amazonSetup.sync({e.amazonTitles, e.jobs, e.settings, e.readStates, amazonSetup.credentials,
                                 std::chrono::seconds(3), 40, amazonSetup.markedRead});

    const auto& spotlightSetup = setup.spotlightSetup;
    e.spotlightState = std::make_shared<SpotlightStore>(db);
    e.spotlight = spotlightSetup.indexer(
        {e.spotlightState, e.jobs, e.settings, spotlightSetup.index, e.coversFolder, spotlightSetup.settle, e.tasks});

    // The three folders of the data directory exist from the start (a failure shows at their first writer).
    for (const auto& made : {e.coversFolder, e.releaseCacheFolder, folder / "Recently Deleted"}) {
        std::error_code ignored;
        std::filesystem::create_directories(made, ignored);
    }

    e.indexingTimers = std::make_shared<TimerQueue>();
    e.summaries = std::make_shared<SummaryIndexer>(std::make_shared<SummaryIndexStore>(db), e.jobs,
                                                   std::chrono::milliseconds(500),
                                                   ObservationRuntime{e.indexingTimers, e.indexingTimers});
    e.readerFiles = std::make_shared<ReaderFiles>(e.books);
    e.fixes = std::make_shared<FixStore>(db);

    e.recentlyDeletedFolder = folder / "Recently Deleted";
    e.files = std::make_shared<LibraryFiles>(e.books, e.jobs, e.settings, std::make_shared<EPUBBookTagger>(),
                                             e.recentlyDeletedFolder, LibraryFiles::defaultDelay, e.workers,
                                             folder / MovePlan::fileName);
    e.editor = std::make_shared<BookEditor>(
        e.books, e.jobs, [files = std::weak_ptr<LibraryFiles>(e.files)](const std::vector<std::int64_t>& bookIDs) {
            if (auto f = files.lock()) f->bookChanged(bookIDs);
        });

    auto recycle = setup.recycle ? setup.recycle : [](const std::vector<std::filesystem::path>&) {
        return std::map<std::filesystem::path, std::filesystem::path>{};
    };
    ImportPipeline pipeline{e.books, e.settings, sharedThumbnails, e.files,
                            [recycle](const std::vector<std::filesystem::path>& urls) {
                                std::vector<std::filesystem::path> trashed;
                                for (const auto& [from, to] : recycle(urls)) trashed.push_back(from);
                                return trashed;
                            },
                            forgetCover, e.jobs, e.workers, folder / ImportJournal::folderName};
    e.calibre = std::make_shared<CalibreImporter>(e.books, e.jobs, e.importer, pipeline);
    e.fixer = std::make_shared<MetadataFixer>(e.books, e.jobs, e.fixes, e.files, setup.agent, e.workers);
    e.adder = std::make_shared<BookImporter>(BookImporter::Parts{e.jobs, e.books, e.importer, e.calibre, pipeline,
                                                                 e.settings, e.fixer, e.people});
    e.resorter = std::make_shared<Resorter>(e.books, e.jobs);
    e.backups = std::make_shared<BackupStore>(db, *e.settings, e.jobs, folder);
    e.deleter = std::make_shared<BookDeleter>(e.books, e.jobs, *e.settings, e.files, recycle, FileMover{},
                                              e.recentlyDeletedFolder);

    e.offers = std::make_shared<SerialExecutor>(e.workers);
    e.watcher = FolderWatcher::create(
        e.settings,
        [adder = std::weak_ptr<BookImporter>(e.adder)](const std::vector<std::filesystem::path>& urls) {
            if (auto importer = adder.lock()) importer->add(urls);
        },
        e.offers);
}

// Before any service starts: a move a kill cut off is finished, then the library folder and the data directory
// are tidied; a sweep that did something shows as a finished job with what it did. The thumbnails folder holds a
// file per book: unless the rest found something to tell in the same job, it is swept on a thread of its own
// beside the start-up, of what was there before the open only, so that a cover written meanwhile stays.
void Engine::recover(const Setup& setup) {
    Parts& e = *parts_;
    const timespec opened = LibrarySweep::now();
    e.files->resumeMove();
    LibrarySweep sweep(e.books, e.settings,
                       {setup.folder, setup.folder / ImportJournal::folderName, e.recentlyDeletedFolder, {}});
    SweepCounts counts = sweep.run();
    const auto report = [](catalog::JobStore& jobs, const SweepCounts& counts) {
        if (counts.empty()) return;
        if (auto job = jobs.start(LibrarySweep::jobTitle, 1)) (void)jobs.finish(*job, std::nullopt, counts.detail());
    };
    if (!counts.empty()) {
        counts.temporaryFiles += LibrarySweep::removeTemporaryItems(e.coversFolder, true, false);
        report(*e.jobs, counts);
        return;
    }
    e.coverSweep = std::jthread([folder = e.coversFolder, opened, jobs = e.jobs, report] {
        SweepCounts counts;
        counts.temporaryFiles = LibrarySweep::removeTemporaryItems(folder, true, false, opened);
        report(*jobs, counts);
    });
}

// The engine's services, in start order: what each starts at open, the settings it reacts to and how it ends.
// Reactions hold their service weakly: an action that outlives the engine does nothing.
std::vector<Service> Engine::ownServices(const Setup& setup) const {
    const Parts& e = *parts_;
    const auto restartWatcher = weakly(e.watcher, [](FolderWatcher& w) { w.start(false); });
    const auto resort = weakly(e.resorter, [](Resorter& r) { r.resortIfNeeded(); });
    std::vector<Service> services = {
        {"folder watcher", [watcher = e.watcher](std::stop_token) { watcher->start(true); },
         {SettingReaction::watch(SettingKeys::watchFolderEnabled(), restartWatcher),
          SettingReaction::watch(SettingKeys::watchFolder(), restartWatcher)},
         [watcher = e.watcher, offers = e.offers] {
             watcher->stop();
             offers->stop();
         }},
        {"long-description indexing", [summaries = e.summaries](std::stop_token) { summaries->start(); }, {},
         [summaries = e.summaries, timers = e.indexingTimers] {
             summaries->stop();
             timers->stop();
         }},
        {"unfinished re-sort", [resorter = e.resorter](std::stop_token) { resorter->resortIfNeeded(); },
         {SettingReaction::watch(SettingKeys::authorSort(), resort),
          SettingReaction::watch(SettingKeys::titleArticles(), resort)}},
        {"backup bookkeeping", [backups = e.backups](std::stop_token) { backups->syncLatestRecord(); }},
        {"Recently Deleted repair", [deleter = e.deleter](std::stop_token) { deleter->reconcile(); }},
        // Covers an earlier run couldn't write (a full disk, a quit) are made now.
        {"unmade covers",
         [importer = e.importer](std::stop_token stop) { (void)importer->makeMissingCovers(stop, true); }},
        {"file upkeep", {},
         {SettingReaction::watchKey(SettingKeys::keepFilesUpdated(),
                                    weakly(e.files, [](LibraryFiles& f) { f.updateOutOfDate(); }))}},
        scheduled("release schedule", e.releases, setup.releaseSetup.checksAfter),
        scheduled("Amazon schedule", e.amazon, setup.amazonSetup.syncsAfter),
        {"Spotlight start", {},
         {SettingReaction::watch(SettingKeys::spotlight(), weakly(e.spotlight, [](SpotlightIndexer& s) { s.refresh(); }))},
         [spotlight = e.spotlight] { spotlight->stop(); }},
    };
    // The indexer waits its delay itself (a rebuild may cut it short); a pass running in a reaction or a rebuild
    // hears the engine stop through the indexer's stop().
    if (const auto delay = setup.spotlightSetup.startsAfter)
        services.back().start = [spotlight = e.spotlight, delay = *delay](std::stop_token stop) {
            std::stop_callback halt(stop, [&spotlight] { spotlight->stop(); });
            spotlight->start(delay, stop);
        };
    if (setup.dailyWorkAfter) {
        auto work = std::make_shared<DailyWork>(DailyWork::backupsOf(e.backups), BookDeleter::dailyPurge(e.deleter),
                                                DailyWork::jobsOf(e.jobs));
        services.push_back({"daily work", [work, first = *setup.dailyWorkAfter](std::stop_token stop) {
                                work->run(stop, first);
                            }});
    }
    return services;
}

// Starts the settings observation with every service's reactions, then every service's task.
void Engine::startServices(const Setup& setup) {
    Parts& e = *parts_;
    e.services = ownServices(setup);
    for (const auto& factory : setup.services) e.services.push_back(factory(*this));

    std::vector<SettingReaction> reactions;
    for (const auto& service : e.services)
        reactions.insert(reactions.end(), service.reactions.begin(), service.reactions.end());
    const auto startAction = [group = std::weak_ptr<TaskGroup>(e.tasks)](std::function<void()> action) {
        if (auto g = group.lock()) g->start("reaction", [action = std::move(action)](std::stop_token) { action(); });
    };
    // A failed read ends one observation; the next begins after a pause, from the last snapshot seen, so that no
    // change made meanwhile goes without its reactions.
    e.tasks->start("settings observation", [settings = e.settings, reactions = std::move(reactions),
                                            startAction](std::stop_token stop) {
        std::optional<LibrarySettings> last;
        auto pause = observationRetry;
        while (!stop.stop_requested()) {
            const auto begun = std::chrono::steady_clock::now();
            const auto ended = settings->observe(stop, reactions, startAction, {}, &last);
            if (ended || stop.stop_requested()) return;
            if (std::chrono::steady_clock::now() - begun > observationRetryLimit) pause = observationRetry;
            metadata::logMessage(metadata::LogLevel::error, logCategory,
                                 "The settings couldn’t be read (" + ended.error().description() +
                                     "); watching them again in " + std::to_string(pause.count()) + " s");
            if (!TaskGroup::sleep(pause, stop)) return;
            pause = std::min(pause * 2, observationRetryLimit);
        }
    });
    for (const auto& service : e.services)
        if (service.start) e.tasks->start(service.name, service.start);
}

void Engine::stop() const {
    if (!parts_) return;
    Parts& e = *parts_;
    std::call_once(e.stopped, [&e] {
        if (e.coverSweep.joinable()) e.coverSweep.join();
        e.adder->stop();
        e.calibre->stop();
        e.fixer->stop();
        e.tasks->stopAll();
        for (auto service = e.services.rbegin(); service != e.services.rend(); ++service)
            if (service->stop) service->stop();
        // The stores' own workers; the database has none (its connections close with the last copy).
        e.files->stop();
        e.workers->stop();
        e.jobs->stop();  // its retrier of unwritten endings, after the last job has ended
        e.lock.reset();
    });
}

std::vector<std::string> Engine::startedTasks() const {
    std::vector<std::string> names;
    if (!parts_) return names;
    for (auto& name : parts_->tasks->startedNames())
        if (name != "reaction") names.push_back(std::move(name));
    return names;
}

}  // namespace tomery::libraryfs
