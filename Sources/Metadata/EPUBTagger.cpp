/*
 * Writes new details and an optional cover into an EPUB by running an external zip tool on the
 * archive. tagInPlace does the work: it reads the package document, rewrites it, lays the changed
 * files out in a staging folder, has zip store them and reads the result back. tagThroughCopy
 * wraps it, tagging a copy beside the book and swapping the two names once the copy is checked and
 * synced. tag works on the book directly when its name has a dot, while update takes the copy
 * route. Stop requests and the time limit end the zip child in runZip, and errors travel up as
 * EPUBTagger::Error values.
 */
#include "Metadata/EPUBTagger.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Metadata/ChildSpawn.hpp"
#include "Metadata/TextTools.hpp"

namespace tomery::metadata {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view containerEntry = "META-INF/container.xml";

// Must be called right after the failing call, since a later library call may overwrite errno.
std::error_code lastError() { return {errno, std::generic_category()}; }

// The zip tool tells a write it couldn't make only by its status (14, 15): when the disk under the book is
// read-only, or has less room than the book takes, that is the reason to give.
EPUBTagger::Error withDiskReason(EPUBTagger::Error error, const fs::path& book) {
    // Other failures, such as a timeout or a cancellation, already carry their reason and pass
    // through unchanged.
    if (error.kind != EPUBTagger::Error::Kind::tagger || error.failure.kind != EPUBTagger::Failure::Kind::zipFailed)
        return error;
    struct statvfs disk {};
    // Without disk figures the zip status is still the best answer, so it is kept.
    if (::statvfs(book.parent_path().c_str(), &disk) != 0) return error;
    if (disk.f_flag & ST_RDONLY) return EPUBTagger::Error::fileError(std::make_error_code(std::errc::read_only_file_system));
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(book, ec);
    // f_bavail counts the blocks open to unprivileged users in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4,096,000 bytes of room.
    const std::uintmax_t room = static_cast<std::uintmax_t>(disk.f_bavail) * disk.f_frsize;
    // Zip builds a second archive before it replaces the first, so room for a whole book plus 64
    // KiB is asked for. A book of 1,000,000 bytes counts as short of space below 1,065,536 free
    // bytes. An unknown size skips this test.
    if (!ec && room < size + 64 * 1024)
        return EPUBTagger::Error::fileError(std::make_error_code(std::errc::no_space_on_device));
    return error;
}

// Ends a child that must not run on: SIGTERM (the zip tool then removes its temporary archive), SIGKILL when it is
// still there after a grace time, and reaps it.
void endChild(pid_t child) {
    ::kill(child, SIGTERM);
    int status = 0;
    // A steady clock keeps the two-second grace time right even if the system time is changed
    // meanwhile.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < giveUp) {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        // An error other than EINTR means there is no such child left to wait for, so SIGKILL must
        // not be sent to that process number.
        if (ended == child || (ended < 0 && errno != EINTR)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(child, SIGKILL);
    // SIGKILL can't be caught, so this wait may block; only a signal interrupting the wait repeats
    // it.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// Owns one descriptor and closes it at the end of the scope. Copying is forbidden because two
// owners would close the same number twice, perhaps after it had been reused for another file. A
// negative value means that nothing is held.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now, reporting a failed close (which can carry a delayed write error).
    bool close() {
        const int fd = fd_;
        // Cleared before the close, so the destructor can't close the number again even when the
        // close fails. Closing an empty holder counts as success.
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

// Writes all the bytes or returns false with errno still set by the failed write, which callers
// turn into their error.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            // Interrupted before anything was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return false;
        }
        // A write may take only part of the bytes: after 4096 of 10,000, the loop goes on with the
        // remaining 5904.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Creates a new file (never replacing one) holding the bytes.
std::expected<void, EPUBTagger::Error> writeNewFile(const fs::path& path, std::string_view bytes) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return std::unexpected(EPUBTagger::Error::fileError(lastError()));
    // The close is checked as part of the write. The error is built from errno before the
    // descriptor's destructor runs, so its own close can't disturb the code.
    if (!writeAll(fd.get(), bytes) || !fd.close()) return std::unexpected(EPUBTagger::Error::fileError(lastError()));
    return {};
}

// Copies a file to a new path beside it: a clone where the file system offers one, else an in-kernel copy in
// pieces, looking at `stop` between pieces. The copy keeps the permission bits.
std::expected<void, EPUBTagger::Error> copyFile(const fs::path& from, const fs::path& to, std::stop_token stop) {
    FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return std::unexpected(EPUBTagger::Error::fileError(lastError()));
    struct stat info {};
    if (fstat(in.get(), &info) != 0) return std::unexpected(EPUBTagger::Error::fileError(lastError()));
    // A folder, pipe or device is refused, since the copy loop relies on reaching an end of file.
    if (!S_ISREG(info.st_mode))
        return std::unexpected(EPUBTagger::Error::fileError(std::make_error_code(std::errc::invalid_argument)));
    // Created readable by the owner alone, and O_EXCL makes a taken name fail with file_exists,
    // which tagThroughCopy tells apart from other failures.
    FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) return std::unexpected(EPUBTagger::Error::fileError(lastError()));
    // fchmod is not subject to the umask, so the book's bits arrive exactly, including set-id and
    // sticky bits.
    if (fchmod(out.get(), info.st_mode & 07777) != 0) return std::unexpected(EPUBTagger::Error::fileError(lastError()));

    // A clone covers the whole file in one call. Any failure of it leads to the copying loop, with
    // both descriptors still at offset 0.
    if (ioctl(out.get(), FICLONE, in.get()) != 0) {
        constexpr std::size_t piece = 16u << 20;
        bool kernelCopy = true;
        std::string buffer;
        for (;;) {
            if (stop.stop_requested()) return std::unexpected(EPUBTagger::Error::cancelledError());
            ssize_t copied = -1;
            if (kernelCopy) {
                // Null offsets make the call use and advance the descriptors' own positions, so
                // each round continues where the last one ended.
                copied = copy_file_range(in.get(), nullptr, out.get(), nullptr, piece, 0);
                // These codes mean the kernel can't copy between these two files. The switch to
                // read and write is permanent and loses nothing, because both positions stand just
                // after the bytes already copied.
                if (copied < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                    kernelCopy = false;
                    continue;
                }
            } else {
                // Allocated on the first fallback round only, so a clone or kernel copy costs no
                // buffer.
                if (buffer.empty()) buffer.resize(1u << 20);
                copied = ::read(in.get(), buffer.data(), buffer.size());
                if (copied > 0 && !writeAll(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(copied))))
                    return std::unexpected(EPUBTagger::Error::fileError(lastError()));
            }
            if (copied < 0) {
                // Going round again also looks at the stop token before the retry.
                if (errno == EINTR) continue;
                return std::unexpected(EPUBTagger::Error::fileError(lastError()));
            }
            // Zero marks the end of the input; an empty book ends here in the first round.
            if (copied == 0) break;
        }
    }
    if (!out.close()) return std::unexpected(EPUBTagger::Error::fileError(lastError()));
    return {};
}

