/*
 * Drops later books whose path differs from an earlier one only in letter case or Unicode
 * composition.
 */
#include "Catalog/Records/FoundBook.hpp"

#include "Metadata/TextTools.hpp"

#include <unordered_set>

namespace tomery::catalog {

std::string FoundBook::pathKey(std::string_view path) {
    return metadata::text::toLower(metadata::text::normalizedNFC(path));
}

std::vector<FoundBook> FoundBook::uniqueByPath(const std::vector<FoundBook>& books, std::vector<std::string>* keys) {
    std::vector<FoundBook> kept;
    std::unordered_set<std::string> seen;
    seen.reserve(books.size());
    for (const auto& book : books) {
        auto key = pathKey(book.path);
        // The set stores a copy of the key, so the original is still whole when it is moved into
        // `keys` below.
        if (!seen.insert(key).second) continue;
        kept.push_back(book);
        if (keys) keys->push_back(std::move(key));
    }
    return kept;
}

}  // namespace tomery::catalog
