#pragma once
// One opened library: every catalog store on the one shared database and every library service, built once in
// a fixed order and wired to each other, then the services started: their background tasks and their reactions
// to settings changes. Copies share the same objects; they are read through the accessors below and never
// replaced. stop() ends everything that runs (the app calls it at quit; tests call it).
//
// Where things go: a store is built in build() (Engine.cpp) and gets an accessor here; a service of this library
// is one entry of the engine's service list (Engine.cpp); a service built above this library (Sources/SeriesWatch,
// Sources/Spotlight, ...) hands the engine its set-up through Setup: the four named set-ups below for the services
// the engine exposes, or one entry of `services` for any other.
#include "Catalog/Database/DatabasePool.hpp"
#include "Catalog/Queries/CatalogBenchmarks.hpp"
#include "Catalog/Queries/LibraryQueries.hpp"
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/AmazonSyncStore.hpp"
#include "Catalog/Stores/BookStore.hpp"
#include "Catalog/Stores/CollectionStore.hpp"
#include "Catalog/Stores/DeviceStore.hpp"
#include "Catalog/Stores/FixStore.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "Catalog/Stores/KindleSendStore.hpp"
#include "Catalog/Stores/PeopleStore.hpp"
#include "Catalog/Stores/ReadingStore.hpp"
#include "Catalog/Stores/SeriesFollowStore.hpp"
#include "Catalog/Stores/SpotlightStore.hpp"
#include "Catalog/Stores/SummaryIndexer.hpp"
#include "Catalog/Threads/SerialExecutor.hpp"
#include "Catalog/Threads/TaskGroup.hpp"
#include "Catalog/Threads/WorkerPool.hpp"
#include "LibraryFS/Engine/AmazonSetup.hpp"
#include "LibraryFS/Engine/EngineLock.hpp"
#include "LibraryFS/Engine/KindleMailSetup.hpp"
#include "LibraryFS/Engine/ReleaseSetup.hpp"
#include "LibraryFS/Engine/Service.hpp"
#include "LibraryFS/Engine/SpotlightSetup.hpp"
#include "LibraryFS/Files/DeviceSender.hpp"
#include "LibraryFS/Files/Resorter.hpp"
#include "LibraryFS/Import/BookImporter.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tomery::catalog {
class TimerQueue;
class BackupStore;
class ReadStateStore;
}  // namespace tomery::catalog

namespace tomery::libraryfs {

class BookDeleter;
class BookEditor;
class CoverLoader;
class FolderWatcher;
class LibraryFiles;
class ReaderFiles;

class Engine {
public:
    using Duration = std::chrono::steady_clock::duration;
    // The engine's workers: room for the long-lived tasks (the settings observation, the schedules, the Spotlight
    // indexer, the daily work, services handed in) and for the short ones (reactions, file upkeep, offers).
    static constexpr std::size_t workerLimit = 16;
    // Moves files to the Trash; answers each file that moved with its new place (files that didn't are absent).
    using Recycle = std::function<std::map<std::filesystem::path, std::filesystem::path>(
        const std::vector<std::filesystem::path>&)>;

    // What the app hands over when it opens the library.
    struct Setup {
        std::filesystem::path folder;  // the data directory
        std::shared_ptr<StructuredAgent> agent;
        Recycle recycle;
        DeviceSender::Eject eject;
        std::optional<Duration> dailyWorkAfter;
        ReleaseSetup releaseSetup = ReleaseSetup::inactive();
        KindleMailSetup kindleMail = KindleMailSetup::inactive();
        AmazonSetup amazonSetup = AmazonSetup::inactive();
        SpotlightSetup spotlightSetup = SpotlightSetup::inactive();
        std::function<void(const catalog::JobEnd&)> jobEnded;
        // The drivers that recognise e-readers with the identity of their volumes, and the copier that puts books onto
        // a Kindle (built above this library, from the converter `KindleCopier::installedConverter()` finds); none:
        // the engine can't copy books to devices.
        DeviceFinder finder;
        std::shared_ptr<const KindleCopier> copier;
        // Services built above this library, started after the engine's own, in this order. Each factory is called
        // once at open, with the engine's stores built.
        std::vector<std::function<Service(const Engine&)>> services;
        // The data directory's lock when the caller took it already (the app does, before it listens for
        // hand-overs); else open takes it.
        std::shared_ptr<EngineLock> lock;
    };

