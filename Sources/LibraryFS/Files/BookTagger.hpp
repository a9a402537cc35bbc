#pragma once
// What file upkeep needs to write a book's catalog details into its EPUB file.
#include "Metadata/BookMetadata.hpp"

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>

namespace tomery::libraryfs {

struct TaggingError {
    std::string message;  // for people
    bool cancelled = false;
};

class BookTagger {
public:
    virtual ~BookTagger() = default;
    // Replaces the EPUB by a copy that holds `details`, a field the details lack removed from the file. The book
    // is replaced only when everything succeeded and `stop` wasn't raised; on any error (or a stop: an error with
    // `cancelled` set) its bytes are unchanged and nothing is left beside it.
    virtual std::expected<void, TaggingError> update(const std::filesystem::path& epub,
                                                     const metadata::BookMetadata& details, std::stop_token stop) = 0;
};

}  // namespace tomery::libraryfs
