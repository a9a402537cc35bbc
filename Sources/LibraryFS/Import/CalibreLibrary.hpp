#pragma once
// Reads a library folder of the Calibre e-book manager: its books from a private read-only copy of "metadata.db"
// and the book folders two levels down that the database doesn't list. Nothing in the Calibre folder is written.
//
// The database comes from outside and is treated so: the copy (with its "-wal" file when the library is in use)
// is opened read-only with an untrusted schema, the queried names must be plain tables, a row lacking a value the
// reader needs is skipped, and a book folder or file name that leads outside the Calibre folder counts as a
// missing file.
#include "Catalog/Database/DatabaseError.hpp"
#include "Metadata/BookMetadata.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tomery::libraryfs {

struct CalibreFile {
    std::string format;  // lower case
    std::filesystem::path url;
    bool operator==(const CalibreFile&) const = default;
};

struct CalibreBook {
    std::string sourceID;  // Calibre's uuid, else the book folder's path
    std::filesystem::path folder;
    metadata::BookMetadata details;  // what the database says; empty for a folder it doesn't list
    std::optional<double> addedAt;   // seconds since 1970
    std::vector<CalibreFile> files;  // those that exist, in format order
    std::vector<std::string> missingFiles;
    // The database's path leads outside the Calibre folder: nothing is read from there.
    bool outside = false;
    bool operator==(const CalibreBook&) const = default;
};

namespace CalibreLibrary {

inline constexpr const char* notACalibreLibrary =
    "This folder isn’t a Calibre library. Choose the one that contains metadata.db.";

struct Summary {
    std::filesystem::path root;  // as the caller gave it
    std::int64_t books = 0;
    std::int64_t files = 0;   // existing book files over all books
    std::int64_t covers = 0;  // books whose folder holds "cover.jpg"
    bool operator==(const Summary&) const = default;
};

// The reader's errors, as texts for people: not a Calibre library, or the file system's or SQLite's message.
using Failure = std::string;

// Whether "metadata.db" exists directly in the folder.
bool isCalibreLibrary(const std::filesystem::path& folder);
// The database's books in row order, then the unlisted book folders in listing order. Blocking.
std::expected<std::vector<CalibreBook>, Failure> books(const std::filesystem::path& folder);
std::expected<Summary, Failure> summary(const std::filesystem::path& folder);
// The book's details with gaps filled from its folder's "metadata.opf", then from its first EPUB. Never fails.
metadata::BookMetadata completeDetails(const CalibreBook& book);

// Calibre's time stamp ("2023-04-01 10:20:30.123456+00:00"): its first 19 characters read as UTC.
std::optional<double> addedDate(std::string_view text);
// Stable: by rank (epub, azw3, mobi, azw, pdf, anything else), then by format text.
void fileOrder(std::vector<CalibreFile>& files);
// Book folders two levels down, not among `known` (lexically normal paths), holding a book file.
std::vector<CalibreBook> unlistedBooks(const std::filesystem::path& folder, const std::vector<std::string>& known);

}  // namespace CalibreLibrary

}  // namespace tomery::libraryfs
