#include "LibraryFS/Engine/Engine.hpp"

#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Stores/BackupStore.hpp"
#include "Catalog/Stores/ReadStateStore.hpp"
#include "LibraryFS/Covers/CoverLoader.hpp"
#include "LibraryFS/Covers/CoverThumbnails.hpp"
#include "LibraryFS/Engine/DailyWork.hpp"
#include "LibraryFS/Engine/SerialExecutor.hpp"
#include "LibraryFS/Files/BookDeleter.hpp"
#include "LibraryFS/Files/BookEditor.hpp"
#include "LibraryFS/Files/EPUBBookTagger.hpp"
#include "LibraryFS/Files/LibraryFiles.hpp"
#include "LibraryFS/Files/ReaderFiles.hpp"
#include "LibraryFS/Import/FolderWatcher.hpp"

#include <cstdlib>

namespace tomery::libraryfs {

using namespace tomery::catalog;

namespace {

// The engine's own pieces that are not members: the executor of the watcher's offers.
struct Internals {
    std::shared_ptr<SerialExecutor> offers = std::make_shared<SerialExecutor>();
};

}  // namespace

std::filesystem::path Engine::defaultFolder() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return std::filesystem::path(data) / "Tomery";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/") / ".local" / "share" / "Tomery";
}

std::expected<Engine, DatabaseError> Engine::open(Setup setup) {
    auto opened = TomeryDatabase::openThenPrepare(setup.folder);
    if (!opened) return std::unexpected(opened.error());
    const auto& db = *opened;
    const auto& folder = setup.folder;

    Engine e;
    e.database = db;
    e.tasks_ = std::make_shared<TaskGroup>();
    e.books = std::make_shared<BookStore>(db);
    e.queries = std::make_shared<LibraryQueries>(db);
    auto jobEnded = setup.jobEnded ? setup.jobEnded : [](const JobEnd&) {};
    e.jobs = std::make_shared<JobStore>(db, jobEnded);
    e.benchmarks = std::make_shared<CatalogBenchmarks>(db);

    e.coversFolder = folder / "Covers";
    const CoverThumbnails thumbnails(e.coversFolder);
    e.covers = std::make_shared<CoverLoader>(thumbnails);
    const std::weak_ptr<CoverLoader> coverCache = e.covers;
    auto forgetCover = [coverCache](std::int64_t bookID) {
        if (auto cache = coverCache.lock()) cache->forget(bookID);
    };
    auto sharedThumbnails = std::make_shared<CoverThumbnails>(thumbnails);
    e.importer = std::make_shared<LibraryImporter>(e.books, e.jobs, sharedThumbnails, forgetCover);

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
                                                                  std::make_shared<KindleCopier>(setup.converter),
                                                                  setup.eject});
    e.reading = std::make_shared<ReadingStore>(db);
    e.kindleSends = std::make_shared<KindleSendStore>(db);
    e.mailer = setup.kindleMail.mailer;
    e.kindleMail = setup.kindleMail.sender({e.books, e.jobs, e.settings, e.kindleSends, e.mailer});

    const auto& amazonSetup = setup.amazonSetup;
    e.amazonTitles = std::make_shared<AmazonSyncStore>(db);
    e.amazon = amazonSetup.sync({e.amazonTitles, e.jobs, e.settings, e.readStates, amazonSetup.credentials,
                                 std::chrono::seconds(3), 40, amazonSetup.markedRead});

    const auto& spotlightSetup = setup.spotlightSetup;
    e.spotlightState = std::make_shared<SpotlightStore>(db);
    e.spotlight = spotlightSetup.indexer(
        {e.spotlightState, e.jobs, e.settings, spotlightSetup.index, e.coversFolder, spotlightSetup.settle});

    e.summaries = std::make_shared<SummaryIndexer>(std::make_shared<SummaryIndexStore>(db), e.jobs,
                                                   std::chrono::milliseconds(500));
    e.readerFiles = std::make_shared<ReaderFiles>(e.books);
    e.fixes = std::make_shared<FixStore>(db);

    e.recentlyDeletedFolder = folder / "Recently Deleted";
    e.files = std::make_shared<LibraryFiles>(e.books, e.jobs, e.settings, std::make_shared<EPUBBookTagger>(),
                                             e.recentlyDeletedFolder);
    const std::weak_ptr<LibraryFiles> upkeep = e.files;
    e.editor = std::make_shared<BookEditor>(e.books, e.jobs, [upkeep](const std::vector<std::int64_t>& bookIDs) {
        if (auto files = upkeep.lock()) files->bookChanged(bookIDs);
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
                            forgetCover};
    e.calibre = std::make_shared<CalibreImporter>(e.books, e.jobs, e.importer, pipeline);
    e.fixer = std::make_shared<MetadataFixer>(e.books, e.jobs, e.fixes, e.files, setup.agent);
    e.adder = std::make_shared<BookImporter>(BookImporter::Parts{e.jobs, e.books, e.importer, e.calibre, pipeline,
                                                                 e.settings, e.fixer, e.people});
    e.resorter = std::make_shared<Resorter>(e.books, e.jobs);
    e.backups = std::make_shared<BackupStore>(db, *e.settings, e.jobs, folder);
    e.deleter = std::make_shared<BookDeleter>(e.books, e.jobs, *e.settings, e.files, recycle, FileMover{},
                                              e.recentlyDeletedFolder);

    auto internals = std::make_shared<Internals>();
    const std::weak_ptr<BookImporter> adder = e.adder;
    e.watcher = FolderWatcher::create(
        e.settings,
        [adder](const std::vector<std::filesystem::path>& urls) {
            if (auto importer = adder.lock()) importer->add(urls, false, 0);
        },
        internals->offers);

    // The reactions hold the services weakly: an action that outlives the engine does nothing.
    const auto tasks = e.tasks_;
    const std::weak_ptr<LibraryFiles> files = e.files;
    const std::weak_ptr<Resorter> resorter = e.resorter;
    const std::weak_ptr<FolderWatcher> watcher = e.watcher;
    const std::weak_ptr<SpotlightIndexer> spotlight = e.spotlight;
    auto resort = [resorter] {
        if (auto r = resorter.lock()) r->resortIfNeeded();
    };
    auto restartWatcher = [watcher] {
        if (auto w = watcher.lock()) w->start(false);
    };
    std::vector<SettingReaction> reactions = {
        SettingReaction::watchKey(SettingKeys::keepFilesUpdated(),
                                  [files] {
                                      if (auto f = files.lock()) f->updateOutOfDate();
                                  }),
        SettingReaction::watch(SettingKeys::authorSort(), resort),
        SettingReaction::watch(SettingKeys::titleArticles(), resort),
        SettingReaction::watch(SettingKeys::watchFolderEnabled(), restartWatcher),
        SettingReaction::watch(SettingKeys::watchFolder(), restartWatcher),
        SettingReaction::watch(SettingKeys::spotlight(),
                               [spotlight] {
                                   if (auto s = spotlight.lock()) s->refresh();
                               }),
    };

    const std::weak_ptr<TaskGroup> group = tasks;
    const auto startAction = [group](std::function<void()> action) {
        if (auto g = group.lock()) g->start("reaction", [action = std::move(action)](std::stop_token) { action(); });
    };
    tasks->start("settings observation",
                 [settings = e.settings, reactions = std::move(reactions), startAction, internals](std::stop_token stop) {
                     (void)settings->observe(stop, reactions, startAction);
                     internals->offers->stop();
                 });
    tasks->start("folder watcher", [watcher = e.watcher](std::stop_token) { watcher->start(true); });
    tasks->start("long-description indexing", [summaries = e.summaries](std::stop_token) { summaries->start(); });
    tasks->start("unfinished re-sort", [resorter = e.resorter](std::stop_token) { resorter->resortIfNeeded(); });
    tasks->start("backup bookkeeping", [backups = e.backups](std::stop_token) { backups->syncLatestRecord(); });
    tasks->start("Recently Deleted repair", [deleter = e.deleter](std::stop_token) { deleter->reconcile(); });
    if (releaseSetup.checksAfter)
        tasks->start("release schedule", [releases = e.releases, first = *releaseSetup.checksAfter](
                                             std::stop_token stop) { releases->runSchedule(first, stop); });
    if (amazonSetup.syncsAfter)
        tasks->start("Amazon schedule", [amazon = e.amazon, first = *amazonSetup.syncsAfter](std::stop_token stop) {
            amazon->runSchedule(first, stop);
        });
    if (spotlightSetup.startsAfter)
        tasks->start("Spotlight start", [spotlight = e.spotlight, delay = *spotlightSetup.startsAfter](
                                            std::stop_token stop) {
            TaskGroup::sleep(delay, stop);
            if (!stop.stop_requested()) spotlight->start(stop);
        });
    if (setup.dailyWorkAfter) {
        auto work = std::make_shared<DailyWork>(DailyWork::backupsOf(e.backups), BookDeleter::dailyPurge(e.deleter),
                                                DailyWork::jobsOf(e.jobs));
        tasks->start("daily work", [work, first = *setup.dailyWorkAfter](std::stop_token stop) { work->run(stop, first); });
    }
    return e;
}

void Engine::stop() const {
    if (watcher) watcher->stop();
    if (tasks_) tasks_->stopAll();
}

std::vector<std::string> Engine::startedTasks() const {
    std::vector<std::string> names;
    if (!tasks_) return names;
    for (auto& name : tasks_->startedNames())
        if (name != "reaction") names.push_back(std::move(name));
    return names;
}

}  // namespace tomery::libraryfs
