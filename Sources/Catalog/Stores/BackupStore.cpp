/*
 * Keeps one copy of the SQLite catalog per local day, deletes the oldest ones and puts a chosen
 * one back. `makeBackup` copies into a partial file, flushes it, renames it to the day's name,
 * prunes and then records the result in the settings. A restore takes two steps: `scheduleRestore`
 * only writes a request file with the backup's name, and `restoreOnOpen` swaps the files before
 * the catalog is opened. The swap leaves a check file, through which `setAsideCatalog` and
 * `filesNamedIn` find the books of the replaced catalog. `isBackupName` decides throughout which
 * files count as backups.
 */
#include "Catalog/Stores/BackupStore.hpp"

#include "Catalog/Database/Connection.hpp"
#include "Catalog/Database/DatabaseConfiguration.hpp"
#include "Catalog/Database/DatabaseCopy.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Metadata/SafeWrite.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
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
// The database file and the side files of SQLite's WAL mode. They have to move together: the WAL
// can hold committed pages that the main file doesn't have yet.
constexpr std::array<std::string_view, 3> catalogSuffixes = {"", "-wal", "-shm"};
// Far more than a backup name needs. `restoreOnOpen` reads one byte beyond it to tell a request
// that just fits from one that is too long.
constexpr std::size_t maximumRequestBytes = 4096;

std::string formatLocal(std::chrono::system_clock::time_point time, const char* pattern) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[64];
    // A result that doesn't fit the buffer gives length 0 and so an empty string; the longest
    // pattern used here needs 17 characters.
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
    // Digits are checked first because from_chars alone would take "-5", and would take "12ab" as
    // 12. A number too large for int is still refused by the error code below, and `value` then
    // stays as it was.
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc{};
}

bool startsWithSQLiteHeader(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    char header[16] = {};
    in.read(header, sizeof header);
    // The header is 15 characters and a zero byte, hence memcmp and the count of 16. A missing,
    // unreadable or shorter file fails the count and gives false.
    return in.gcount() == 16 && std::memcmp(header, "SQLite format 3\0", 16) == 0;
}

// Flushes a file's bytes to the disk, so that a rename never publishes a half-written copy.
std::error_code syncFile(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::error_code(errno, std::generic_category());
    const int rc = ::fsync(fd);
    // Kept before the close, which may overwrite errno.
    const int saved = errno;
    ::close(fd);
    return rc == 0 ? std::error_code{} : std::error_code(saved, std::generic_category());
}

// Renames without ever replacing an existing file.
std::error_code renameNoReplace(const fs::path& from, const fs::path& to) {
    // The kernel tests and renames in one step, so no other file can slip in between as it could
    // after a separate existence check. An occupied target fails with EEXIST.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    return std::error_code(errno, std::generic_category());
}

fs::path withSuffix(const fs::path& path, std::string_view suffix) {
    fs::path result = path;
    // Appends to the name itself, where the / operator would start a new path component:
    // "tomery.sqlite" and "-wal" give "tomery.sqlite-wal".
    result += std::string(suffix);
    return result;
}

DatabaseError restoreError(std::string_view backup, const std::error_code& ec, std::string_view what) {
    return DatabaseError::fileSystem(
        ec.value(), fmt::format("The catalog couldn't be restored from {}: {} ({}).", backup, what, ec.message()));
}

// What a named file in the Backups folder is.
enum class BackupCheck { missing, notADatabase, usable };

