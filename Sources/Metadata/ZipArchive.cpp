#include "Metadata/ZipArchive.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>

#include "Metadata/Inflate.hpp"
#include "Metadata/TextTools.hpp"

namespace tomery::metadata {

struct ZipArchive::Storage {
    std::string owned;
    void* mapped = nullptr;
    std::size_t mappedSize = 0;

    Storage() = default;
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    ~Storage() {
        if (mapped) munmap(mapped, mappedSize);
    }
    std::string_view bytes() const {
        if (mapped) return {static_cast<const char*>(mapped), mappedSize};
        return owned;
    }
};

namespace {

std::uint16_t u16(std::string_view d, std::uint64_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) | (static_cast<unsigned char>(d[at + 1]) << 8));
}

std::uint32_t u32(std::string_view d, std::uint64_t at) {
    return static_cast<std::uint32_t>(u16(d, at)) | (static_cast<std::uint32_t>(u16(d, at + 2)) << 16);
}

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
    return "The book can't be read.";
}

bool ZipArchive::isSafeName(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
    if (name.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

std::expected<ZipArchive, ZipArchive::OpenError> ZipArchive::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(OpenError{std::error_code(errno, std::generic_category())});
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(OpenError{std::error_code(error, std::generic_category())});
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::unexpected(OpenError{std::make_error_code(std::errc::invalid_argument)});
    }
    auto storage = std::make_shared<Storage>();
    if (info.st_size > 0) {
        void* mapped = mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED) {
            const int error = errno;
            ::close(fd);
            return std::unexpected(OpenError{std::error_code(error, std::generic_category())});
        }
        storage->mapped = mapped;
        storage->mappedSize = static_cast<std::size_t>(info.st_size);
    }
    ::close(fd);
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
    const std::string_view d = storage->bytes();
    const std::uint64_t length = d.size();
    if (length < 22) return std::unexpected(Failure::notAZip());

    // The end record sits within the last 22 + 65,535 bytes.
    const std::uint64_t lowest = length > 65'557 ? length - 65'557 : 0;
    std::uint64_t end = UINT64_MAX;
    for (std::uint64_t at = length - 22;; --at) {
        if (d.substr(at, 4) == endSignature) {
            end = at;
            break;
        }
        if (at == lowest) break;
    }
    if (end == UINT64_MAX) return std::unexpected(Failure::notAZip());

    const std::uint16_t count = u16(d, end + 10);
    std::uint64_t position = u32(d, end + 16);

    ZipArchive archive;
    archive.storage_ = std::move(storage);
    archive.entries_.reserve(count);
    for (std::uint32_t index = 0; index < count; ++index) {
        if (position + 46 > length) return std::unexpected(Failure::corrupt());
        if (!hasSignature(d, position, centralSignature)) return std::unexpected(Failure::corrupt());
        const std::uint64_t nameLength = u16(d, position + 28);
        const std::uint64_t extraLength = u16(d, position + 30);
        const std::uint64_t commentLength = u16(d, position + 32);
        if (position + 46 + nameLength > length) return std::unexpected(Failure::corrupt());
        std::string name = text::decodeUTF8(d.substr(position + 46, nameLength));
        Entry entry;
        entry.method = u16(d, position + 10);
        entry.compressedSize = u32(d, position + 20);
        entry.uncompressedSize = u32(d, position + 24);
        entry.headerOffset = u32(d, position + 42);
        // Names that would leave the archive's root are never listed or read.
        if (isSafeName(name)) archive.entries_.insert_or_assign(std::move(name), entry);
        position += 46 + nameLength + extraLength + commentLength;
    }
    return archive;
}

std::string_view ZipArchive::data() const { return storage_ ? storage_->bytes() : std::string_view{}; }

std::vector<std::string> ZipArchive::names() const {
    std::vector<std::string> result;
    result.reserve(entries_.size());
    for (const auto& [name, entry] : entries_) result.push_back(name);
    return result;
}

bool ZipArchive::contains(std::string_view name) const { return entry(name) != nullptr; }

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
    const std::string_view d = data();
    const std::uint64_t length = d.size();
    if (entry.headerOffset + 30 > length) return std::unexpected(Failure::corrupt());
    if (!hasSignature(d, entry.headerOffset, localSignature)) return std::unexpected(Failure::corrupt());
    const std::uint64_t start =
        entry.headerOffset + 30 + std::uint64_t{u16(d, entry.headerOffset + 26)} + u16(d, entry.headerOffset + 28);
    const std::uint64_t end = start + entry.compressedSize;
    if (end > length) return std::unexpected(Failure::corrupt());

    if (entry.method != 0 && entry.method != 8) return std::unexpected(Failure::unsupportedMethod(entry.method));
    const std::uint64_t cost = entry.method == 0 ? entry.compressedSize : entry.uncompressedSize;
    if (budget) {
        if (cost > budget->remaining) return std::unexpected(Failure::tooLarge());
        budget->remaining -= cost;
    }
    if (entry.method == 0) return std::string(d.substr(start, entry.compressedSize));
    if (entry.uncompressedSize == 0) return std::string();

    std::string output(entry.uncompressedSize, '\0');
    const std::string_view compressed = d.substr(start, entry.compressedSize);
    if (inflateRaw(compressed, output.data(), output.size())) return output;
    // A stream that libdeflate refuses (it gives more or fewer bytes than the directory says, or is damaged) is read
    // by zlib's rules.
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::unexpected(Failure::corrupt());
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(d.data() + start));
    stream.avail_in = static_cast<uInt>(entry.compressedSize);
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(output.size());
    int status = Z_OK;
    // One decoder pass into the caller-sized buffer; it stops when the input ends, the buffer is full or the
    // stream breaks.
    while (status == Z_OK && stream.avail_out > 0) status = inflate(&stream, Z_FINISH);
    const std::uint64_t produced = stream.total_out;
    inflateEnd(&stream);
    if (produced != entry.uncompressedSize) return std::unexpected(Failure::corrupt());
    return output;
}

}  // namespace tomery::metadata
