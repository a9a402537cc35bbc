/*
 * Chooses which file of a book to open and reads whole files into memory under a size limit. The
 * choice orders the book's files from the store, then looks for protection marks in each until one
 * passes. Reading is separate: `bookData` takes a path as it comes and doesn't repeat that check,
 * while a resource request is decoded and checked twice against its root, first as text and then
 * with links resolved. Both end in the same helper, which accepts regular files only.
 */
#include "LibraryFS/Files/ReaderFiles.hpp"

#include "LibraryFS/Files/PercentDecoding.hpp"
#include "Metadata/TextTools.hpp"
#include "Metadata/ZipArchive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tomery::libraryfs {

namespace {

// These two algorithms scramble embedded fonts, not the book's text, so an encryption list that
// names only them doesn't make an EPUB protected.
constexpr std::string_view idpfFontObfuscation = "http://www.idpf.org/2008/embedding";
constexpr std::string_view adobeFontObfuscation = "http://ns.adobe.com/pdf/enc#RC";

// Reads up to `count` bytes at `offset`; answers what could be read.
std::string readAt(int fd, off_t offset, std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        // A read may return less than asked, so the loop goes on where it stopped: after 50 of 82
        // bytes it asks for 32 more at `offset` + 50.
        const ssize_t got = ::pread(fd, bytes.data() + done, count - done, offset + static_cast<off_t>(done));
        // A call interrupted by a signal has read nothing and is repeated; end of file or another
        // error ends the loop.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    // Cut to what was read, so callers notice a short read by the size.
    bytes.resize(done);
    return bytes;
}

bool isProtectedPalmDB(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool isProtected = false;
    // 82 bytes reach just past the first record's offset, which stands in bytes 78 to 81, highest
    // byte first. A shorter file has no such offset and counts as not protected.
    const std::string header = readAt(fd, 0, 82);
    if (header.size() == 82) {
        const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])); };
        const std::uint64_t recordZero = (byte(78) << 24) | (byte(79) << 16) | (byte(80) << 8) | byte(81);
        // The encryption type is the two bytes at 12 within the first record, and any value but
        // zero means encrypted. Offset bytes 0, 0, 1, 0 give 256, so bytes 268 and 269 are read.
        const std::string encryption = readAt(fd, static_cast<off_t>(recordZero + 12), 2);
        isProtected = encryption.size() == 2 && (encryption[0] != 0 || encryption[1] != 0);
    }
    ::close(fd);
    return isProtected;
}

bool isProtectedEPUB(const std::filesystem::path& file) {
    auto archive = metadata::ZipArchive::open(file);
    if (!archive) return false;
    // Either entry settles the matter by its presence; the encryption list is only read when both
    // are absent.
    if (archive->contains("META-INF/rights.xml") || archive->contains("META-INF/sinf.xml")) return true;
    if (!archive->contains("META-INF/encryption.xml")) return false;
    metadata::ZipArchive::Budget budget{16ull << 20};
    auto document = archive->read("META-INF/encryption.xml", &budget);
    if (!document) return false;
    const std::string text = metadata::text::decodeUTF8(std::move(*document));

    constexpr std::string_view marker = "Algorithm=";
    std::size_t at = text.find(marker);
    while (at != std::string::npos) {
        const std::size_t chunkStart = at + marker.size();
        // After the last marker `find` answers npos, which `min` turns into the text's length;
        // that value then ends the loop below.
        const std::size_t chunkEnd = std::min(text.find(marker, chunkStart), text.size());
        const std::string_view chunk = std::string_view(text).substr(chunkStart, chunkEnd - chunkStart);
        if (chunk.starts_with('"')) {
            const std::string_view rest = chunk.substr(1);
            const std::string_view algorithm = rest.substr(0, rest.find('"'));
            // One algorithm outside the two font schemes is enough, whatever the others are.
            if (algorithm != idpfFontObfuscation && algorithm != adobeFontObfuscation) return true;
        }
        at = chunkEnd == text.size() ? std::string::npos : chunkEnd;
    }
    return false;
}

bool isWithin(const std::string& path, const std::string& root) {
    // With the slash added, root "/web" doesn't admit "/website/a.js". The root "/" already ends
    // in one, and "//" would match nothing. The root folder itself isn't within the root.
    const std::string prefix = root.ends_with('/') ? root : root + "/";
    return path.starts_with(prefix);
}

std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The whole regular file, no larger than `limit`.
std::expected<std::string, ReaderFiles::Failure> readWhole(const std::filesystem::path& path, std::uint64_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(ReaderFiles::Failure::notFound);
    struct stat info {};
    // Type and size are asked of the open descriptor, not the path, so they belong to the very
    // file that is read even if the path is replaced meanwhile. A size equal to the limit is
    // accepted.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > limit) {
        ::close(fd);
        return std::unexpected(ReaderFiles::Failure::notFound);
    }
    std::string bytes = readAt(fd, 0, static_cast<std::size_t>(info.st_size));
    ::close(fd);
    // A file that shrank during the read fails here instead of being returned cut short.
    if (bytes.size() != static_cast<std::size_t>(info.st_size)) return std::unexpected(ReaderFiles::Failure::notFound);
    return bytes;
}

}  // namespace

