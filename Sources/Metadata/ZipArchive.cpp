/*
 * Reads ZIP archives from a file or from a private copy of bytes. Opening looks for the end record
 * in the tail, then walks the central directory once and keeps the name, sizes, offset and CRC-32
 * of what it accepts; no entry's content is checked at that point. A later `read` goes from such
 * an entry to its local header, from there to the stored or deflated bytes, and hands the result
 * out only if its CRC-32 matches. Copies of an archive share one storage object, which closes the
 * file when its last owner goes. Failures come back as values.
 */
#include "Metadata/ZipArchive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "Metadata/Inflate.hpp"
#include "Metadata/TextTools.hpp"

namespace tomery::metadata {

// The archive's bytes: a file read piece by piece where they are needed (never mapped: unmapping costs every thread
// of a busy process a flush of its address cache, and a file cut short under a mapping kills the reader), or bytes
// of its own.
struct ZipArchive::Storage {
    // Used only while `fd` is -1; `size` and `read` pick their source by the sign of `fd`.
    std::string owned;
    int fd = -1;
    // Taken once when the file is opened. If the file shrinks afterwards, `read` meets its end
    // early and answers false.
    std::uint64_t fileSize = 0;

    Storage() = default;
    // The destructor closes `fd`, so a copy would close the same descriptor twice. Sharing goes
    // through shared_ptr instead.
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    ~Storage() {
        if (fd >= 0) ::close(fd);
    }
    std::uint64_t size() const { return fd >= 0 ? fileSize : owned.size(); }
    // `count` bytes from `at` into `out`; false when they can't all be read.
    bool read(std::uint64_t at, std::size_t count, char* out) const {
        // Written as a subtraction so that a huge `count` can't wrap the sum. With a size of 12, 5
        // bytes from 10 fail because 5 > 12 - 10.
        if (at > size() || count > size() - at) return false;
        if (fd < 0) {
            std::memcpy(out, owned.data() + at, count);
            return true;
        }
        // pread takes its own offset and leaves the descriptor's position alone, so reads by
        // archives sharing this storage don't disturb each other. It may return fewer bytes than
        // asked for, hence the loop; 0 means the file ended early and counts as a failure.
        std::size_t done = 0;
        while (done < count) {
            const ssize_t got = ::pread(fd, out + done, count - done, static_cast<off_t>(at + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }
    std::optional<std::string> bytes(std::uint64_t at, std::size_t count) const {
        std::string out;
        out.resize_and_overwrite(count, [count](char*, std::size_t) { return count; });
        if (!read(at, count, out.data())) return std::nullopt;
        return out;
    }
};

namespace {

// Little-endian, as ZIP stores its numbers: bytes 34 12 (hex) give 0x1234. The casts keep bytes
// from 0x80 up from turning negative where char is signed. Callers must have checked that both
// bytes exist.
std::uint16_t u16(std::string_view d, std::uint64_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) | (static_cast<unsigned char>(d[at + 1]) << 8));
}

// The low half comes first. The high half is widened to unsigned before the shift, since shifting
// it as an int could overflow.
std::uint32_t u32(std::string_view d, std::uint64_t at) {
    return static_cast<std::uint32_t>(u16(d, at)) | (static_cast<std::uint32_t>(u16(d, at + 2)) << 16);
}

// The length test must come first: substr throws when `at` lies beyond the end.
bool hasSignature(std::string_view d, std::uint64_t at, std::string_view signature) {
    return at + 4 <= d.size() && d.substr(at, 4) == signature;
}

constexpr std::string_view endSignature{"PK\x05\x06", 4};
constexpr std::string_view centralSignature{"PK\x01\x02", 4};
constexpr std::string_view localSignature{"PK\x03\x04", 4};

}  // namespace

std::string ZipArchive::Failure::message() const {
    switch (kind) {
    case Kind::missingEntry: return "The book has no entry named \"" + name + "\".";
    case Kind::unsupportedMethod: return "The book uses a compression method (" + std::to_string(method) + ") that can't be read.";
    case Kind::notAZip: return "The file is not a ZIP archive.";
    case Kind::tooLarge: return "An entry of the book is too large to read.";
    case Kind::corrupt: return "The book's ZIP archive is damaged.";
    }
    // Reached only if `kind` holds a value outside the enumeration; the switch has no default, so
    // compilers can warn about a kind left out.
    return "The book can't be read.";
}

// Splits the name at both kinds of slash and refuses it when a whole piece is "..": "a/../b"
// fails, while "a..b" passes. Empty names, a leading slash of either kind and embedded NULs are
// refused too.
bool ZipArchive::isSafeName(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
    if (name.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    // `<=` lets the empty piece after a trailing slash through once: for "a/", `start` becomes 2,
    // then 3, which ends the loop.
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

std::expected<ZipArchive, ZipArchive::OpenError> ZipArchive::open(const std::filesystem::path& path) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before the regular-file test
    // below could refuse it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(OpenError{std::error_code(errno, std::generic_category())});
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return std::unexpected(OpenError{std::error_code(error, std::generic_category())});
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::unexpected(OpenError{std::make_error_code(std::errc::invalid_argument)});
    }
    auto storage = std::make_shared<Storage>();
    // From here on the storage owns the descriptor, so the failing paths below need no close of
    // their own.
    storage->fd = fd;
    storage->fileSize = static_cast<std::uint64_t>(info.st_size);
    auto archive = fromStorage(std::move(storage));
    if (!archive) return std::unexpected(OpenError{archive.error()});
    return std::move(*archive);
}

std::expected<ZipArchive, ZipArchive::Failure> ZipArchive::fromBytes(std::string_view bytes) {
    auto storage = std::make_shared<Storage>();
    storage->owned.assign(bytes);
    return fromStorage(std::move(storage));
}

std::expected<ZipArchive, ZipArchive::Failure> ZipArchive::fromStorage(std::shared_ptr<const Storage> storage) {
    const std::uint64_t length = storage->size();
    // An end record without a comment takes 22 bytes, so nothing shorter can be an archive. The
    // scan below relies on this when it subtracts 22 from the window's size.
    if (length < 22) return std::unexpected(Failure::notAZip());

    // The end record sits within the last 22 + 65,535 bytes, most often right at the end: the last kilobyte is
    // searched first, the whole stretch only when the record isn't there.
    std::uint64_t windowStart = 0, end = UINT64_MAX;
    std::string window;
    for (const std::uint64_t reach : {std::uint64_t{1024}, std::uint64_t{65'557}}) {
        windowStart = length > reach ? length - reach : 0;
        auto tail = storage->bytes(windowStart, static_cast<std::size_t>(length - windowStart));
        if (!tail) return std::unexpected(Failure::corrupt());
        window = std::move(*tail);
        // Scans backwards, so the signature nearest the end of the file wins. Starting 22 bytes
        // before the end guarantees that the fixed fields read below lie inside the window.
        for (std::uint64_t at = window.size() - 22;; --at) {
            if (std::string_view(window).substr(at, 4) == endSignature) {
                end = at;
                break;
            }
            if (at == 0) break;
        }
        // A window that starts at 0 already covers the whole file, so a longer reach would only
        // read the same bytes again.
        if (end != UINT64_MAX || windowStart == 0) break;
    }
    if (end == UINT64_MAX) return std::unexpected(Failure::notAZip());

    const std::uint16_t count = u16(window, end + 10);
    const std::uint64_t directory = u32(window, end + 16);
    // The central directory, up to the file's end: from the window when it lies there.
    std::string_view d;
    std::string read;
    if (directory >= windowStart) {
        // The offset comes from the file and may point past its end. Capping it keeps substr from
        // throwing; `d` is then empty, and the first entry fails as corrupt.
        d = std::string_view(window).substr(std::min<std::uint64_t>(directory - windowStart, window.size()));
    } else {
        auto bytes = storage->bytes(directory, static_cast<std::size_t>(length - directory));
        if (!bytes) return std::unexpected(Failure::corrupt());
        read = std::move(*bytes);
        d = read;
    }
    const std::uint64_t span = d.size();
    std::uint64_t position = 0;

    ZipArchive archive;
    archive.storage_ = std::move(storage);
    archive.entries_.reserve(count);
    for (std::uint32_t index = 0; index < count; ++index) {
        // 46 is the fixed part of a directory record; the variable-length name, extra field and
        // comment follow it.
        if (position + 46 > span) return std::unexpected(Failure::corrupt());
        if (!hasSignature(d, position, centralSignature)) return std::unexpected(Failure::corrupt());
        const std::uint64_t nameLength = u16(d, position + 28);
        const std::uint64_t extraLength = u16(d, position + 30);
        const std::uint64_t commentLength = u16(d, position + 32);
        if (position + 46 + nameLength > span) return std::unexpected(Failure::corrupt());
        // Names are kept as decoded text. When two records decode to the same name, the later one
        // replaces the earlier.
        std::string name = text::decodeUTF8(d.substr(position + 46, nameLength));
        Entry entry;
        entry.method = u16(d, position + 10);
        entry.crc = u32(d, position + 16);
        entry.compressedSize = u32(d, position + 20);
        entry.uncompressedSize = u32(d, position + 24);
        entry.headerOffset = u32(d, position + 42);
        // Names that would leave the archive's root are never listed or read.
        if (isSafeName(name)) archive.entries_.insert_or_assign(std::move(name), entry);
        // The extra and comment lengths aren't checked here: if they lead past the end, the next
        // round's bounds test fails. A 10-byte name with no extra field or comment moves on by 56.
        position += 46 + nameLength + extraLength + commentLength;
    }
    return archive;
}

namespace {

// The last step of each successful `read`: the content passes only if its CRC-32 equals the
// directory's.
std::expected<std::string, ZipArchive::Failure> checked(std::string content, const ZipArchive::Entry& entry) {
    if (crc32(content) != entry.crc) return std::unexpected(ZipArchive::Failure::corrupt());
    return content;
}

}  // namespace

// The order is that of the hash map, not of the archive.
std::vector<std::string> ZipArchive::names() const {
    std::vector<std::string> result;
    result.reserve(entries_.size());
    for (const auto& [name, entry] : entries_) result.push_back(name);
    return result;
}

bool ZipArchive::contains(std::string_view name) const { return entry(name) != nullptr; }

// The pointer leads into this archive's map and must not outlive it. Null when the name is
// unknown, which includes names refused on opening.
const ZipArchive::Entry* ZipArchive::entry(std::string_view name) const {
    const auto it = entries_.find(std::string(name));
    return it == entries_.end() ? nullptr : &it->second;
}

std::expected<std::string, ZipArchive::Failure> ZipArchive::read(std::string_view name, Budget* budget) const {
    const Entry* found = entry(name);
    if (!found) return std::unexpected(Failure::missingEntry(std::string(name)));
    return read(*found, budget);
}

std::expected<std::string, ZipArchive::Failure> ZipArchive::read(const Entry& entry, Budget* budget) const {
    if (entry.uncompressedSize > maxEntrySize) return std::unexpected(Failure::tooLarge());
    // A default-constructed or moved-from archive has no storage.
    if (!storage_) return std::unexpected(Failure::corrupt());
    const std::uint64_t length = storage_->size();
    if (entry.headerOffset + 30 > length) return std::unexpected(Failure::corrupt());
    char header[30];
    if (!storage_->read(entry.headerOffset, sizeof header, header)) return std::unexpected(Failure::corrupt());
    const std::string_view local(header, sizeof header);
    if (!hasSignature(local, 0, localSignature)) return std::unexpected(Failure::corrupt());
    // The local header carries its own name and extra lengths, which may differ from the
    // directory's, so the data's start must be computed from these. Offset 100 with an 8-byte name
    // and 4 extra bytes gives 100 + 30 + 8 + 4 = 142.
    const std::uint64_t start = entry.headerOffset + 30 + std::uint64_t{u16(local, 26)} + u16(local, 28);
    const std::uint64_t end = start + entry.compressedSize;
    if (end > length) return std::unexpected(Failure::corrupt());

    if (entry.method != 0 && entry.method != 8) return std::unexpected(Failure::unsupportedMethod(entry.method));
    // The cost is the size of the content to be held: a stored entry's bytes as they are, a
    // deflated one's inflated size. It is taken before the data is read and isn't given back if
    // the read then fails.
    const std::uint64_t cost = entry.method == 0 ? entry.compressedSize : entry.uncompressedSize;
    if (budget) {
        if (cost > budget->remaining) return std::unexpected(Failure::tooLarge());
        budget->remaining -= cost;
    }
    auto compressed = storage_->bytes(start, static_cast<std::size_t>(entry.compressedSize));
    if (!compressed) return std::unexpected(Failure::corrupt());
    if (entry.method == 0) return checked(std::move(*compressed), entry);
    // Nothing to inflate, so the stream is not looked at; the entry passes only if its CRC-32 is
    // 0, that of empty content.
    if (entry.uncompressedSize == 0) return checked(std::string(), entry);

    std::string output;
    const auto size = static_cast<std::size_t>(entry.uncompressedSize);
    output.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
    if (inflateRaw(*compressed, output.data(), output.size())) return checked(std::move(output), entry);
    // A stream that libdeflate refuses (it gives more or fewer bytes than the directory says, or is damaged) is read
    // by zlib's rules.
    z_stream stream{};
    // Negative window bits select raw deflate, without the zlib header and checksum, which is how
    // ZIP stores it.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::unexpected(Failure::corrupt());
    stream.next_in = reinterpret_cast<Bytef*>(compressed->data());
    stream.avail_in = static_cast<uInt>(compressed->size());
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(output.size());
    int status = Z_OK;
    // One decoder pass into the caller-sized buffer; it stops when the input ends, the buffer is full or the
    // stream breaks.
    while (status == Z_OK && stream.avail_out > 0) status = inflate(&stream, Z_FINISH);
    // The byte count and the CRC-32 decide, not `status`. A stream holding more than the directory
    // says fills the buffer exactly and passes if those bytes match the CRC-32; one that gives
    // fewer fails.
    const std::uint64_t produced = stream.total_out;
    inflateEnd(&stream);
    if (produced != entry.uncompressedSize) return std::unexpected(Failure::corrupt());
    return checked(std::move(output), entry);
}

}  // namespace tomery::metadata
