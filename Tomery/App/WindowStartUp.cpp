/*
 * Gives every library window its waiting place, book opener and reader warm-up, then runs a
 * launch-wide chain once, for the first window with an engine. The chain alternates between a
 * serial work queue and the GUI thread: interrupted jobs are marked, old preferences and launch
 * settings are written, the assistant and launch run start, and the file and import passes are
 * queued. Each stage is started by the end of the one before, so the order holds without locks.
 * Without workers the stages call each other directly.
 */
#include "WindowStartUp.hpp"

#include "DefaultsMigration.hpp"
#include "LaunchActions.hpp"
#include "Tomery/LibraryWindow/LibraryWindow.hpp"

#include "Metadata/WallClock.hpp"

#include "LibraryFS/Files/LibraryFiles.hpp"
#include "LibraryFS/Import/BookImporter.hpp"
#include "LibraryFS/Import/LibraryImporter.hpp"

#include <chrono>
#include <iostream>

namespace tomery::app {

namespace {

double wallNow() {
    return metadata::secondsNow();
}

}  // namespace

WindowStartUp::WindowStartUp(Setup setup) : setup_(std::move(setup)) {
    if (!setup_.out) setup_.out = &std::cout;
    if (setup_.workers) work_ = std::make_unique<catalog::SerialExecutor>(setup_.workers);
}

// Clearing alive_ comes first: callbacks already posted to the GUI thread hold a raw `this` and
// check that shared flag before using it. The stop request then reaches an import pass through its
// token.
WindowStartUp::~WindowStartUp() {
    *alive_ = false;
    stop_.request_stop();
    if (work_) work_->stop();
}

bool WindowStartUp::sameFolder(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error;
    const auto real = [&error](const std::filesystem::path& p) {
        // Resolves links and dots even when the end of the path doesn't exist; if that fails, the
        // path is only tidied as text. So "/data/books/" and "/data/books" compare equal.
        auto resolved = std::filesystem::weakly_canonical(p, error);
        if (error) resolved = p.lexically_normal();
        // A trailing separator leaves an empty last element.
        if (!resolved.empty() && !resolved.has_filename()) resolved = resolved.parent_path();
        return resolved;
    };
    return real(a) == real(b);
}

// The launch's library goes first, and a root naming the same folder is left out: library "/a"
// with roots "/a/" and "/b" gives "/a", "/b".
std::vector<std::filesystem::path> WindowStartUp::foldersToImport(const std::optional<std::filesystem::path>& library,
                                                                  const std::vector<std::string>& roots) {
    std::vector<std::filesystem::path> folders;
    if (library) folders.push_back(*library);
    for (const auto& root : roots)
        if (!library || !sameFolder(*library, root)) folders.emplace_back(root);
    return folders;
}

void WindowStartUp::run(LibraryWindow& window) {
    auto& state = window.state();
    // For every window: the place left waiting, then its book opener.
    if (setup_.flows && setup_.flows->waitingPlace) {
        const auto place = *setup_.flows->waitingPlace;
        // Cleared before it is shown, so the next window doesn't open at the same place.
        setup_.flows->waitingPlace.reset();
        state.show(place);
    }
    if (window.engine() && !window.opener() && setup_.services.makeOpener) {
        window.setOpener(setup_.services.makeOpener(window));
        state.setOpener(window.opener());
    }
    if (setup_.services.readerWarmUp && window.engine()) {
        auto warmUp = setup_.services.readerWarmUp;
        // The list may finish loading much later, so the warm-up holds a guarded pointer. It runs
        // at once if the list is already there, otherwise on the first signal only.
        QPointer<LibraryWindow> guarded(&window);
        auto start = [guarded, warmUp] {
            if (guarded) warmUp(*guarded);
        };
        if (state.listHasLoaded()) start();
        else
            QObject::connect(&state, &BrowseState::listHasLoadedChanged, &window, start,
                             Qt::ConnectionType(Qt::AutoConnection | Qt::SingleShotConnection));
    }
    // A window without an engine leaves started_ unset, so a later window that has one can still
    // start the chain.
    if (!window.engine() || !setup_.engine || started_) return;

    started_ = true;
    auto& services = setup_.services;
    services.startDeviceMonitor();
    services.attachNotifier(window);
    services.clearWatchdog();
    if (setup_.preferences) launchactions::applyToWindow(setup_.options, state, *setup_.preferences, *setup_.out);

    QPointer<LibraryWindow> guarded(&window);
    if (!work_) return afterCatalogMarks(guarded);
    // The results are ignored on purpose: a failed mark doesn't hold up the rest of the start-up.
    work_->post([engine = setup_.engine, gui = setup_.gui, alive = alive_, guarded, this] {
        (void)engine->jobs()->markInterrupted();
        if (engine->kindleSends()) (void)engine->kindleSends()->failInterrupted();
        gui->post([alive, guarded, this] {
            if (*alive) afterCatalogMarks(guarded);
        });
    });
}

void WindowStartUp::afterCatalogMarks(QPointer<LibraryWindow> window) {
    // The old preferences are read and removed here; their catalog writes go with the launch's settings.
    std::optional<FixPreferences> fix;
    if (setup_.standardDefaults && setup_.preferences) {
        fix = FixPreferences::read(*setup_.standardDefaults);
        migrateReaderThemePreferences(*setup_.standardDefaults, *setup_.preferences);
    }
    if (!work_) {
        // With no queue the write happens right here on the GUI thread, and only what it reports
        // as handled is removed from the old preferences.
        if (fix) FixPreferences::remove(*setup_.standardDefaults, fix->write(*setup_.engine->settings()));
        return afterSettings(window);
    }
    work_->post([options = setup_.options, engine = setup_.engine, out = setup_.out, gui = setup_.gui, alive = alive_,
                 window, fix, this] {
        // The old preferences are written before the launch's settings, so the launch's are
        // applied last.
        std::optional<FixPreferences::Handled> handled;
        if (fix) handled = fix->write(*engine->settings());
        launchactions::applySettings(options, *engine, *out, wallNow());
        gui->post([alive, window, handled, this] {
            if (!*alive) return;
            // Removal waits for the write's report and happens back on the GUI thread; entries
            // that were not handled stay in place.
            if (handled && setup_.standardDefaults) FixPreferences::remove(*setup_.standardDefaults, *handled);
            afterSettings(window);
        });
    });
}

void WindowStartUp::afterSettings(QPointer<LibraryWindow> window) {
    setup_.services.startAssistant();
    bool tookCharge = false;
    // The window may have been closed while the queue worked. Then no launch run starts, and an
    // ordinary launch still goes on to the passes.
    if (setup_.services.startLaunchRun && window) tookCharge = setup_.services.startLaunchRun(*window);
    // Harness launches (a script or a measurement) leave the library's files and folders as they are.
    if (!tookCharge && !setup_.options.script && !setup_.options.measure) startPasses();
    // Set once the passes are queued, not when they are done.
    finished_ = true;
}

void WindowStartUp::startPasses() {
    if (!work_) return;
    const auto* engine = setup_.engine;
    // Existing files are brought up to date before they are indexed, and both steps come ahead of
    // the import in the queue.
    work_->post([files = engine->files(), adder = engine->adder()] {
        if (files) files->updateOutOfDate();
        if (adder) adder->indexFiles();
    });
    // The tasks capture what they need by value and never `this`, so they have no need of the
    // alive_ check.
    work_->post([library = setup_.options.library, books = engine->books(), importer = engine->importer(),
                 stop = stop_.get_token()] {
        // If the roots can't be read the list counts as empty, and only the launch's library
        // folder, if given, is imported.
        auto roots = books->libraryRoots();
        for (const auto& folder : foldersToImport(library, roots ? *roots : std::vector<std::string>{})) {
            // Checked between folders, while the importer gets the same token to stop within one.
            if (stop.stop_requested()) return;
            if (importer) (void)importer->run(folder, stop);
        }
    });
}

}  // namespace tomery::app
