// The import run: settings read once, the library folder made, then batch after batch of offers taken through
// reading, planning, placing, carrying out, recording, the Trash, the log and the job's progress.
#include "LibraryFS/Import/ImportPipeline.hpp"

#include "Catalog/Settings/SettingKeys.hpp"
#include "LibraryFS/Files/EmptyFolders.hpp"
#include "LibraryFS/Files/FolderStructure.hpp"
#include "LibraryFS/Files/FreeNames.hpp"
#include "LibraryFS/Import/ImportJournal.hpp"
#include "Metadata/SafeWrite.hpp"

#include <cerrno>
#include <fstream>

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

// The run ends when the catalog can't take a batch: the reason in plain words ("No space left on device" for a
// full disk) and the books from that batch on, which were not added.
JobError unrecorded(const catalog::DatabaseError& error, const std::vector<ImportOffer>& offers, std::size_t from) {
    constexpr int sqliteFull = 13;  // SQLITE_FULL: the disk (or the quota) is full
    const bool full = error.primaryCode() == sqliteFull || (error.kind == catalog::DatabaseError::Kind::fileSystem &&
                                                            (error.code == ENOSPC || error.code == EDQUOT));
    std::string reason = full ? std::make_error_code(std::errc::no_space_on_device).message() : error.description();
    constexpr std::size_t named = 10;
    std::string names;
    for (std::size_t i = from; i < offers.size() && i < from + named; ++i) {
        if (!names.empty()) names += ", ";
        names += "“" + offers[i].files.front().url.filename().string() + "”";
    }
    const std::size_t left = offers.size() - from;
    if (left == 0) return JobError(reason + ". The books were added; Import History couldn’t record them.");
    if (left > named) names += " and " + std::to_string(left - named) + " more";
    return JobError(reason + ". " + (left == 1 ? "This book wasn’t added: " : std::to_string(left) +
                                                    " books weren’t added: ") + names);
}

// The mark a catalog leaves in the library folder it manages: a file holding its data directory's path.
constexpr const char* ownerMarkName = ".tomery.owner";

// Whether the catalog at `catalogFile` may write into `library`: not when the folder is marked as another catalog's
// that is still there. An unmarked folder is marked as this catalog's when it is new or empty or holds books of
// this catalog; a folder of other files that this catalog never used stays unmarked. The refusal, when there is one.
std::optional<std::string> claimLibrary(const fs::path& library, const fs::path& catalogFile,
                                        catalog::BookStore& books) {
    if (catalogFile.empty() || !catalogFile.has_parent_path() || catalogFile.string().starts_with(":memory:") ||
        catalogFile.string().starts_with("file:"))
        return std::nullopt;
    std::error_code ec;
    const std::string ours = fs::weakly_canonical(catalogFile.parent_path(), ec).string();
    const fs::path mark = library / ownerMarkName;
    std::string owner;
    {
        std::ifstream in(mark, std::ios::binary);
        std::getline(in, owner);
    }
    if (owner == ours) return std::nullopt;
    if (!owner.empty() && fs::exists(fs::path(owner) / catalogFile.filename(), ec))
        return "The library folder “" + library.string() + "” belongs to the Tomery library in “" + owner +
               "”. Choose another library folder for this one in Settings.";
    bool claim = owner.empty() ? fs::is_empty(library, ec) : true;
    if (!claim) {
        const std::string prefix = library.lexically_normal().string() + "/";
        auto used = books.database()->read([&](catalog::Connection& c) {
            return c.fetchValue<std::int64_t>(
                "SELECT 1 FROM \"books\" WHERE substr(\"path\", 1, length(?1)) = ?1 LIMIT 1", {prefix});
        });
        claim = used && *used;
    }
    if (claim) (void)metadata::SafeWrite::replace(mark, ours + "\n", 0644);
    return std::nullopt;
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
    if (!snapshot) return std::unexpected(unrecorded(snapshot.error(), offers, 0));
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
    if (auto refusal = claimLibrary(library, books->database()->path(), *books))
        return std::unexpected(JobError(*refusal));
    if (auto written = settings->set(SettingKeys::hasLibrary(), true).wait(); !written)
        return std::unexpected(written.error().databaseError ? unrecorded(*written.error().databaseError, offers, 0)
                                                             : JobError(written.error().description()));

    catalog::DuplicateIndex index;
    if (!force) {
        auto loaded = books->duplicateIndex();
        if (!loaded) return std::unexpected(unrecorded(loaded.error(), offers, 0));
        index = std::move(*loaded);
    }
    auto taken = catalogPathKeys(*books);
    if (!taken) return std::unexpected(unrecorded(taken.error(), offers, 0));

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

        auto prepared = prepareAll(batch, language, workers, stop);
        if (stop.stop_requested()) return std::unexpected(JobError::cancellation());
        auto plans = planBatch(std::move(prepared), index, nextTemp, rules, events, tally);
        std::vector<Placed> placed;
        placed.reserve(plans.size());
        for (auto& plan : plans) placed.push_back(placePlan(std::move(plan), structure, library, *taken));
        std::vector<fs::path> newFolders;
        for (const auto& plan : placed)
            if (!fs::exists(plan.place.folder, ec)) newFolders.push_back(plan.place.folder);
        // The note lets a launch after a cut-off run take back the copies the catalog never got.
        std::optional<fs::path> note;
        if (!journal.empty() && !placed.empty()) {
            auto begun = ImportJournal::begin(journal, placedPaths(placed));
            if (!begun)
                return std::unexpected(JobError("The books to add couldn’t be noted in " + journal.string() + ": " +
                                                begun.error().message()));
            note = std::move(*begun);
        }
        auto results = executeAll(placed, writes, workers, stop);
        // A stop left plans of this batch undone: what was placed is recorded, then the run ends stopped.
        const bool cutShort = results.size() < placed.size();
        auto trashList = record(std::move(results), keepFilesUpdated, ranking, index, tally, events);
        if (note) ImportJournal::end(*note);
        // A book that failed, or that the catalog couldn't take, leaves no empty folder of its own behind.
        for (const auto& folder : newFolders) removeEmptyFolders(folder, {library});
        if (!trashList) return std::unexpected(unrecorded(trashList.error(), offers, start));
        if (trashing) trashOriginals(*trashList, library, events);
        if (auto logged = books->recordImportEvent(events, job); !logged)
            return std::unexpected(unrecorded(logged.error(), offers, end));
        if (cutShort) return std::unexpected(JobError::cancellation());
        done += static_cast<std::int64_t>(batch.size());
        if (jobs)
            if (auto reported = jobs->progress(job, done + progressOffset); !reported)
                return std::unexpected(unrecorded(reported.error(), offers, end));
    }
    return tally;
}

}  // namespace tomery::libraryfs