// A backup is accepted by its plain name only: a daily backup name, present in the Backups folder as a regular file
// (not a link) that begins with SQLite's header.
BackupCheck checkBackup(const fs::path& backups, std::string_view name) {
    std::error_code ec;
    // `isBackupName` fixes the length and what may stand at every position, so neither a slash nor
    // ".." gets through and the joined path stays inside the Backups folder.
    if (!name.starts_with("tomery-") || !BackupStore::isBackupName(name)) return BackupCheck::missing;
    const fs::path backup = backups / name;
    // Looks at the entry itself and doesn't follow links, so a link to a genuine database is
    // reported as `notADatabase`.
    const auto status = fs::symlink_status(backup, ec);
    if (!fs::exists(status)) return BackupCheck::missing;
    if (!fs::is_regular_file(status) || !startsWithSQLiteHeader(backup)) return BackupCheck::notADatabase;
    return BackupCheck::usable;
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

double secondsSince1970(std::chrono::system_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

std::chrono::system_clock::time_point fromSeconds(double seconds) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
}

// Size and modification time of a file, both absent when it can't be read.
struct FileFacts {
    std::optional<std::int64_t> size;
    std::optional<std::chrono::system_clock::time_point> modified;
};

FileFacts factsOf(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    const auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return {static_cast<std::int64_t>(st.st_size), modified};
}

std::string backupFailure(std::string_view what) { return fmt::format("The catalog couldn't be backed up: {}.", what); }

// Copies the catalog that `source` reads into a new file at `target` (see DatabaseCopy::copy).
std::expected<void, JobError> copyCatalog(Connection& source, const fs::path& target, const std::stop_token& stop) {
    auto copied = DatabaseCopy::copy(source, target, BackupStore::pagesPerStep, stop);
    if (copied) return {};
    // A requested stop becomes a cancellation, so that the job doesn't count as a failed backup.
    if (copied.error().stopped) return std::unexpected(JobError::cancellation());
    return std::unexpected(JobError(backupFailure(copied.error().message)));
}

}  // namespace

bool BackupStore::isBackupName(std::string_view name) {
    constexpr std::string_view prefix = "tomery-";
    constexpr std::string_view suffix = ".sqlite";
    // 7 characters of prefix, 10 of date and 7 of suffix make 24. The length has to be checked
    // first, since the positions below are fixed.
    if (name.size() != 24 || !name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    const std::string_view day = name.substr(prefix.size(), 10);
    if (day[4] != '-' || day[7] != '-') return false;
    int y = 0, m = 0, d = 0;
    if (!parseNumber(day.substr(0, 4), y) || !parseNumber(day.substr(5, 2), m) || !parseNumber(day.substr(8, 2), d))
        return false;
    // Refuses dates that don't exist: "tomery-2023-02-30.sqlite" passes the digit checks but has
    // no such day. Month or day 00 fails here too.
    return std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                       std::chrono::day{static_cast<unsigned>(d)}}
        .ok();
}

std::optional<std::chrono::system_clock::time_point> BackupStore::dayOfName(std::string_view name) {
    if (!isBackupName(name)) return std::nullopt;
    int y = 0, m = 0, d = 0;
    // The offsets follow from the checked form: year at 7, month at 12, day at 15. The results of
    // `parseNumber` can be ignored because `isBackupName` has already parsed the same digits.
    parseNumber(name.substr(7, 4), y);
    parseNumber(name.substr(12, 2), m);
    parseNumber(name.substr(15, 2), d);
    std::tm local{};
    local.tm_year = y - 1900;
    local.tm_mon = m - 1;
    local.tm_mday = d;
    // Lets mktime find out whether summer time applied on that day; a fixed 0 or 1 could shift
    // local midnight by an hour, and with it the day that `dayText` gives back.
    local.tm_isdst = -1;
    const std::time_t t = std::mktime(&local);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return std::chrono::system_clock::from_time_t(t);
}

std::string BackupStore::dayText(std::chrono::system_clock::time_point time) { return formatLocal(time, "%Y-%m-%d"); }

std::string BackupStore::stampText(std::chrono::system_clock::time_point time) {
    return formatLocal(time, "%Y-%m-%d-%H%M%S");
}

