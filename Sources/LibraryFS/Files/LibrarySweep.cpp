/*
 * Sweeps leftovers from interrupted work out of the library and data folders, then matches a
 * restored catalog with the files on disk. run() sets the order: unfinished imports, temporary
 * items, and last the check after a restore. The removal steps go by names and by what the catalog
 * names. The last step works only while the marker file exists. It builds a pool of unrecorded
 * files, lets a list of matchers claim from it and writes the result through the book store. Its
 * early returns leave the marker in place, so a later run starts the check again.
 */
#include "LibraryFS/Files/LibrarySweep.hpp"

#include "Catalog/Stores/BackupStore.hpp"
#include "LibraryFS/Files/EmptyFolders.hpp"
#include "LibraryFS/Files/FileMoves.hpp"
#include "LibraryFS/Files/FileStamps.hpp"
#include "LibraryFS/Files/FolderStructure.hpp"
#include "LibraryFS/Import/ImportJournal.hpp"
#include "Metadata/EPUBFile.hpp"
#include "Metadata/TextTools.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <unordered_map>

#include <dirent.h>
#include <sys/stat.h>

namespace tomery::libraryfs {

namespace fs = std::filesystem;
using catalog::BookFileInfo;

namespace {

// Looks at the entry itself and not at what a link points to, so a link whose target is gone still
// counts as present.
bool itemExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// The singular goes with exactly 1, so 1 gives "1 book", while 0 and 2 both take the plural.
std::string countOf(std::size_t count, std::string_view one, std::string_view many) {
    return metadata::text::countText(static_cast<std::int64_t>(count)) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

std::string SweepCounts::detail() const {
    // Temporary files and unfinished copies share one part: 2 and 1 give "Removed 3 leftover
    // files". Counts of zero add no part, so an empty sweep gives an empty string.
    std::vector<std::string> parts;
    if (const auto removed = temporaryFiles + unfinishedCopies)
        parts.push_back("removed " + countOf(removed, "leftover file", "leftover files"));
    if (foundFiles) parts.push_back("found the files of " + countOf(foundFiles, "book", "books"));
    if (missingBooks) parts.push_back(countOf(missingBooks, "book is missing", "books are missing"));
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : ", ") + part;
    // When the text starts with a number, as in "2 books are missing", toupper leaves it as it is.
    // The cast matters because toupper is undefined for negative char values.
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

LibrarySweep::LibrarySweep(std::shared_ptr<catalog::BookStore> books, std::shared_ptr<catalog::SettingsStore> settings,
                           Places places)
    : books_(std::move(books)), settings_(std::move(settings)), places_(std::move(places)) {}

bool LibrarySweep::isTemporaryName(std::string_view name, bool folder, bool safeWrites) {
    // The prefix "stage-" is 6 characters long, and all that follows must be a UUID, so a folder a
    // user named "stage-plays" stays.
    if (folder) return name.starts_with("stage-") && metadata::text::isUUID(name.substr(6));
    // Names with our prefix are settled here and never reach the safe-write test below. The serial
    // file and the case-rename step are the two kinds that stay.
    if (name.starts_with(".tomery-")) return !name.starts_with(".tomery-case-") && name != ".tomery-serial";
    // ".<name>.XXXXXX", the six letters and digits of mkstemp; in the library folder only the owner mark's.
    const bool safeWrite =
        name.size() >= 9 && name[0] == '.' && name[name.size() - 7] == '.' &&
        std::all_of(name.end() - 6, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    // The shortest match has 9 characters: a dot, one letter, a dot and six more, as in
    // ".a.x1Y2z3", where the second dot is at index 9 - 7 = 2.
    return safeWrite && (safeWrites || name.starts_with("..tomery.owner."));
}

timespec LibrarySweep::now() {
    timespec moment{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &moment);
    return moment;
}

std::size_t LibrarySweep::removeTemporaryItems(const fs::path& folder, bool safeWrites, bool recursive,
                                               std::optional<timespec> olderThan) {
    // An item changed at exactly the given moment counts as young and stays. A stage folder is
    // judged by its own time, not by the times of the files in it. Without a moment nothing is
    // young.
    const auto young = [&](const struct stat& status) {
        if (!olderThan) return false;
        const timespec& changed = status.st_mtim;
        return changed.tv_sec > olderThan->tv_sec ||
               (changed.tv_sec == olderThan->tv_sec && changed.tv_nsec >= olderThan->tv_nsec);
    };
    std::size_t removed = 0;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return 0;
    // Paths are gathered first and removed after the walk, so no folder changes while it is being
    // listed.
    std::vector<fs::path> doomed;
    // Read with readdir: the names come first and an entry's type is asked of the system only when the folder
    // does not tell it, so that a folder of many books or covers is walked quickly. Links are not followed.
    std::vector<std::string> folders{folder.native()};
    // An explicit stack takes the place of recursion, and each listing is closed before the next
    // one opens, so a deep tree needs only one open folder at a time.
    while (!folders.empty()) {
        const std::string current = std::move(folders.back());
        folders.pop_back();
        DIR* listing = ::opendir(current.c_str());
        if (!listing) continue;  // unreadable: skipped
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            const bool asFolder = isTemporaryName(name, true, safeWrites);
            const bool asFile = !asFolder && isTemporaryName(name, false, safeWrites);
            if (!asFolder && !asFile && !recursive) continue;
            std::string path = current + "/" + std::string(name);
            unsigned char type = entry->d_type;
            // Items with one of our names are always looked up, since their age is needed too.
            // Anything neither a folder nor a regular file becomes DT_LNK here, which both
            // branches below ignore.
            if (type == DT_UNKNOWN || asFolder || asFile) {
                struct stat status {};
                if (::lstat(path.c_str(), &status) != 0) continue;
                if ((asFolder || asFile) && young(status)) continue;
                type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_LNK;
            }
            // Name and real type must agree before anything is removed. A regular file with a
            // stage name stays, and a folder with a temporary file's name is only walked into. A
            // doomed folder isn't walked, as it goes whole.
            if (type == DT_DIR) {
                if (asFolder) doomed.emplace_back(path);
                else if (recursive) folders.push_back(std::move(path));
            } else if (type == DT_REG && asFile) {
                doomed.emplace_back(path);
            }
        }
        ::closedir(listing);
    }
    for (const auto& path : doomed) {
        std::error_code removeError;
        // On an error remove_all returns the largest value of its type, so the count alone would
        // look like success. A stage folder with five files in it adds 1, not 6.
        if (fs::remove_all(path, removeError) > 0 && !removeError) ++removed;
    }
    return removed;
}

std::size_t LibrarySweep::finishImports() {
    const auto entries = ImportJournal::pending(places_.importJournal);
    if (entries.empty()) return 0;
    // Without the catalog's paths every imported file would look unrecorded and be deleted, so a
    // failed read ends the step before anything is touched.
    auto named = books_->catalogPaths();
    if (!named) return 0;  // the notes stay for the next launch
    std::vector<fs::path> stops;
    if (auto snapshot = settings_->settings()) stops.push_back(snapshot->libraryFolder());
    if (!places_.recentlyDeleted.empty()) stops.push_back(places_.recentlyDeleted);
    std::size_t removed = 0;
    for (const auto& entry : entries) {
        for (const auto& path : entry.paths) {
            // The import got as far as recording this file, so it belongs to a book and must stay.
            if (named->contains(path)) continue;
            std::error_code ec;
            if (fs::is_regular_file(fs::symlink_status(path, ec)) && fs::remove(path, ec)) ++removed;
            // The book's folder may have been made before the cut (empty, or holding only the copy's temporary
            // file): it goes too, unless something else is in it.
            const fs::path folder = fs::path(path).parent_path();
            removed += removeTemporaryItems(folder, false, false);
            // Folders are cleared upwards only when at least one stop is known, because the stops
            // are what keeps the library folder itself from going.
            if (!stops.empty()) removeEmptyFolders(folder, stops);
        }
        // The note goes after its files. If the sweep is cut off before this, the same paths are
        // gone over again, and those already removed fail the regular-file test.
        ImportJournal::end(entry.note);
    }
    return removed;
}

// Splits the books into present and lost, pools the unrecorded files, lets each matcher claim from
// the pool, then relocates or marks the books. Nothing is written to the catalog until all
// matching is done.
void LibrarySweep::reconcileAfterRestore(SweepCounts& counts) {
    const fs::path marker = places_.dataDirectory / catalog::BackupStore::restoreCheckName;
    if (!itemExists(marker)) return;
    auto snapshot = settings_->settings();
    auto ids = books_->managedBookIDs();
    auto named = books_->catalogPaths();
    if (!snapshot || !ids || !named) return;  // the check stays for the next launch

    // A book with at least one file gone. `files` holds all its files, including those still in
    // place.
    struct Lost {
        catalog::Book row;
        std::vector<BookFileInfo> files;
    };
    std::vector<Lost> lost;
    std::vector<std::int64_t> present;
    for (const auto id : *ids) {
        auto files = books_->files(id);
        auto row = books_->book(id);
        // One failed read gives up the whole check, since a book that can't be read can be called
        // neither present nor missing.
        if (!files || !row) return;
        if (!*row) continue;
        // A book with no files passes this test and counts as present.
        if (std::all_of(files->begin(), files->end(), [](const BookFileInfo& f) { return itemExists(f.path); }))
            present.push_back(id);
        else
            lost.push_back({std::move(**row), std::move(*files)});
    }

    // The files in the library folder that no row names: where moved books' files may lie now.
    struct Candidate {
        fs::path path;
        catalog::FileStamp stamp;
        std::optional<std::string> hash;
        // The outer layer tells whether the file has been read, the inner one whether that gave
        // any details. A file without readable details is therefore not opened again for the next
        // book.
        std::optional<std::optional<metadata::BookMetadata>> details;  // read once, when asked
        bool taken = false;
    };
    // The key is the extension as spelled, with its dot, so the format "epub" is looked up as
    // ".epub".
    std::unordered_map<std::string, std::vector<Candidate>> byExtension;
    std::unordered_map<std::string, Candidate*> byPath;
    if (!lost.empty()) {
        std::error_code ec;
        const fs::path root = snapshot->libraryFolder();
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code statError;
            // is_regular_file follows links, so the second test is what keeps a link to a book
            // file out of the pool.
            if (!it->is_regular_file(statError) || it->is_symlink(statError)) continue;
            const std::string path = it->path().string();
            const std::string name = it->path().filename().string();
            if (named->contains(path) || name.starts_with(".")) continue;
            const auto stamp = fileStamp(it->path());
            if (!stamp) continue;
            byExtension[it->path().extension().string()].push_back({it->path(), *stamp, std::nullopt, {}, false});
        }
        // The pointers are taken only now that the lists are complete: a later push_back could
        // move the candidates and leave byPath pointing at freed memory.
        for (auto& [extension, candidates] : byExtension)
            for (auto& candidate : candidates) byPath[candidate.path.string()] = &candidate;
    }

    // Where the catalog the restore replaced had each book's files: the surest sign of a file that moved or was
    // rewritten since the backup. A book counts as the same when its id and the moment it was added agree.
    std::unordered_map<std::int64_t, std::vector<catalog::BackupStore::SetAsideFile>> before;
    // When there is no replaced catalog or it can't be read, the map stays empty, the first
    // matcher finds nothing and the weaker ones take over.
    if (!lost.empty())
        if (auto replaced = catalog::BackupStore::setAsideCatalog(places_.dataDirectory))
            if (auto files = catalog::BackupStore::filesNamedIn(*replaced))
                for (auto& file : *files) before[file.bookID].push_back(std::move(file));

    const FolderStructure structure(*snapshot);
    // Two absent or blank values don't agree, otherwise all books without an ISBN would match each
    // other. " Emma" and "emma" do agree.
    const auto sameText = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
        return a && b && !metadata::text::trim(*a).empty() &&
               metadata::text::equalsIgnoreCase(metadata::text::trim(*a), metadata::text::trim(*b));
    };
    const auto detailsOf = [](Candidate& candidate) -> const std::optional<metadata::BookMetadata>& {
        if (!candidate.details) {
            candidate.details.emplace();
            if (metadata::text::asciiLower(candidate.path.extension().string()) == ".epub")
                if (auto read = metadata::EPUBFile::readEmbedded(candidate.path)) *candidate.details = std::move(*read);
        }
        return *candidate.details;
    };
    // The ways a lost file is recognised, surest first; each is tried for every lost file before the next, so that
    // a weaker sign never takes a file a surer one would give to another book.
    using Match = std::function<Candidate*(const Lost&, const BookFileInfo&, std::vector<Candidate>&)>;
    const std::vector<Match> matches = {
        // the replaced catalog named it for this book
        [&](const Lost& book, const BookFileInfo& file, std::vector<Candidate>&) -> Candidate* {
            auto found = before.find(book.row.id);
            if (found == before.end()) return nullptr;
            for (const auto& earlier : found->second) {
                if (earlier.format != file.format || std::abs(earlier.addedAt - book.row.addedAt) > 0.001) continue;
                // The old path counts only if it is in the pool, which means that the file exists
                // now and no row of the restored catalog names it.
                if (auto at = byPath.find(earlier.path); at != byPath.end() && !at->second->taken) return at->second;
            }
            return nullptr;
        },
        // moved: the same size and time
        [&](const Lost&, const BookFileInfo& file, std::vector<Candidate>& candidates) -> Candidate* {
            // Times may differ by less than 0.001, so 50.0 and 50.0005 match when the sizes are
            // equal. The first free candidate wins.
            for (auto& candidate : candidates)
                if (!candidate.taken && candidate.stamp.size == file.stamp.size &&
                    std::abs(candidate.stamp.modified - file.stamp.modified) < 0.001)
                    return &candidate;
            return nullptr;
        },
        // the same content
        [&](const Lost&, const BookFileInfo& file, std::vector<Candidate>& candidates) -> Candidate* {
            if (!file.sourceHash) return nullptr;
            for (auto& candidate : candidates) {
                if (candidate.taken) continue;
                // Hashing reads the whole file, so the result is kept for later books. A file that
                // couldn't be hashed has no value and can't equal the recorded hash.
                if (!candidate.hash)
                    if (auto hash = fileSHA256(candidate.path)) candidate.hash = *hash;
                if (candidate.hash == file.sourceHash) return &candidate;
            }
            return nullptr;
        },
        // at the place the restored details give under the restored layout
        [&](const Lost& book, const BookFileInfo& file, std::vector<Candidate>&) -> Candidate* {
            const auto place = structure.place(book.row.metadata(), snapshot->libraryFolder()).file(file.format);
            if (auto at = byPath.find(place.string()); at != byPath.end() && !at->second->taken) return at->second;
            return nullptr;
        },
        // an EPUB that carries the book's own identifier, or else its title and first author; only one may
        // answer
        [&](const Lost& book, const BookFileInfo&, std::vector<Candidate>& candidates) -> Candidate* {
            const auto details = book.row.metadata();
            // A book without authors gets no value here, which sameText never accepts, so a title
            // alone can't claim a file.
            const auto author = details.authors.empty() ? std::optional<std::string>()
                                                        : std::optional<std::string>(details.authors.front().name);
            // A second agreeing candidate makes the answer null: with two copies of the same title
            // nothing shows which one is the book's.
            const auto unique = [&](auto&& agrees) -> Candidate* {
                Candidate* only = nullptr;
                for (auto& candidate : candidates) {
                    if (candidate.taken) continue;
                    const auto& own = detailsOf(candidate);
                    if (!own || !agrees(*own)) continue;
                    if (only) return nullptr;
                    only = &candidate;
                }
                return only;
            };
            // Either identifier is enough. When none agrees, or several files do, the title and
            // first author are tried next.
            if (auto* byID = unique([&](const metadata::BookMetadata& own) {
                    return sameText(own.isbn, details.isbn) || sameText(own.asin, details.asin);
                }))
                return byID;
            return unique([&](const metadata::BookMetadata& own) {
                const auto ownAuthor = own.authors.empty() ? std::optional<std::string>()
                                                           : std::optional<std::string>(own.authors.front().name);
                return sameText(own.title, details.title) && sameText(ownAuthor, author);
            });
        },
    };

