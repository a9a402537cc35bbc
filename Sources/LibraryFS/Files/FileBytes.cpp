/*
 * Reads a file through a stream in binary mode, so its bytes arrive unchanged.
 */
#include "LibraryFS/Files/FileBytes.hpp"

#include <fstream>
#include <sstream>

namespace tomery::libraryfs {

std::optional<std::string> readWholeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // An empty file sets failbit on `bytes`, not on `in`, and so gives an empty text, not none.
    if (in.bad()) return std::nullopt;
    return std::move(bytes).str();
}

}  // namespace tomery::libraryfs