// Has to run while no connection has the catalog open, because it renames the database and its
// side files. Success means that the catalog can be opened, not that something was restored: no
// request, or one naming no existing backup, also ends in success.
DbResult<void> BackupStore::restoreOnOpen(const fs::path& folder, std::chrono::system_clock::time_point now) {
    const fs::path request = folder / restoreRequestName;
    std::string text;
    {
        std::ifstream in(request, std::ios::binary);
        if (!in) return {};  // no restore was asked for
        std::vector<char> buffer(maximumRequestBytes + 1);
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // After a read error the request file stays, so the next open tries it again.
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
    // The prefix is tested on the untrimmed text, so only trailing white space is forgiven: a name
    // followed by a line break is accepted, one after a leading space is not. A text of 4097 bytes
    // filled the buffer and is refused as too long.
    const BackupCheck check = text.size() > maximumRequestBytes || !text.starts_with("tomery-")
                                  ? BackupCheck::missing
                                  : checkBackup(backups, name);
    // The named backup may have been pruned since the request was made. The request is dropped
    // without an error and the current catalog opens as usual.
    if (check == BackupCheck::missing) {
        dropRequest();
        return {};
    }
    if (check == BackupCheck::notADatabase) {
        dropRequest();
        return std::unexpected(DatabaseError::fileSystem(
            EINVAL, fmt::format("The catalog couldn't be restored from {}: the file isn't a catalog backup.", name)));
    }

    const fs::path live = folder / catalogFileName;
    // In the catalog's own folder, so that the last step is a rename within one directory and not
    // a second copy.
    const fs::path incoming = withSuffix(live, ".restoring");
    // The stamp goes down to the second, which keeps several restores of one day apart. Should the
    // name be taken all the same, the rename fails and the earlier set-aside catalog stays intact.
    const fs::path setAside = backups / fmt::format("tomery-replaced-{}.sqlite", stampText(now));

    // 1. Copy the backup beside the catalog; the catalog is untouched until the copy is complete. From here on the
    // request goes whatever happens: a restore that fails fails this one open, and the next opens the catalog.
    fs::remove(incoming, ec);
    if (!fs::copy_file(backup, incoming, fs::copy_options::overwrite_existing, ec) || ec) {
        std::error_code ignored;
        fs::remove(incoming, ignored);
        dropRequest();
        return std::unexpected(restoreError(name, ec, "the backup couldn't be copied"));
    }
    ::chmod(incoming.c_str(), 0600);
    if (auto error = syncFile(incoming)) {
        std::error_code ignored;
        fs::remove(incoming, ignored);
        dropRequest();
        return std::unexpected(restoreError(name, error, "the backup couldn't be copied"));
    }

    // 2. Move the catalog and its side files aside, then 3. rename the copy into place. Undo on failure.
    std::vector<std::string_view> moved;
    // Puts back only what was really moved, in reverse order: after the main file and "-wal" had
    // moved, "-wal" returns first. One failed rename doesn't stop the others, but the answer is
    // then false and `fail` names the place where the catalog was left.
    auto undo = [&]() -> bool {
        bool complete = true;
        for (auto it = moved.rbegin(); it != moved.rend(); ++it)
            if (renameNoReplace(withSuffix(setAside, *it), withSuffix(live, *it))) complete = false;
        std::error_code ignored;
        fs::remove(incoming, ignored);
        return complete;
    };
    auto fail = [&](const std::error_code& error, std::string_view what) -> DbResult<void> {
        const bool putBack = undo();
        dropRequest();
        if (!putBack)
            return std::unexpected(restoreError(
                name, error,
                fmt::format("{}; the replaced catalog stays in {} as {}", what, backupsFolderName,
                            setAside.filename().string())));
        return std::unexpected(restoreError(name, error, what));
    };
    // A side file left behind would be taken by SQLite for the restored file's own, so each
    // existing one has to go. A missing one is normal, as after a clean close. Recording a suffix
    // only after its rename keeps `undo` exact.
    for (std::string_view suffix : catalogSuffixes) {
        const fs::path from = withSuffix(live, suffix);
        if (!fs::exists(fs::symlink_status(from, ec))) continue;
        if (auto error = renameNoReplace(from, withSuffix(setAside, suffix)))
            return fail(error, "the current catalog couldn't be moved aside");
        moved.push_back(suffix);
    }
    // If something has appeared under the catalog's name in the meantime, this fails and the undo
    // runs, instead of overwriting it.
    if (auto error = renameNoReplace(incoming, live)) return fail(error, "the copy couldn't be put in place");

    // The book files may have moved since the backup: the library checks its rows against them when it opens.
    (void)metadata::SafeWrite::replace(folder / restoreCheckName, name + "\n" + setAside.filename().string(), 0600);
    // Removed last: if the process ends somewhere above, the request is still there and the next
    // open repeats the restore. That works because the backup was copied and not moved.
    dropRequest();
    return {};
}

// Without a clock the system's is used; a given one decides which day a backup is named after.
BackupStore::BackupStore(std::shared_ptr<DatabaseWriter> database, SettingsStore settings,
                         std::shared_ptr<JobStore> jobs, fs::path directory, Clock now)
    : database_(std::move(database)),
      settings_(std::move(settings)),
      jobs_(std::move(jobs)),
      directory_(std::move(directory)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

void BackupStore::backUp() {
    (void)jobs_->run(jobTitle, 1, [this](std::int64_t, std::stop_token stop) { return makeBackup(std::move(stop)); });
}

JobResult BackupStore::makeBackup(std::stop_token stop) {
    // Two backups of one day share the partial file's name, so without the lock the second would
    // delete the copy the first is still writing.
    std::lock_guard lock(backingUp_);
    // Taken once, after the lock, so the file name and the stored record agree on the day, even if
    // the wait or the copy crosses midnight.
    const auto now = now_();
    const fs::path folder = backupsFolder();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return std::unexpected(JobError(fmt::format("The folder {} can't be created: {}.", folder.string(), ec.message())));

    const std::string name = "tomery-" + dayText(now) + ".sqlite";
    const fs::path target = folder / name;
    // The leading ".partial-" makes `isBackupName` refuse it, so an unfinished copy is never
    // listed, pruned or restored.
    const fs::path partial = folder / (".partial-" + name);
    // Leftovers of an interrupted backup of the same day.
    for (std::string_view suffix : catalogSuffixes) removeQuietly(withSuffix(partial, suffix));
    // The copy is the user's alone from its first byte (its journal takes the same mode).
    ::chmod(folder.c_str(), 0700);
    if (const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) ::close(fd);

    auto books = database_->read([&](Connection& c) -> std::expected<std::int64_t, JobError> {
        // The count fixes the snapshot that the copy then reads page by page.
        auto count = c.fetchValue<std::int64_t>("SELECT count(*) FROM \"books\" WHERE \"deletedAt\" IS NULL");
        if (!count) return std::unexpected(JobError(count.error()));
        if (auto copied = copyCatalog(c, partial, stop); !copied) return std::unexpected(copied.error());
        return count->value_or(0);
    });
    if (!books) return std::unexpected(books.error());
    removeQuietly(withSuffix(partial, "-wal"));
    removeQuietly(withSuffix(partial, "-shm"));

    // The copy is on the disk before it replaces the day's earlier backup, in one rename.
    if (auto error = syncFile(partial)) return std::unexpected(JobError(backupFailure(error.message())));
    fs::rename(partial, target, ec);
    if (ec) return std::unexpected(JobError(backupFailure(ec.message())));
    const std::int64_t size = factsOf(target).size.value_or(0);

    auto settings = settings_.settings();
    if (!settings) return std::unexpected(JobError(settings.error()));
    // Runs after the new copy has its final name, so that copy is counted: a setting of 7 leaves
    // at most seven files including it. If the copying fails, this isn't reached and the old
    // backups all stay.
    if (auto pruned = prune(settings->value(SettingKeys::backupKeep())); !pruned)
        return std::unexpected(JobError(pruned.error()));
    // Waits for the write, so the job ends only once the record is stored. A failure here fails
    // the job although the backup itself is already in place.
    auto stored = settings_.set(SettingKeys::latestBackup(), BackupRecord{secondsSince1970(now), size}).wait();
    if (!stored) return std::unexpected(JobError(stored.error().description()));
    return fmt::format("Backed up the catalog: {} books", *books);
}

std::vector<fs::path> BackupStore::backupFiles() const {
    const fs::path folder = backupsFolder();
    std::vector<std::string> names;
    std::error_code ec;
    // A missing folder gives an empty list, and an error on the way ends the loop with the names
    // found so far; neither is reported to the caller.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (isBackupName(name)) names.push_back(std::move(name));
    }
    // Newest first: the dates are zero-padded from year to day, so the order of the text is the
    // order of the days. `prune` and `syncLatestRecord` both depend on it.
    std::sort(names.begin(), names.end(), std::greater<>());
    std::vector<fs::path> files;
    files.reserve(names.size());
    for (const auto& name : names) files.push_back(folder / name);
    return files;
}

DbResult<void> BackupStore::prune(std::int64_t keep) const {
    const auto files = backupFiles();
    // With 9 files and `keep` 7, indexes 7 and 8, the two oldest, are deleted. A negative `keep`
    // is raised to 0, which deletes them all; cast as it is, it would become a huge index and
    // delete nothing. The first failure ends the loop and leaves the remaining old files.
    for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(keep, 0)); i < files.size(); ++i) {
        std::error_code ec;
        fs::remove(files[i], ec);
        if (ec)
            return std::unexpected(DatabaseError::fileSystem(
                ec.value(), fmt::format("The old backup {} couldn't be deleted: {}.", files[i].filename().string(),
                                        ec.message())));
    }
    return {};
}

