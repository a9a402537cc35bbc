#pragma once
// The file extensions of the book files that the import accepts. The watched folder and the Services requests take
// exactly these, so nothing is handed to the import that it refuses later.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace tomery::libraryfs {

struct BookExtensions {
    static constexpr std::array<std::string_view, 6> all{"epub", "azw3", "mobi", "azw", "pdf", "txt"};

    // Whether a lower-case extension (without its dot) is one of them.
    static bool contains(std::string_view lowerExtension);
    // The extension of a file name, without its dot, with ASCII letters lowered ("" when there is none).
    static std::string lowerExtension(const std::filesystem::path& path);
    // Whether the file name's extension, lowered, is one of them.
    static bool isBookFile(const std::filesystem::path& path);
};

}  // namespace tomery::libraryfs
