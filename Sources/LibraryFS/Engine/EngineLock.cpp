/*
 * Opens a data directory for a single engine: makes the folder, checks that it belongs to the
 * effective user, then opens its lock file and locks it without waiting. The descriptor stands for
 * the lock, so it is closed on each failing path and otherwise passes to the EngineLock, whose
 * destructor closes it.
 */
#include "LibraryFS/Engine/EngineLock.hpp"

#include "Catalog/Database/TomeryDatabase.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace tomery::libraryfs {

std::expected<std::shared_ptr<EngineLock>, std::error_code> EngineLock::acquire(
    const std::filesystem::path& dataDirectory) {
    if (auto error = catalog::TomeryDatabase::makePrivateFolder(dataDirectory)) return std::unexpected(error);
    const auto refused = std::make_error_code(std::errc::operation_not_permitted);
    if (foreignOwner(dataDirectory)) return std::unexpected(refused);
    const auto path = dataDirectory / fileName;
    // A symbolic link in the lock file's place makes the open fail, and a program started later by
    // exec doesn't inherit the descriptor, which would keep the lock held.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    // Asks the opened descriptor, not the path, since the file could have been replaced after
    // foreignOwner looked.
    if (struct stat opened {}; ::fstat(fd, &opened) != 0 || opened.st_uid != ::geteuid()) {
        ::close(fd);
        return std::unexpected(refused);
    }
    int locked = 0;
    do locked = ::flock(fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        // The error is read before close, which may overwrite errno.
        const int error = errno == EAGAIN ? EWOULDBLOCK : errno;
        ::close(fd);
        return std::unexpected(std::error_code(error, std::generic_category()));
    }
    return std::shared_ptr<EngineLock>(new EngineLock(fd));
}

std::optional<std::string> EngineLock::foreignOwner(const std::filesystem::path& dataDirectory) {
    // lstat judges a link itself, not its target. An item that can't be looked up has no owner
    // here and is passed over, so a new folder without a catalog passes.
    const auto ownerOf = [](const std::filesystem::path& item) -> std::optional<uid_t> {
        struct stat status {};
        if (::lstat(item.c_str(), &status) != 0) return std::nullopt;
        return status.st_uid;
    };
    const uid_t user = ::geteuid();
    const std::pair<std::filesystem::path, const char*> items[] = {
        {dataDirectory, "The data folder"},
        {dataDirectory / fileName, "Its lock file"},
        {dataDirectory / catalog::TomeryDatabase::fileName, "Its catalog"},
    };
    for (const auto& [item, what] : items) {
        const auto owner = ownerOf(item);
        if (!owner || *owner == user) continue;
        const passwd* entry = ::getpwuid(*owner);
        const std::string name = entry && entry->pw_name ? entry->pw_name : "user " + std::to_string(*owner);
        return std::string(what) + " “" + item.string() + "” belongs to " + name +
               ", not to you: Tomery opens only a data folder of your own. Choose another with --data-dir.";
    }
    return std::nullopt;
}

EngineLock::~EngineLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor of the open file lets go of the lock
}

}  // namespace tomery::libraryfs
