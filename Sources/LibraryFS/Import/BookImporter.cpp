#include "LibraryFS/Import/BookImporter.hpp"

#include "Metadata/WallClock.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "LibraryFS/Import/BookExtensions.hpp"
#include "Metadata/TextTools.hpp"

#include <algorithm>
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

// The chosen items that can't become offers, each failed with its reason: nothing there, not a file, a file of a
// kind Tomery doesn't add, a folder without books (`empty` names those). Items inside chosen folders are not named;
// a folder adds what it holds.
std::vector<catalog::ImportEventDraft> refusals(const std::vector<fs::path>& chosen,
                                                const std::vector<fs::path>& empty) {
    std::vector<catalog::ImportEventDraft> events;
    for (const auto& url : chosen) {
        std::error_code ec;
        const auto status = fs::status(url, ec);
        // A folder given as "Books/" names itself by its last component all the same.
        const std::string name = metadata::text::decodeUTF8((url.has_filename() ? url : url.parent_path()).filename().string());
        std::string reason;
        if (ec || !fs::exists(status)) {
            reason = (ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)).message();
        } else if (fs::is_directory(status)) {
            if (std::find(empty.begin(), empty.end(), url) == empty.end()) continue;
            reason = "No books in “" + name + "”";
        } else if (!fs::is_regular_file(status)) {
            reason = "It isn’t a file";
        } else if (const auto format = BookExtensions::lowerExtension(url);
                   !BookExtensions::contains(format) || url.filename().string().starts_with(".tomery-")) {
            reason = format.empty() ? std::string("Tomery can’t add files of this kind")
                                    : "Tomery can’t add " + metadata::text::toUpper(format) + " files";
        } else {
            continue;
        }
        events.push_back({catalog::ImportOutcome::failed, name, reason,
                          {url.string()}, std::nullopt, {}, false});
    }
    return events;
}

}  // namespace

BookImporter::BookImporter(Parts parts) : parts_(std::move(parts)), running_(parts_.jobs) {}

void BookImporter::add(std::vector<fs::path> urls, bool force, std::optional<std::vector<std::int64_t>> owners,
                       catalog::OwnerSource source) {
    if (running_.stopped()) return;
    // Each item is collected on its own, so that a folder that gives nothing to add is known.
    ImportPipeline::Collected collected;
    std::vector<fs::path> empty;
    for (const auto& url : urls) {
        auto one = ImportPipeline::collectFiles({url});
        if (one.calibreLibraries.empty() && ImportPipeline::makeOffers(one.bookFiles).empty()) empty.push_back(url);
        collected.bookFiles.insert(collected.bookFiles.end(), one.bookFiles.begin(), one.bookFiles.end());
        collected.calibreLibraries.insert(collected.calibreLibraries.end(), one.calibreLibraries.begin(),
                                          one.calibreLibraries.end());
    }
    auto offers = ImportPipeline::makeOffers(collected.bookFiles);
    // Every item given gets an outcome: those that can't be offered fail with their reason.
    auto refused = refusals(urls, empty);

    if (!offers.empty() || !refused.empty() || collected.calibreLibraries.empty()) {
        // Written by the job's body, read after the job: what the owners step needs.
        std::vector<std::int64_t> added, unclear;
        const auto total = static_cast<std::int64_t>(offers.size());
        (void)running_.run(jobTitle, total, [&](std::int64_t job, std::stop_token stop) -> JobResult {
            auto tally = parts_.pipeline.run(std::move(offers), job, force, true, 0, stop);
            if (!tally) return std::unexpected(tally.error());
            if (!refused.empty()) {
                if (auto logged = parts_.books->recordImportEvent(refused, job); !logged)
                    return std::unexpected(JobError(logged.error()));
                for (const auto& event : refused) tally->failed.push_back(event.title + ": " + *event.detail);
            }
            added = tally->addedIDs;
            unclear = tally->unclear;
            // Covers that can't be made now (the catalog's disk is full) wait for the next launch; the books are
            // in, and the job says so.
            if (parts_.library)
                if (auto covers = parts_.library->makeMissingCovers(stop); !covers && covers.error().cancelled)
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
