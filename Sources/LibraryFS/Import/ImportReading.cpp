// Reading offered books: details, title, content hashes and the duplicate candidate of each offer.
#include "LibraryFS/Import/ImportPipeline.hpp"

#include "Catalog/Records/BookIdentity.hpp"
#include "LibraryFS/Files/FileMoves.hpp"
#include "LibraryFS/Import/BookExtensions.hpp"
#include "LibraryFS/Import/ImportTasks.hpp"
#include "Metadata/EPUBFile.hpp"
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

std::optional<BookMetadata> readDetails(const ImportOffer::File& file) {
    if (file.format == "epub") {
        auto read = metadata::EPUBFile::readMetadata(file.url);
        if (!read) return std::nullopt;
        return std::move(*read);
    }
    if (file.format == "mobi" || file.format == "azw" || file.format == "azw3")
        return metadata::MOBIFile::readMetadata(file.url);
    if (file.format == "pdf") return metadata::PDFFile::readMetadata(file.url);
    return std::nullopt;
}

}  // namespace

std::expected<std::string, std::error_code> ImportPipeline::fileHash(const fs::path& file) { return fileSHA256(file); }

ImportPipeline::Prepared ImportPipeline::prepare(const ImportOffer& offer, std::string_view defaultLanguage) {
    Prepared prepared;
    prepared.offer = offer;
    const std::string fallbackTitle = offer.files.empty() ? std::string() : offer.files.front().url.stem().string();

    BookMetadata details;
    if (offer.details) {
        details = *offer.details;
    } else {
        std::vector<const ImportOffer::File*> order;
        for (const auto& file : offer.files) order.push_back(&file);
        std::stable_sort(order.begin(), order.end(),
                         [](const auto* a, const auto* b) { return readingRank(a->format) < readingRank(b->format); });
        for (const auto* file : order)
            if (auto read = readDetails(*file)) details = details.filling(*read);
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
