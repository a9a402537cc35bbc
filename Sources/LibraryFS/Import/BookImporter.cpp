#include "LibraryFS/Import/BookImporter.hpp"

#include "Metadata/WallClock.hpp"
#include "Catalog/Settings/SettingKeys.hpp"

#include <chrono>

namespace tomery::libraryfs {

namespace fs = std::filesystem;
using catalog::JobError;
using catalog::JobResult;
using catalog::SettingKeys;

namespace {

double now() {
    return metadata::secondsNow();
}

}  // namespace

BookImporter::BookImporter(Parts parts) : parts_(std::move(parts)), running_(parts_.jobs) {}

void BookImporter::add(std::vector<fs::path> urls, bool force, std::optional<std::vector<std::int64_t>> owners,
                       catalog::OwnerSource source) {
    if (running_.stopped()) return;
    const auto collected = ImportPipeline::collectFiles(urls);
    auto offers = ImportPipeline::makeOffers(collected.bookFiles);

    if (!offers.empty() || collected.calibreLibraries.empty()) {
        // Written by the job's body, read after the job: what the owners step needs.
        std::vector<std::int64_t> added, unclear;
        const auto total = static_cast<std::int64_t>(offers.size());
        (void)running_.run(jobTitle, total, [&](std::int64_t job, std::stop_token stop) -> JobResult {
            auto tally = parts_.pipeline.run(std::move(offers), job, force, true, 0, stop);
            if (!tally) return std::unexpected(tally.error());
            added = tally->addedIDs;
            unclear = tally->unclear;
            if (parts_.library)
                if (auto covers = parts_.library->makeMissingCovers(stop); !covers)
                    return std::unexpected(covers.error());
            return tally->summary("Added");
        });
        assignOwner(added, owners, source);
        fixImported(unclear);
    }

    for (const auto& folder : collected.calibreLibraries) {
        if (running_.stopped()) return;
        if (parts_.calibre) parts_.calibre->importLibrary(folder);
    }
}

void BookImporter::assignOwner(const std::vector<std::int64_t>& bookIDs,
                               const std::optional<std::vector<std::int64_t>>& owners, catalog::OwnerSource source) {
    if (bookIDs.empty() || !parts_.people) return;
    std::vector<std::int64_t> people;
    if (owners) {
        people = *owners;
    } else if (auto settings = parts_.settings->settings()) {
        if (const auto person = settings->value(SettingKeys::newBookOwner()); person > 0) people.push_back(person);
    }
    if (people.empty()) return;
    (void)parts_.people->recordOwnerBatch(bookIDs, people, catalog::OwnerChange::add, source, std::nullopt, now());
}

void BookImporter::fixImported(const std::vector<std::int64_t>& bookIDs) {
    if (bookIDs.empty() || !parts_.fixer) return;
    auto settings = parts_.settings->settings();
    if (!settings || !settings->value(SettingKeys::fixOnImport())) return;
    const auto mode = settings->value(SettingKeys::fixChoice()) == catalog::FixMode::automatic
                          ? MetadataFixer::Mode::automatic
                          : MetadataFixer::Mode::review;
    const auto threshold = static_cast<std::int64_t>(settings->value(SettingKeys::fixThreshold()));
    parts_.fixer->fix({bookIDs, mode, threshold});
}

void BookImporter::indexFiles() {
    auto first = parts_.books->unhashedFiles(0, 1);
    if (!first || first->empty()) return;
    (void)running_.run(indexingTitle, 0, [&](std::int64_t, std::stop_token stop) -> JobResult {
        std::int64_t after = 0;
        for (;;) {
            if (stop.stop_requested()) return std::unexpected(JobError::cancellation());
            auto files = parts_.books->unhashedFiles(after, indexingBatch);
            if (!files) return std::unexpected(JobError(files.error()));
            if (files->empty()) return std::nullopt;
            after = files->back().id;
            std::vector<std::pair<std::string, std::string>> hashes;
            for (const auto& file : *files)
                if (auto hash = ImportPipeline::fileHash(file.path)) hashes.emplace_back(file.path, std::move(*hash));
            if (auto stored = parts_.books->setSourceHash(hashes); !stored) return std::unexpected(JobError(stored.error()));
        }
    });
}

void BookImporter::stop() { running_.stop(); }

}  // namespace tomery::libraryfs
