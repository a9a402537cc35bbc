#include "LibraryFS/Files/FileMoves.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <random>
#include <span>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tomery::libraryfs {

namespace fs = std::filesystem;

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

MoveError failure(const fs::path& source, const fs::path& target, std::error_code code) {
    std::string reason = code == std::errc::file_exists ? "an item with that name already exists" : code.message();
    return MoveError{code, fmt::format("“{}” couldn’t be moved to “{}”: {}", source.string(), target.string(),
                                       reason)};
}

// A name beside `near` that no item is likely to hold.
fs::path temporaryBeside(const fs::path& near, std::string_view tag) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return near.parent_path() / fmt::format(".tomery-{}-{:016x}", tag, random());
}

int renameNoReplace(const fs::path& from, const fs::path& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

// A file descriptor closed on every way out.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

Digest newDigest() {
    Digest digest(EVP_MD_CTX_new());
    if (digest && EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) digest.reset();
    return digest;
}

std::string hexDigest(EVP_MD_CTX* context) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, bytes.data(), &length);
    std::string text;
    for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02x}", bytes[i]);
    return text;
}

// Reads the whole descriptor from its start (at most `limit` bytes when it is not negative) in pieces of 1 MiB,
// feeding the digest and, when `out` is open, writing every byte there.
std::error_code pump(int in, int out, EVP_MD_CTX* digest, std::int64_t& total, std::int64_t limit = -1) {
    // One buffer per thread, kept: a fresh 1 MiB block per file would be mapped, zeroed and unmapped each time.
    constexpr std::size_t pieceSize = std::size_t{1} << 20;
    thread_local const std::unique_ptr<char[]> piece = std::make_unique_for_overwrite<char[]>(pieceSize);
    const std::span<char> buffer(piece.get(), pieceSize);
    total = 0;
    for (;;) {
        std::size_t wanted = buffer.size();
        if (limit >= 0) {
            if (total >= limit) return {};
            wanted = std::min<std::size_t>(wanted, static_cast<std::size_t>(limit - total));
        }
        const ssize_t got = ::read(in, buffer.data(), wanted);
        if (got < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        if (got == 0) return {};
        total += got;
        if (digest && EVP_DigestUpdate(digest, buffer.data(), static_cast<std::size_t>(got)) != 1)
            return std::make_error_code(std::errc::io_error);
        for (ssize_t written = 0; out >= 0 && written < got;) {
            const ssize_t put = ::write(out, buffer.data() + written, static_cast<std::size_t>(got - written));
            if (put < 0) {
                if (errno == EINTR) continue;
                return lastError();
            }
            written += put;
        }
    }
}

// Copies a regular file to a new temporary file beside `target`, checks it and publishes it under `target`; then
// removes the source when asked. Leaves no copy behind on failure.
std::error_code copyVerified(const fs::path& source, const fs::path& target, bool removeSource) {
    struct stat existing {};
    if (::lstat(target.c_str(), &existing) == 0) return std::make_error_code(std::errc::file_exists);
    Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return lastError();
    struct stat info {};
    if (::fstat(in.fd, &info) != 0) return lastError();
    if (!S_ISREG(info.st_mode)) return std::make_error_code(std::errc::cross_device_link);

    const fs::path temporary = temporaryBeside(target, "move");
    Descriptor out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777));
    if (out.fd < 0) return lastError();
    auto discard = [&](std::error_code code) {
        ::unlink(temporary.c_str());
        return code;
    };

    Digest sourceDigest = newDigest();
    Digest copyDigest = newDigest();
    if (!sourceDigest || !copyDigest) return discard(std::make_error_code(std::errc::not_enough_memory));
    std::int64_t copied = 0;
    if (auto e = pump(in.fd, out.fd, sourceDigest.get(), copied)) return discard(e);
    const timespec times[2] = {info.st_atim, info.st_mtim};
    ::futimens(out.fd, times);
    if (::fsync(out.fd) != 0) return discard(lastError());

    // Read the copy back and compare it with what was read from the source.
    Descriptor check(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC));
    if (check.fd < 0) return discard(lastError());
    std::int64_t readBack = 0;
    if (auto e = pump(check.fd, -1, copyDigest.get(), readBack)) return discard(e);
    if (copied != info.st_size || readBack != copied ||
        hexDigest(sourceDigest.get()) != hexDigest(copyDigest.get()))
        return discard(std::make_error_code(std::errc::io_error));

    if (renameNoReplace(temporary, target) != 0) return discard(lastError());
    if (!removeSource) return {};
    if (::unlink(source.c_str()) != 0) {
        const auto e = lastError();
        // The source must stay the only copy: take the published copy away again.
        ::unlink(target.c_str());
        return e;
    }
    return {};
}

}  // namespace

