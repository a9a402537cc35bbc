#pragma once
// Tidying the library folder and the data directory when a library opens, after any unfinished move has been
// finished and before anything else touches files: our own temporary files and folders go, the copies of an
// import that was cut off before the catalog got them go (ImportJournal), and after a restore of the catalog the
// books whose files moved since the backup find them again or are marked missing.
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/BookStore.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <ctime>

namespace tomery::libraryfs {

// What one sweep did.
struct SweepCounts {
    std::size_t temporaryFiles = 0;  // temporary files and folders of ours removed
    std::size_t unfinishedCopies = 0;  // book files an import placed and never recorded, removed
    std::size_t foundFiles = 0;  // books whose files had moved since a restored backup, found again
    std::size_t missingBooks = 0;  // books of a restored catalog whose files are nowhere, marked missing

    bool empty() const { return temporaryFiles + unfinishedCopies + foundFiles + missingBooks == 0; }
    // "Removed 3 leftover files, found the files of 1 book, 2 books are missing".
    std::string detail() const;
    bool operator==(const SweepCounts&) const = default;
};

class LibrarySweep {
public:
    // The job a sweep that did something is shown as.
    static constexpr std::string_view jobTitle = "Tidying the library folder";

    struct Places {
        std::filesystem::path dataDirectory;
        std::filesystem::path importJournal;    // the folder of import notes
        std::filesystem::path recentlyDeleted;  // swept like the library folder
        std::filesystem::path covers;           // the thumbnails, written by safe writes
    };

    LibrarySweep(std::shared_ptr<catalog::BookStore> books, std::shared_ptr<catalog::SettingsStore> settings,
                 Places places);

    // The whole sweep: the import notes, the temporary files in the library folder, Recently Deleted and the data
    // directory, then the check after a restore.
    SweepCounts run();

    // Removes our own temporary items below `folder` (the whole tree, links not followed): ".tomery-" copies
    // (a ".tomery-case-" step of a rename is a book's only copy and stays) and the tagger's "stage-" folders;
    // with `safeWrites`, also the ".<name>.XXXXXX" files of an unfinished safe write. Answers how many went.
    // With `olderThan`, only items last changed before that moment go: a sweep beside writers leaves theirs alone.
    static std::size_t removeTemporaryItems(const std::filesystem::path& folder, bool safeWrites, bool recursive,
                                            std::optional<timespec> olderThan = std::nullopt);
    // The moment to sweep against, on the coarse clock the system stamps files with: an item made after it is
    // never older.
    static timespec now();
    // Whether a name is one of ours (see removeTemporaryItems).
    static bool isTemporaryName(std::string_view name, bool folder, bool safeWrites);

    // The files of cut-off imports that no row names are removed and the notes dropped; answers how many files.
    std::size_t finishImports();
    // After a restore (BackupStore leaves its check file): each book whose file is gone gets an unrecorded file of
    // its format in the library folder, or is marked missing. Surest first: the file the replaced catalog named for
    // it, the same size and time (a move keeps both), the same content hash, the place the restored details give,
    // then an EPUB that alone carries its ISBN or ASIN, or else its title and first author (a rewrite since the
    // backup changed size and hash).
    void reconcileAfterRestore(SweepCounts& counts);

private:
    std::shared_ptr<catalog::BookStore> books_;
    std::shared_ptr<catalog::SettingsStore> settings_;
    Places places_;
};

}  // namespace tomery::libraryfs
