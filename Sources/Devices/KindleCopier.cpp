/*
 * Puts a book onto a mounted device under a name made from its title and authors, after converting
 * it or rewriting its details where its format calls for that. copy() leads: it settles the name,
 * prepares the file to send, in a WorkFolder where one is needed, checks the free space, writes a
 * hidden partial file and moves that to the final name. Two sweeps clear what interrupted copies
 * left: removeLeftovers() on the device, sparing the paths in the shared in-flight set, and
 * removeAbandonedWorkFolders() in a temporary folder, where a held lock marks a folder as in use.
 */
#include "Devices/KindleCopier.hpp"

#include "Devices/ConverterRun.hpp"
#include "LibraryFS/Files/FileMoves.hpp"
#include "Metadata/EPUBTagger.hpp"
#include "Metadata/TextTools.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <unistd.h>

namespace tomery::devices {

namespace fs = std::filesystem;
namespace text = metadata::text;
using libraryfs::MountedDevice;

namespace {

// Extensions sent in their own format; everything else is treated as an EPUB and converted to
// mobi. Matching is exact, so callers lower the case first.
constexpr std::array<std::string_view, 6> directFormats = {"azw3", "azw", "mobi", "pdf", "txt", "kfx"};
constexpr std::array<std::string_view, 3> rewrittenFormats = {"azw3", "azw", "mobi"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

std::error_code lastError() { return {errno, std::generic_category()}; }

// The extension as written, without its period.
std::string extensionOf(const fs::path& file) {
    std::string extension = file.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    return extension;
}

bool replacedInName(char32_t c) {
    switch (c) {
    case U'/': case U'\\': case U':': case U'*': case U'?': case U'"': case U'<': case U'>': case U'|': return true;
    default: break;
    }
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool isSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// Shared by make() and removeAbandonedWorkFolders(), which finds folders by it; the ".making-"
// names don't start with it and are left out of that sweep.
constexpr std::string_view workPrefix = "TomeryKindle-";

// A copy's hidden file on the device: "." + UUID + ".partial".
bool isPartialName(std::string_view name) {
    constexpr std::string_view suffix = ".partial";
    // The length, 1 + 36 + 8 = 45, is tested first, so front() and substr() never meet a shorter
    // name. The strict shape keeps the sweep from deleting other hidden files.
    return name.size() == 1 + 36 + suffix.size() && name.front() == '.' && name.ends_with(suffix) &&
           text::isUUID(name.substr(1, 36));
}

// The partial files this process is writing now: a sweep of the device leaves them alone.
struct PartialsInFlight {
    std::mutex mutex;
    std::set<std::string> paths;
};
PartialsInFlight& inFlight() {
    static PartialsInFlight* partials = new PartialsInFlight;  // lives past static destruction
    return *partials;
}
// Lists a path for as long as it lives. The path has to be listed before the file is created, or a
// sweep could find the file in between and delete it. Paths are compared as text, so copy and
// sweep must spell the books folder alike.
class PartialInFlight {
public:
    explicit PartialInFlight(fs::path path) : path_(std::move(path)) {
        std::lock_guard lock(inFlight().mutex);
        inFlight().paths.insert(path_.string());
    }
    ~PartialInFlight() {
        std::lock_guard lock(inFlight().mutex);
        inFlight().paths.erase(path_.string());
    }
    PartialInFlight(const PartialInFlight&) = delete;
    PartialInFlight& operator=(const PartialInFlight&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The private folder of one copy, removed with everything in it when it goes. It holds an exclusive lock on itself
// while it lives, so that a later start can tell the folder of a copy that was cut off (nobody holds its lock) from
// one in use by another process. It is made under a name of its own and renamed once locked: a folder under the
// final name is always locked by its maker while the maker lives.
class WorkFolder {
public:
    static std::expected<WorkFolder, std::error_code> make() {
        std::error_code error;
        const fs::path parent = fs::absolute(fs::temp_directory_path(error), error);
        if (error) return std::unexpected(error);
        fs::create_directories(parent, error);
        if (error) return std::unexpected(error);
        const std::string id = text::randomUUID();
        const fs::path making = parent / (".making-" + std::string(workPrefix) + id);
        fs::path path = parent / (std::string(workPrefix) + id);
        if (::mkdir(making.c_str(), 0700) != 0) return std::unexpected(lastError());
        const int fd = ::open(making.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The lock belongs to the open descriptor and not to the name, so it survives the rename.
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(making.c_str(), path.c_str()) != 0) {
            // Read before close and rmdir, which may change errno.
            const auto code = lastError();
            if (fd >= 0) ::close(fd);
            ::rmdir(making.c_str());
            return std::unexpected(code);
        }
        return WorkFolder(std::move(path), fd);
    }
    // The source is left with an empty path and -1, so its destructor neither deletes the folder
    // nor closes the descriptor now owned here.
    WorkFolder(WorkFolder&& other) noexcept : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}
    WorkFolder& operator=(WorkFolder&&) = delete;
    ~WorkFolder() {
        std::error_code ignored;
        // Deleted while the lock is still held; closing first would let a sweep take the lock and
        // delete the same tree at the same time.
        if (!path_.empty()) fs::remove_all(path_, ignored);
        if (fd_ >= 0) ::close(fd_);
    }
    const fs::path& path() const { return path_; }

private:
    WorkFolder(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    fs::path path_;
    int fd_ = -1;
};

// What a failed write onto the device means to the user: a full or a read-only Kindle, or the system's words.
KindleCopier::Error deviceWriteError(std::error_code code) {
    if (code == std::errc::no_space_on_device || code.value() == EDQUOT) return KindleCopier::Failure::notEnoughSpace();
    if (code == std::errc::read_only_file_system) return KindleCopier::Failure::readOnly();
    return code;
}

// The entry of the books folder that holds the name already: the name itself, or one that differs only in case.
std::optional<fs::path> takenName(const fs::path& booksFolder, const std::string& name) {
    std::error_code error;
    const fs::path target = booksFolder / name;
    // symlink_status doesn't follow links, so a dangling link also counts as taken. The scan that
    // follows finds "Book.MOBI" for "Book.mobi" on a file system that tells case apart.
    if (fs::exists(fs::symlink_status(target, error))) return target;
    for (fs::directory_iterator it(booksFolder, error), end; !error && it != end; it.increment(error))
        if (text::equalsIgnoreCase(it->path().filename().string(), name)) return it->path();
    return std::nullopt;
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// "--name=value": the value can never be read as an option of its own.
std::string joined(std::string_view option, std::string_view value) {
    std::string argument(option);
    argument += '=';
    argument += value;
    return argument;
}

}  // namespace

std::size_t KindleCopier::removeLeftovers(const MountedDevice& device) const {
    if (!device.isMounted()) return 0;
    std::vector<fs::path> doomed;
    std::error_code error;
    for (fs::directory_iterator it(device.booksFolder, error), end; !error && it != end; it.increment(error))
        if (isPartialName(it->path().filename().string()) && it->is_regular_file(error)) doomed.push_back(it->path());
    std::size_t removed = 0;
    // Held through the deletions, so no copy can list a new path meanwhile. A copy that finished
    // since the listing has moved or removed its partial; remove() then returns false and nothing
    // is counted.
    std::lock_guard lock(inFlight().mutex);
    for (const auto& path : doomed) {
        if (inFlight().paths.contains(path.string())) continue;
        std::error_code ignored;
        if (fs::remove(path, ignored)) ++removed;
    }
    return removed;
}

std::size_t KindleCopier::removeAbandonedWorkFolders(const fs::path& temporaryFolder) {
    std::size_t removed = 0;
    const uid_t user = ::geteuid();
    std::error_code error;
    for (fs::directory_iterator it(temporaryFolder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(workPrefix) || !text::isUUID(std::string_view(name).substr(workPrefix.size()))) continue;
        struct stat status {};
        if (::lstat(it->path().c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != user) continue;
        // Nobody holds its lock: the copy that made it was cut off.
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // An flock taken through another descriptor conflicts even within one process, so this
        // also spares the folders that copies of this process are using. It is held until the tree
        // is gone.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::error_code ignored;
            if (fs::remove_all(it->path(), ignored) > 0) ++removed;
        }
        ::close(fd);
    }
    return removed;
}

KindleCopier::KindleCopier(std::optional<fs::path> converter, FreeSpace freeSpace)
    : converter_(std::move(converter)), freeSpace_(freeSpace ? std::move(freeSpace) : FreeSpace(volumeFreeSpace)) {}

std::expected<std::uintmax_t, std::error_code> KindleCopier::volumeFreeSpace(const fs::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return std::unexpected(lastError());
    // f_bavail leaves out the blocks reserved for the superuser. Both factors are widened before
    // the product, which could overflow a 32-bit type.
    return static_cast<std::uintmax_t>(info.f_bavail) * static_cast<std::uintmax_t>(info.f_frsize);
}

// For the title "A/B: C", the authors "X" and the extension "mobi" this gives "A B C - X.mobi".
// The extension is added after the cut and the trimming, so it is never shortened and doesn't
// count toward maxNameLength.
std::string KindleCopier::fileName(std::string_view title, std::string_view authors, std::string_view extension,
                                   bool titleOnly) {
    std::string start(text::decodeUTF8(title));
    if (!authors.empty() && !titleOnly) start += " - " + text::decodeUTF8(authors);

    // Path and control characters become spaces; runs of white space one space, none at the ends.
    std::string collapsed;
    bool pendingSpace = false;
    for (std::size_t at = 0; at < start.size();) {
        std::size_t length = 1;
        char32_t c = text::codePointAt(start, at, length);
        at += length;
        if (replacedInName(c) || isSpace(c)) {
            // Space is only noted here and written before the next kept character, so a run gives
            // one space and a run at either end gives none.
            pendingSpace = !collapsed.empty();
            continue;
        }
        if (pendingSpace) collapsed += ' ';
        pendingSpace = false;
        text::appendUTF8(collapsed, c);
    }

    // Cut by whole graphemes, so a letter keeps its combining marks. Trimming follows the cut
    // because the cut may itself end on a space or period.
    std::string_view cut = text::graphemePrefix(collapsed, maxNameLength);
    // Periods and white space trimmed from both ends.
    const auto trimmable = [](std::string_view s, std::size_t at, std::size_t& length) {
        const char32_t c = text::codePointAt(s, at, length);
        return c == U'.' || isSpace(c);
    };
    while (!cut.empty()) {
        std::size_t length = 1;
        if (!trimmable(cut, 0, length)) break;
        cut.remove_prefix(length);
    }
    while (!cut.empty()) {
        // Steps back over continuation bytes to the first byte of the last character, so that a
        // multi-byte space is tested and removed whole.
        std::size_t start = cut.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(cut[start]) & 0xC0) == 0x80) --start;
        std::size_t length = 1;
        if (!trimmable(cut, start, length)) break;
        cut.remove_suffix(cut.size() - start);
    }
    // A title of "..." with no authors is trimmed to nothing and becomes "Book".
    std::string name = cut.empty() ? std::string("Book") : std::string(cut);
    name += '.';
    name += extension;
    return name;
}

// Makes the same choice of extension as copy(), so for the same title and authors both arrive at
// one name: "PDF" gives "pdf", "epub" gives "mobi".
std::string KindleCopier::fileNameForSource(std::string_view title, std::string_view authors,
                                            std::string_view sourceExtension, bool titleOnly) {
    const std::string lower = text::toLower(sourceExtension);
    return fileName(title, authors, contains(directFormats, lower) ? lower : std::string("mobi"), titleOnly);
}

// Asks the converter for a changed copy in the work folder; the source is only named as input.
// Needs converter_ to be set, which copy() checks. None stands for whatever went wrong, and copy()
// then falls back to the source file.
std::optional<fs::path> KindleCopier::rewriteDetails(const fs::path& file, const metadata::BookMetadata& details,
                                                     const fs::path& workFolder, std::stop_token stop) const {
    const fs::path output = workFolder / ("rewritten." + extensionOf(file));
    std::vector<std::string> arguments{"rewrite-metadata", file.string(), "-o", output.string()};
    const auto add = [&](std::string_view option, const std::optional<std::string>& value) {
        if (value && !value->empty()) arguments.push_back(joined(option, *value));
    };
    add("--title", details.title);
    for (const auto& author : details.authors)
        if (!author.name.empty()) arguments.push_back(joined("--author", author.name));
    add("--publisher", details.publisher);
    add("--description", details.summary);
    add("--language", details.language);
    add("--isbn", details.isbn);
    add("--publication-date", details.published);
    for (const auto& tag : details.tags)
        if (!tag.empty()) arguments.push_back(joined("--subject", tag));

    const auto ran = ConverterRun::run(*converter_, arguments, workFolder, std::move(stop));
    std::error_code error;
    if (!ran || ran->status != 0 || !fs::exists(output, error)) return std::nullopt;
    return output;
}

std::expected<fs::path, KindleCopier::Error> KindleCopier::convert(const fs::path& epub, const fs::path& workFolder,
                                                                   std::stop_token stop) const {
    if (!converter_) return std::unexpected(Failure::noConverter());
    const fs::path output = workFolder / "book.mobi";
    const std::vector<std::string> arguments{"build",         epub.string(),       "-o",           output.string(),
                                             "--legacy-mobi", "--no-embed-source", "--no-validate"};
    const auto ran = ConverterRun::run(*converter_, arguments, workFolder, stop);
    if (!ran) {
        // A program that can't be started is reported like one that isn't configured; a log that
        // can't be created keeps its system error.
        if (ran.error().kind == ConverterRun::Failure::Kind::launch) return std::unexpected(Failure::noConverter());
        return std::unexpected(ran.error().code);
    }
    // Tested before the status, since a child ended by the stop's SIGTERM would otherwise be
    // reported as a failed conversion.
    if (stop.stop_requested()) return std::unexpected(Error::cancelled());
    std::error_code error;
    if (ran->status == 0 && fs::exists(output, error)) return output;
    const std::string detail = ran->lastLine ? std::string(text::graphemePrefix(*ran->lastLine, maxDetailLength))
                                             : "exit " + std::to_string(ran->status);
    return std::unexpected(Failure::conversionFailed(detail));
}

std::expected<KindleCopier::Outcome, KindleCopier::Error> KindleCopier::copy(
    const fs::path& file, const metadata::BookMetadata& details, const std::optional<std::string>& cover,
    const MountedDevice& device, const Options& options, std::stop_token stop) const {
    std::error_code error;
    if (!fs::exists(file, error)) return std::unexpected(Failure::fileMissing());
    if (!device.isMounted()) return std::unexpected(Failure::deviceGone());

    // An absolute path begins with a slash, so the converter can't mistake a file whose name
    // starts with a dash for an option.
    const fs::path source = fs::absolute(file, error);
    if (error) return std::unexpected(error);
    const std::string extension = text::toLower(extensionOf(source));
    const bool direct = contains(directFormats, extension);

    std::string authors;
    for (const auto& author : details.authors) {
        if (!authors.empty()) authors += " & ";
        authors += author.name;
    }
    const std::string name = fileName(details.title.value_or(""), authors, direct ? extension : "mobi",
                                      options.naming == NameStyle::title);
    const fs::path target = device.booksFolder / name;
    // Looked up before any conversion, to spare that work; the name can still be taken meanwhile,
    // which the move at the end checks again.
    if (const auto taken = takenName(device.booksFolder, name))
        return Outcome{Outcome::Kind::alreadyThere, *taken};

    // What goes onto the device, and what the copy will be reported as. The working folder is made only for a road
    // that writes into it (a file copied as it is needs none).
    fs::path transferred = source;
    auto kind = Outcome::Kind::copied;
    const bool rewrites = direct && options.writeDetails && contains(rewrittenFormats, extension) && converter_;
    // Declared out here because transferred may point into the folder, which must last until the
    // copy onto the device is done.
    std::optional<WorkFolder> work;
    if (rewrites || !direct) {
        auto made = WorkFolder::make();
        if (!made) return std::unexpected(made.error());
        work.emplace(std::move(*made));
    }
    if (direct) {
        if (rewrites) {
            if (auto rewritten = rewriteDetails(source, details, work->path(), stop))
                transferred = *rewritten;
            else
                kind = Outcome::Kind::copiedWithFileDetails;
        }
    } else {
        // Tagging changes the file in place, so it works on a copy and the source stays untouched.
        const fs::path epub = work->path() / "book.epub";
        if (!fs::copy_file(source, epub, error)) return std::unexpected(error);
        if (options.writeDetails) {
            const auto coverBytes = cover ? std::optional<std::string_view>(*cover) : std::nullopt;
            if (!metadata::EPUBTagger::tag(epub, details, coverBytes, /*clearsEmptyFields=*/false)) {
                kind = Outcome::Kind::copiedWithFileDetails;
                // Converted from the book as it was, not from what a failed tagging may have left.
                if (!fs::copy_file(source, epub, fs::copy_options::overwrite_existing, error))
                    return std::unexpected(error);
            }
        }
        auto converted = convert(epub, work->path(), stop);
        if (!converted) return std::unexpected(converted.error());
        transferred = *converted;
    }

    // The last look at the stop request, which also catches a rewrite that a stop broke off. From
    // here on the copy runs to its end.
    if (stop.stop_requested()) return std::unexpected(Error::cancelled());

    const auto size = fs::file_size(transferred, error);
    if (error) return std::unexpected(error);
    const auto free = freeSpace_(device.booksFolder);
    if (!free) {
        if (!device.isMounted()) return std::unexpected(Failure::deviceGone());
        return std::unexpected(free.error());
    }
    // Equal sizes are refused too: a file of 5000 bytes needs at least 5001 free.
    if (size >= *free) return std::unexpected(Failure::notEnoughSpace());

    // Written under a hidden partial name, then moved to the name with a move that never replaces.
    const PartialInFlight writing(device.booksFolder / ("." + text::randomUUID() + ".partial"));
    const fs::path& partial = writing.path();
    // Takes the code as an argument, so cleaning up can't overwrite it. A device that has gone
    // takes precedence over the code, which is then only a symptom.
    const auto failed = [&](std::error_code code) -> std::unexpected<Error> {
        removeQuietly(partial);
        if (!device.isMounted()) return std::unexpected(Error(Failure::deviceGone()));
        return std::unexpected(deviceWriteError(code));
    };
    // copyFile gives the failing write's own error: std::filesystem's copy says only "Input/output error" when
    // the device fills.
    if (const auto copyError = libraryfs::copyFile(transferred, partial)) return failed(copyError);
    // The rename within one folder makes the whole file appear under its name at once; with
    // RENAME_NOREPLACE the kernel does the check and the move in one step, leaving no gap for
    // another writer.
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        const int code = errno;
        if (code == EEXIST) {
            removeQuietly(partial);
            return Outcome{Outcome::Kind::alreadyThere, target};
        }
        if (code != EINVAL) return failed({code, std::generic_category()});
        // A file system without moves that refuse an existing target: check, then move.
        if (fs::exists(fs::symlink_status(target, error))) {
            removeQuietly(partial);
            return Outcome{Outcome::Kind::alreadyThere, target};
        }
        fs::rename(partial, target, error);
        if (error) return failed(error);
    }
    return Outcome{kind, target};
}

}  // namespace tomery::devices