// Flushes the finished copy to disk. A read-only descriptor is enough for fsync, which works on
// the file and not on one descriptor's writes.
std::expected<void, EPUBTagger::Error> syncFile(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd || fsync(fd.get()) != 0) return std::unexpected(EPUBTagger::Error::fileError(lastError()));
    return {};
}

// Makes the changed names in the folder durable. Failure is ignored because the book is already in
// its place by then and there is nothing to undo.
void syncFolder(const fs::path& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) fsync(fd.get());
}

// Name and method of the archive's first local entry; absent when the file does not start with one.
struct FirstEntry {
    std::string name;
    std::uint16_t method = 0;
    // Lets tagInPlace compare the entry before and after the zip runs; two absent values also
    // count as equal.
    friend bool operator==(const FirstEntry&, const FirstEntry&) = default;
};

std::optional<FirstEntry> firstEntry(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    // The fixed part of a zip local file header is 30 bytes, and the entry's name follows it
    // directly.
    unsigned char header[30];
    if (pread(fd.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return std::nullopt;
    if (header[0] != 'P' || header[1] != 'K' || header[2] != 3 || header[3] != 4) return std::nullopt;
    FirstEntry entry;
    // Zip numbers are little-endian: bytes 8 and 0 give method 8, and 0 and 0 give method 0, which
    // is stored without compression.
    entry.method = static_cast<std::uint16_t>(header[8] | (header[9] << 8));
    // The two length bytes 8 and 0 give 8, the length of "mimetype". The largest possible value is
    // 65,535, so a damaged header can't ask for a huge name.
    const std::size_t nameLength = header[26] | (header[27] << 8);
    entry.name.resize(nameLength);
    if (nameLength > 0 && pread(fd.get(), entry.name.data(), nameLength, 30) != static_cast<ssize_t>(nameLength))
        return std::nullopt;
    return entry;
}

// An archive path the zip tool gets as a name: relative, not option-like, no "..", "." or empty step.
bool isPlainArchivePath(std::string_view path) {
    // A leading "-" would be read by zip as an option, and a leading "/" would replace the staging
    // folder when the two paths are joined.
    if (path.empty() || path.front() == '/' || path.front() == '-') return false;
    // A NUL would cut the name short once it is passed as a C string.
    if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
    std::size_t start = 0;
    // The test includes path.size() so that a trailing slash is seen: "OEBPS/" leaves start at 6,
    // the empty last part is taken there and the path is refused. "OEBPS/content.opf" ends with
    // start at 18, past its 17 characters, and is accepted.
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view part = path.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = slash + 1;
    }
    return true;
}

// Removes a folder with its contents when the scope ends, ignoring failure.
class FolderCleanup {
public:
    explicit FolderCleanup(fs::path folder) : folder_(std::move(folder)) {}
    FolderCleanup(const FolderCleanup&) = delete;
    FolderCleanup& operator=(const FolderCleanup&) = delete;
    ~FolderCleanup() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

private:
    fs::path folder_;
};

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// The zip tool names the archive by its path; without a "." in the file name it would write "<name>.zip" instead.
bool zipKeepsName(const fs::path& book) { return book.filename().string().find('.') != std::string::npos; }

// Declared ahead because tagThroughCopy calls it. The stop token and the tools come in the
// opposite order in the two functions.
std::expected<void, EPUBTagger::Error> tagInPlace(const fs::path& book, const BookMetadata& metadata,
                                                  std::optional<std::string_view> cover, bool clear,
                                                  const EPUBTagger::Tools& tools, std::stop_token stop);

// Tags a fresh copy beside the book and puts it in the book's place; the book is untouched on any failure.
std::expected<void, EPUBTagger::Error> tagThroughCopy(const fs::path& book, const BookMetadata& metadata,
                                                      std::optional<std::string_view> cover, bool clear,
                                                      std::stop_token stop, const EPUBTagger::Tools& tools) {
    if (stop.stop_requested()) return std::unexpected(EPUBTagger::Error::cancelledError());
    const fs::path folder = book.parent_path();
    // The copy sits in the book's folder so that the final rename stays within one file system.
    // Its name contains a dot, so zip writes to exactly this path whatever the book is called.
    const fs::path copy = folder / (".tomery-" + text::randomUUID() + ".epub");
    // Every failure once the copy may exist goes through here, so no half-made copy stays beside
    // the book.
    const auto fail = [&](EPUBTagger::Error error) -> std::expected<void, EPUBTagger::Error> {
        removeQuietly(copy);
        return std::unexpected(std::move(error));
    };
    if (auto copied = copyFile(book, copy, stop); !copied) {
        // A copy that failed to be made because the name was taken is not ours to remove.
        if (copied.error().kind == EPUBTagger::Error::Kind::file && copied.error().code == std::errc::file_exists)
            return std::unexpected(copied.error());
        return fail(copied.error());
    }
    // All changes and the read-back check happen on the copy, and only a copy that passed them
    // goes on to the swap.
    if (auto tagged = tagInPlace(copy, metadata, cover, clear, tools, stop); !tagged) return fail(tagged.error());
    // The last look at the token; from here on the update runs to its end.
    if (stop.stop_requested()) return fail(EPUBTagger::Error::cancelledError());
    // The contents must reach the disk before the name changes, or a power loss could leave the
    // book's name on incomplete data.
    if (auto synced = syncFile(copy); !synced) return fail(synced.error());
    // Swapping the two names fails when the book has gone meanwhile, instead of bringing it back.
    if (renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, book.c_str(), RENAME_EXCHANGE) == 0) {
        // After the exchange this name holds the old book, so removing it drops the previous
        // version.
        removeQuietly(copy);
    } else if (errno == EINVAL || errno == ENOSYS) {
        // For kernels or file systems without the exchange: a plain rename puts the copy over the
        // book in one step.
        if (std::rename(copy.c_str(), book.c_str()) != 0) return fail(EPUBTagger::Error::fileError(lastError()));
    } else {
        return fail(EPUBTagger::Error::fileError(lastError()));
    }
    // A bare file name such as "book.epub" has an empty parent path, which can't be opened, so the
    // current folder stands in for it.
    syncFolder(folder.empty() ? fs::path(".") : folder);
    return {};
}

