#pragma once
// One book offered to the import: its files, and what its source says about it.
#include "Metadata/BookMetadata.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tomery::libraryfs {

struct ImportOffer {
    struct File {
        std::string format;  // lower case: the extension of a chosen file, or a Calibre format name
        std::filesystem::path url;
        bool operator==(const File&) const = default;
    };

    // Stored as the book's source id: "added:" and a fresh UUID for chosen files, Calibre's id for its books.
    std::string sourceID;
    // Never empty; after the run ordered them, the first becomes a new book's main file.
    std::vector<File> files;
    // Details that win over what the files say (Calibre); absent for chosen files.
    std::optional<metadata::BookMetadata> details;
    std::optional<std::filesystem::path> coverURL;
    // Seconds since 1970 when the book was added to its source; absent means now.
    std::optional<double> addedAt;

    // The paths of the files, in file order.
    std::vector<std::string> sourcePaths() const {
        std::vector<std::string> paths;
        paths.reserve(files.size());
        for (const auto& file : files) paths.push_back(file.url.string());
        return paths;
    }

    bool operator==(const ImportOffer&) const = default;
};

}  // namespace tomery::libraryfs
