#pragma once
// The change events of one folder, on inotify. The watcher waits on `fd()` and, when it is readable, takes the
// events with `drain()`. Only the folder's own entries are watched, not its subfolders.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tomery::libraryfs {

class FolderEvents {
public:
    // None when inotify can't be set up for the folder (no such folder, or the watch limit reached).
    static std::unique_ptr<FolderEvents> create(const std::filesystem::path& folder);
    ~FolderEvents();
    FolderEvents(const FolderEvents&) = delete;
    FolderEvents& operator=(const FolderEvents&) = delete;

    // Readable while events wait; never blocks on read.
    int fd() const { return fd_; }
    // Reads every waiting event. Answers the names of entries that were created in the folder or moved into it.
    std::vector<std::string> drain();

private:
    explicit FolderEvents(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace tomery::libraryfs
