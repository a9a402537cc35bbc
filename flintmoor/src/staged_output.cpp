/*
 * Writes an output file under a temporary name in the same folder, then renames it over the final
 * path, so that the old file stays until the new one is complete. A claimed name is filled by the
 * writer, forced to disk and moved into place, in that order. A non-empty temp_ is the mark of
 * ownership: while it is set, the object removes that file when it is destroyed. The whole-file
 * functions run the full sequence, and the writing step reopens the claimed file by its path.
 */
#include "staged_output.hpp"

#include "paths.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

namespace flintmoor {
namespace fs = std::filesystem;

// The temporary file shares the final path's folder because a rename cannot cross file systems. A
// bare name such as "book.epub" has no parent, so "." stands in for it.
std::expected<StagedOutput, std::string> StagedOutput::create(const fs::path& final_path) {
    const fs::path dir = final_path.has_parent_path() ? final_path.parent_path() : fs::path(".");
    const std::string name = final_path.filename().string();
    std::random_device seed;
    std::mt19937_64 rng((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path temp = dir / fmt::format(".{:016x}.{}", rng(), name);
        // O_EXCL fails on a name that exists, so another file is never taken over. The umask
        // narrows 0666, and the rename keeps that mode for the final file.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return StagedOutput(final_path, temp);
        }
        // Only a name already taken is worth another draw; other errors end the attempts at once.
        if (errno != EEXIST)
            return std::unexpected(fmt::format("cannot write {}: {}", paths::display_path(final_path),
                                               std::error_code(errno, std::generic_category()).message()));
    }
    return std::unexpected(fmt::format("cannot write {}: no free temporary name", paths::display_path(final_path)));
}

StagedOutput::StagedOutput(fs::path final_path, fs::path temp) : final_(std::move(final_path)), temp_(std::move(temp)) {}

// The exchange leaves other.temp_ empty, so that the destructor of the moved-from object does not
// remove the file that now belongs to this one.
StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : final_(std::move(other.final_)), temp_(std::exchange(other.temp_, {})), flushed_(other.flushed_) {}

StagedOutput& StagedOutput::operator=(StagedOutput&& other) noexcept {
    if (this != &other) {
        // The file staged here goes first: once temp_ is overwritten, nothing would remember to
        // remove it.
        discard();
        final_ = std::move(other.final_);
        temp_ = std::exchange(other.temp_, {});
        flushed_ = other.flushed_;
    }
    return *this;
}

StagedOutput::~StagedOutput() { discard(); }

void StagedOutput::discard() {
    if (temp_.empty()) return;
    std::error_code ec;
    fs::remove(temp_, ec);
    temp_.clear();
}

// Finish writing before calling this: once flushed_ is set, later calls return at once, including
// the one in commit. A failure here keeps the temporary file, which commit or the destructor then
// removes.
std::expected<void, std::string> StagedOutput::flush() {
    if (temp_.empty()) return std::unexpected(fmt::format("cannot write {}: nothing staged", paths::display_path(final_)));
    if (flushed_) return {};
    auto failed = [&](int err) {
        return std::unexpected(fmt::format("cannot write {}: {}", paths::display_path(final_),
                                           std::error_code(err, std::generic_category()).message()));
    };
    const int fd = ::open(temp_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return failed(errno);
    if (::fsync(fd) != 0) {
        // close may overwrite errno, so the cause is saved first.
        const int err = errno;
        ::close(fd);
        return failed(err);
    }
    if (::close(fd) != 0) return failed(errno);
    flushed_ = true;
    return {};
}

// Works once: success and failure past the first check both empty temp_, so a second call reports
// "nothing staged".
std::expected<void, std::string> StagedOutput::commit() {
    if (temp_.empty()) return std::unexpected(fmt::format("cannot write {}: nothing staged", paths::display_path(final_)));
    if (auto flushed = flush(); !flushed) {
        discard();
        return flushed;
    }
    std::error_code ec;
    fs::rename(temp_, final_, ec);
    if (ec) {
        discard();
        return std::unexpected(fmt::format("cannot write {}: {}", paths::display_path(final_), ec.message()));
    }
    // From here the file lives under its final name, and the destructor has nothing to remove.
    temp_.clear();
    // The file's bytes are on disk; the folder holds its new name. A folder that cannot be
    // flushed (some file systems refuse) leaves the file in place all the same.
    const fs::path dir = final_.has_parent_path() ? final_.parent_path() : fs::path(".");
    if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
    return {};
}

namespace {

// Empties the file at `path` and writes what `produce` makes into it; errors name `shown`.
std::expected<void, std::string> write_staged(
    const fs::path& path, const fs::path& shown,
    const std::function<bool(const std::function<bool(std::string_view)>& put)>& produce) {
    auto failed = [&](int err) {
        return std::unexpected(fmt::format("cannot write {}: {}", paths::display_path(shown),
                                           std::error_code(err, std::generic_category()).message()));
    };
    // There is no O_CREAT, so the file must exist already; O_TRUNC drops what an earlier writing
    // left in it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return failed(errno);
    int write_error = 0;
    auto put = [&](std::string_view bytes) {
        // write may take only part of the bytes: if 6 of 10 are taken, the loop goes on with the
        // last 4. The first real error is kept in write_error and stops further writing.
        while (!bytes.empty() && write_error == 0) {
            const auto n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) write_error = errno;
            else bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return write_error == 0;
    };
    const bool made = produce(put);
    // Checked before `made`, so that the system's reason is reported even when `produce` gave up
    // because of it or ignored the false from `put`.
    if (write_error != 0) {
        ::close(fd);
        return failed(write_error);
    }
    if (!made) {
        ::close(fd);
        return std::unexpected(fmt::format("cannot write {}: the contents could not be made", paths::display_path(shown)));
    }
    if (::close(fd) != 0) return failed(errno);
    return {};
}

}  // namespace

std::expected<void, std::string> write_whole_file(const fs::path& path, std::string_view bytes) {
    return write_whole_file(path, [&](const std::function<bool(std::string_view)>& put) { return put(bytes); });
}

std::expected<void, std::string> write_whole_file(
    const fs::path& path, const std::function<bool(const std::function<bool(std::string_view)>& put)>& produce) {
    auto staged = StagedOutput::create(path);
    if (!staged) return std::unexpected(staged.error());
    // Returning early destroys `staged`, which removes the partly written file and leaves `path`
    // as it was.
    if (auto written = write_staged(staged->path(), path, produce); !written) return written;
    return staged->commit();
}

std::expected<void, std::string> write_staged_file(
    const fs::path& path, const std::function<bool(const std::function<bool(std::string_view)>& put)>& produce) {
    return write_staged(path, path, produce);
}

}  // namespace flintmoor
