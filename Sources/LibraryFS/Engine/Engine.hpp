#pragma once
// One opened library: every catalog store on the one shared database and every library service, built once in
// a fixed order, wired to each other, with six reactions to settings changes and the background tasks. Copies
// share the same objects. stop() ends every background task (the app calls it at quit; tests call it).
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
#include "LibraryFS/Engine/AmazonSetup.hpp"
#include "LibraryFS/Engine/KindleMailSetup.hpp"
#include "LibraryFS/Engine/ReleaseSetup.hpp"
#include "LibraryFS/Engine/SpotlightSetup.hpp"
#include "LibraryFS/Engine/TaskGroup.hpp"
#include "LibraryFS/Files/DeviceSender.hpp"
#include "LibraryFS/Files/Resorter.hpp"
#include "LibraryFS/Import/BookImporter.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tomery::catalog {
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
    // Moves files to the Trash; answers each file that moved with its new place (files that didn't are absent).
    using Recycle = std::function<std::map<std::filesystem::path, std::filesystem::path>(
        const std::vector<std::filesystem::path>&)>;

    // What the app hands over when it opens the library.
    struct Setup {
        std::filesystem::path folder;  // the data directory
        std::shared_ptr<StructuredAgent> agent;
        Recycle recycle;
        DeviceSender::Eject eject;
        DeviceFinder finder;
        std::optional<Duration> dailyWorkAfter;
        ReleaseSetup releaseSetup = ReleaseSetup::inactive();
        KindleMailSetup kindleMail = KindleMailSetup::inactive();
        AmazonSetup amazonSetup = AmazonSetup::inactive();
        SpotlightSetup spotlightSetup = SpotlightSetup::inactive();
        std::function<void(const catalog::JobEnd&)> jobEnded;
        // Where the converter program is; none when it isn't installed.
        std::optional<std::filesystem::path> converter = KindleCopier::installedConverter();
    };

    // Opens the catalog in the data directory and builds everything; the catalog's error when it can't be opened
    // (then nothing else is made and no task starts).
    static std::expected<Engine, catalog::DatabaseError> open(Setup setup);

    // The data directory used when no other is chosen: "Tomery" in $XDG_DATA_HOME (~/.local/share).
    static std::filesystem::path defaultFolder();

    // Ends every background task and reaction and waits for them.
    void stop() const;
    // The names of the background tasks started at open, in order (for diagnostics and tests).
    std::vector<std::string> startedTasks() const;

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

    std::shared_ptr<catalog::DatabasePool> database;
    // "Covers", "Release Cache" and "Recently Deleted" in the data directory (made by their first writer).
    std::filesystem::path coversFolder;
    std::filesystem::path releaseCacheFolder;
    std::filesystem::path recentlyDeletedFolder;

private:
    Engine() = default;
    // The background tasks, the settings observation (`reacting`) among them, and the reactions' actions.
    std::shared_ptr<TaskGroup> tasks_;
};

}  // namespace tomery::libraryfs
