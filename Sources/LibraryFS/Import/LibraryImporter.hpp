#pragma once
// Scans library folders and makes covers. Not built yet beyond its collaborators.
#include "Catalog/Stores/BookStore.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "LibraryFS/Import/ImportPipeline.hpp"

namespace tomery::libraryfs {

class LibraryImporter {
public:
    LibraryImporter(std::shared_ptr<catalog::BookStore> books, std::shared_ptr<catalog::JobStore> jobs,
                    std::shared_ptr<CoverThumbnails> thumbnails, std::function<void(std::int64_t)> onCoverChanged)
        : books_(std::move(books)), jobs_(std::move(jobs)), thumbnails_(std::move(thumbnails)),
          onCoverChanged_(std::move(onCoverChanged)) {}

    // Tells the cover cache that a book's cover changed.
    void coverChanged(std::int64_t bookID) const {
        if (onCoverChanged_) onCoverChanged_(bookID);
    }

private:
    std::shared_ptr<catalog::BookStore> books_;
    std::shared_ptr<catalog::JobStore> jobs_;
    std::shared_ptr<CoverThumbnails> thumbnails_;
    std::function<void(std::int64_t)> onCoverChanged_;
};

}  // namespace tomery::libraryfs