std::string ReaderFiles::Readable::fileName() const { return std::filesystem::path(path).filename().string(); }

catalog::DbResult<std::optional<ReaderFiles::Readable>> ReaderFiles::readable(
    std::int64_t bookID, const std::optional<std::string>& preferredPath) const {
    auto files = books_->files(bookID);
    if (!files) return std::unexpected(files.error());
    const auto isReadable = [](const std::string& format) {
        return std::ranges::find(readableFormats, format) != readableFormats.end();
    };
    const auto isPreferred = [&](const catalog::BookFileInfo& file) {
        return preferredPath && file.path == *preferredPath;
    };

    // Holds pointers into `files`, which must stay unchanged until the choice is made. The
    // preferred file goes first, then the rest format by format: with a MOBI and an EPUB, the EPUB
    // leads unless the MOBI is preferred.
    std::vector<const catalog::BookFileInfo*> order;
    for (const auto& file : *files)
        if (isReadable(file.format) && isPreferred(file)) order.push_back(&file);
    for (std::string_view format : readableFormats)
        for (const auto& file : *files)
            if (file.format == format && !isPreferred(file)) order.push_back(&file);

    // Protection is checked one file at a time, so files after the first that passes aren't
    // opened.
    for (const catalog::BookFileInfo* file : order)
        if (!isProtected(file->path, file->format)) return Readable{file->path, file->format};
    return std::optional<Readable>{};
}

bool ReaderFiles::isProtected(const std::filesystem::path& file, std::string_view format) {
    // Formats are compared as lower-case names. Those without a check here, such as "fb2" and
    // "cbz", count as not protected.
    if (format == "mobi" || format == "azw3") return isProtectedPalmDB(file);
    if (format == "epub") return isProtectedEPUB(file);
    return false;
}

std::expected<std::string, ReaderFiles::Failure> ReaderFiles::bookData(const std::filesystem::path& path) {
    return readWhole(path, maxBookBytes);
}

std::expected<std::string, ReaderFiles::Failure> ReaderFiles::readerResource(const std::filesystem::path& root,
                                                                            std::string_view relativePath) {
    // Decoding comes before the checks, so that an encoded "%2e%2e" is seen as the ".." it stands
    // for.
    auto decoded = PercentDecoding::decode(relativePath);
    if (!decoded) return std::unexpected(Failure::outsideRoot);
    // The request path is relative to the root even when it begins with "/".
    std::string_view relative(*decoded);
    while (relative.starts_with('/')) relative.remove_prefix(1);
    if (relative.empty()) return std::unexpected(Failure::outsideRoot);

    const std::string rootPath = withoutTrailingSlash(root.lexically_normal().string());
    // Joining an absolute path would replace the root, which is why leading slashes were removed
    // first. With root "/web", "a/../../etc" becomes "/etc" and is refused below.
    const std::filesystem::path target = (std::filesystem::path(rootPath) / relative).lexically_normal();
    if (!isWithin(target.string(), rootPath)) return std::unexpected(Failure::outsideRoot);

    // Symbolic links inside the root must not lead out of it either.
    std::error_code error;
    // The root is resolved as well, since it may itself be reached through a link; comparing a
    // resolved target with an unresolved root would then refuse every file.
    const std::string realRoot = withoutTrailingSlash(std::filesystem::canonical(rootPath, error).string());
    if (error) return std::unexpected(Failure::notFound);
    const std::filesystem::path realTarget = std::filesystem::canonical(target, error);
    if (error) return std::unexpected(Failure::notFound);
    if (!isWithin(realTarget.string(), realRoot)) return std::unexpected(Failure::outsideRoot);
    // Reads the resolved path, the one that passed the last check, not the path as requested.
    return readWhole(realTarget, maxResourceBytes);
}

std::string_view ReaderFiles::mimeType(std::string_view extension) {
    // The extension comes without its dot: ".html" would get the general binary type at the end.
    const std::string lower = metadata::text::asciiLower(extension);
    if (lower == "html") return "text/html; charset=utf-8";
    if (lower == "js" || lower == "mjs") return "text/javascript; charset=utf-8";
    if (lower == "css") return "text/css; charset=utf-8";
    if (lower == "epub") return "application/epub+zip";
    if (lower == "mobi" || lower == "azw3") return "application/x-mobipocket-ebook";
    if (lower == "fb2") return "application/x-fictionbook+xml";
    if (lower == "cbz") return "application/vnd.comicbook+zip";
    return "application/octet-stream";
}

}  // namespace tomery::libraryfs