std::expected<void, EPUBTagger::Error> tagInPlace(const fs::path& book, const BookMetadata& metadata,
                                                  std::optional<std::string_view> cover, bool clear,
                                                  const EPUBTagger::Tools& tools, std::stop_token stop) {
    using Error = EPUBTagger::Error;
    using Failure = EPUBTagger::Failure;

    // One allowance for opening the package, reading the old cover and reading the package
    // document together.
    ZipArchive::Budget budget{EPUBFile::maxInflatedBytesPerCall};
    auto package = EPUBFile::openPackage(book, &budget);
    if (!package) return std::unexpected(Error::bookError(package.error()));
    const std::string& packagePath = package->path;

    std::optional<std::string> currentCover;
    if (const auto& href = package->document.coverHref) {
        // An unreadable cover is no error here. It leaves currentCover empty, so a given cover is
        // then written as new.
        if (auto bytes = package->archive.read(EPUBFile::resolveHref(*href, packagePath), &budget))
            currentCover = std::move(*bytes);
    }

    std::optional<EPUBTagger::CoverFile> coverFile;
    // A cover equal to the current one byte for byte is not written again, and without a given
    // cover the book's own stays. In both cases coverFile stays empty and the later cover steps
    // are skipped.
    if (cover && !(currentCover && *currentCover == *cover)) coverFile = EPUBTagger::coverFileFor(*cover);

    // The raw bytes serve twice: as the input of the rewrite and for finding the old cover items
    // further down.
    auto packageBytes = package->archive.read(packagePath, &budget);
    if (!packageBytes) return std::unexpected(Error::bookError(EPUBFile::Error::zipFailure(packageBytes.error())));
    auto rewritten = EPUBTagger::rewritePackage(*packageBytes, metadata, coverFile, clear);
    if (!rewritten) return std::unexpected(rewritten.error());

    // This path becomes both a file below the staging folder and an argument to zip. A step such
    // as ".." would put the file outside the folder, so it is refused before anything is written.
    if (!isPlainArchivePath(packagePath)) return std::unexpected(Error::taggerFailure(Failure::notAPackageDocument()));

    std::string coverPath;
    std::vector<std::string> staleCovers;
    if (coverFile) {
        coverPath = EPUBFile::resolveHref(coverFile->fileName, packagePath);
        if (auto hrefs = EPUBTagger::coverItemHrefs(*packageBytes)) {
            for (const auto& href : *hrefs) {
                // An item with the new cover's own name is replaced by zip and must not be deleted
                // afterwards.
                if (href == coverFile->fileName) continue;
                std::string path = EPUBFile::resolveHref(href, packagePath);
                // Only cover files the archive holds; never the package, the new cover or the EPUB's own files.
                if (!isPlainArchivePath(path) || path == packagePath || path == coverPath || path == "mimetype" ||
                    path.starts_with("META-INF/") || !package->archive.contains(path))
                    continue;
                // Two hrefs can resolve to the same entry, and each path goes to the deletion run
                // only once.
                if (std::find(staleCovers.begin(), staleCovers.end(), path) == staleCovers.end())
                    staleCovers.push_back(std::move(path));
            }
        }
    }
    // Taken before zip touches the file, as the reference for the last check below.
    const auto before = firstEntry(book);
    // The mapped archive is no longer needed: the zip tool replaces the file.
    package.value().archive = ZipArchive();

    std::error_code error;
    // Zip runs with the staging folder as its working folder, where a relative book path would
    // point elsewhere.
    const fs::path absoluteBook = fs::absolute(book, error);
    if (error) return std::unexpected(Error::fileError(error));
    const fs::path folder = absoluteBook.parent_path();

    const fs::path staging = folder / ("stage-" + text::randomUUID());
    // mkdir fails on a name that is already taken, so the cleanup below can only remove a folder
    // made here. Mode 0700 keeps other users out of it.
    if (::mkdir(staging.c_str(), 0700) != 0) return std::unexpected(Error::fileError(lastError()));
    FolderCleanup cleanup(staging);

    // The staging folder mirrors the archive: a package at "OEBPS/content.opf" is staged under the
    // same relative path, and zip, started in the staging folder, stores it under that name.
    const fs::path stagedPackage = staging / packagePath;
    fs::create_directories(stagedPackage.parent_path(), error);
    if (error) return std::unexpected(Error::fileError(error));
    if (auto written = writeNewFile(stagedPackage, *rewritten); !written) return std::unexpected(written.error());
    if (coverFile) {
        // The cover goes beside the package document, which is where coverPath resolves to, so the
        // argument given to zip names this file.
        if (auto written = writeNewFile(stagedPackage.parent_path() / coverFile->fileName, *cover); !written)
            return std::unexpected(written.error());
    }

    // The tool's temporary archive goes into the staging folder, so that a run cut short leaves nothing beside the
    // book.
    std::vector<std::string> arguments{"-q", "-X", "-nw", "-b", staging.string(), absoluteBook.string(), packagePath};
    if (coverFile) arguments.push_back(coverPath);
    if (auto zipped = EPUBTagger::runZip(arguments, staging, tools, stop); !zipped)
        return std::unexpected(withDiskReason(zipped.error(), absoluteBook));

    if (!staleCovers.empty()) {
        // Deletion is a run of its own, after the new package and cover are stored. The names
        // given after "-d" are entries of the archive and not files on disk, so this run needs no
        // staged files.
        std::vector<std::string> deletion{"-q", "-nw", "-b", staging.string(), "-d", absoluteBook.string()};
        deletion.insert(deletion.end(), staleCovers.begin(), staleCovers.end());
        if (auto deleted = EPUBTagger::runZip(deletion, folder, tools, stop); !deleted)
            return std::unexpected(withDiskReason(deleted.error(), absoluteBook));
    }

    // The archive must hold what was written into it, and still start with the entry it started with.
    auto result = ZipArchive::open(book);
    if (!result) return std::unexpected(Error::readBackError());
    auto readPackage = result->read(packagePath);
    // Compared byte for byte, so a zip run that reported success without storing the new document
    // is still caught.
    if (!readPackage || *readPackage != *rewritten) return std::unexpected(Error::readBackError());
    if (coverFile) {
        auto readCover = result->read(coverPath);
        if (!readCover || *readCover != *cover) return std::unexpected(Error::readBackError());
    }
    // EPUB readers expect an uncompressed "mimetype" entry first. Comparing name and method shows
    // whether zip moved or recompressed it, for example from method 0 to method 8.
    if (firstEntry(book) != before) return std::unexpected(Error::readBackError());
    return {};
}

}  // namespace

