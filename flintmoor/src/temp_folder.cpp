/*
 * Owns temporary folders and removes them with their contents, both in normal running and when a
 * signal ends the process. Each TempFolder registers its path in a fixed table of slots and takes
 * it out again on removal or release. The signal handler walks that table and deletes with plain
 * system calls, since allocating or locking inside a handler could deadlock. The normal path uses
 * std::filesystem instead.
 */
#include "temp_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace flintmoor {
namespace fs = std::filesystem;

namespace {

// Folders alive in this process, so that a terminating signal (a cancelled copy sends SIGTERM) still
// removes them. The handler uses only system calls.

constexpr int kSlots = 16;
constexpr std::size_t kPathMax = 4096;

// `used` claims the slot for one writer, and `ready` tells the handler that `path` is completely
// written. A slot that is used but not ready is skipped by the handler.
struct Slot {
    std::atomic<bool> used{false};
    std::atomic<bool> ready{false};
    char path[kPathMax];
};

Slot slots[kSlots];

// Deletes what is inside the open folder `dirfd`, but not the folder itself. Depth, buffer size
// and number of passes are all bounded, because this runs on the stack of a signal handler.
void remove_entries(int dirfd, int depth) {
    if (depth > 48) return;
    alignas(8) char buffer[1024];
    for (int pass = 0; pass < 100000; ++pass) {
        long n = ::syscall(SYS_getdents64, dirfd, buffer, sizeof buffer);
        if (n <= 0) return;
        bool removed = false;
        for (long off = 0; off < n;) {
            auto* entry = reinterpret_cast<struct dirent64*>(buffer + off);
            off += entry->d_reclen;
            const char* name = entry->d_name;
            if ((name[0] == '.' && name[1] == 0) || (name[0] == '.' && name[1] == '.' && name[2] == 0)) continue;
            // Files and symbolic links go here; a folder makes this fail and is opened, emptied
            // and removed below. A link is thus removed itself, without following it.
            if (::unlinkat(dirfd, name, 0) == 0) {
                removed = true;
                continue;
            }
            int sub = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                remove_entries(sub, depth + 1);
                ::close(sub);
                if (::unlinkat(dirfd, name, AT_REMOVEDIR) == 0) removed = true;
            }
        }
        if (removed) ::lseek(dirfd, 0, SEEK_SET);  // entries moved under the reader: start over
    }
}

// After the clean-up the default action is restored and the signal raised again, so that the
// parent process sees the program ended by that signal.
void on_signal(int sig) {
    for (auto& slot : slots) {
        if (!slot.ready.load(std::memory_order_acquire)) continue;
        int fd = ::open(slot.path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            remove_entries(fd, 0);
            ::close(fd);
        }
        ::rmdir(slot.path);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            struct sigaction current {};
            // A signal that is already handled or ignored stays so, such as SIGHUP under nohup.
            if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;  // keep the caller's
            struct sigaction action {};
            action.sa_handler = on_signal;
            sigemptyset(&action.sa_mask);
            ::sigaction(sig, &action, nullptr);
        }
    });
}

// A path of 4096 bytes or more, or a seventeenth folder, gets no slot. Its TempFolder still
// removes it, but the signal handler does not know it.
void add_slot(const fs::path& folder) {
    const std::string& p = folder.native();
    if (p.empty() || p.size() >= kPathMax) return;
    install_handlers();
    for (auto& slot : slots) {
        bool expected = false;
        if (!slot.used.compare_exchange_strong(expected, true)) continue;
        std::memcpy(slot.path, p.c_str(), p.size() + 1);
        // The release store comes after the copy and pairs with the handler's acquire load, so the
        // handler never reads half a path.
        slot.ready.store(true, std::memory_order_release);
        return;
    }
}

void drop_slot(const fs::path& folder) {
    const std::string& p = folder.native();
    for (auto& slot : slots) {
        if (slot.ready.load(std::memory_order_acquire) && p == slot.path) {
            // `ready` is cleared before `used`, or another thread could claim the slot while it
            // still counts as ready.
            slot.ready.store(false, std::memory_order_release);
            slot.used.store(false, std::memory_order_release);
            return;
        }
    }
}


}  // namespace

namespace temp_folders {
void track(const fs::path& folder) { add_slot(folder); }
void untrack(const fs::path& folder) { drop_slot(folder); }
}  // namespace temp_folders

TempFolder::TempFolder(fs::path path) : path_(std::move(path)) { temp_folders::track(path_); }

TempFolder::~TempFolder() { remove(); }

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
    if (this != &other) {
        remove();
        // The slot needs no change, as it holds the path and not the address of the owner.
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

std::optional<std::string> TempFolder::remove() {
    if (path_.empty()) return std::nullopt;
    std::error_code ec;
    fs::remove_all(path_, ec);
    // Untracked only after the removal, so that a signal in the middle of it still cleans up the
    // rest. The path is forgotten even when removal failed, so a second call does not retry.
    temp_folders::untrack(path_);
    path_.clear();
    if (ec) return ec.message();
    return std::nullopt;
}

fs::path TempFolder::release() {
    temp_folders::untrack(path_);
    return std::exchange(path_, {});
}

std::expected<TempFolder, std::string> make_temp_folder(std::string_view kind) {
    std::error_code ec;
    auto tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string templ = (tmp / fmt::format("flintmoor-{}-XXXXXX", kind)).string();
    // mkdtemp replaces the six X characters inside `templ`, which afterwards holds the real path.
    if (!::mkdtemp(templ.data()))
        return std::unexpected(fmt::format("Failed to create a temporary folder: {}",
                                           std::error_code(errno, std::generic_category()).message()));
    return TempFolder(fs::path(templ));
}

}  // namespace flintmoor
