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

// Why the head of a Mobipocket-family file is no book Tomery can read: not a PalmDB book at all, or its text is
// encrypted (the encryption field of the first record's header); none when it is readable.
std::optional<std::string> unreadableMOBI(std::string_view head) {
    constexpr std::size_t recordList = 78;
    if (head.size() < recordList + 8 || (head.substr(60, 8) != "BOOKMOBI" && head.substr(60, 8) != "TEXtREAd"))
        return "it isn’t a Mobipocket book";
    const std::uint32_t first = bigEndian(head, recordList, 4);
    if (head.size() < std::size_t{first} + 16) return "it isn’t a Mobipocket book";
    if (bigEndian(head, first + 12, 2) != 0) return "its text is encrypted (DRM)";
    return std::nullopt;
}

// The file's details, none when it has none to give; the reason when it isn't a readable book of its format (an
// EPUB that is no ZIP or has no package, a Mobipocket file that is none or whose text is encrypted).
std::expected<std::optional<BookMetadata>, std::string> readDetails(const ImportOffer::File& file) {
    const std::string name = file.url.filename().string();
    if (file.format == "epub") {
        auto read = metadata::EPUBFile::readMetadata(file.url);
        if (!read) return std::unexpected(name + " isn’t a readable EPUB: " + read.error().message());
        return std::move(*read);
    }
    if (file.format == "mobi" || file.format == "azw" || file.format == "azw3") {
        const auto head = metadata::FileBytes::head(file.url, metadata::MOBIFile::maxHeaderBytes);
        if (!head) return std::optional<BookMetadata>();  // the hash step says why it can't be read
        if (auto reason = unreadableMOBI(*head)) return std::unexpected(name + " can’t be read: " + *reason);
        return metadata::MOBIFile::readMetadata(std::string_view(*head));
    }
    if (file.format == "pdf") return metadata::PDFFile::readMetadata(file.url);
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
                                                                 const std::shared_ptr<catalog::Executor>& workers) {
    std::vector<Prepared> prepared(offers.size());
    runConcurrently(workers, offers.size(), processorWidth(),
                    [&](std::size_t i) { prepared[i] = prepare(offers[i], defaultLanguage); });
    return prepared;
}

}  // namespace tomery::libraryfs