    // Runs parallel to `lost`: chosen[b][f] is the file claimed for file f of book b, null while
    // none is. The index below comes from the element's address, so `lost` must keep its order and
    // size from here on.
    std::vector<std::vector<Candidate*>> chosen(lost.size());
    for (auto& book : lost) chosen[&book - lost.data()].resize(book.files.size(), nullptr);
    for (const auto& match : matches) {
        for (std::size_t b = 0; b < lost.size(); ++b) {
            for (std::size_t f = 0; f < lost[b].files.size(); ++f) {
                const BookFileInfo& file = lost[b].files[f];
                // A lost book may still have some files in place, and those need no match.
                if (chosen[b][f] || itemExists(file.path)) continue;
                auto found = byExtension.find("." + file.format);
                if (found == byExtension.end()) continue;
                if (Candidate* candidate = match(lost[b], file, found->second)) {
                    // Taking the candidate keeps two books from being given the same file, as when
                    // both were recorded with equal size and time.
                    candidate->taken = true;
                    chosen[b][f] = candidate;
                }
            }
        }
    }

    std::vector<std::int64_t> missing;
    for (std::size_t b = 0; b < lost.size(); ++b) {
        std::vector<BookFileInfo> files = lost[b].files;
        // A book is found only as a whole: if its EPUB turns up but its PDF doesn't, its paths
        // stay as they were and it is marked missing.
        bool whole = true;
        for (std::size_t f = 0; f < files.size(); ++f) {
            if (itemExists(files[f].path)) continue;
            if (!chosen[b][f]) {
                whole = false;
                break;
            }
            files[f].path = chosen[b][f]->path.string();
            // The stamp goes with the path, because a file recognised by its place or details may
            // differ in size and time from what the backup recorded.
            files[f].stamp = chosen[b][f]->stamp;
        }
        // A book whose new paths can't be recorded is treated as missing too.
        if (whole && books_->relocate(lost[b].row.id, files)) {
            ++counts.foundFiles;
            present.push_back(lost[b].row.id);
            continue;
        }
        missing.push_back(lost[b].row.id);
    }
    // Present books have the mark cleared, which also covers those just found. If either write
    // fails, the marker stays and the check runs again, with the relocated books then at their
    // recorded paths.
    if (!books_->setMissing(missing, true) || !books_->setMissing(present, false)) return;
    counts.missingBooks += missing.size();
    std::error_code ignored;
    fs::remove(marker, ignored);
}

SweepCounts LibrarySweep::run() {
    SweepCounts counts;
    // Imports come first, so that their unrecorded copies are gone before the restore check
    // gathers unrecorded files as candidates for lost books.
    counts.unfinishedCopies = finishImports();
    if (auto snapshot = settings_->settings())
        counts.temporaryFiles += removeTemporaryItems(snapshot->libraryFolder(), false, true);
    if (!places_.recentlyDeleted.empty())
        counts.temporaryFiles += removeTemporaryItems(places_.recentlyDeleted, false, true);
    // These folders are swept at the top level only, but with safe-write leftovers included. A
    // place left empty is skipped.
    for (const auto& folder : {places_.dataDirectory, places_.covers, places_.importJournal})
        if (!folder.empty()) counts.temporaryFiles += removeTemporaryItems(folder, true, false);
    reconcileAfterRestore(counts);
    return counts;
}

}  // namespace tomery::libraryfs
