/*
 * Recognises dated backup names, formats time stamps and carries out a requested restore of the
 * catalog. `restoreOnOpen` reads a backup's name from a request file, copies that backup beside
 * the catalog, moves the current catalog files into the backups folder and renames the copy into
 * place. It has to run before the catalog is opened, as it moves the database and its side files.
 * A refused or completed request is deleted, while a failed copy or move keeps it, so the next
 * call tries again.
 */
#include "Catalog/BackupStore.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <unistd.h>
#include <vector>

namespace tomery::catalog {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view catalogFileName = "tomery.sqlite";
// SQLite finds the -wal and -shm files by the database's name, so all three move together. An old
// -wal left beside the restored file would belong to another database.
constexpr std::array<std::string_view, 3> catalogSuffixes = {"", "-wal", "-shm"};
constexpr std::size_t maximumRequestBytes = 4096;

std::string formatLocal(std::chrono::system_clock::time_point time, const char* pattern) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[64];
    // `strftime` returns 0 when the text doesn't fit the buffer, which gives an empty string.
    const std::size_t n = std::strftime(buffer, sizeof buffer, pattern, &local);
    return std::string(buffer, n);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

bool parseNumber(std::string_view text, int& value) {
    if (text.empty()) return false;
    // `from_chars` alone would accept a minus sign and stop quietly at the first other character,
    // so only digits are let through. A number too large for `int` still fails below.
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc{};
}

bool startsWithSQLiteHeader(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    char header[16] = {};
    in.read(header, sizeof header);
    // The 16 bytes include the header's closing zero. A shorter file, or one that can't be opened,
    // fails on the count.
    return in.gcount() == 16 && std::memcmp(header, "SQLite format 3\0", 16) == 0;
}

// Flushes a file's bytes to the disk, so that a rename never publishes a half-written copy.
std::error_code syncFile(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::error_code(errno, std::generic_category());
    const int rc = ::fsync(fd);
    // `close` may overwrite `errno`, so the result of `fsync` is kept first.
    const int saved = errno;
    ::close(fd);
    return rc == 0 ? std::error_code{} : std::error_code(saved, std::generic_category());
}

// Renames without ever replacing an existing file.
std::error_code renameNoReplace(const fs::path& from, const fs::path& to) {
    // The kernel checks the target and renames in one step, so no file can appear in between, as
    // it could after a separate existence test.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    return std::error_code(errno, std::generic_category());
}

fs::path withSuffix(const fs::path& path, std::string_view suffix) {
    fs::path result = path;
    // `+=` extends the file name, giving "tomery.sqlite-wal"; `/` would start a new path
    // component.
    result += std::string(suffix);
    return result;
}

DatabaseError restoreError(std::string_view backup, const std::error_code& ec, std::string_view what) {
    return DatabaseError::fileSystem(
        ec.value(), fmt::format("The catalog couldn't be restored from {}: {} ({}).", backup, what, ec.message()));
}

}  // namespace

bool BackupStore::isBackupName(std::string_view name) {
    constexpr std::string_view prefix = "tomery-";
    constexpr std::string_view suffix = ".sqlite";
    // 7 characters of prefix, 10 of date and 7 of suffix make 24, which also keeps the fixed
    // positions below in range. The "tomery-replaced-" files are longer, so they don't count as
    // backups.
    if (name.size() != 24 || !name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    const std::string_view day = name.substr(prefix.size(), 10);
    if (day[4] != '-' || day[7] != '-') return false;
    int y = 0, m = 0, d = 0;
    if (!parseNumber(day.substr(0, 4), y) || !parseNumber(day.substr(5, 2), m) || !parseNumber(day.substr(8, 2), d))
        return false;
    // Digits in the right places aren't enough: day 30 of month 02 is refused here.
    return std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                       std::chrono::day{static_cast<unsigned>(d)}}
        .ok();
}

std::string BackupStore::dayText(std::chrono::system_clock::time_point time) { return formatLocal(time, "%Y-%m-%d"); }

std::string BackupStore::stampText(std::chrono::system_clock::time_point time) {
    return formatLocal(time, "%Y-%m-%d-%H%M%S");
}

