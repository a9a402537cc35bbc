/*
 * Both calls run one bounded read loop that sizes its buffer from the file's reported length,
 * grows it if more arrives and cuts it to what was read.
 */
#include "Metadata/FileBytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tomery::metadata {

namespace {

// Reads up to `limit` bytes, and one more when `probe` is set (to tell a file longer than the limit).
std::optional<std::string> readUpTo(const std::filesystem::path& file, std::size_t limit, bool probe) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    // Checked on the open descriptor, so it is the very file that is read next.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // With a limit of 100, a longer file yields 101 bytes and `whole` refuses it, while one of
    // exactly 100 passes.
    const std::size_t wanted = probe ? limit + 1 : limit;
    const std::size_t expected = static_cast<std::size_t>(info.st_size);
    // The spare byte lets the final read report the end of the file without growing the buffer
    // first.
    std::string bytes(std::min(wanted, expected + 1), '\0');
    std::size_t filled = 0;
    while (filled < wanted) {
        if (filled == bytes.size()) bytes.resize(std::min(wanted, bytes.size() * 2 + 4096));
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    bytes.resize(filled);
    return bytes;
}

}  // namespace

std::optional<std::string> FileBytes::head(const std::filesystem::path& file, std::size_t limit) {
    return readUpTo(file, limit, false);
}

std::optional<std::string> FileBytes::whole(const std::filesystem::path& file, std::size_t limit) {
    auto bytes = readUpTo(file, limit, true);
    if (!bytes || bytes->size() > limit) return std::nullopt;
    return bytes;
}

}  // namespace tomery::metadata
