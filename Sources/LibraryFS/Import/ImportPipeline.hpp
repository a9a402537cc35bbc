#pragma once
// What the importers share to add books to the library: the stores, the thumbnail writer, file upkeep, the
// Trash and the cover-changed callback. The import steps themselves are not built yet.
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/BookStore.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace tomery::libraryfs {

class CoverThumbnails;
class LibraryFiles;

struct ImportPipeline {
    // Moves files to the Trash; answers those that got there.
    using Trash = std::function<std::vector<std::filesystem::path>(const std::vector<std::filesystem::path>&)>;

    std::shared_ptr<catalog::BookStore> books;
    std::shared_ptr<catalog::SettingsStore> settings;
    std::shared_ptr<CoverThumbnails> thumbnails;
    std::shared_ptr<LibraryFiles> files;
    Trash trash;
    std::function<void(std::int64_t bookID)> onCoverChanged;
};

}  // namespace tomery::libraryfs
