// The import run: settings read once, the library folder made, then batch after batch of offers taken through
// reading, planning, placing, carrying out, recording, the Trash, the log and the job's progress.
#include "LibraryFS/Import/ImportPipeline.hpp"

#include "Catalog/Settings/SettingKeys.hpp"
#include "LibraryFS/Files/FolderStructure.hpp"
#include "LibraryFS/Files/FreeNames.hpp"
#include "LibraryFS/Import/ImportJournal.hpp"

namespace tomery::libraryfs {

namespace fs = std::filesystem;
using catalog::Connection;
using catalog::DbResult;
using catalog::JobError;
using catalog::SettingKeys;

namespace {

// The name keys of every path the catalog holds, so that no new file lands on a path some book row still names
// (a missing or deleted book's, say) and takes that row over.
DbResult<std::unordered_set<std::string>> catalogPathKeys(catalog::BookStore& books) {
    return books.database()->read([](Connection& c) -> DbResult<std::unordered_set<std::string>> {
        std::unordered_set<std::string> keys;
        auto status = c.forEachRow("SELECT \"path\" FROM \"books\" UNION SELECT \"path\" FROM \"bookFiles\"", {},
                                   [&](const catalog::Row& row) -> DbResult<void> {
                                       auto path = row.get<std::string>("path");
                                       if (!path) return std::unexpected(path.error());
                                       keys.insert(nameKey(*path));
                                       return {};
                                   });
        if (!status) return std::unexpected(status.error());
        return keys;
    });
}

// Every file path the placed plans of a batch are about to take.
std::vector<std::string> placedPaths(const std::vector<ImportPipeline::Placed>& placed) {
    std::vector<std::string> paths;
    for (const auto& one : placed) {
        if (const auto* made = std::get_if<ImportPipeline::NewBook>(&one.plan)) {
            for (const auto& file : made->prepared.offer.files) paths.push_back(one.place.file(file.format).string());
        } else {
            for (const auto& file : std::get<ImportPipeline::Attach>(one.plan).files)
                paths.push_back(one.place.file(file.format).string());
        }
    }
    return paths;
}

}  // namespace

std::expected<ImportTally, JobError> ImportPipeline::run(std::vector<ImportOffer> offers, std::int64_t job, bool force,
                                                         bool allowTrash, std::int64_t progressOffset,
                                                         std::stop_token stop) const {
    auto snapshot = settings->settings();
    if (!snapshot) return std::unexpected(JobError(snapshot.error()));
    const catalog::LibrarySettings& current = *snapshot;

    const bool trashing = allowTrash && !force && current.value(SettingKeys::trashOriginals());
    const auto order = current.value(SettingKeys::mainFormatOrder());
    const Rules rules{force, current.value(SettingKeys::duplicatePolicy()) == catalog::DuplicatePolicy::skip,
                      current.value(SettingKeys::matchByTitle())};
    orderFiles(offers, order);

    const FolderStructure structure(current);
    const fs::path library = current.libraryFolder();
    std::error_code ec;
    fs::create_directories(library, ec);
    if (ec || !fs::is_directory(library))
        return std::unexpected(JobError("The library folder “" + library.string() + "” couldn’t be made: " +
                                        (ec ? ec.message() : std::make_error_code(std::errc::not_a_directory).message())));
    if (auto written = settings->set(SettingKeys::hasLibrary(), true).wait(); !written)
        return std::unexpected(JobError(written.error().description()));

    catalog::DuplicateIndex index;
    if (!force) {
        auto loaded = books->duplicateIndex();
        if (!loaded) return std::unexpected(JobError(loaded.error()));
        index = std::move(*loaded);
    }
    auto taken = catalogPathKeys(*books);
    if (!taken) return std::unexpected(JobError(taken.error()));

    const bool keepFilesUpdated = current.value(SettingKeys::keepFilesUpdated());
    const Writes writes{keepFilesUpdated, keepFilesUpdated && current.value(SettingKeys::writeCovers()), trashing};
    std::optional<std::vector<std::string>> ranking;
    if (auto ordered = catalog::rankingIfOrdered(order)) ranking.emplace(ordered->begin(), ordered->end());

    ImportTally tally;
    std::int64_t nextTemp = -1;
    std::int64_t done = 0;
    std::vector<catalog::ImportEventDraft> events;
    for (std::size_t start = 0; start < offers.size(); start += batchSize) {
        if (stop.stop_requested()) return std::unexpected(JobError::cancellation());
        events.clear();
        const std::string language = current.value(SettingKeys::defaultLanguage());
        const std::size_t end = std::min(offers.size(), start + batchSize);
        const std::vector<ImportOffer> batch(offers.begin() + static_cast<std::ptrdiff_t>(start),
                                             offers.begin() + static_cast<std::ptrdiff_t>(end));

        auto plans = planBatch(prepareAll(batch, language), index, nextTemp, rules, events, tally);
        std::vector<Placed> placed;
        placed.reserve(plans.size());
        for (auto& plan : plans) placed.push_back(placePlan(std::move(plan), structure, library, *taken));
        // The note lets a launch after a cut-off run take back the copies the catalog never got.
        std::optional<fs::path> note;
        if (!journal.empty() && !placed.empty()) {
            auto begun = ImportJournal::begin(journal, placedPaths(placed));
            if (!begun)
                return std::unexpected(JobError("The books to add couldn’t be noted in " + journal.string() + ": " +
                                                begun.error().message()));
            note = std::move(*begun);
        }
        auto trashList = record(executeAll(placed, writes), keepFilesUpdated, ranking, index, tally, events);
        if (note) ImportJournal::end(*note);
        if (!trashList) return std::unexpected(JobError(trashList.error()));
        if (trashing) trashOriginals(*trashList, library, events);
        if (auto logged = books->recordImportEvent(events, job); !logged)
            return std::unexpected(JobError(logged.error()));
        done += static_cast<std::int64_t>(batch.size());
        if (jobs)
            if (auto reported = jobs->progress(job, done + progressOffset); !reported)
                return std::unexpected(JobError(reported.error()));
    }
    return tally;
}

}  // namespace tomery::libraryfs