std::string EPUBTagger::Error::message() const {
    switch (kind) {
    case Kind::tagger:
        if (failure.kind == Failure::Kind::zipFailed)
            return fmt::format("The zip tool failed with status {} while writing the book.", failure.status);
        // For a timeout the status field carries the limit in seconds that runZip put there, not
        // an exit status.
        if (failure.kind == Failure::Kind::zipTimedOut)
            return fmt::format("The zip tool didn’t finish within {} seconds while writing the book.",
                               failure.status);
        return "The book's package document can't be rewritten.";
    case Kind::file: return "The book file can't be written: " + code.message() + ".";
    case Kind::book: return book.message();
    case Kind::xml: return "The book's package document is not well-formed XML (" + detail + ").";
    case Kind::launch: return "The zip tool can't be started: " + code.message() + ".";
    case Kind::cancelled: return "Writing the book's details was stopped.";
    case Kind::readBack: return "The rewritten book doesn't hold the new details.";
    }
    return "The book can't be written.";
}

std::expected<void, EPUBTagger::Error> EPUBTagger::tag(const fs::path& book, const BookMetadata& metadata,
                                                       std::optional<std::string_view> cover, bool clearsEmptyFields,
                                                       const Tools& tools) {
    // For a book called "novel", zip would write "novel.zip" and leave the book as it was. The
    // copy has a dotted name and is then moved to the undotted one. The empty stop token never
    // asks to stop.
    if (!zipKeepsName(book)) return tagThroughCopy(book, metadata, cover, clearsEmptyFields, {}, tools);
    // Changes the book's own file, so a read-back error reported here comes after zip has already
    // written to it.
    return tagInPlace(book, metadata, cover, clearsEmptyFields, tools, {});
}

