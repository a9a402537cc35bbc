// Placing plans in the library folder and carrying them out: every file is copied under a temporary name beside
// its place and moved onto it without replacing anything.
#include "LibraryFS/Import/ImportPipeline.hpp"

#include "Metadata/WallClock.hpp"
#include "LibraryFS/Covers/CoverDecoding.hpp"
#include "LibraryFS/Files/FileMover.hpp"
#include "LibraryFS/Files/FileMoves.hpp"
#include "LibraryFS/Files/FileStamps.hpp"
#include "LibraryFS/Files/FolderStructure.hpp"
#include "LibraryFS/Files/FreeNames.hpp"
#include "LibraryFS/Import/ImportTasks.hpp"
#include "Metadata/EPUBTagger.hpp"
#include "Metadata/TextTools.hpp"

#include <chrono>
#include <mutex>

namespace tomery::libraryfs {

namespace fs = std::filesystem;
using catalog::BookFileInfo;
using catalog::CoverState;
using catalog::ImportOutcome;

namespace {

double now() { return metadata::secondsNow(); }

std::vector<std::string> destinations(const BookPlace& place, const std::vector<std::string>& formats) {
    std::vector<std::string> paths;
    for (const auto& format : formats) paths.push_back(place.file(format).string());
    return paths;
}

// Whether `path` lies inside `folder`, compared by their normal forms.
bool isInside(const fs::path& path, const fs::path& folder) {
    const auto inner = path.lexically_normal().string();
    auto outer = folder.lexically_normal().string();
    // The closing slash makes the comparison stop at whole path components: without it
    // “/lib/Books2” would count as inside “/lib/Books”. Because line-end slashes are added on both
    // sides, the folder itself counts as inside. The test is purely textual, so “..” is folded
    // away but symbolic links are not followed.
    if (!outer.ends_with('/')) outer += '/';
    return (inner + "/").starts_with(outer);
}

// Takes the non-throwing form of remove and drops its error, so that cleaning up after a failure
// can't hide the failure being reported. A path that is already gone is no error.
void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

void removePlaced(const std::vector<BookFileInfo>& placed) {
    for (const auto& file : placed) removeQuietly(file.path);
}

// The outcome shared by new books and attachments that couldn't be carried out. It carries no book
// id and no hashes, because nothing of the plan stays in the library by the time it is built.
ImportPipeline::Result failure(const ImportPipeline::Prepared& prepared, std::vector<std::string> sources,
                               std::string detail) {
    return ImportPipeline::Failed{
        {ImportOutcome::failed, prepared.title, std::move(detail), std::move(sources), std::nullopt, {}, false}};
}

}  // namespace

bool ImportPipeline::pathsAreFree(const std::vector<std::string>& paths, const std::unordered_set<std::string>& taken) {
    return isFreeName(paths, {}, taken);
}

// Runs before any file of the plan is copied, so names can clash with plans placed earlier as well
// as with what is on disk; `taken` carries the former from call to call. An attachment takes its
// folder and base name from the known main file: a PDF joining “Dune/Dune.epub” aims for the name
// “Dune” in the same folder.
ImportPipeline::Placed ImportPipeline::placePlan(Plan plan, const FolderStructure& structure,
                                                 const fs::path& libraryFolder, std::unordered_set<std::string>& taken) {
    BookPlace place;
    std::vector<std::string> formats;
    if (const auto* made = std::get_if<NewBook>(&plan)) {
        for (const auto& file : made->prepared.offer.files) formats.push_back(file.format);
        place = structure.place(made->prepared.details, libraryFolder);
        if (!isInside(place.folder, libraryFolder)) place.folder = libraryFolder;  // never outside the library
    } else {
        const auto& attach = std::get<Attach>(plan);
        for (const auto& file : attach.files) formats.push_back(file.format);
        const fs::path main(attach.known.mainPath);
        place = {main.parent_path(), main.stem().string()};
    }
    const std::string base = place.baseName;
    // The formats of a plan are tested together, so one occupied name moves them all: if only
    // “Dune.pdf” is occupied, the EPUB too becomes “Dune (2)”, then “Dune (3)” and so on. The
    // suffix is added to `base`, not to the last attempt, which would give “Dune (2) (3)”.
    for (int n = 2; !pathsAreFree(destinations(place, formats), taken); ++n)
        place.baseName = base + " (" + std::to_string(n) + ")";
    // Has to follow the loop directly: the files don't exist yet, so only the claim keeps the next
    // plan from choosing the same names.
    claimNames(destinations(place, formats), taken);
    return {std::move(plan), std::move(place)};
}

// Copies, checks, prepares and then moves, in that order. Until the move succeeds only the
// temporary file exists, and each failure after the copy began removes it, so an error leaves no
// file behind, though a folder made here stays.
std::expected<ImportPipeline::PlacedFile, std::string> ImportPipeline::placeFile(
    const ImportOffer::File& file, const fs::path& destination, const std::optional<std::string>& hash, bool verify,
    const Preparation& prepare) {
    const fs::path folder = destination.parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected("The folder “" + folder.string() + "” couldn’t be made: " + ec.message());

    // Lies in the destination's own folder, so that the final move stays within one directory and
    // needn't copy data across volumes. The random part keeps concurrent copies apart, and the
    // format stays as the extension.
    const fs::path temporary = folder / (".tomery-" + metadata::text::randomUUID() + "." + file.format);
    if (const auto copyError = copyFile(file.url, temporary)) {
        removeQuietly(temporary);
        return std::unexpected("“" + file.url.filename().string() + "” couldn’t be copied: " + copyError.message());
    }
    bool verified = false;
    // Must come before `prepare`, which may rewrite the copy and so change its hash. A differing
    // or unreadable copy doesn't stop the placing; it only leaves `verified` false.
    if (verify && hash)
        if (auto copied = fileHash(temporary)) verified = *copied == *hash;
    if (prepare)
        if (auto prepared = prepare(temporary); !prepared) {
            removeQuietly(temporary);
            return std::unexpected(prepared.error());
        }
    if (auto moved = FileMover{}.move(temporary, destination); !moved) {
        removeQuietly(temporary);
        return std::unexpected("“" + destination.filename().string() + "” couldn’t be put in place: " +
                               (moved.error().targetExists() ? "an item with that name already exists"
                                                             : moved.error().code.message()));
    }
    // Read after the move, so it describes the file as it finally stands, tags included. The hash
    // stored beside it is the one passed in for the source, which a tagged copy no longer matches.
    const auto stamp = fileStamp(destination).value_or(catalog::FileStamp::unreadable);
    return PlacedFile{{file.format, destination.string(), stamp, hash}, verified};
}

// Places the files one after another and builds the catalog record only when all are in place. The
// first failure removes those already placed and returns its reason.
std::expected<ImportPipeline::Copied, std::string> ImportPipeline::copyNewBook(const Prepared& prepared,
                                                                               std::int64_t temp,
                                                                               const BookPlace& place, Writes writes) {
    const ImportOffer& offer = prepared.offer;
    std::optional<std::string> cover;
    if (offer.coverURL) cover = cover::readImageFile(*offer.coverURL);

    bool detailsWritten = false;
    std::vector<BookFileInfo> files;
    std::vector<std::string> verified;
    for (std::size_t i = 0; i < offer.files.size(); ++i) {
        const auto& file = offer.files[i];
        // Hashes are matched to files by position, so `candidate.files` has to keep the order of
        // `offer.files`. An index past its end counts as having no hash, and that file is never
        // reported as verified.
        const auto hash = i < prepared.candidate.files.size() ? prepared.candidate.files[i].hash : std::nullopt;
        Preparation tag;
        // Only details that came with the offer are written into the copy. When they were read
        // from the files themselves, `offer.details` is empty and the EPUB is copied unchanged.
        if (file.format == "epub" && writes.details && offer.details)
            tag = [&](const fs::path& copy) -> std::expected<void, std::string> {
                std::optional<std::string_view> image;
                if (writes.covers && cover) image = *cover;
                detailsWritten = metadata::EPUBTagger::tag(copy, prepared.details, image, false).has_value();
                return {};  // an untagged copy goes in as it is
            };
        auto placed = placeFile(file, place.file(file.format), hash, writes.verifies, tag);
        if (!placed) {
            removePlaced(files);  // no half-added book stays behind
            return std::unexpected(placed.error());
        }
        files.push_back(std::move(placed->info));
        if (placed->verified) verified.push_back(file.url.string());
    }

    // The first file is the main one, which is why the order of the offer's files matters up to
    // here.
    const bool mainIsEPUB = !files.empty() && files.front().format == "epub";
    catalog::ManagedBook book;
    book.sourceID = offer.sourceID;
    book.sourcePaths = offer.sourcePaths();
    book.files = std::move(files);
    book.metadata = prepared.details;
    book.addedAt = offer.addedAt.value_or(now());
    book.coverState = mainIsEPUB || cover ? CoverState::pending : CoverState::none;
    // Also true when writing details was turned off: the catalog then holds the offered details
    // while the EPUB still has its own. Without offered details there is nothing to fall behind.
    book.fileOutOfDate = mainIsEPUB && offer.details && !detailsWritten;
    return Copied{std::move(book), temp, std::move(cover), offer.sourcePaths(), std::move(verified),
                  prepared.unclear};
}

ImportPipeline::Result ImportPipeline::execute(const Plan& plan, const BookPlace& place, Writes writes) {
    if (const auto* made = std::get_if<NewBook>(&plan)) {
        auto copied = copyNewBook(made->prepared, made->temp, place, writes);
        if (!copied) return failure(made->prepared, made->prepared.offer.sourcePaths(), std::move(copied.error()));
        return std::move(*copied);
    }
    const auto& attach = std::get<Attach>(plan);
    std::vector<std::string> sources;
    for (const auto& file : attach.files) sources.push_back(file.url.string());
    // `sources` is copied here rather than moved, since a failure in the loop below still needs
    // it.
    Attached attached{attach.known.id, attach.known.title, {}, sources, {}};
    for (std::size_t i = 0; i < attach.files.size(); ++i) {
        const auto& file = attach.files[i];
        const auto hash = i < attach.hashes.size() ? attach.hashes[i] : std::nullopt;
        auto placed = placeFile(file, place.file(file.format), hash, writes.verifies);
        if (!placed) {
            // Takes back only the files this attachment added; those the book had before are not
            // in `attached.files`.
            removePlaced(attached.files);
            return failure(attach.prepared, std::move(sources), std::move(placed.error()));
        }
        attached.files.push_back(std::move(placed->info));
        if (placed->verified) attached.verified.push_back(file.url.string());
    }
    return attached;
}

// Names were settled beforehand by placePlan, so the plans can be carried out side by side.
// Results arrive in order of completion, not in the order of `placed`, and plans not begun when a
// stop is requested yield none, so the list may be shorter.
std::vector<ImportPipeline::Result> ImportPipeline::executeAll(const std::vector<Placed>& placed, Writes writes,
                                                               const std::shared_ptr<catalog::Executor>& workers,
                                                               std::stop_token stop) {
    std::vector<Result> results;
    results.reserve(placed.size());
    std::mutex mutex;
    runConcurrently(workers, placed.size(), executionWidth, [&](std::size_t i) {
        if (stop.stop_requested()) return;
        auto result = execute(placed[i].plan, placed[i].place, writes);
        // Locked only after the copying is done, so workers wait for each other just for the
        // append.
        std::lock_guard lock(mutex);
        results.push_back(std::move(result));
    });
    return results;
}

}  // namespace tomery::libraryfs
