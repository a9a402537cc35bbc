#pragma once
// Details, cover and text of an EPUB book file. Calibre sidecar files ("metadata.opf", "cover.jpg") beside a lone
// EPUB in its folder win over the book's own package for details and cover.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>

#include "Metadata/BookMetadata.hpp"
#include "Metadata/OPFDocument.hpp"
#include "Metadata/ZipArchive.hpp"

namespace tomery::metadata {

class EPUBFile {
public:
    EPUBFile() = delete;

    // Bytes one call may inflate from the book, all entries together.
    static constexpr std::uint64_t maxInflatedBytesPerCall = 512ull * 1024 * 1024;
    // Sidecar files larger than this are treated as unreadable.
    static constexpr std::uint64_t maxSidecarPackageBytes = 16ull * 1024 * 1024;
    static constexpr std::uint64_t maxSidecarCoverBytes = ZipArchive::maxEntrySize;

    struct Error {
        enum class Kind { file, zip, noPackageDocument, cancelled };
        Kind kind = Kind::noPackageDocument;
        std::error_code file;      // Kind::file
        ZipArchive::Failure zip;   // Kind::zip

        static Error fileError(std::error_code code) { return {Kind::file, code, {}}; }
        static Error zipFailure(ZipArchive::Failure failure) { return {Kind::zip, {}, std::move(failure)}; }
        static Error noPackage() { return {Kind::noPackageDocument, {}, {}}; }
        static Error cancelledError() { return {Kind::cancelled, {}, {}}; }
        friend bool operator==(const Error&, const Error&) = default;
        std::string message() const;
    };

    struct Package {
        ZipArchive archive;
        std::string path;  // the package document's path inside the archive, as the container names it
        OPFDocument document;
    };

    struct DetailsWithCover {
        BookMetadata metadata;
        std::optional<std::string> cover;
    };

    // The details, the sidecar's values first.
    static std::expected<BookMetadata, Error> readMetadata(const std::filesystem::path& book);
    // The package's own details only.
    static std::expected<BookMetadata, Error> readEmbedded(const std::filesystem::path& book);
    static std::expected<DetailsWithCover, Error> readEmbeddedWithCover(const std::filesystem::path& book);
    // The cover image bytes, the sidecar "cover.jpg" first; absent when the book names none or it can't be read.
    static std::expected<std::optional<std::string>, Error> readCover(const std::filesystem::path& book);
    // What readMetadata and readCover give, from one opening of the book.
    static std::expected<DetailsWithCover, Error> readMetadataWithCover(const std::filesystem::path& book);
    // The book's plain text, or its first `opening` and last `closing` characters around "\n[…]\n" when longer.
    static std::expected<std::optional<std::string>, Error> readText(const std::filesystem::path& book,
                                                                     std::uint64_t opening, std::uint64_t closing,
                                                                     std::stop_token stop = {});

    static std::expected<Package, Error> openPackage(const std::filesystem::path& book,
                                                     ZipArchive::Budget* budget = nullptr);
    // An href of the package as an entry name: percent-decoded and resolved against the package's folder.
    static std::string resolveHref(std::string_view href, std::string_view packagePath);
    // The parsed "metadata.opf" beside the book when the book is the only EPUB in its folder.
    static std::optional<OPFDocument> sidecarDocument(const std::filesystem::path& book);
};

}  // namespace tomery::metadata