std::optional<fs::path> BackupStore::setAsideCatalog(const fs::path& folder) {
    std::ifstream in(folder / restoreCheckName, std::ios::binary);
    std::string backup, setAside;
    // The two lines `restoreOnOpen` wrote: the backup's name, then the name of the replaced
    // catalog. Without both there is no answer.
    if (!in || !std::getline(in, backup) || !std::getline(in, setAside)) return std::nullopt;
    // Only a name of ours, in the Backups folder.
    if (!setAside.starts_with("tomery-replaced-") || !setAside.ends_with(".sqlite") ||
        setAside.find('/') != std::string::npos)
        return std::nullopt;
    // Only the name has been checked. The file may not exist, since the check file is written even
    // when there was no catalog to set aside; `filesNamedIn` answers ENOENT for that.
    return folder / backupsFolderName / setAside;
}

DbResult<std::vector<BackupStore::SetAsideFile>> BackupStore::filesNamedIn(const fs::path& catalog) {
    std::error_code ec;
    if (!fs::is_regular_file(catalog, ec))
        return std::unexpected(DatabaseError::fileSystem(ENOENT, catalog.string() + " isn't there"));
    DatabaseConfiguration configuration;
    configuration.untrusted = true;
    auto connection = Connection::open(catalog.string(), configuration, Connection::Role::reader);
    if (!connection) return std::unexpected(connection.error());
    // Gives one row per entry in "bookFiles" and one per book for its own path, with NULL as
    // format. UNION drops only identical rows, so a path found in both tables comes back twice
    // when its entry has a format. Deleted books are included, as nothing filters on "deletedAt".
    auto rows = (*connection)->fetchAll(
        "SELECT \"b\".\"id\", \"b\".\"addedAt\", \"f\".\"format\", \"f\".\"path\" FROM \"bookFiles\" AS \"f\""
        " JOIN \"books\" AS \"b\" ON \"b\".\"id\" = \"f\".\"bookID\""
        " UNION SELECT \"id\", \"addedAt\", NULL, \"path\" FROM \"books\"");
    if (!rows) return std::unexpected(rows.error());
    std::vector<SetAsideFile> files;
    for (const auto& row : *rows) {
        SetAsideFile file;
        auto id = row.get<std::int64_t>("id");
        auto addedAt = row.get<double>("addedAt");
        auto format = row.get<std::optional<std::string>>("format");
        auto path = row.get<std::string>("path");
        // A row with an unexpected type is skipped, so one damaged entry doesn't hide the others.
        // `format` is tested here only for being readable; a NULL in it is valid and handled
        // below.
        if (!id || !addedAt || !format || !path) continue;
        file.bookID = *id;
        file.addedAt = *addedAt;
        file.path = std::move(*path);
        if (*format) {
            file.format = std::move(**format);
        } else {
            // Derived from the path: "Some Book.EPUB" gives ".EPUB", then "EPUB", then "epub". A
            // path without an extension leaves the format empty, which the test before the erase
            // allows for.
            file.format = fs::path(file.path).extension().string();
            if (!file.format.empty()) file.format.erase(0, 1);
            std::transform(file.format.begin(), file.format.end(), file.format.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        }
        files.push_back(std::move(file));
    }
    return files;
}

// Uses the same condition as the count in `makeBackup`, so the list and the job's message agree on
// what a book is.
std::optional<std::int64_t> BackupStore::countBooks(const fs::path& file) {
    return DatabaseCopy::countInFile(file, "SELECT count(*) FROM \"books\" WHERE \"deletedAt\" IS NULL");
}

std::vector<CatalogBackup> BackupStore::backups() const {
    std::vector<CatalogBackup> list;
    for (const auto& file : backupFiles()) {
        const FileFacts facts = factsOf(file);
        const auto named = dayOfName(file.filename().string()).value_or(std::chrono::system_clock::time_point{});
        auto madeAt = named;
        // The modification time adds the time of day, but only if it falls on the day in the name.
        // A file named for 1 May and last modified on 3 May is shown as made at local midnight on
        // 1 May.
        if (facts.modified && dayText(*facts.modified) == dayText(named)) madeAt = *facts.modified;
        list.push_back(CatalogBackup{file, madeAt, facts.size.value_or(0), countBooks(file)});
    }
    return list;
}

bool BackupStore::needsBackup(std::chrono::system_clock::time_point day) const {
    auto settings = settings_.settings();
    // Unreadable settings mean no backup now, because the user's choice isn't known.
    if (!settings) return false;
    // Only a stored "0" turns daily backups off; a missing setting or another text leaves them on.
    if (settings->text(SettingKeys::backupDaily().name) == std::optional<std::string_view>("0")) return false;
    std::error_code ec;
    return !fs::exists(backupsFolder() / ("tomery-" + dayText(day) + ".sqlite"), ec);
}

// Brings the stored record in line with the newest file in the folder, for instance after backups
// were deleted by hand. An empty folder stores a default record.
void BackupStore::syncLatestRecord() const {
    BackupRecord newest;
    const auto files = backupFiles();
    if (!files.empty()) {
        const FileFacts facts = factsOf(files.front());
        newest.madeAt = facts.modified ? secondsSince1970(*facts.modified) : 0;
        newest.size = facts.size.value_or(0);
    }
    auto settings = settings_.settings();
    if (!settings) return;
    const BackupRecord stored = settings->value(SettingKeys::latestBackup());
    // Compares the size and the local day, not the exact time: `makeBackup` stores the moment it
    // started, while the file's modification time is later, so an exact test would rewrite the
    // record needlessly.
    if (stored.size == newest.size && dayText(fromSeconds(stored.madeAt)) == dayText(fromSeconds(newest.madeAt)))
        return;
    (void)settings_.set(SettingKeys::latestBackup(), newest).wait();
}

DbResult<void> BackupStore::scheduleRestore(const fs::path& backup) const {
    const std::string name = backup.filename().string();
    const fs::path folder = backupsFolder();
    std::error_code ec;
    // Compares the directories themselves and not their text, so a relative path or one through a
    // link is accepted too. If either can't be examined, the backup counts as not in the folder.
    const bool inFolder = fs::equivalent(backup.parent_path(), folder, ec) && !ec;
    // `restoreOnOpen` repeats this check, since the file can be deleted or changed before the next
    // open. Checking here as well lets the caller report a wrong choice at once, before a request
    // is written.
    const BackupCheck check = inFolder ? checkBackup(folder, name) : BackupCheck::missing;
    if (check == BackupCheck::missing)
        return std::unexpected(
            DatabaseError::fileSystem(ENOENT, fmt::format("{} isn't a backup of this catalog.", backup.string())));
    if (check == BackupCheck::notADatabase)
        return std::unexpected(DatabaseError::fileSystem(
            EINVAL, fmt::format("The catalog can't be restored from {}: the file isn't a catalog backup.", name)));

    // Written beside under a temporary name and renamed, so a request is whole or absent.
    if (auto error = metadata::SafeWrite::replace(directory_ / restoreRequestName, name, 0600))
        return std::unexpected(DatabaseError::fileSystem(
            error.value(), fmt::format("The restore couldn't be staged: {}.", error.message())));
    return {};
}

}  // namespace tomery::catalog
