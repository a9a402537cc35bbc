#pragma once
// Writes a book's details and, optionally, a new cover into an EPUB. The package document is edited as an XML tree
// and the zip tool replaces that entry (and the cover entry) in the archive; every other entry is carried over as
// it is, never decompressed or recompressed.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Metadata/BookMetadata.hpp"
#include "Metadata/EPUBFile.hpp"

namespace tomery::metadata {

// The programs the tagger runs.
struct EPUBTaggerTools {
    std::filesystem::path zip = "/usr/bin/zip";
    // How long one run of the zip tool may take before it is ended.
    std::chrono::milliseconds zipLimit = std::chrono::minutes(10);
};

class EPUBTagger {
public:
    EPUBTagger() = delete;

    // Manifest id of the cover item the tagger adds; the older id is recognised and removed, never written.
    static constexpr std::string_view coverItemID = "tomery-cover";
    static constexpr std::string_view oldCoverItemID = "tamsel-cover";
    static constexpr std::string_view seriesCollectionID = "tomery-series";

    struct Failure {
        enum class Kind { zipFailed, notAPackageDocument, zipTimedOut };
        Kind kind = Kind::notAPackageDocument;
        // zipFailed: the zip tool's exit status (128 + the signal when a signal ended it); zipTimedOut: the limit
        // it overran, in seconds
        int status = 0;

        static Failure zipFailed(int status) { return {Kind::zipFailed, status}; }
        static Failure zipTimedOut(int seconds) { return {Kind::zipTimedOut, seconds}; }
        static Failure notAPackageDocument() { return {Kind::notAPackageDocument, 0}; }
        friend bool operator==(const Failure&, const Failure&) = default;
    };

    struct Error {
        enum class Kind {
            tagger,     // `failure`
            file,       // `code`: a file of the rewrite could not be made, written, copied or replaced
            book,       // `book`: the EPUB could not be opened or its package read
            xml,        // `detail`: the package document is not well-formed XML
            launch,     // `code`: the zip tool could not be started
            cancelled,  // the rewrite was stopped before the book was replaced
            readBack,   // the archive the zip tool left does not hold what was written into it
        };
        Kind kind = Kind::tagger;
        Failure failure;
        std::error_code code;
        EPUBFile::Error book;
        std::string detail;

        static Error taggerFailure(Failure failure) { return {Kind::tagger, failure, {}, {}, {}}; }
        static Error fileError(std::error_code code) { return {Kind::file, {}, code, {}, {}}; }
        static Error bookError(EPUBFile::Error error) { return {Kind::book, {}, {}, std::move(error), {}}; }
        static Error xmlError(std::string detail) { return {Kind::xml, {}, {}, {}, std::move(detail)}; }
        static Error launchError(std::error_code code) { return {Kind::launch, {}, code, {}, {}}; }
        static Error cancelledError() { return {Kind::cancelled, {}, {}, {}, {}}; }
        static Error readBackError() { return {Kind::readBack, {}, {}, {}, {}}; }
        friend bool operator==(const Error&, const Error&) = default;
        std::string message() const;
    };

    // The cover file written beside the package document.
    struct CoverFile {
        std::string fileName;
        std::string mediaType;
        friend bool operator==(const CoverFile&, const CoverFile&) = default;
    };

    using Tools = EPUBTaggerTools;

    // Rewrites the EPUB at `book` in place: meant for a file the caller has just made and owns. With
    // `clearsEmptyFields`, a field the record lacks removes the matching elements (title and language excepted).
    static std::expected<void, Error> tag(const std::filesystem::path& book, const BookMetadata& metadata,
                                          std::optional<std::string_view> cover, bool clearsEmptyFields,
                                          const Tools& tools = {});

    // Rewrites a book that lies in the library without ever leaving it half-written: a copy beside the book is
    // tagged with `clearsEmptyFields` on and replaces the book only when everything succeeded. A failed or
    // stopped update leaves the book's bytes as they were and nothing of its own beside it.
    static std::expected<void, Error> update(const std::filesystem::path& book, const BookMetadata& metadata,
                                             std::optional<std::string_view> cover, std::stop_token stop = {},
                                             const Tools& tools = {});

    // The package document carrying the record's details and, when given, naming the cover file.
    static std::expected<std::string, Error> rewritePackage(std::string_view package, const BookMetadata& metadata,
                                                            const std::optional<CoverFile>& cover,
                                                            bool clearsEmptyFields);
    // Hrefs of the manifest items that earlier taggings added as covers, in document order.
    static std::expected<std::vector<std::string>, Error> coverItemHrefs(std::string_view package);
    // "tomery-cover.jpg" for JPEG bytes, "tomery-cover.png" for PNG; absent for anything else.
    static std::optional<CoverFile> coverFileFor(std::string_view image);

    // Runs the zip tool with `arguments` in `folder`, output silenced; succeeds on exit status 0. A run that
    // outlasts `tools.zipLimit` is ended (zipTimedOut), and so is one whose `stop` is raised (cancelled).
    static std::expected<void, Error> runZip(const std::vector<std::string>& arguments,
                                             const std::filesystem::path& folder, const Tools& tools = {},
                                             std::stop_token stop = {});
};

}  // namespace tomery::metadata
