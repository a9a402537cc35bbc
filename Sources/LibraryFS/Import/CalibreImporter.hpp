#pragma once
// Imports a Calibre library. Not built yet beyond its collaborators.
#include "LibraryFS/Import/ImportPipeline.hpp"
#include "LibraryFS/Import/LibraryImporter.hpp"

namespace tomery::libraryfs {

class CalibreImporter {
public:
    CalibreImporter(std::shared_ptr<catalog::BookStore> books, std::shared_ptr<catalog::JobStore> jobs,
                    std::shared_ptr<LibraryImporter> library, ImportPipeline pipeline)
        : books_(std::move(books)), jobs_(std::move(jobs)), library_(std::move(library)),
          pipeline_(std::move(pipeline)) {}

private:
    std::shared_ptr<catalog::BookStore> books_;
    std::shared_ptr<catalog::JobStore> jobs_;
    std::shared_ptr<LibraryImporter> library_;
    ImportPipeline pipeline_;
};

}  // namespace tomery::libraryfs
