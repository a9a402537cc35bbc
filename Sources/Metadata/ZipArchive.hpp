#pragma once
// A small read-only ZIP reader for EPUBs: the central directory, stored and deflated entries, each checked against
// its CRC-32. No writing, ZIP64, encryption or multi-disk archives.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tomery::metadata {

class ZipArchive {
public:
    // The largest entry `read` inflates: 256 MiB.
    static constexpr std::uint64_t maxEntrySize = 268'435'456;

    struct Entry {
        std::uint16_t method = 0;  // 0 stored, 8 deflated
        std::uint64_t compressedSize = 0;
        std::uint64_t uncompressedSize = 0;
        std::uint64_t headerOffset = 0;
        std::uint32_t crc = 0;  // CRC-32 of the content, as the central directory gives it
    };

    struct Failure {
        enum class Kind { missingEntry, unsupportedMethod, notAZip, tooLarge, corrupt };
        Kind kind = Kind::corrupt;
        std::string name;          // missingEntry
        std::uint16_t method = 0;  // unsupportedMethod

        static Failure missingEntry(std::string name) { return {Kind::missingEntry, std::move(name), 0}; }
        static Failure unsupportedMethod(std::uint16_t method) { return {Kind::unsupportedMethod, {}, method}; }
        static Failure notAZip() { return {Kind::notAZip, {}, 0}; }
        static Failure tooLarge() { return {Kind::tooLarge, {}, 0}; }
        static Failure corrupt() { return {Kind::corrupt, {}, 0}; }
        friend bool operator==(const Failure&, const Failure&) = default;
        std::string message() const;
    };

    // Opening a file fails with the file's error or a Failure.
    using OpenError = std::variant<std::error_code, Failure>;

    // Bytes that several reads may inflate together; a read that would go beyond fails with tooLarge.
    struct Budget {
        std::uint64_t remaining;
    };

    // Opens the file and reads its central directory; entries are read from the file when asked for.
    static std::expected<ZipArchive, OpenError> open(const std::filesystem::path& path);
    // Copies the bytes into a buffer of the archive's own.
    static std::expected<ZipArchive, Failure> fromBytes(std::string_view bytes);

    std::vector<std::string> names() const;
    bool contains(std::string_view name) const;
    const Entry* entry(std::string_view name) const;
    // The entry's content; corrupt when it doesn't match its CRC-32. With a budget, the bytes it costs are taken from
    // it first.
    std::expected<std::string, Failure> read(std::string_view name, Budget* budget = nullptr) const;
    std::expected<std::string, Failure> read(const Entry& entry, Budget* budget = nullptr) const;

    // Whether an entry name stays inside the archive's root (no absolute path, no ".." step).
    static bool isSafeName(std::string_view name);

private:
    struct Storage;
    static std::expected<ZipArchive, Failure> fromStorage(std::shared_ptr<const Storage> storage);

    std::shared_ptr<const Storage> storage_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tomery::metadata
