/*
 * Replaces a file by writing a temporary neighbour and renaming it, and flushes a whole file
 * system on request. The first error is kept, and it skips the later steps except closing and
 * removing the temporary file.
 */
#include "Metadata/SafeWrite.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tomery::metadata {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace

std::error_code SafeWrite::replace(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                                   Flush flush) {
    // Being in the same folder keeps the rename within one file system, where it is atomic.
    std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return lastError();
    std::error_code error;
    // A write may take only part of the bytes, so the loop continues with the rest.
    for (std::string_view rest = bytes; !rest.empty() && !error;) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0)
            error = lastError();
        else
            rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // mkostemp creates the file readable and writable by its owner only.
    if (!error && ::fchmod(fd, mode) != 0) error = lastError();
    if (!error && flush == Flush::now && ::fsync(fd) != 0) error = lastError();
    if (::close(fd) != 0 && !error) error = lastError();
    if (!error && std::rename(temporary.c_str(), target.c_str()) != 0) error = lastError();
    if (error) ::unlink(temporary.c_str());
    return error;
}

std::error_code SafeWrite::syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return lastError();
    std::error_code error;
    if (::syncfs(fd) != 0) error = lastError();
    ::close(fd);
    return error;
}

}  // namespace tomery::metadata
