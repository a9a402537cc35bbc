#pragma once
// One engine per data directory: an exclusive `flock` on the file "tomery.lock" in it, held while the lock lives.
// The system lets go of it when the process ends however it ends, so a lock left by a killed process is never in
// the way; a process that is only stopped (a debugger, a stall) keeps it.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace tomery::libraryfs {

class EngineLock {
public:
    static constexpr const char* fileName = "tomery.lock";
    // What a launch that can't have the lock says.
    static constexpr const char* heldMessage = "Tomery is already open with this library and isn't answering";

    // Makes the data directory (0700) and takes the lock without waiting; EWOULDBLOCK when another holder has it
    // (another process, or another lock of this process on the same folder), EPERM when the folder or its lock is
    // another user's (see foreignOwner), else the failing step's error.
    static std::expected<std::shared_ptr<EngineLock>, std::error_code> acquire(const std::filesystem::path& dataDirectory);

    // Why a data directory isn't this user's to open: the folder, its lock or its catalog belongs to another user
    // (a folder someone else made first in a shared place could be read or changed by them). None when each one
    // that exists is the user's own.
    static std::optional<std::string> foreignOwner(const std::filesystem::path& dataDirectory);

    ~EngineLock();
    EngineLock(const EngineLock&) = delete;
    EngineLock& operator=(const EngineLock&) = delete;

private:
    explicit EngineLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace tomery::libraryfs
