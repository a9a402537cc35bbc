#pragma once
// What the Amazon sync asks of the Kindle web reader: the account's titles page by page, a device session token,
// a title's last reading position and a book's length. `CloudReaderClient` speaks to Amazon; tests give their own.
// Every call blocks until its answer; run it on a worker, never the GUI thread.
#include "LibraryFS/Engine/AmazonSyncError.hpp"
#include "LibraryFS/Engine/HTTPClient.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace tomery::readingsync {

// One title of the account's listing.
struct AmazonLibraryItem {
    std::string asin;  // never empty
    std::string title;  // trimmed; the ASIN when the listing gives none
    std::vector<std::string> authors;  // first names before the last name
    bool sample = false;
    std::optional<double> percent;  // 0...100

    bool operator==(const AmazonLibraryItem&) const = default;
};

struct AmazonLibraryPage {
    std::vector<AmazonLibraryItem> items;
    std::optional<std::string> next;  // the token of the following page; none on the last

    bool operator==(const AmazonLibraryPage&) const = default;
};

struct AmazonProgress {
    std::optional<std::int64_t> position;  // 1 or more
    std::optional<double> readAt;          // seconds since 1970, positive
    std::optional<std::string> deviceName;
    std::optional<std::string> metadata;  // the address of the book's metadata document

    bool operator==(const AmazonProgress&) const = default;
};

struct AmazonBookLength {
    std::int64_t start = 0;
    std::int64_t end = 0;

    // The share of the book before the position, limited to 0...1; none when the book has no length.
    std::optional<double> fraction(std::int64_t position) const;

    bool operator==(const AmazonBookLength&) const = default;
};

// An answer Amazon gave that ends the call, or a failure of the transfer itself, kept as it came.
struct AmazonReaderError {
    std::variant<libraryfs::AmazonSyncError, libraryfs::TransferError> value;

    AmazonReaderError(libraryfs::AmazonSyncError error) : value(std::move(error)) {}   // NOLINT: either converts
    AmazonReaderError(libraryfs::TransferError error) : value(std::move(error)) {}     // NOLINT
    const libraryfs::AmazonSyncError* syncError() const { return std::get_if<libraryfs::AmazonSyncError>(&value); }
    const libraryfs::TransferError* transferError() const { return std::get_if<libraryfs::TransferError>(&value); }
    std::string description() const;
    bool operator==(const AmazonReaderError&) const = default;
};

template <class T>
using AmazonReaderResult = std::expected<T, AmazonReaderError>;

class AmazonReader {
public:
    virtual ~AmazonReader() = default;
    // The page after the one whose `next` is given; the first page for none.
    virtual AmazonReaderResult<AmazonLibraryPage> libraryPage(const std::optional<std::string>& after,
                                                              std::stop_token stop = {}) const = 0;
    virtual AmazonReaderResult<std::string> deviceToken(std::stop_token stop = {}) const = 0;
    virtual AmazonReaderResult<AmazonProgress> progress(const std::string& asin, const std::string& token,
                                                        std::stop_token stop = {}) const = 0;
    virtual AmazonReaderResult<AmazonBookLength> bookLength(const std::string& metadataURL,
                                                            std::stop_token stop = {}) const = 0;
};

}  // namespace tomery::readingsync
