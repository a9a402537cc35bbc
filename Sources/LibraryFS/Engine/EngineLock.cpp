#include "LibraryFS/Engine/EngineLock.hpp"

#include "Catalog/Database/TomeryDatabase.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace tomery::libraryfs {

std::expected<std::shared_ptr<EngineLock>, std::error_code> EngineLock::acquire(
    const std::filesystem::path& dataDirectory) {
    if (auto error = catalog::TomeryDatabase::makePrivateFolder(dataDirectory)) return std::unexpected(error);
    const auto path = dataDirectory / fileName;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    int locked = 0;
    do locked = ::flock(fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int error = errno == EAGAIN ? EWOULDBLOCK : errno;
        ::close(fd);
        return std::unexpected(std::error_code(error, std::generic_category()));
    }
    return std::shared_ptr<EngineLock>(new EngineLock(fd));
}

EngineLock::~EngineLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor of the open file lets go of the lock
}

}  // namespace tomery::libraryfs