    // Takes the data directory's lock, opens the catalog in it and builds everything; the catalog's error when it
    // can't be opened, EngineLock::heldMessage when another engine has the folder (then nothing else is made, the
    // catalog isn't touched and no task starts). The lock is held until stop, or until the last copy goes.
    static std::expected<Engine, catalog::DatabaseError> open(Setup setup);

    // The data directory used when no other is chosen: "Tomery" in $XDG_DATA_HOME (~/.local/share).
    static std::filesystem::path defaultFolder();

    // Ends everything that runs, in this order: the background tasks and reactions, the services (last started
    // first), the stores' own workers, the engine's workers; then the database is closed to new work. Returns
    // when no thread of the engine is left. Calling it again does nothing.
    void stop() const;
    // The names of the background tasks started at open, in order (for diagnostics and tests).
    std::vector<std::string> startedTasks() const;

    // The stores, services and folders, each made once at open and never replaced; copies share them.
    const std::shared_ptr<catalog::BookStore>& books() const { return parts_->books; }
    const std::shared_ptr<catalog::JobStore>& jobs() const { return parts_->jobs; }
    const std::shared_ptr<LibraryImporter>& importer() const { return parts_->importer; }
    const std::shared_ptr<CoverLoader>& covers() const { return parts_->covers; }
    const std::shared_ptr<DeviceSender>& sender() const { return parts_->sender; }
    const std::shared_ptr<catalog::DeviceStore>& devices() const { return parts_->devices; }
    const std::shared_ptr<catalog::PeopleStore>& people() const { return parts_->people; }
    const std::shared_ptr<catalog::SettingsStore>& settings() const { return parts_->settings; }
    const std::shared_ptr<catalog::ReadingStore>& reading() const { return parts_->reading; }
    const std::shared_ptr<catalog::ReadStateStore>& readStates() const { return parts_->readStates; }
    const std::shared_ptr<catalog::CollectionStore>& collections() const { return parts_->collections; }
    const std::shared_ptr<ReaderFiles>& readerFiles() const { return parts_->readerFiles; }
    const std::shared_ptr<catalog::FixStore>& fixes() const { return parts_->fixes; }
    const std::shared_ptr<LibraryFiles>& files() const { return parts_->files; }
    const std::shared_ptr<BookEditor>& editor() const { return parts_->editor; }
    const std::shared_ptr<CalibreImporter>& calibre() const { return parts_->calibre; }
    const std::shared_ptr<BookImporter>& adder() const { return parts_->adder; }
    const std::shared_ptr<MetadataFixer>& fixer() const { return parts_->fixer; }
    const std::shared_ptr<catalog::CatalogBenchmarks>& benchmarks() const { return parts_->benchmarks; }
    const std::shared_ptr<Resorter>& resorter() const { return parts_->resorter; }
    const std::shared_ptr<FolderWatcher>& watcher() const { return parts_->watcher; }
    const std::shared_ptr<catalog::BackupStore>& backups() const { return parts_->backups; }
    const std::shared_ptr<BookDeleter>& deleter() const { return parts_->deleter; }
    const std::shared_ptr<catalog::LibraryQueries>& queries() const { return parts_->queries; }
    const std::shared_ptr<catalog::SeriesFollowStore>& following() const { return parts_->following; }
    const std::shared_ptr<ReleaseChecking>& releases() const { return parts_->releases; }
    const std::shared_ptr<TokenStore>& releaseToken() const { return parts_->releaseToken; }
    const std::shared_ptr<catalog::KindleSendStore>& kindleSends() const { return parts_->kindleSends; }
    const std::shared_ptr<KindleEmailSending>& kindleMail() const { return parts_->kindleMail; }
    const std::shared_ptr<KindleMailer>& mailer() const { return parts_->mailer; }
    const std::shared_ptr<catalog::AmazonSyncStore>& amazonTitles() const { return parts_->amazonTitles; }
    const std::shared_ptr<AmazonSyncing>& amazon() const { return parts_->amazon; }
    const std::shared_ptr<catalog::SpotlightStore>& spotlightState() const { return parts_->spotlightState; }
    const std::shared_ptr<SpotlightIndexer>& spotlight() const { return parts_->spotlight; }
    const std::shared_ptr<catalog::SummaryIndexer>& summaries() const { return parts_->summaries; }
    const std::shared_ptr<catalog::DatabasePool>& database() const { return parts_->database; }
    // The engine's background tasks: work started here ends (its stop token raised) when the engine stops.
    const std::shared_ptr<catalog::TaskGroup>& tasks() const { return parts_->tasks; }
    // "Covers", "Release Cache" and "Recently Deleted" in the data directory (made when the engine opens).
    const std::filesystem::path& coversFolder() const { return parts_->coversFolder; }
    const std::filesystem::path& releaseCacheFolder() const { return parts_->releaseCacheFolder; }
    const std::filesystem::path& recentlyDeletedFolder() const { return parts_->recentlyDeletedFolder; }

private:
    struct Parts {
        std::shared_ptr<catalog::BookStore> books;
        std::shared_ptr<catalog::JobStore> jobs;
        std::shared_ptr<LibraryImporter> importer;
        std::shared_ptr<CoverLoader> covers;
        std::shared_ptr<DeviceSender> sender;
        std::shared_ptr<catalog::DeviceStore> devices;
        std::shared_ptr<catalog::PeopleStore> people;
        std::shared_ptr<catalog::SettingsStore> settings;
        std::shared_ptr<catalog::ReadingStore> reading;
        std::shared_ptr<catalog::ReadStateStore> readStates;
        std::shared_ptr<catalog::CollectionStore> collections;
        std::shared_ptr<ReaderFiles> readerFiles;
        std::shared_ptr<catalog::FixStore> fixes;
        std::shared_ptr<LibraryFiles> files;
        std::shared_ptr<BookEditor> editor;
        std::shared_ptr<CalibreImporter> calibre;
        std::shared_ptr<BookImporter> adder;
        std::shared_ptr<MetadataFixer> fixer;
        std::shared_ptr<catalog::CatalogBenchmarks> benchmarks;
        std::shared_ptr<Resorter> resorter;
        std::shared_ptr<FolderWatcher> watcher;
        std::shared_ptr<catalog::BackupStore> backups;
        std::shared_ptr<BookDeleter> deleter;
        std::shared_ptr<catalog::LibraryQueries> queries;
        std::shared_ptr<catalog::SeriesFollowStore> following;
        std::shared_ptr<ReleaseChecking> releases;
        std::shared_ptr<TokenStore> releaseToken;
        std::shared_ptr<catalog::KindleSendStore> kindleSends;
        std::shared_ptr<KindleEmailSending> kindleMail;
        std::shared_ptr<KindleMailer> mailer;
        std::shared_ptr<catalog::AmazonSyncStore> amazonTitles;
        std::shared_ptr<AmazonSyncing> amazon;
        std::shared_ptr<catalog::SpotlightStore> spotlightState;
        std::shared_ptr<SpotlightIndexer> spotlight;
        std::shared_ptr<catalog::SummaryIndexer> summaries;
        std::shared_ptr<catalog::TimerQueue> indexingTimers;  // the indexer's reads and settle waits
        std::shared_ptr<catalog::DatabasePool> database;
        std::filesystem::path coversFolder;
        std::filesystem::path releaseCacheFolder;
        std::filesystem::path recentlyDeletedFolder;
        // Every thread of the engine but the folder watcher's and the file upkeep's schedulers runs here.
        std::shared_ptr<catalog::WorkerPool> workers;
        // The background tasks, the settings observation among them, and the reactions' actions.
        std::shared_ptr<catalog::TaskGroup> tasks;
        // The watched folder's offers, one at a time.
        std::shared_ptr<catalog::SerialExecutor> offers;
        // Every service, the engine's own first, in start order.
        std::vector<Service> services;
        // The thumbnails folder's sweep at open, beside the start-up; joined at stop.
        std::jthread coverSweep;
        std::once_flag stopped;
        std::shared_ptr<EngineLock> lock;
    };

    Engine() = default;
    static void build(Parts& parts, const Setup& setup, const std::shared_ptr<catalog::DatabasePool>& database);
    std::vector<Service> ownServices(const Setup& setup) const;
    void recover(const Setup& setup);
    void startServices(const Setup& setup);

    std::shared_ptr<Parts> parts_;
};

}  // namespace tomery::libraryfs
