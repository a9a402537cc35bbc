#pragma once
// The one entry for adding books. Importing is not built yet: the importer records what it was offered, so the
// engine's wiring can be followed.
#include "Catalog/Stores/PeopleStore.hpp"
#include "LibraryFS/Import/CalibreImporter.hpp"
#include "LibraryFS/Import/MetadataFixer.hpp"

#include <mutex>

namespace tomery::libraryfs {

class BookImporter {
public:
    struct Offer {
        std::vector<std::filesystem::path> urls;
        bool flag = false;
        double number = 0;
        bool operator==(const Offer&) const = default;
    };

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

    explicit BookImporter(Parts parts) : parts_(std::move(parts)) {}

    // Adds files and folders as one job "Adding books". Not built yet: the offer is only recorded.
    void add(std::vector<std::filesystem::path> urls, bool flag, double number) {
        std::lock_guard lock(mutex_);
        offers_.push_back({std::move(urls), flag, number});
    }
    std::vector<Offer> offers() const {
        std::lock_guard lock(mutex_);
        return offers_;
    }

private:
    Parts parts_;
    mutable std::mutex mutex_;
    std::vector<Offer> offers_;
};

}  // namespace tomery::libraryfs
