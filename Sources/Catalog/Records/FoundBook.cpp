#include "Catalog/Records/FoundBook.hpp"

#include "Metadata/TextTools.hpp"

#include <unordered_set>

namespace tomery::catalog {

std::string FoundBook::pathKey(std::string_view path) {
    return metadata::text::toLower(metadata::text::normalizedNFC(path));
}

std::vector<FoundBook> FoundBook::uniqueByPath(const std::vector<FoundBook>& books) {
    std::vector<FoundBook> kept;
    std::unordered_set<std::string> seen;
    for (const auto& book : books)
        if (seen.insert(pathKey(book.path)).second) kept.push_back(book);
    return kept;
}

}  // namespace tomery::catalog
