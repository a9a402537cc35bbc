#pragma once
// The one front door for adding books: the add panel, drops, the watched folder, the desktop entry, "Import
// Anyway" and the assistant all hand their chosen files and folders to add(). Book files become one job "Adding
// books" through the import pipeline; the new books then get their owners and, when the settings ask for it, the
// AI fixer looks at those whose details are doubtful; Calibre libraries among the chosen folders are imported
// after that, one after the other.
//
// Its other duty is the job "Indexing book files": the content hash of every library file that has none, so that
// duplicate checks recognise them.
//
// Calls may overlap; each runs its own jobs. stop() cancels the jobs running now and every later one.
#include "Catalog/Records/OwnerSource.hpp"
#include "Catalog/Stores/PeopleStore.hpp"
#include "LibraryFS/Import/CalibreImporter.hpp"
#include "LibraryFS/Import/MetadataFixer.hpp"
#include "LibraryFS/Import/RunningJobs.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tomery::libraryfs {

class BookImporter {
public:
    static constexpr std::string_view jobTitle = "Adding books";
    static constexpr std::string_view indexingTitle = "Indexing book files";
    static constexpr std::int64_t indexingBatch = 50;

    struct Parts {
        std::shared_ptr<catalog::JobStore> jobs;
        std::shared_ptr<catalog::BookStore> books;
        std::shared_ptr<LibraryImporter> library;
        std::shared_ptr<CalibreImporter> calibre;
        ImportPipeline pipeline;
        std::shared_ptr<catalog::SettingsStore> settings;
        std::shared_ptr<MetadataFixer> fixer;
        std::shared_ptr<catalog::PeopleStore> people;
    };

    explicit BookImporter(Parts parts);

    // Adds the chosen files and folders; returns when everything it started has ended. `force` adds books the
    // library already has. `owners` absent gives the new books to the setting newBookOwner's person, an empty
    // list to nobody; `source` is who asks (the user, or the assistant), recorded with the owner batch. Never
    // fails: problems show in the jobs and the import log.
    void add(std::vector<std::filesystem::path> urls, bool force = false,
             std::optional<std::vector<std::int64_t>> owners = std::nullopt,
             catalog::OwnerSource source = catalog::OwnerSource::user);
    // Makes the owners (absent: the setting's person) owners of the books as one undoable batch; errors dropped.
    void assignOwner(const std::vector<std::int64_t>& bookIDs, const std::optional<std::vector<std::int64_t>>& owners,
                     catalog::OwnerSource source);
    // Runs the AI fixer on the books when the setting fixOnImport is on, in the mode and with the threshold the
    // settings name.
    void fixImported(const std::vector<std::int64_t>& bookIDs);
    // Runs "Indexing book files" when some library file other than an EPUB has no content hash.
    void indexFiles();

    void stop();

private:
    Parts parts_;
    RunningJobs running_;
};

}  // namespace tomery::libraryfs
