#pragma once
// Watches one folder (the "watchFolder" setting) and hands the book files that arrive in it to the import, once
// they have stopped changing and are whole.
//
// A file waits until its size and modification time have stayed the same for `settle` and it is whole as a book of
// its format (a ZIP's central directory is there, a Mobipocket file's records all start inside it, a PDF ends in
// its end-of-file marker); one that stays unchanged but not whole for 15 times `settle` goes as it is. The settled
// files are offered together, sorted by path, in one call. While some file in the folder is still changing the
// settled ones wait for it, but no longer than 15 times `settle`. Files that were in the folder before watching
// started are never offered; a file that changes after it was offered is offered again. The watcher never moves,
// renames or deletes a file.
//
// One thread per watched folder blocks on the folder's inotify events; it polls the folder (every settle/4, at most
// every 0.5 s) only while files wait. Offers are posted to the executor; the watcher does not wait for them.
// Every call is thread-safe; start, setFolder and stop run on the calling thread (keep them off the GUI thread).
// The watcher's thread is joined by stop() and by the watcher's end; an offer that the executor runs on that
// thread may call stop(), but must not let the last reference to the watcher go there (the engine's offers run on
// a serial executor, never there).
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Settings/WatchedFolder.hpp"
#include "Catalog/Threads/Executor.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tomery::libraryfs {

class FolderWatcher {
public:
    // Hands settled files to the import; runs on the executor and may take as long as the import does.
    using Offer = std::function<void(const std::vector<std::filesystem::path>&)>;
    using Clock = std::chrono::steady_clock;

    struct Timing {
        // How long a file's stamp must stay unchanged before it is offered.
        std::chrono::milliseconds settle{2000};
        // Events that come within this time of the last pass they caused are gathered into one pass.
        std::chrono::milliseconds eventLatency{300};
    };

    // A file's size and content modification time; equal only when both are exactly equal.
    struct Stamp {
        std::int64_t size = 0;
        std::int64_t modifiedNanoseconds = 0;
        bool operator==(const Stamp&) const = default;
    };

    // A file seen and not yet offered: its stamp, and when that stamp was first seen.
    struct Waiting {
        Stamp stamp;
        Clock::time_point since;
    };

    // A book file of the folder: its path, its stamp and when it arrived (seconds since 1970: its birth time, else
    // its status-change time).
    struct Candidate {
        std::filesystem::path path;
        Stamp stamp;
        double arrival = 0;
    };

    // With the engine's timing: settle 2 s, events gathered over 0.3 s.
    static std::shared_ptr<FolderWatcher> create(std::shared_ptr<catalog::SettingsStore> settings, Offer offer,
                                                 std::shared_ptr<catalog::Executor> executor);
    static std::shared_ptr<FolderWatcher> create(std::shared_ptr<catalog::SettingsStore> settings, Offer offer,
                                                 std::shared_ptr<catalog::Executor> executor, Timing timing);
    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    // Brings the watcher in line with the settings: watches the folder they name, or nothing. Starting on the
    // folder already watched changes nothing. With `keepingSince`, files that arrived after the stored
    // "watchFolderSince" count as new; otherwise only files that arrive from now on do.
    void start(bool keepingSince);
    // Stores the folder in the "watchFolder" setting; the engine's reaction to the setting restarts the watcher.
    void setFolder(const std::filesystem::path& folder);
    // Stops watching and forgets every file.
    void stop();

    // The folder to watch for a setting value: none when it is no folder, or is the library folder or inside it.
    static std::optional<std::filesystem::path> resolveFolder(const catalog::WatchedFolder& value,
                                                              const std::filesystem::path& libraryFolder);
    // The book files directly in the folder (no subfolders, no hidden files, no symbolic links), in listing order;
    // empty when the folder can't be listed.
    static std::vector<Candidate> listFolder(const std::filesystem::path& folder);
    // The candidate for one entry, or none when it has no book extension, can't be read or is no regular file.
    static std::optional<Candidate> bookFile(const std::filesystem::path& entry);

    bool isSettled(const Waiting& entry, Clock::time_point now) const;
    bool waitedTooLong(const Waiting& entry, Clock::time_point now) const;

    // What the watcher is doing, for the settings pane and for tests.
    std::optional<std::filesystem::path> watchedFolder() const;
    std::size_t waitingCount() const;
    bool hasEvents() const;

private:
    // Everything the watcher's thread and its pending offers use; they keep it alive while they run.
    struct Core;

    explicit FolderWatcher(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    std::shared_ptr<Core> core_;
};

}  // namespace tomery::libraryfs