std::expected<void, EPUBTagger::Error> EPUBTagger::update(const fs::path& book, const BookMetadata& metadata,
                                                          std::optional<std::string_view> cover, std::stop_token stop,
                                                          const Tools& tools) {
    // Empty fields are cleared from the book here, while tag leaves that choice to its caller.
    return tagThroughCopy(book, metadata, cover, /*clear=*/true, std::move(stop), tools);
}

std::expected<void, EPUBTagger::Error> EPUBTagger::runZip(const std::vector<std::string>& arguments,
                                                          const fs::path& folder, const Tools& tools,
                                                          std::stop_token stop) {
    // A stop raised before the start, or between the two zip runs of tagInPlace, prevents the next
    // child.
    if (stop.stop_requested()) return std::unexpected(Error::cancelledError());
    // A fixed environment: ZIPOPT and ZIP in ours would add options to the command line.
    char path[] = "PATH=/usr/bin:/bin";
    // The list ends with a null pointer, as the exec family of calls requires.
    char* environment[] = {path, nullptr};

    ChildSpawn spawning;
    spawning.runIn(folder);
    spawning.sendOutputTo(-1);
    pid_t child = 0;
    const int launched = spawning.spawn(tools.zip.string(), arguments, environment, child);
    // The error number comes back as the return value, so it is used here in place of errno.
    if (launched != 0) return std::unexpected(Error::launchError({launched, std::generic_category()}));

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + tools.zipLimit;
    // Sleeps between looks at the child, waking at once when the token is raised.
    std::mutex mutex;
    // The "any" variant is needed because only it has a wait that takes a stop token.
    std::condition_variable_any woken;
    // A short first pause lets a quick zip run finish with little delay, and the doubling below
    // keeps a long one from costing much processor time.
    auto pause = std::chrono::milliseconds(1);
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 at once while the child is still running, which leads on to the stop
        // and deadline checks.
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) break;
        if (ended < 0 && errno != EINTR) return std::unexpected(Error::launchError(lastError()));
        // Read once, so that the decision to end the child and the error reported for it can't
        // disagree. A stop takes precedence over a deadline passed at the same moment.
        const bool stopped = stop.stop_requested();
        if (stopped || Clock::now() >= deadline) {
            // The child is gone and reaped before this returns, so zip no longer writes when the
            // caller removes the staging folder or the copy.
            endChild(child);
            if (stopped) return std::unexpected(Error::cancelledError());
            // Whole seconds, cut down: a limit of 1500 milliseconds is reported as 1.
            const auto limit = std::chrono::duration_cast<std::chrono::seconds>(tools.zipLimit).count();
            return std::unexpected(Error::taggerFailure(Failure::zipTimedOut(static_cast<int>(limit))));
        }
        std::unique_lock lock(mutex);
        // The predicate is never true, so only the time or a stop request ends the wait. The
        // shorter of the pause and the time left is used, so a sleep doesn't run far past the
        // deadline.
        woken.wait_for(lock, stop, std::min<Clock::duration>(pause, deadline - Clock::now()), [] { return false; });
        // The pauses run 1, 2, 4, 8, 16, 32 and then 50 milliseconds for the rest of the wait.
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    // A child ended by a signal gets the shell's form of status, 128 plus the signal number:
    // SIGKILL, number 9, gives 137.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return std::unexpected(Error::taggerFailure(Failure::zipFailed(code)));
}

}  // namespace tomery::metadata