std::expected<void, MoveError> moveItem(const fs::path& source, const fs::path& target) {
    if (renameNoReplace(source, target) == 0) return {};
    const int error = errno;

    if (error == EEXIST) {
        // A volume that ignores letter case sees the item itself at a target that differs only in case.
        struct stat from {}, to {};
        if (source != target && ::lstat(source.c_str(), &from) == 0 && ::lstat(target.c_str(), &to) == 0 &&
            from.st_dev == to.st_dev && from.st_ino == to.st_ino) {
            const fs::path step = temporaryBeside(source, "case");
            if (renameNoReplace(source, step) != 0) return std::unexpected(failure(source, target, lastError()));
            if (renameNoReplace(step, target) == 0) return {};
            const auto e = lastError();
            renameNoReplace(step, source);
            return std::unexpected(failure(source, target, e));
        }
        return std::unexpected(failure(source, target, std::make_error_code(std::errc::file_exists)));
    }

    if (error == EINVAL || error == ENOSYS) {
        // No no-replace rename on this file system: a hard link refuses an existing target as well.
        struct stat info {};
        if (::lstat(source.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            if (::link(source.c_str(), target.c_str()) != 0) return std::unexpected(failure(source, target, lastError()));
            if (::unlink(source.c_str()) != 0) {
                const auto e = lastError();
                ::unlink(target.c_str());
                return std::unexpected(failure(source, target, e));
            }
            return {};
        }
    }

    if (error == EXDEV) {
        if (auto e = copyVerified(source, target, true))
            return std::unexpected(failure(source, target, e));
        return {};
    }
    return std::unexpected(failure(source, target, std::error_code(error, std::generic_category())));
}

std::error_code copyFile(const fs::path& source, const fs::path& target) {
    // Opened without blocking (a pipe under the name can't hold the copy), and read no further than the size the
    // file had then (one that never ends, or grows while it is read, can't keep it going).
    Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.fd < 0) return lastError();
    struct stat info {};
    if (::fstat(in.fd, &info) != 0) return lastError();
    if (!S_ISREG(info.st_mode)) return std::make_error_code(std::errc::invalid_argument);
    Descriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777));
    if (out.fd < 0) return lastError();
    std::int64_t copied = 0;
    auto error = pump(in.fd, out.fd, nullptr, copied, info.st_size);
    if (!error && ::close(std::exchange(out.fd, -1)) != 0) error = lastError();
    if (error) ::unlink(target.c_str());
    return error;
}

std::expected<void, MoveError> placeCopy(const fs::path& source, const fs::path& target) {
    struct stat info {};
    if (::lstat(source.c_str(), &info) != 0) return std::unexpected(failure(source, target, lastError()));
    if (!S_ISREG(info.st_mode))
        return std::unexpected(failure(source, target, std::make_error_code(std::errc::not_supported)));
    if (::link(source.c_str(), target.c_str()) == 0) return {};
    const int error = errno;
    if (error == EEXIST) return std::unexpected(failure(source, target, std::make_error_code(std::errc::file_exists)));
    // Across file systems, or on one without hard links: a checked copy.
    if (error == EXDEV || error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK) {
        if (auto e = copyVerified(source, target, false)) return std::unexpected(failure(source, target, e));
        return {};
    }
    return std::unexpected(failure(source, target, std::error_code(error, std::generic_category())));
}

bool sameFile(const fs::path& a, const fs::path& b) {
    struct stat first {}, second {};
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
    if (!S_ISREG(first.st_mode) || !S_ISREG(second.st_mode)) return false;
    if (first.st_dev == second.st_dev && first.st_ino == second.st_ino) return true;
    if (first.st_size != second.st_size) return false;
    auto one = fileSHA256(a);
    auto other = fileSHA256(b);
    return one && other && *one == *other;
}

std::expected<std::string, std::error_code> fileSHA256(const fs::path& file) {
    // Only a regular file is hashed, as far as its size when it was opened (see copyFile).
    Descriptor in(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.fd < 0) return std::unexpected(lastError());
    struct stat info {};
    if (::fstat(in.fd, &info) != 0) return std::unexpected(lastError());
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    Digest digest = newDigest();
    if (!digest) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    std::int64_t total = 0;
    if (auto e = pump(in.fd, -1, digest.get(), total, info.st_size)) return std::unexpected(e);
    return hexDigest(digest.get());
}

}  // namespace tomery::libraryfs