DbResult<void> BackupStore::restoreOnOpen(const fs::path& folder, std::chrono::system_clock::time_point now) {
    const fs::path request = folder / restoreRequestName;
    std::string text;
    {
        std::ifstream in(request, std::ios::binary);
        if (!in) return {};  // no restore was asked for
        // One byte more than the limit is read, so that an oversized request shows as such instead
        // of looking like one that fits exactly.
        std::vector<char> buffer(maximumRequestBytes + 1);
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // Reaching the end of a short file sets other flags, not `bad`. A real read error leaves
        // the request in place and lets the catalog open as it is.
        if (in.bad()) return {};
        text.assign(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    auto dropRequest = [&] {
        std::error_code ignored;
        fs::remove(request, ignored);
    };

    // Only the plain name of a backup in the Backups folder is accepted: no other file, no path.
    const std::string name(trimmed(text));
    const fs::path backups = folder / backupsFolderName;
    const fs::path backup = backups / name;
    std::error_code ec;
    // The raw text must begin with the name, but a newline after it is trimmed. A request refused
    // here is dropped without an error. `symlink_status` looks at the entry itself, not at a
    // link's target.
    if (text.size() > maximumRequestBytes || !text.starts_with("tomery-") || !isBackupName(name) ||
        !fs::exists(fs::symlink_status(backup, ec))) {
        dropRequest();
        return {};
    }
    // A symbolic link isn't a regular file here, so it is refused as well. The request is dropped
    // first, so this error isn't repeated at the next start.
    if (!fs::is_regular_file(fs::symlink_status(backup, ec)) || !startsWithSQLiteHeader(backup)) {
        dropRequest();
        return std::unexpected(DatabaseError::fileSystem(
            EINVAL, fmt::format("The catalog couldn't be restored from {}: the file isn't a catalog backup.", name)));
    }

    const fs::path live = folder / catalogFileName;
    // Being in the same folder as the catalog, the copy can be put in place by a rename, which
    // doesn't work across file systems.
    const fs::path incoming = withSuffix(live, ".restoring");
    const fs::path setAside = backups / fmt::format("tomery-replaced-{}.sqlite", stampText(now));

    // 1. Copy the backup beside the catalog; the catalog is untouched until the copy is complete.
    fs::remove(incoming, ec);
    if (!fs::copy_file(backup, incoming, fs::copy_options::overwrite_existing, ec) || ec) {
        std::error_code ignored;
        fs::remove(incoming, ignored);
        return std::unexpected(restoreError(name, ec, "the backup couldn't be copied"));
    }
    if (auto error = syncFile(incoming)) {
        std::error_code ignored;
        fs::remove(incoming, ignored);
        return std::unexpected(restoreError(name, error, "the backup couldn't be copied"));
    }

    // 2. Move the catalog and its side files aside, then 3. rename the copy into place. Undo on failure.
    std::vector<std::string_view> moved;
    auto undo = [&]() -> bool {
        bool complete = true;
        // Goes back in reverse, so the main file, moved first, returns last. One failed step
        // doesn't stop the others, but it makes the result false.
        for (auto it = moved.rbegin(); it != moved.rend(); ++it)
            if (renameNoReplace(withSuffix(setAside, *it), withSuffix(live, *it))) complete = false;
        std::error_code ignored;
        fs::remove(incoming, ignored);
        return complete;
    };
    // Neither outcome drops the request, so the restore is tried again at the next start even when
    // everything was put back.
    auto fail = [&](const std::error_code& error, std::string_view what) -> DbResult<void> {
        if (!undo())
            return std::unexpected(restoreError(
                name, error,
                fmt::format("{}; the replaced catalog stays in {} and the restore is tried again at the next start",
                            what, backupsFolderName)));
        return std::unexpected(restoreError(name, error, what));
    };
    for (std::string_view suffix : catalogSuffixes) {
        const fs::path from = withSuffix(live, suffix);
        // The side files are often absent, and a missing catalog is fine too: the backup then
        // simply takes its place.
        if (!fs::exists(fs::symlink_status(from, ec))) continue;
        if (auto error = renameNoReplace(from, withSuffix(setAside, suffix)))
            return fail(error, "the current catalog couldn't be moved aside");
        // Recorded only after the rename succeeded, so `undo` touches just what was moved.
        moved.push_back(suffix);
    }
    if (auto error = renameNoReplace(incoming, live)) return fail(error, "the copy couldn't be put in place");

    // Comes last, so a stop at any earlier point leaves the request and the next start begins
    // again with a fresh copy.
    dropRequest();
    return {};
}

}  // namespace tomery::catalog
