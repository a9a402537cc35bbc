#pragma once
// The AI metadata fixer. Not built yet beyond its collaborators.
#include "Catalog/Stores/FixStore.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "LibraryFS/Import/ImportPipeline.hpp"
#include "LibraryFS/Import/StructuredAgent.hpp"

namespace tomery::libraryfs {

class MetadataFixer {
public:
    MetadataFixer(std::shared_ptr<catalog::BookStore> books, std::shared_ptr<catalog::JobStore> jobs,
                  std::shared_ptr<catalog::FixStore> fixes, std::shared_ptr<LibraryFiles> files,
                  std::shared_ptr<StructuredAgent> agent)
        : books_(std::move(books)), jobs_(std::move(jobs)), fixes_(std::move(fixes)), files_(std::move(files)),
          agent_(std::move(agent)) {}

private:
    std::shared_ptr<catalog::BookStore> books_;
    std::shared_ptr<catalog::JobStore> jobs_;
    std::shared_ptr<catalog::FixStore> fixes_;
    std::shared_ptr<LibraryFiles> files_;
    std::shared_ptr<StructuredAgent> agent_;
};

}  // namespace tomery::libraryfs
