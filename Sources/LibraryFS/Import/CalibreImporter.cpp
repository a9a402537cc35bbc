/*
 * Turns the books of a Calibre folder into offers for the import pipeline and the pipeline's tally
 * into a report. importLibrary supplies the job and its stop token, and importBooks does the work
 * inside it. Data goes from the Calibre database through the filter of known source IDs to offers
 * or failure events. The events are logged before the pipeline runs, and the covers are made after
 * it.
 */
#include "LibraryFS/Import/CalibreImporter.hpp"

#include "LibraryFS/Import/CalibreLibrary.hpp"

namespace tomery::libraryfs {

namespace fs = std::filesystem;
using catalog::ImportEventDraft;
using catalog::ImportOutcome;
using catalog::JobError;
using catalog::JobResult;

// running_ is built from jobs_, since the parameter has already been moved from; this relies on
// jobs_ being declared before running_.
CalibreImporter::CalibreImporter(std::shared_ptr<catalog::BookStore> books, std::shared_ptr<catalog::JobStore> jobs,
                                 std::shared_ptr<LibraryImporter> library, ImportPipeline pipeline)
    : books_(std::move(books)), jobs_(std::move(jobs)), library_(std::move(library)), pipeline_(std::move(pipeline)),
      running_(jobs_) {}

void CalibreImporter::importLibrary(const fs::path& folder) {
    (void)running_.run(jobTitle, 0, [&](std::int64_t job, std::stop_token stop) -> JobResult {
        auto report = importBooks(folder, job, stop);
        if (!report) return std::unexpected(report.error());
        // The report goes back into a tally just to share its summary wording; alreadyImported is
        // left out of that line.
        ImportTally tally;
        tally.added = report->imported;
        tally.formatsAdded = report->formatsAdded;
        tally.skipped = report->skipped;
        tally.failed = report->failed;
        return tally.summary("Imported");
    });
}

std::expected<CalibreImporter::Report, JobError> CalibreImporter::importBooks(const fs::path& folder,
                                                                              std::int64_t job, std::stop_token stop) {
    std::error_code ec;
    fs::path root = fs::canonical(folder, ec);
    if (ec) root = folder.lexically_normal();
    // Only the lexical fallback can end in a slash: "/data/Books/" has an empty last component and
    // becomes "/data/Books".
    if (root.filename().empty() && root.has_parent_path()) root = root.parent_path();

    if (auto removed = books_->removeLibraryRoot(root.string()); !removed) return std::unexpected(JobError(removed.error()));
    auto calibreBooks = CalibreLibrary::books(root);
    if (!calibreBooks) return std::unexpected(JobError(calibreBooks.error()));
    auto known = books_->sourceIDs();
    if (!known) return std::unexpected(JobError(known.error()));

    // These pointers refer into *calibreBooks, which must stay alive and unchanged until the loop
    // below has ended.
    std::vector<const CalibreBook*> fresh;
    for (const auto& book : *calibreBooks)
        if (!known->contains(book.sourceID)) fresh.push_back(&book);
    // The total includes books without files. With 12 books of which 2 are known, it is 10; if 3
    // of those lack files, the pipeline gets 7 offers and the number 3 as its fifth argument.
    if (auto total = jobs_->setTotal(job, static_cast<std::int64_t>(fresh.size())); !total)
        return std::unexpected(JobError(total.error()));

    Report report;
    std::vector<ImportOffer> offers;
    std::vector<ImportEventDraft> events;
    for (const CalibreBook* book : fresh) {
        // A stop here returns before the events are recorded, so failures collected so far are not
        // logged.
        if (stop.stop_requested()) return std::unexpected(JobError::cancellation());
        auto details = CalibreLibrary::completeDetails(*book);
        const std::string title = details.title.value_or(book->folder.filename().string());
        if (book->files.empty()) {
            report.failed.push_back(title + " has no file in the Calibre folder");
            events.push_back({ImportOutcome::failed, title, "No file in the Calibre folder", {book->folder.string()},
                              std::nullopt, {}, false});
            continue;
        }
        ImportOffer offer;
        offer.sourceID = book->sourceID;
        for (const auto& file : book->files) offer.files.push_back({file.format, file.url});
        offer.details = std::move(details);
        if (!book->outside) offer.coverURL = book->folder / "cover.jpg";
        offer.addedAt = book->addedAt;
        offers.push_back(std::move(offer));
    }
    if (auto logged = books_->recordImportEvent(events, job); !logged) return std::unexpected(JobError(logged.error()));

    auto tally = pipeline_.run(std::move(offers), job, false, false, static_cast<std::int64_t>(events.size()), stop);
    if (!tally) return std::unexpected(tally.error());
    report.failed.insert(report.failed.end(), tally->failed.begin(), tally->failed.end());
    // Covers that can't be made now wait for the next launch; the books are in.
    if (library_)
        if (auto covers = library_->makeMissingCovers(stop); !covers && covers.error().cancelled)
            return std::unexpected(covers.error());

    report.imported = tally->added;
    // The fresh books are a subset of the books read, so the unsigned subtraction can't wrap.
    report.alreadyImported = static_cast<std::int64_t>(calibreBooks->size() - fresh.size());
    report.formatsAdded = tally->formatsAdded;
    report.skipped = tally->skipped;
    return report;
}

}  // namespace tomery::libraryfs
