/*
 * Reads a book's details from the leading bytes of a MOBI file. It follows the first record's
 * offset to the MOBI header, takes the full name from there and then walks the EXTH records when
 * the header flags them. Offsets are added in 64 bits and compared with the data's length before
 * anything is read through them.
 */
#include "Metadata/MOBIFile.hpp"

#include <string>

#include "Metadata/FileBytes.hpp"
#include "Metadata/TextTools.hpp"

namespace tomery::metadata {

namespace {

// Big-endian, and without a bounds check: the caller makes sure that `at` + 4 lies within the
// data. The bytes 00 00 FD E9 give 65001.
std::uint32_t u32(std::string_view d, std::uint64_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 3]));
}

// Decoded and trimmed; absent when it doesn't decode or is blank.
std::optional<std::string> decodeValue(std::string_view bytes, bool utf8) {
    auto decoded = utf8 ? text::decodeUTF8Strict(bytes) : text::decodeWindows1252(bytes);
    if (!decoded) return std::nullopt;
    std::string trimmed(text::trim(*decoded, /*newlines=*/true));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

}  // namespace

std::optional<BookMetadata> MOBIFile::readMetadata(const std::filesystem::path& file) {
    const auto head = FileBytes::head(file, maxHeaderBytes);
    if (!head) return std::nullopt;
    return readMetadata(std::string_view(*head));
}

std::optional<BookMetadata> MOBIFile::readMetadata(std::string_view data) {
    if (data.size() > maxHeaderBytes) data = data.substr(0, maxHeaderBytes);
    const std::uint64_t length = data.size();
    if (length <= 86) return std::nullopt;
    if (data.substr(60, 8) != "BOOKMOBI") return std::nullopt;
    const std::uint64_t r = u32(data, 78);
    // Covers every fixed header field read below, the furthest being the flags at r + 128.
    if (length < r + 148) return std::nullopt;
    if (data.substr(r + 16, 4) != "MOBI") return std::nullopt;
    // 65001 is the Windows code page number of UTF-8; any other value is read as Windows-1252.
    const bool utf8 = u32(data, r + 28) == 65001;

    std::optional<std::string> fullName;
    const std::uint64_t nameOffset = u32(data, r + 84), nameLength = u32(data, r + 88);
    if (nameLength != 0 && r + nameOffset + nameLength <= length)
        fullName = decodeValue(data.substr(r + nameOffset, nameLength), utf8);

    BookMetadata metadata;
    const std::uint64_t headerLength = u32(data, r + 20);
    // The header length counts from the "MOBI" mark, 16 bytes into the record: with r = 1000 and a
    // length of 232, EXTH is expected at 1248.
    const std::uint64_t e = r + 16 + headerLength;
    const bool hasEXTH = (u32(data, r + 128) & 0x40) != 0;
    if (!hasEXTH || length < e + 12 || data.substr(e, 4) != "EXTH") {
        metadata.title = fullName;
        return metadata;
    }

    const std::uint64_t count = u32(data, e + 8);
    std::uint64_t p = e + 12;
    bool sawTitleRecord = false;
    std::optional<std::string> lastTitle;
    for (std::uint64_t index = 0; index < count; ++index) {
        if (p + 8 > length) break;
        const std::uint32_t type = u32(data, p);
        const std::uint64_t recordLength = u32(data, p + 4);
        // The length includes the 8 bytes of type and length, so 14 means 6 bytes of value. Less
        // than 8 would wrap the subtraction below. Stopping keeps the fields already read.
        if (recordLength < 8 || p + recordLength > length) break;
        const std::string_view raw = data.substr(p + 8, recordLength - 8);
        p += recordLength;
        switch (type) {
        case 100:
            if (auto value = decodeValue(raw, utf8)) metadata.authors.emplace_back(std::move(*value));
            break;
        case 101:
            // The first value that decodes wins, because a blank or undecodable one leaves the
            // field absent for a later record.
            if (!metadata.publisher) metadata.publisher = decodeValue(raw, utf8);
            break;
        case 103:
            if (!metadata.summary) metadata.summary = decodeValue(raw, utf8);
            break;
        case 104:
            if (!metadata.isbn) metadata.isbn = decodeValue(raw, utf8);
            break;
        case 105:
            if (auto value = decodeValue(raw, utf8)) metadata.tags.push_back(std::move(*value));
            break;
        case 106:
            if (!metadata.published)
                if (auto value = decodeValue(raw, utf8)) metadata.published = std::string(text::graphemePrefix(*value, 10));
            break;
        case 113:
        case 504:
            if (!metadata.asin) metadata.asin = BookMetadata::kindleASIN(decodeValue(raw, utf8));
            break;
        case 503:
            sawTitleRecord = true;
            // Here the last record counts, even a blank one, which clears an earlier title and
            // brings back the full name below.
            lastTitle = decodeValue(raw, utf8);
            break;
        case 524:
            if (!metadata.language) metadata.language = decodeValue(raw, utf8);
            break;
        default:
            break;
        }
    }
    metadata.title = sawTitleRecord && lastTitle ? lastTitle : fullName;
    return metadata;
}

}  // namespace tomery::metadata
