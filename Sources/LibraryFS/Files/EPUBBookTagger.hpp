#pragma once
// File upkeep's tagger: the EPUB tagger's update, which writes the details into a copy beside the book and
// replaces the book only when everything succeeded.
#include "LibraryFS/Files/BookTagger.hpp"

namespace tomery::libraryfs {

class EPUBBookTagger final : public BookTagger {
public:
    std::expected<void, TaggingError> update(const std::filesystem::path& epub, const metadata::BookMetadata& details,
                                             std::stop_token stop) override;
};

}  // namespace tomery::libraryfs
