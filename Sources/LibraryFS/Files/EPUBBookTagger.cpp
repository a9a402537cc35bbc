/*
 * Hands a book and its details to the metadata tagger and turns that tagger's error into a message
 * and a cancelled flag.
 */
#include "LibraryFS/Files/EPUBBookTagger.hpp"

#include "Metadata/EPUBTagger.hpp"

namespace tomery::libraryfs {

std::expected<void, TaggingError> EPUBBookTagger::update(const std::filesystem::path& epub,
                                                         const metadata::BookMetadata& details, std::stop_token stop) {
    auto updated = metadata::EPUBTagger::update(epub, details, std::nullopt, std::move(stop));
    if (updated) return {};
    // Tells a stop request apart from an update that failed.
    const bool cancelled = updated.error().kind == metadata::EPUBTagger::Error::Kind::cancelled;
    return std::unexpected(TaggingError{updated.error().message(), cancelled});
}

}  // namespace tomery::libraryfs
