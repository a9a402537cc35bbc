/*
 * Carries out launch options in two parts: applyToWindow sets up the browse state and preferences,
 * and applySettings drives the engine's services one after another. An action runs only if its
 * option is given and, where it needs a service, the engine has that service. Results a test needs
 * go to the output stream as lines of text.
 */
#include "LaunchActions.hpp"

#include "Tomery/Common/OpenRecorder.hpp"

#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Stores/BackupStore.hpp"
#include "LibraryFS/Files/BookDeleter.hpp"
#include "LibraryFS/Files/LibraryFiles.hpp"
#include "LibraryFS/Import/BookImporter.hpp"
#include "LibraryFS/Import/CalibreImporter.hpp"
#include "LibraryFS/Import/FolderWatcher.hpp"
#include "LibraryFS/Import/MetadataFixer.hpp"

namespace tomery::app::launchactions {

using catalog::SettingKeys;

void applyToWindow(const LaunchOptions& options, BrowseState& state, platform::PreferenceStore& preferences,
                   std::ostream& out) {
    if (options.layout) state.setLayout(*options.layout);
    if (options.coverSize) preferences.set("coverSize", *options.coverSize);
    if (options.search) state.setSearch(*options.search);
    if (options.selectedBook) state.setSelection({*options.selectedBook});
    // The handler keeps a reference to the stream, so the stream must outlive it. Each opened file
    // gives one line of tab-separated fields, with the file name but not its folder.
    if (options.recordOpens && options.dataDirectory)
        OpenRecorder::handler() = [&out](const std::string& command, const std::vector<std::filesystem::path>& files) {
            for (const auto& file : files) out << "opened\t" << command << '\t' << file.filename().string() << '\n';
            out.flush();
        };
}

void applySettings(const LaunchOptions& options, const libraryfs::Engine& engine, std::ostream& out, double now) {
    if (!options.dataDirectory) return;
    // The new location is staged and waited for before moveBooks is called, so the move comes
    // after the setting write has ended.
    if (options.libraryLocation) {
        (void)engine.settings()->stage(SettingKeys::Staged::libraryLocation(), options.libraryLocation->string()).wait();
        if (engine.files()) engine.files()->moveBooks();
    }
    if (options.watchFolder && engine.watcher()) engine.watcher()->setFolder(*options.watchFolder);
    if (options.importCalibre && engine.calibre()) engine.calibre()->importLibrary(*options.importCalibre);
    // No owners given: the new books go to the default owner the settings name.
    if (!options.addBooks.empty() && engine.adder()) engine.adder()->add(options.addBooks, false, std::nullopt);
    // The destination is set before the deletions below, so that they can follow it.
    if (options.deleteTo) (void)engine.settings()->set(SettingKeys::deleteTo(), *options.deleteTo).wait();
    if (!options.deleteBooks.empty() && engine.deleter()) {
        auto receipt = engine.deleter()->deleteBooks(options.deleteBooks, now);
        std::string ids;
        bool trash = false;
        if (receipt) {
            // Ids are joined by commas without spaces: 4 and 9 sent to the trash print "deleted
            // ids=4,9 to=trash". Without a receipt the line still appears, with no ids and the
            // default destination.
            for (const auto id : receipt->ids) ids += (ids.empty() ? "" : ",") + std::to_string(id);
            trash = receipt->destination == catalog::DeleteDestination::trash;
        }
        // Flushed, so a harness reading a pipe has the line while the app runs on.
        out << "deleted ids=" << ids << " to=" << (trash ? "trash" : "recentlyDeleted") << std::endl;
    }
    // Putting back comes after deleting and before emptying, so one launch can delete a book and
    // restore it before Recently Deleted is emptied.
    if (!options.putBack.empty() && engine.deleter()) (void)engine.deleter()->putBack(options.putBack);
    if (options.emptyDeleted && engine.deleter()) (void)engine.deleter()->emptyRecentlyDeleted();
    if (options.backUp && engine.backups()) engine.backups()->backUp();
    if (!options.fixBooks.empty() && engine.fixer()) {
        libraryfs::MetadataFixer::Request request;
        request.ids = options.fixBooks;
        request.mode = options.fixReview ? libraryfs::MetadataFixer::Mode::review : libraryfs::MetadataFixer::Mode::automatic;
        // The threshold is passed on as given, with no range check here.
        request.threshold = options.fixThreshold;
        engine.fixer()->fix(request);
    }
}

}  // namespace tomery::app::launchactions
