#pragma once
// Lists the EPUB books of a folder tree, each with a stamp of its size and modification time, so that a caller can
// tell new and changed books from known ones. The stamp's time is the later of the book file's own time and that of
// the newest sidecar ("metadata.opf" or "cover.jpg", in any letter case) in the book's own folder.
#include "Catalog/Records/FileStamp.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tomery::libraryfs {

class LibraryScanner {
public:
    struct Found {
        std::string path;
        catalog::FileStamp stamp;
        bool operator==(const Found&) const = default;
    };

    struct Result {
        std::vector<Found> books;  // in walk order: depth first, names in byte order within a folder
        // True when every folder of the tree could be read. Only then may a caller treat a known book that is
        // not listed as missing.
        bool complete = false;
    };

    LibraryScanner() = delete;

    // Hidden files and folders are skipped and symbolic links are not followed. Never fails: a root that is
    // missing or no folder gives nothing and false. Blocks while it reads the file system.
    static Result scan(const std::filesystem::path& root);
};

}  // namespace tomery::libraryfs
