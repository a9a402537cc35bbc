#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace tomery::libraryfs {

// Where a book's files belong: its folder under the library root and the file name without extension.
struct BookPlace {
    std::filesystem::path folder;
    std::string baseName;

    // The book's file in a format ("epub", "azw3", ...): folder / baseName.format.
    std::filesystem::path file(std::string_view format) const {
        return folder / (baseName + "." + std::string(format));
    }

    bool operator==(const BookPlace&) const = default;
};

}  // namespace tomery::libraryfs
