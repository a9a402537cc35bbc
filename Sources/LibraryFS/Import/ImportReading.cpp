// Reading offered books: details, title, content hashes and the duplicate candidate of each offer.
#include "LibraryFS/Import/ImportPipeline.hpp"

#include "Catalog/Records/BookIdentity.hpp"
#include "LibraryFS/Files/FileMoves.hpp"
#include "LibraryFS/Import/BookExtensions.hpp"
#include "LibraryFS/Import/ImportTasks.hpp"
#include "Metadata/EPUBFile.hpp"
#include "Metadata/FileBytes.hpp"
#include "Metadata/MOBIFile.hpp"
#include "Metadata/PDFFile.hpp"

#include <algorithm>

namespace tomery::libraryfs {

namespace fs = std::filesystem;
using catalog::BookIdentity;
using metadata::BookMetadata;

namespace {

// Position in the reading order; formats outside it read with "epub" (and are never opened).
std::size_t readingRank(const std::string& format) {
    const auto found = std::find(BookExtensions::all.begin(), BookExtensions::all.end(), format);
    return found == BookExtensions::all.end() ? 0 : static_cast<std::size_t>(found - BookExtensions::all.begin());
}

std::uint32_t bigEndian(std::string_view bytes, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

constexpr const char* notMOBI = "it isn’t a Mobipocket book";
constexpr const char* cutShort = "the file is cut short";

// Whether PalmDOC-compressed bytes decode: every back-reference reaches into what is already decoded.
bool palmDOCDecodes(std::string_view data) {
    std::size_t decoded = 0;
    for (std::size_t i = 0; i < data.size();) {
        const auto b = static_cast<unsigned char>(data[i++]);
        if (b >= 0x01 && b <= 0x08) {
            if (i + b > data.size()) return false;
            i += b;
            decoded += b;
        } else if (b >= 0x80 && b <= 0xBF) {
            if (i >= data.size()) return false;
            const std::uint32_t v = (std::uint32_t{b} << 8 | static_cast<unsigned char>(data[i++])) & 0x3FFF;
            const std::size_t distance = v >> 3;
            if (distance == 0 || distance > decoded) return false;
            decoded += (v & 7) + 3;
        } else {
            decoded += b >= 0xC0 ? 2 : 1;
        }
    }
    return true;
}

// A text record without its trailing entries (the extra-data flags of the MOBI header say which follow); none when
// the entries claim more bytes than the record has.
std::optional<std::string_view> withoutTrailingEntries(std::string_view record, std::uint16_t flags) {
    for (int bit = 15; bit >= 1; --bit) {
        if (!(flags & (1u << bit))) continue;
        std::size_t size = 0;
        int shift = 0;
        for (std::size_t k = 0; k < 4 && k < record.size(); ++k) {
            const auto byte = static_cast<unsigned char>(record[record.size() - 1 - k]);
            size |= std::size_t{byte & 0x7Fu} << shift;
            shift += 7;
            if (byte & 0x80) break;
        }
        if (size > record.size()) return std::nullopt;
        record.remove_suffix(size);
    }
    if (flags & 1u) {
        if (record.empty()) return std::nullopt;
        const std::size_t size = (static_cast<unsigned char>(record.back()) & 3u) + 1;
        if (size > record.size()) return std::nullopt;
        record.remove_suffix(size);
    }
    return record;
}

// Why a Mobipocket-family file is no book Tomery can read: not a PalmDB book at all, its text is encrypted (the
// encryption field of the first record's header), or it is cut short: its record table runs past the end of the
// file or names records there, or its first text record doesn't read. None when it is readable. `head` is the
// start of the file, `size` its length; more of the file is read when the table or that record lies past the head.
std::optional<std::string> unreadableMOBI(const fs::path& file, std::string head, std::uintmax_t size) {
    constexpr std::size_t recordList = 78;
    if (head.size() < recordList || (head.substr(60, 8) != "BOOKMOBI" && head.substr(60, 8) != "TEXtREAd"))
        return notMOBI;
    const std::size_t count = bigEndian(head, 76, 2);
    if (count == 0) return notMOBI;
    const std::size_t tableEnd = recordList + 8 * count;
    if (tableEnd > size) return cutShort;
    std::vector<std::uintmax_t> offsets(count);
    const auto readOffsets = [&] {
        for (std::size_t i = 0; i < count; ++i) offsets[i] = bigEndian(head, recordList + 8 * i, 4);
    };
    const auto readTo = [&](std::uintmax_t end) {
        constexpr std::uintmax_t most = std::uintmax_t{64} << 20;
        if (head.size() >= end) return true;
        if (end > most) return false;
        auto more = metadata::FileBytes::head(file, static_cast<std::size_t>(end));
        if (!more || more->size() < end) return false;
        head = std::move(*more);
        return true;
    };
    if (!readTo(tableEnd)) return cutShort;
    readOffsets();
    for (std::size_t i = 0; i < count; ++i)
        if (offsets[i] < tableEnd || offsets[i] > size || (i > 0 && offsets[i] < offsets[i - 1])) return cutShort;

    const std::uintmax_t first = offsets[0];
    const std::uintmax_t firstEnd = count > 1 ? offsets[1] : size;
    if (firstEnd < first + 16 || !readTo(firstEnd)) return cutShort;
    if (bigEndian(head, first + 12, 2) != 0) return "its text is encrypted (DRM)";
    const std::uint32_t compression = bigEndian(head, first, 2);
    const std::uint32_t textRecords = bigEndian(head, first + 8, 2);
    if (textRecords == 0) return std::nullopt;
    if (textRecords >= count) return cutShort;

    std::uint16_t flags = 0;
    if (firstEnd >= first + 24 && head.substr(first + 16, 4) == "MOBI") {
        const std::uint32_t length = bigEndian(head, first + 20, 4);
        if (length >= 0xE4 && first + 0xF4 <= firstEnd) flags = static_cast<std::uint16_t>(bigEndian(head, first + 0xF2, 2));
    }
    const std::uintmax_t textStart = offsets[1];
    const std::uintmax_t textEnd = count > 2 ? offsets[2] : size;
    if (!readTo(textEnd)) return cutShort;
    const std::string_view record = std::string_view(head).substr(textStart, textEnd - textStart);
    if (compression == 2) {
        const auto data = withoutTrailingEntries(record, flags);
        if (!data || !palmDOCDecodes(*data)) return cutShort;
    }
    return std::nullopt;
}

// The file's details, none when it has none to give; the reason when it isn't a readable book of its format (an
// EPUB that is no ZIP or has no package, a Mobipocket file that is none, is cut short or whose text is encrypted, a
// PDF that doesn't open) or no file at all any more.
std::expected<std::optional<BookMetadata>, std::string> readDetails(const ImportOffer::File& file) {
    const std::string name = file.url.filename().string();
    std::error_code ec;
    const auto status = fs::status(file.url, ec);
    if (!ec && fs::exists(status) && !fs::is_regular_file(status)) return std::unexpected(name + " isn’t a file");
    if (file.format == "epub") {
        auto read = metadata::EPUBFile::readMetadata(file.url);
        if (!read) return std::unexpected(name + " isn’t a readable EPUB: " + read.error().message());
        return std::move(*read);
    }
    if (file.format == "mobi" || file.format == "azw" || file.format == "azw3") {
        auto head = metadata::FileBytes::head(file.url, metadata::MOBIFile::maxHeaderBytes);
        const auto size = fs::file_size(file.url, ec);
        if (!head || ec) return std::optional<BookMetadata>();  // the hash step says why it can't be read
        auto details = metadata::MOBIFile::readMetadata(std::string_view(*head));
        if (auto reason = unreadableMOBI(file.url, std::move(*head), size))
            return std::unexpected(name + " can’t be read: " + *reason);
        return details;
    }
    if (file.format == "pdf") {
        auto details = metadata::PDFFile::readMetadata(file.url);
        // A PDF without an information dictionary still opens; one cut short or damaged beyond repair doesn't.
        if (!details && !metadata::PDFFile::pageTexts(file.url, 0))
            return std::unexpected(name + " can’t be read: it isn’t a PDF that opens (it may be cut short)");
        return details;
    }
    return std::optional<BookMetadata>();
}

}  // namespace

std::expected<std::string, std::error_code> ImportPipeline::fileHash(const fs::path& file) { return fileSHA256(file); }

ImportPipeline::Prepared ImportPipeline::prepare(const ImportOffer& offer, std::string_view defaultLanguage) {
    Prepared prepared;
    prepared.offer = offer;
    const std::string fallbackTitle = offer.files.empty() ? std::string() : offer.files.front().url.stem().string();

    BookMetadata details;
    std::optional<std::string> unreadable;
    if (offer.details) {
        details = *offer.details;
    } else {
        std::vector<const ImportOffer::File*> order;
        for (const auto& file : offer.files) order.push_back(&file);
        std::stable_sort(order.begin(), order.end(),
                         [](const auto* a, const auto* b) { return readingRank(a->format) < readingRank(b->format); });
        for (const auto* file : order) {
            auto read = readDetails(*file);
            if (!read) {
                if (!unreadable) unreadable = std::move(read.error());
            } else if (*read) {
                details = details.filling(**read);
            }
        }
    }

    if (details.title) {
        prepared.title = *details.title;
        prepared.candidate.titleIsReal = BookIdentity::isRealTitle(*details.title);
    } else {
        prepared.title = fallbackTitle;
        prepared.candidate.titleIsReal = false;
    }
    prepared.candidate.title = prepared.title;
    if (!details.authors.empty()) prepared.candidate.author = details.authors.front().name;
    prepared.candidate.language = details.language;
    prepared.candidate.isbn = details.isbn;

    for (const auto& file : offer.files) {
        auto hash = fileHash(file.url);
        if (!hash && !prepared.failure)
            prepared.failure = file.url.filename().string() + " couldn’t be read: " + hash.error().message();
        prepared.candidate.files.push_back(
            {file.format, hash ? std::optional<std::string>(std::move(*hash)) : std::nullopt});
    }

    // A file that isn't a readable book of its format fails its offer and is never copied in.
    if (unreadable && !prepared.failure) prepared.failure = std::move(unreadable);
    prepared.unclear = !(prepared.candidate.titleIsReal && BookIdentity::authorKey(prepared.candidate.author));
    prepared.details = details.withDefaultLanguage(defaultLanguage);
    return prepared;
}

std::vector<ImportPipeline::Prepared> ImportPipeline::prepareAll(const std::vector<ImportOffer>& offers,
                                                                 std::string_view defaultLanguage,
                                                                 const std::shared_ptr<catalog::Executor>& workers,
                                                                 std::stop_token stop) {
    std::vector<Prepared> prepared(offers.size());
    runConcurrently(workers, offers.size(), processorWidth(), [&](std::size_t i) {
        if (!stop.stop_requested()) prepared[i] = prepare(offers[i], defaultLanguage);
    });
    return prepared;
}

}  // namespace tomery::libraryfs
