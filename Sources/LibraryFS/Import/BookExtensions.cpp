/*
 * Reduces a file name to its last extension, without the dot and in ASCII lower case, and looks
 * that up in the fixed list of accepted formats.
 */
#include "LibraryFS/Import/BookExtensions.hpp"

#include <algorithm>

namespace tomery::libraryfs {

bool BookExtensions::contains(std::string_view lowerExtension) {
    return std::ranges::find(all, lowerExtension) != all.end();
}

std::string BookExtensions::lowerExtension(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    if (extension.empty()) return {};
    // The extension still has its dot here: "Book.EPUB" gives ".EPUB", then "EPUB", then "epub".
    extension.erase(0, 1);
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return extension;
}

bool BookExtensions::isBookFile(const std::filesystem::path& path) { return contains(lowerExtension(path)); }

}  // namespace tomery::libraryfs
