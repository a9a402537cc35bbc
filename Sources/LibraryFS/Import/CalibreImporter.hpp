#pragma once
// Imports a Calibre library as one job "Importing Calibre library": reads the Calibre folder, leaves out the books
// an earlier import brought in (Recently Deleted included), offers the rest to the import pipeline (which never
// sends Calibre's files to the Trash), logs every book that has no file, makes the covers still missing and ends
// the job with a one-line summary. The Calibre folder is only read.
#include "LibraryFS/Import/ImportPipeline.hpp"
#include "LibraryFS/Import/LibraryImporter.hpp"
#include "LibraryFS/Import/RunningJobs.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::libraryfs {

class CalibreImporter {
public:
    static constexpr std::string_view jobTitle = "Importing Calibre library";

    struct Report {
        std::int64_t imported = 0;
        std::int64_t alreadyImported = 0;
        std::int64_t formatsAdded = 0;
        std::int64_t skipped = 0;
        std::vector<std::string> failed;  // books without files first, then the pipeline's lines
        bool operator==(const Report&) const = default;
    };

    CalibreImporter(std::shared_ptr<catalog::BookStore> books, std::shared_ptr<catalog::JobStore> jobs,
                    std::shared_ptr<LibraryImporter> library, ImportPipeline pipeline);

    // The whole import as one job; returns when the job has ended. Never fails.
    void importLibrary(const std::filesystem::path& folder);
    // The work of one import inside a running job; the first error ends it.
    std::expected<Report, catalog::JobError> importBooks(const std::filesystem::path& folder, std::int64_t job,
                                                         std::stop_token stop = {});

    void stop() { running_.stop(); }

private:
    std::shared_ptr<catalog::BookStore> books_;
    std::shared_ptr<catalog::JobStore> jobs_;
    std::shared_ptr<LibraryImporter> library_;
    ImportPipeline pipeline_;
    RunningJobs running_;
};

}  // namespace tomery::libraryfs
