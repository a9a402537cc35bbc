#pragma once
// Everything the assistant's tools may use, and nothing else: the catalog stores and library services of one open
// library, plus what only the app can give: the rows of its own preferences, the screen, the e-readers mounted
// now and a way to quit. Tools never reach the engine itself.
//
// A plain value of shared references: copying it copies no store. Members marked optional may be null; a tool
// that needs an absent one refuses with its own sentence ("... isn't available here."). `connectedDevices` and
// `quit` may be called from any thread; moving to the GUI thread is their own business.
#include "Assistant/SettingDescriptor.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "LibraryFS/Files/MountedDevice.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace tomery::catalog {
class BackupStore;
class ReadStateStore;
}  // namespace tomery::catalog

namespace tomery::libraryfs {
class BookDeleter;
class FolderWatcher;
class LibraryFiles;
}  // namespace tomery::libraryfs

namespace tomery::assistant {

// The screen bridge the app hands in: showing places, opening books, revealing files. Absent without windows.
class AssistantScreen;

struct AssistantServices {
    using ConnectedDevices = std::function<std::vector<libraryfs::MountedDevice>()>;
    using Quit = std::function<void()>;

    std::shared_ptr<catalog::LibraryQueries> queries;
    std::shared_ptr<catalog::BookStore> books;
    std::shared_ptr<catalog::ReadingStore> reading;
    std::shared_ptr<catalog::JobStore> jobs;
    std::shared_ptr<catalog::FixStore> fixes;
    std::shared_ptr<catalog::SettingsStore> settings;
    std::shared_ptr<libraryfs::BookImporter> adder;             // optional
    std::shared_ptr<libraryfs::BookDeleter> deleter;            // optional
    std::shared_ptr<libraryfs::MetadataFixer> fixer;            // optional
    std::shared_ptr<catalog::PeopleStore> people;
    std::shared_ptr<catalog::DeviceStore> devices;
    std::shared_ptr<catalog::ReadStateStore> readStates;        // optional
    std::shared_ptr<libraryfs::DeviceSender> sender;            // optional
    std::shared_ptr<libraryfs::LibraryFiles> files;             // optional
    std::shared_ptr<catalog::BackupStore> backups;              // optional
    std::shared_ptr<libraryfs::FolderWatcher> watcher;          // optional
    std::vector<SettingDescriptor> preferences;
    ConnectedDevices connectedDevices;
    Quit quit;
    std::shared_ptr<AssistantScreen> screen;                    // optional
    std::shared_ptr<catalog::CollectionStore> collections;      // optional
    std::shared_ptr<catalog::SeriesFollowStore> following;      // optional
    std::shared_ptr<libraryfs::ReleaseChecking> releases;       // optional
    std::shared_ptr<libraryfs::KindleEmailSending> kindleMail;  // optional
    std::shared_ptr<libraryfs::AmazonSyncing> amazon;           // optional
    std::shared_ptr<catalog::AmazonSyncStore> amazonTitles;     // optional
    std::shared_ptr<libraryfs::SpotlightIndexer> spotlight;     // optional
    // Where long work that a call starts runs (AI fixes, copies to a plugged-in reader, large edits): the
    // engine's background tasks, so that stopping the engine stops it.
    std::shared_ptr<catalog::TaskGroup> tasks;

    // The services of one open library: every member with a namesake in the engine takes it; the others are the
    // arguments.
    static AssistantServices fromEngine(const libraryfs::Engine& engine, std::vector<SettingDescriptor> preferences,
                                        std::shared_ptr<AssistantScreen> screen, ConnectedDevices connectedDevices,
                                        Quit quit);
};

}  // namespace tomery::assistant
