/*
 * Collects the names of files that appear in one folder, through an inotify descriptor held from
 * create() to the destructor. drain() empties the queue without blocking; other events make the
 * descriptor readable but add no name.
 */
#include "LibraryFS/Import/FolderEvents.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tomery::libraryfs {

std::unique_ptr<FolderEvents> FolderEvents::create(const std::filesystem::path& folder) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    constexpr std::uint32_t mask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                   IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
    if (::inotify_add_watch(fd, folder.c_str(), mask) < 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<FolderEvents>(new FolderEvents(fd));
}

FolderEvents::~FolderEvents() {
    if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> FolderEvents::drain() {
    std::vector<std::string> arrived;
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        const ssize_t count = ::read(fd_, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        // An empty queue ends the loop here with EAGAIN, as the descriptor is non-blocking.
        if (count <= 0) break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= count;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof(inotify_event);
            // The length counts padding NULs, so strnlen finds the real end: "a.epub" with length
            // 16 yields 6 characters, and the step below moves 16 + 16 = 32 bytes.
            if ((event.mask & (IN_CREATE | IN_MOVED_TO)) && !(event.mask & IN_ISDIR) && event.len > 0)
                arrived.emplace_back(name, ::strnlen(name, event.len));
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        }
    }
    return arrived;
}

}  // namespace tomery::libraryfs
