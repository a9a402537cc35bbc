/*
 * Builds the whole application from the launch options and an environment, and takes it down
 * again. The constructor chooses services, wires notices, windows, flows and desktop requests,
 * opens the engine and hands it to the parts that need it; when opening fails, engine_ stays empty
 * and the library window shows the error. Windows are built on demand by makeWindow, which the
 * router calls. Results from the engine's work are posted to the GUI executor and reach the
 * notifier through weak pointers. The destructor removes windows and engine-bound parts before it
 * stops the engine.
 */
#include "TomeryApp.hpp"

#include "Tomery/ReaderPage/ReaderPage.hpp"

#include "Tomery/Assistant/AssistantHost.hpp"
#include "Tomery/Assistant/AssistantPreferences.hpp"
#include "Tomery/Assistant/AssistantScreen.hpp"

#include "Tomery/Reader/ReaderWindow.hpp"

#include "Tomery/Books/BookMenuCommands.hpp"
#include "Tomery/LibraryWindow/LibraryWindow.hpp"
#include "Tomery/Common/SettingsRoute.hpp"
#include "Preferences.hpp"
#include "SceneWindow.hpp"
#include "LaunchHarness.hpp"
#include "SystemPoster.hpp"
#include "AppActivityServices.hpp"
#include "Tomery/Devices/CopySheetPresenter.hpp"
#include "Tomery/ImportAndFix/ImportWindowFactory.hpp"
#include "Tomery/Settings/SettingsWindow.hpp"
#include "Platform/GuiClock.hpp"
#include "Devices/KindleCopier.hpp"
#include "Devices/KindleDriver.hpp"
#include "Devices/USBIdentity.hpp"
#include "LibraryFS/Import/ClaudeCLI.hpp"
#include "LibraryFS/Import/FakeAgent.hpp"
#include "Platform/KeychainCredentialStore.hpp"
#include "Tomery/Devices/SendToKindleSettings.hpp"
#include "Platform/KeyringMailPasswords.hpp"
#include "Platform/KeyringTokenStore.hpp"
#include "Platform/Trash.hpp"
#include "Platform/UDisks2Disks.hpp"
#include "Platform/UdevDevices.hpp"
#include "ReadingSync/AmazonSetups.hpp"
#include "SendToKindle/KindleEmailSender.hpp"
#include "SendToKindle/MemoryMailPasswords.hpp"
#include "SendToKindle/RecordingMailer.hpp"
#include "SendToKindle/SmtpMailer.hpp"
#include "SeriesWatch/ReleaseSetups.hpp"
#include "Spotlight/LocalSearchIndex.hpp"
#include "Spotlight/SpotlightIndexer.hpp"
#include "Metadata/TextTools.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Threads/Memory.hpp"

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QDesktopServices>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QUrl>

#include <atomic>
#include <fstream>

#include <unistd.h>

namespace tomery::app {

using libraryfs::Engine;

// The build's TOMERY_VERSION, or "0" when none is defined. The updater, the live release setup,
// the assistant and the dialogs all take the version from here.
std::string TomeryApp::version() {
#ifdef TOMERY_VERSION
    return TOMERY_VERSION;
#else
    return "0";
#endif
}

namespace {

// The process's resident memory in bytes; 0 when it can't be read.
std::size_t residentBytes() {
    std::ifstream in("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    if (!(in >> size >> resident)) return 0;
    // The file counts pages, not bytes: 25,600 resident pages of 4,096 bytes each are 104,857,600
    // bytes.
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Every quit (the menu's, a termination signal's, a restore's, a run's end): open dialogs are dismissed, the
// windows close, and the event loop ends even when a window declined to close.
void quitApplication() {
    // The dialogs are gathered before any is rejected, because rejecting one can delete it or
    // others and change the list being walked. A QPointer turns null when its dialog goes, so the
    // second loop skips those.
    std::vector<QPointer<QDialog>> dialogs;
    for (auto* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible()) dialogs.emplace_back(dialog);
    for (const auto& dialog : dialogs)
        if (dialog) dialog->reject();
    QApplication::closeAllWindows();
    QCoreApplication::exit(0);
}

}  // namespace

std::shared_ptr<catalog::WorkerPool> TomeryApp::makeWorkers() {
    // Covers are decoded on these workers, each into its own thread's heap, and the cover cache keeps 150 MB of
    // them. When a pass over the library decodes on other workers than the last one did, the covers it evicts leave
    // their pages free on the old heaps, and the allocator keeps those (see catalog::memory): the footprint climbed
    // pass by pass by up to the cache's size (a browsing voyage's last lap peaked 1.5 times as high as its first).
    // So, at most once a second after work, free pages go back once the footprint is more than `slack` above what
    // the last giving back left. Giving back each time would make the next list read fault its pages in afresh; a
    // few megabytes of free memory in use again and again stay below the slack. Each worker grows its heap by 48 MB
    // as it starts (see WorkerPool).
    constexpr std::size_t slack = std::size_t{8} << 20;
    // Starts at 0, so the first check gives memory back whenever the footprint can be read. If
    // that leaves 200 MB resident, the bound becomes 208 MB: a later 205 MB does nothing, while
    // 210 MB gives back again and sets a new bound from what is left.
    auto bound = std::make_shared<std::atomic<std::size_t>>(0);
    return std::make_shared<catalog::WorkerPool>(4, std::size_t{48} << 20, std::chrono::seconds(1), [bound] {
        // An unreadable footprint counts as 0 and is never above the bound, so nothing is given
        // back then.
        if (residentBytes() <= bound->load()) return;
        catalog::memory::giveBackFreeMemory();
        bound->store(residentBytes() + slack);
    });
}

// The order of the steps matters. The notifier, router, flows and entry come before the engine,
// because the engine's hooks take the notifier and a desktop request may arrive while the catalog
// opens. The book commands, import windows, copy sheets and window start-up come after it, because
// they take the engine or parts made from it.
TomeryApp::TomeryApp(LaunchOptions options, Environment environment)
    : options_(std::move(options)), environment_(std::move(environment)) {
    // Gaps in the environment are filled first, since the code below uses these values without
    // checking them.
    if (environment_.configFolder.empty()) environment_.configFolder = Preferences::configFolder();
    if (environment_.defaultDataDirectory.empty()) environment_.defaultDataDirectory = Engine::defaultFolder();
    if (!environment_.filePanel) environment_.filePanel = std::make_shared<DialogFilePanel>();
    if (!environment_.out) environment_.out = &std::cout;

    // A launch on a data directory puts its first main window on the test display.
    if (options_.dataDirectory && environment_.testDisplay) registerHarnessDefaults(*environment_.testDisplay);
    updater_ = std::make_unique<Updater>(options_, environment_.bundledFeed, version());
    // Connected before the schedule starts, so no result of a check is missed.
    connect(updater_.get(), &Updater::checked, this, &TomeryApp::showUpdateResult);
    updater_->startSchedule(environment_.updateSchedule.first, environment_.updateSchedule.every);
    services_ = LaunchServices::choose(options_, environment_.defaultDataDirectory);
    preferences_ = Preferences::makeStore(options_, environment_.configFolder);

    const bool ordinary = options_.isOrdinary();
    // Stays null in any launch that isn't ordinary. The notifier's poster factory below takes that
    // as the sign to write notices to the output stream instead of showing them on the desktop.
    if (ordinary)
        notifications_ = std::make_unique<platform::DesktopNotifications>(environment_.bus, "Tomery", appIdentifier);
    auto* notifications = notifications_.get();
    auto* out = environment_.out;
    notifier_ = std::make_shared<Notifier>(
        options_, *preferences_,
        [this, notifications, out]() -> std::unique_ptr<NotificationPoster> {
            if (!notifications) return std::make_unique<RecordingPoster>(*out);
            // notifier_ is read when the poster is made, so the factory must not run before the
            // notifier has been assigned; the callbacks would otherwise hold an empty pointer and
            // do nothing. They hold it weakly because a strong pointer inside the notifier's own
            // poster would keep the notifier alive for good.
            const std::weak_ptr<Notifier> weak = notifier_;
            return std::make_unique<SystemPoster>(
                *notifications,
                [weak](libraryfs::NotificationPolicy::Destination destination, std::optional<std::string> series) {
                    if (auto n = weak.lock()) n->opened(destination, std::move(series));
                },
                [weak](std::vector<catalog::ReadStateChange> changes) {
                    if (auto n = weak.lock()) n->undo(std::move(changes));
                });
        },
        [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; },
        [this](std::optional<std::string> series) {
            // The Following place of that series, on its plain search, sort and grouping.
            catalog::BookFilter place;
            place.scope = catalog::BookFilter::Scope::following(std::move(series));
            // flows_ is made further down and reset before the notifier in the destructor, so it
            // is checked on each use.
            if (flows_) flows_->showPlace(place);
        },
        [this] { activate(); }, workers_);

    // makeWindow reads the engine, commands, start-up and other members that are set later in this
    // constructor, so no window may be opened through the router until the constructor is done.
    windows_ = std::make_unique<WindowRouter>(
        [this](Scene scene, std::optional<std::int64_t> value) { return makeWindow(scene, value); });
    flows_ = std::make_unique<ImporterBookFlows>(environment_.filePanel, workers_, gui_);
    flows_->openLibrary = [this] { windows_->open(Scene::library); };
    // The entry keeps references to the flows and the router, so both must exist by now.
    entry_ = std::make_unique<SystemEntry>(*flows_, *windows_, [] { QApplication::beep(); });
    entry_->setExecutors(workers_, gui_);
    // The actions are given by position: their order must match the fields of
    // AppCommands::Actions, and the empty one holds its place.
    commands_ = std::make_unique<AppCommands>(
        AppCommands::Actions{
            [this](QWidget* window) { flows_->chooseBooksToImport(engine(), window); },
            [this](QWidget* window) { flows_->chooseCalibreLibrary(engine(), window); },
            [this] { windows_->open(Scene::settings); },
            [] { quitApplication(); },
            [](QWidget* window) {
                QMessageBox::about(window, "About Tomery",
                                   QString("Tomery %1\nA personal e-book library.").arg(QString::fromStdString(version())));
            },
            [this](QWidget*) {
                QApplication::setActiveWindow(windows_->frontmostLibrary());
                updater_->check();
            },
            {},  // New Collection from Search… goes to the frontmost library window
            [this](Scene scene) { windows_->open(scene); },
            [this] {
                // Library windows come first in the list, then the readers.
                auto open = windows_->windows(Scene::library);
                for (auto* reader : windows_->windows(Scene::reader)) open.push_back(reader);
                return open;
            }},
        updater_->hasController());

    // Requests from the desktop may arrive while the engine opens; they wait in the entry.
    if (environment_.registerDesktopService) {
        desktopService_ = std::make_unique<DesktopEntryService>(*entry_);
        desktopServiceRegistered_ = desktopService_->registerOn(environment_.bus);
    }

    Engine::Setup setup;
    setup.folder = services_.dataDirectory;
    setup.lock = environment_.engineLock;
    setup.recycle = platform::moveToTrash;
    if (services_.agent == LaunchServices::Agent::outsideProgram)
        setup.agent = std::make_shared<libraryfs::ClaudeCLI>(QDir::homePath().toStdString());
    else
        setup.agent = std::make_shared<libraryfs::FakeAgent>();
    // Without a value here the engine setup's own default stays.
    if (services_.dailyWorkAfter) setup.dailyWorkAfter = *services_.dailyWorkAfter;
    // Reports success and touches no volume. What counts is that an eject is set at all: an
    // ordinary launch replaces it with the real one below, any other launch with one that notes
    // the request.
    if (services_.simulatedEject)
        setup.eject = [](const std::filesystem::path&) -> std::expected<void, std::string> { return {}; };
    // Kindles, known again by the USB serial behind their volume; prepared volume folders name themselves.
    setup.finder = {{std::make_shared<devices::KindleDriver>()},
                    options_.isOrdinary()
                        ? devices::USBIdentity::function(std::make_shared<platform::UdevDevices>())
                        : libraryfs::DeviceFinder::Identify(libraryfs::DeviceFinder::fakeIdentity)};
    setup.copier = std::make_shared<devices::KindleCopier>(libraryfs::KindleCopier::installedConverter());
    // The work folders of copies that an earlier run was killed in the middle of.
    std::error_code noTemporaryFolder;
    // This overload reports failure through the error code instead of throwing, so a system
    // without a temporary folder only skips the sweep. The code reads as false when a folder was
    // found.
    if (const auto temporary = std::filesystem::temp_directory_path(noTemporaryFolder); !noTemporaryFolder)
        devices::KindleCopier::removeAbandonedWorkFolders(temporary);
    // E-readers come and go on the desktop's removable volumes in an ordinary launch, else in the folder
    // --device-volumes names.
    std::optional<std::filesystem::path> volumes = options_.deviceVolumes;
    if (ordinary) {
        // Disks given by the environment are kept; the system's are used only when there are none.
        if (!environment_.disks) environment_.disks = std::make_shared<platform::UDisks2Disks>();
        const char* user = std::getenv("USER");
        // An unset or empty USER falls back to the name of the home folder: /home/guest gives
        // "guest".
        volumes = DeviceMonitor::systemVolumes(user && *user ? user : QDir::home().dirName().toStdString());
        // The eject shares ownership of the disks, so they stay alive as long as the engine's
        // setup may call it.
        setup.eject = [disks = environment_.disks](const std::filesystem::path& root) { return disks->ejectVolume(root); };
    }
    // With no folder to watch there is no monitor at all, and deviceMonitor_ stays null. Code that
    // uses it later has to allow for that.
    if (volumes) {
        DeviceMonitor::Setup watch;
        watch.volumes = *volumes;
        watch.followMounts = ordinary;
        // Only borrowed: environment_ keeps the disks, which therefore outlast the monitor. Null
        // when the launch isn't ordinary and the environment gave none.
        watch.disks = environment_.disks.get();
        // Takes a copy of the finder, because the setup is moved into the engine further down.
        watch.list = [finder = setup.finder](const std::filesystem::path& folder) { return finder.find(folder); };
        watch.worker = workers_;
        watch.print = [out = environment_.out](const std::string& line) { *out << line << std::endl; };
        deviceMonitor_ = std::make_shared<DeviceMonitor>(std::move(watch));
        // Both signals lead here, and each time the full set of ids is read again, so it doesn't
        // matter which comes first or whether one comes twice. The bare monitor pointer is good
        // for as long as the monitor can send a signal.
        const auto follow = [connected = connectedDevices_, monitor = deviceMonitor_.get()] {
            connected->setIDs(monitor->connectedDeviceIDs());
        };
        QObject::connect(deviceMonitor_.get(), &DeviceMonitor::connectedChanged, connectedDevices_.get(), follow);
        QObject::connect(deviceMonitor_.get(), &DeviceMonitor::idsChanged, connectedDevices_.get(), follow);
    }
    if (setup.eject && !ordinary)
        // Called on a worker. Only an ordinary launch ejects for real; any other notes it on the GUI thread.
        setup.eject = [gui = gui_, monitor = std::weak_ptr<DeviceMonitor>(deviceMonitor_)](
                          const std::filesystem::path& root) -> std::expected<void, std::string> {
            // Success is answered without waiting for the GUI thread. The monitor is held weakly,
            // so a note that arrives after it has gone is dropped.
            gui->post([monitor, root] {
                if (auto m = monitor.lock()) m->recordEject(root);
            });
            return {};
        };
    setup.releaseSetup = services_.releases == LaunchServices::Releases::live
                             ? serieswatch::ReleaseSetups::live(
                                   version(), std::make_shared<platform::KeyringTokenStore>(appIdentifier))
                             : serieswatch::ReleaseSetups::fixture(services_.releaseFixture);
    // Live access keeps its credentials in the keychain, under the app's own identifier unless the
    // launch names another service.
    if (services_.amazon == LaunchServices::Amazon::live) {
        setup.amazonSetup = readingsync::AmazonSetups::live(
            std::make_shared<platform::KeychainCredentialStore>(services_.keychainService.value_or(appIdentifier)));
    } else {
        // Credentials in memory end with the process. A launch that names a keychain service gets
        // them stored there instead, still with the fixture setup.
        std::shared_ptr<libraryfs::AmazonCredentialStore> session = std::make_shared<libraryfs::MemoryCredentialStore>();
        if (services_.keychainService)
            session = std::make_shared<platform::KeychainCredentialStore>(*services_.keychainService);
        setup.amazonSetup = readingsync::AmazonSetups::fixture(std::move(session), services_.amazonServer);
    }
    // The three hooks below capture the executor and a weak notifier, never `this`, so one that
    // fires while the app is going down finds nothing to call. Each also copies its argument into
    // the posted task, because the reference it was given may end before the GUI thread gets
    // there.
    const std::weak_ptr<Notifier> weak = notifier_;
    const auto gui = gui_;
    setup.jobEnded = [gui, weak](const catalog::JobEnd& end) {
        gui->post([weak, end] {
            if (auto n = weak.lock()) n->postJobEnd(end);
        });
    };
    // Must follow the choice of releaseSetup above, which replaces the whole object and would wipe
    // this hook. The same holds for amazonSetup's markedRead.
    setup.releaseSetup.found = [gui, weak](const std::vector<catalog::ReleaseNotice>& notices) {
        gui->post([weak, notices] {
            if (auto n = weak.lock()) n->postReleases(notices);
        });
    };
    setup.amazonSetup.markedRead = [gui, weak](const std::vector<catalog::ReadStateChange>& changes) {
        gui->post([weak, changes] {
            if (auto n = weak.lock()) n->postReadChanges(changes);
        });
    };
    // The mailer that stays unless a branch below replaces it; a recording launch without an
    // outbox keeps it too.
    std::shared_ptr<libraryfs::KindleMailer> mailer = std::make_shared<libraryfs::NoMailer>();
    // Real mail uses the accounts file in the configuration folder and passwords from the keyring.
    if (services_.mailer == LaunchServices::Mailer::mailApp) {
        mailAccounts_ =
            sendtokindle::MailAccountsFile(environment_.configFolder / sendtokindle::MailAccountsFile::fileName);
        mailPasswords_ = std::make_shared<platform::KeyringMailPasswords>();
        mailer = std::make_shared<sendtokindle::SmtpMailer>(*mailAccounts_, mailPasswords_);
    } else {
        // Outside real mail, accounts are read only from a data directory given at launch, and
        // passwords live in memory. The user's own accounts file and keyring are not touched on
        // this path.
        if (options_.dataDirectory)
            mailAccounts_ =
                sendtokindle::MailAccountsFile(services_.dataDirectory / sendtokindle::MailAccountsFile::fileName);
        mailPasswords_ = std::make_shared<sendtokindle::MemoryMailPasswords>();
    }
    if (services_.mailer == LaunchServices::Mailer::recording && services_.kindleOutbox)
        mailer = std::make_shared<sendtokindle::RecordingMailer>(*services_.kindleOutbox);
    setup.kindleMail = sendtokindle::KindleEmailSender::setup(std::move(mailer));
    // The desktop's search finds books through our own index file; one that can't be opened leaves none.
    if (services_.spotlightIndex)
        if (auto index = spotlight::LocalSearchIndex::open(services_.dataDirectory, *services_.spotlightIndex))
            setup.spotlightSetup =
                spotlight::live(*index, services_.spotlightStartsAfter, services_.spotlightSettle);
    // The setup is moved away here, so every hook and service has to be in it by now.
    auto opened = Engine::open(std::move(setup));
    if (opened) {
        engine_ = std::move(*opened);
        // A launch with a data directory keeps its books inside it until a library location is stored or given,
        // never in the folder of the user's own library.
        if (options_.dataDirectory)
            if (auto stored = engine_->settings()->settings();
                stored && !stored->texts().contains(catalog::SettingKeys::libraryLocation().name))
                (void)engine_->settings()
                    ->set(catalog::SettingKeys::libraryLocation(),
                          (std::filesystem::absolute(services_.dataDirectory) / "Tomery Library")
                              .lexically_normal()
                              .string())
                    .wait();
    } else {
        // Not fatal: makeWindow passes this text to a library window that works without a catalog.
        openError_ = opened.error().description();
    }
    // Queued requests run inside this call. The library location of a launch on a data directory
    // has been written and waited for by now, so books added by them find it in place. Without an
    // engine the entry is told so and goes on holding its requests.
    entry_->setEngine(engine());

    // The book commands: undoable deletion and read-state steps, the flows, the desktop's file manager.
    auto& actions = *bookActions_;
    // Every window's book commands share this one object, so filling it here serves all windows
    // made later. The engine, deletion and read-state pointers in it are null when the catalog
    // didn't open.
    actions.engine = engine();
    if (engine_) {
        deletion_ = std::make_unique<BookDeletion>(engine_->deleter(), workers_, gui_);
        readState_ = std::make_unique<BookReadState>(engine_->readStates(), engine_->settings(), workers_, gui_);
    }
    actions.deletion = deletion_.get();
    actions.readState = readState_.get();
    actions.flows = flows_.get();
    actions.viewer = std::make_shared<FileViewer>(environment_.bus);
    // Takes the viewer set just above, so it can't move before it. These parts too are given by
    // position.
    importWindows_ = std::make_unique<ImportWindowFactory>(ImportWindowFactory::Parts{
        engine(), workers_, gui_, std::make_shared<platform::GuiClock>(), actions.viewer,
        [this](Scene scene) { windows_->open(scene); }});
    // Asked for each time it is needed, because no window is open yet.
    importWindows_->attach(*flows_, [this]() -> QWidget* { return windows_->frontmostLibrary(); });
    actions.workers = workers_;
    actions.gui = gui_;
    // Answers 0 when there is no monitor or it has already gone.
    actions.rememberedDevices = [monitor = std::weak_ptr<DeviceMonitor>(deviceMonitor_)] {
        auto m = monitor.lock();
        return m ? m->remembered() : 0;
    };
    actions.showKindleAddress = [this] {
        // libraryStarted_ is read at the time of the call. Until a library window has started, an
        // empty function is passed in place of the one that opens the settings.
        openKindleAddressSettings(*preferences_, libraryStarted_ ? std::function<void()>([this] {
            windows_->open(Scene::settings);
        }) : std::function<void()>());
    };
    if (!environment_.readers)
        environment_.readers =
            std::make_shared<LibraryReaderSessions>(*preferences_, workers_, std::make_shared<platform::GuiClock>());

    if (services_.watchdog) {
        watchdog_ = std::make_unique<HangWatchdog>();
        watchdog_->start();
    }

    // Borrows the engine and the monitor, which may be null, so the destructor resets it before
    // either of them.
    if (engine_) activity_ = std::make_unique<AppActivityServices>(*engine_, deviceMonitor_.get(), workers_);

    CopySheetPresenter::Setup copying;
    copying.engine = engine();
    copying.flows = flows_.get();
    copying.monitor = deviceMonitor_.get();
    copying.workers = workers_;
    copying.gui = gui_;
    copying.notify = [notifier = std::weak_ptr<Notifier>(notifier_)](const std::string& description) {
        if (auto n = notifier.lock()) n->postDeviceProblem(description);
    };
    copySheets_ = std::make_unique<CopySheetPresenter>(std::move(copying));

    // The services gathered here are only stored; they run when a library window starts up. That
    // is why they can capture `this` and read members that are set further down or change later.
    WindowStartUp::Setup startUp;
    startUp.options = options_;
    startUp.engine = engine();
    startUp.preferences = preferences_.get();
    startUp.standardDefaults = Preferences::standardIfPlain(options_, *preferences_);
    startUp.flows = flows_.get();
    startUp.workers = workers_;
    startUp.gui = gui_;
    startUp.out = environment_.out;
    startUp.services.attachNotifier = [this](LibraryWindow&) {
        // Set even without an engine, since showKindleAddress needs to know only that a library
        // window has started.
        libraryStarted_ = true;
        if (engine_) notifier_->attach([this] { windows_->open(Scene::importHistory); }, engine_->readStates());
    };
    startUp.services.clearWatchdog = [this] {
        if (watchdog_) watchdog_->clear();
    };
    startUp.services.startDeviceMonitor = [this] {
        if (!deviceMonitor_ || !engine_) return;
        // Called for a device with what the monitor recorded about it. It answers the id of the
        // connection's device, or none when there is no sender or no connection was made.
        deviceMonitor_->start([sender = engine_->sender(), gui = gui_, notifier = std::weak_ptr<Notifier>(notifier_)](
                                  const libraryfs::MountedDevice& device, const DeviceMonitor::Recorded& recorded,
                                  std::stop_token stop) -> std::optional<std::int64_t> {
            if (!sender) return std::nullopt;
            auto connection = sender->deviceConnected(device, recorded, stop);
            if (!connection) return std::nullopt;
            // markedRead() is read here and only its result travels, because the connection ends
            // with this call while the notice waits for the GUI thread.
            gui->post([notifier, marked = connection->markedRead()] {
                if (auto n = notifier.lock()) n->postReadChanges(marked);
            });
            return connection->device.id;
        });
    };
    startUp.services.startAssistant = [this] {
        AssistantHost::Setup assistant;
        assistant.engine = engine();
        assistant.dataDirectory = services_.dataDirectory;
        assistant.options = options_;
        assistant.version = version();
        assistant.monitor = deviceMonitor_.get();
        assistant.preferences = assistantPreferences(*preferences_);
        AppAssistantScreen::Setup screen;
        screen.engine = engine();
        screen.preferences = preferences_.get();
        // True for every launch that isn't ordinary.
        screen.harness = !options_.isOrdinary();
        assistant.screen = std::make_shared<AppAssistantScreen>(std::move(screen));
        assistant.worker = workers_;
        assistant.quit = [] { quitApplication(); };
        AssistantHost::startAssistant(std::move(assistant));
    };
    // Each library window gets its own opener. It points straight into that window's state, so it
    // must not be used after the window is deleted.
    startUp.services.makeOpener = [this](LibraryWindow& window) -> std::shared_ptr<BookOpener> {
        LibraryBookOpener::Setup setup;
        setup.engine = engine();
        setup.state = &window.state();
        setup.preferences = preferences_.get();
        setup.openWindow = [this](Scene scene, std::optional<std::int64_t> value) { windows_->open(scene, value); };
        setup.readers = environment_.readers;
        setup.workers = workers_;
        setup.gui = gui_;
        return std::make_shared<LibraryBookOpener>(std::move(setup));
    };
    // On unless the environment says no. The loop it starts is stopped by the destructor before
    // the engine is.
    if (environment_.warmReader.value_or(true))
        startUp.services.readerWarmUp = [this](LibraryWindow&) {
            if (!engine()) return;
            ReaderPage::tickLoop(ReaderEnvironment::of(*engine(), *preferences_, workers_,
                                                       std::make_shared<platform::GuiClock>()),
                                 [jobs = engine()->jobs()] { return ReaderPage::isAppBusy(*jobs); });
        };
    // A launch run needs a catalog, so a failed open leaves launchRun_ empty even if the options
    // ask for one.
    if (engine_) {
        LaunchHarness::Setup run;
        run.options = options_;
        run.engine = engine();
        run.watchdog = watchdog_.get();
        run.preferences = preferences_.get();
        run.workers = workers_;
        run.devices = [this] { return deviceMonitor_.get(); };
        run.bookMenu = [this](const std::vector<std::int64_t>& ids) {
            // The menu's items reach the commands weakly: the menu keeps them alive.
            auto commands = std::make_shared<LibraryBookCommands>(bookActions_);
            // The ids decide which books the menu acts on, and the commands must outlive this
            // function for its items to work.
            auto menu = commands->contextMenu(ids, false, true);
            // The handler does nothing when called; its capture is the point. The connection owns
            // a reference to the commands and lets go of it when the menu is destroyed.
            QObject::connect(menu.get(), &QObject::destroyed, [commands] {});
            return menu;
        };
        run.entry = entry_.get();
        run.quit = [] { quitApplication(); };
        // The notifier is looked up on each call; once it is reset the answer is an empty list.
        run.notices = [this] { return notifier_ ? notifier_->posted() : std::vector<std::string>{}; };
        // make may answer nothing, and then no launch run is set for the start-up.
        launchRun_ = LaunchHarness::make(std::move(run));
        if (launchRun_)
            startUp.services.startLaunchRun = [this](LibraryWindow& window) { return launchRun_->start(window); };
    }
    // Comes last because the setup is moved in: a service assigned after this line would never
    // reach the start-up.
    startUp_ = std::make_unique<WindowStartUp>(std::move(startUp));
}

// Works backwards from the users to what they use. Many parts hold bare pointers to the engine,
// the monitor or the preferences, so check who still points to a member before moving its reset.
TomeryApp::~TomeryApp() {
    // Goes first: it was given bare pointers to the engine, the entry, the preferences and the
    // watchdog.
    launchRun_.reset();
    // Library windows follow the catalog: they go before the engine stops.
    for (auto* window : windows_->windows(Scene::library)) delete window;
    for (auto* window : windows_->windows(Scene::settings)) delete window;
    for (auto* window : windows_->windows(Scene::reader)) delete window;
    // This and the copy sheets hold bare pointers to the device monitor, so both go before it.
    activity_.reset();
    copySheets_.reset();
    deviceMonitor_.reset();
    // Only asked to stop here, while the engine still runs; the object itself is freed after the
    // engine has stopped.
    startUp_->requestStop();
    // Both were built on the engine's own services, so they go while it is still running.
    deletion_.reset();
    readState_.reset();
    // The warm-up holds the engine's stores.
    ReaderPage::stopTickLoop();
    ReaderPage::dropSpare();
    // Stops the engine but doesn't destroy it; engine_ lives on until the members are destroyed.
    if (engine_) engine_->stop();
    startUp_.reset();
    windows_.reset();
    entry_.reset();
    flows_.reset();
    importWindows_.reset();
    notifier_.reset();
    // Last, because the parts reset above share these workers and may still have had work on them.
    workers_->stop();
}

// Builds a new window for a scene and gives it either a menu bar (library windows) or the bare
// shortcuts (all others). The reader takes `value` as its book id and the plain SceneWindow keeps
// it; the other windows ignore it.
QWidget* TomeryApp::makeWindow(Scene scene, std::optional<std::int64_t> value) {
    if (scene == Scene::library) {
        LibraryWindow* window = nullptr;
        if (engine_) {
            LibraryWindow::Context context;
            context.options = options_;
            context.engine = engine();
            context.preferences = preferences_.get();
            context.flows = flows_.get();
            context.activity = activity_.get();
            context.workers = workers_;
            context.gui = gui_;
            context.openWindow = [this](Scene scene, std::optional<std::int64_t> value) { windows_->open(scene, value); };
            // startUp_ is read when the window calls this, not while the window is being built.
            context.startUp = [this](LibraryWindow& w) { startUp_->run(w); };
            context.devices = deviceMonitor_.get();
            context.connectedDevices = connectedDevices_.get();
            // The commands and the window need each other: the window's context wants the
            // commands, and the commands want the window's state. So they are made without a
            // state, and setState follows once the window exists.
            auto commands = std::make_shared<LibraryBookCommands>(bookActions_);
            context.table.commands = commands;
            // Every book list of a script launch tells the scripts what it shows.
            if (options_.script) context.probe = LaunchHarness::listProbe();
            window = new LibraryWindow(std::move(context));
            commands->setState(&window->state());
            // The menu bar has to be in place before BookMenuCommands, which works on the bar it
            // gets from the window.
            window->setMenuBar(commands_->makeMenuBar(window));
            // The window's own Undo and Redo go into its Edit menu.
            new BookMenuCommands(*window->menuBar(), *window, window->state(), commands, window->undoAction(),
                                 window->redoAction());
            if (copySheets_) copySheets_->attach(*window);
            return window;
        }
        // No catalog: the window gets only the error text and a menu bar, with no start-up, book
        // commands or copy sheets.
        window = new LibraryWindow(openError_);
        window->setMenuBar(commands_->makeMenuBar(window));
        return window;
    }
    if (scene == Scene::settings) {
        SettingsWindow::Setup settings;
        settings.engine = engine();
        settings.preferences = preferences_.get();
        settings.workers = workers_;
        settings.gui = gui_;
        settings.clock = std::make_shared<platform::GuiClock>();
        // The first window on screen that isn't a settings window and is wider than 300 comes forward.
        const auto bringLibraryForward = [] {
            for (auto* window : QApplication::topLevelWidgets()) {
                if (!window->isVisible() || window->objectName().startsWith("settings") || window->width() <= 300)
                    continue;
                window->raise();
                window->activateWindow();
                break;
            }
        };
        settings.showRecentlyDeleted = [this, bringLibraryForward] {
            // The place is requested before a library window is raised.
            flows_->requestRecentlyDeleted();
            bringLibraryForward();
        };
        settings.quit = [] { quitApplication(); };
        settings.showInLibrary = [this, bringLibraryForward](const catalog::BookFilter& place) {
            // Every open library window shows the place.
            flows_->requestLibrary(place);
            bringLibraryForward();
        };
        // Shared with the monitor's signals set up in the constructor, so the settings follow
        // devices as they come and go.
        settings.connected = connectedDevices_;
        settings.openWindow = [this](Scene scene) { windows_->open(scene); };
        settings.panel = environment_.filePanel;
        settings.mailAccounts = mailAccounts_;
        settings.mailPasswords = mailPasswords_;
        settings.printResult = [out = environment_.out](const std::string& line) { *out << line << std::endl; };
        auto* window = new SettingsWindow(std::move(settings));
        commands_->addShortcuts(window);
        return window;
    }
    if (scene == Scene::reader) {
        ReaderWindow::Setup reader;
        reader.bookID = value;
        // Without an engine the reader's environment keeps its default value.
        if (engine_)
            reader.environment =
                ReaderEnvironment::of(*engine_, *preferences_, workers_, std::make_shared<platform::GuiClock>());
        reader.preferences = preferences_.get();
        reader.openSettings = [this] { windows_->open(Scene::settings); };
        auto* window = new ReaderWindow(std::move(reader));
        commands_->addShortcuts(window);
        return window;
    }
    QWidget* window = nullptr;
    // These two scenes come from the import factory. Any other scene that gets this far falls
    // through to the plain window.
    if (scene == Scene::aiFixes && importWindows_) window = importWindows_->makeAIFixes();
    else if (scene == Scene::importHistory && importWindows_) window = importWindows_->makeImportHistory();
    else window = new SceneWindow(scene, value);
    commands_->addShortcuts(window);
    return window;
}

LibraryWindow* TomeryApp::showFirstWindow() {
    return qobject_cast<LibraryWindow*>(windows_->open(Scene::library, std::nullopt, options_.background));
}

// Does nothing when no library window is open; handle checks for that case itself and opens one.
void TomeryApp::activate() {
    if (auto* window = windows_->frontmostLibrary()) {
        // A window opened in the background (minimized, without the focus) comes back as an ordinary one.
        window->setAttribute(Qt::WA_ShowWithoutActivating, false);
        // Clears only the minimized flag and adds the active one, so a maximized window that was
        // minimized comes back maximized.
        window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
        window->show();
        window->raise();
        window->activateWindow();
    }
}

// An empty request only brings the app forward. Otherwise the parts run in a fixed order: files,
// then the search, then the items to open. The entry's answers are dropped, so a part it refuses
// gives no message here.
void TomeryApp::handle(const DesktopRequest& request) {
    if (request.empty()) {
        if (windows_->frontmostLibrary()) activate();
        else windows_->open(Scene::library);
        return;
    }
    if (!request.add.empty()) {
        QStringList locations;
        for (const auto& item : request.add) {
            // Valid text goes on unchanged, and so does anything that doesn't start with a slash.
            // Only an absolute path with bytes that aren't UTF-8 takes the long way below.
            if (!item.starts_with('/') || metadata::text::isValidUTF8(item)) {
                locations << QString::fromStdString(item);
                continue;
            }
            // A path that isn't UTF-8 can't travel as text; as a file: address its escapes keep every byte.
            std::string url = "file://";
            for (const char c : item) url += c == '/' ? std::string("/") : metadata::text::percentEncoded({&c, 1});
            locations << QString::fromStdString(url);
        }
        (void)entry_->addFiles(locations);
    }
    if (request.search) (void)entry_->search(QString::fromStdString(*request.search));
    // An address that names no item is skipped, and the rest still run.
    for (const auto& address : request.open)
        if (auto item = DesktopRequest::itemOf(address)) (void)entry_->continueActivity(QString::fromStdString(*item));
}

void TomeryApp::showUpdateResult(const Updater::Result& result) {
    // A check of the schedule speaks only of a newer version.
    if (result.scheduled && result.kind != Updater::Result::Kind::newer) return;
    // Made on the heap and deleted when it closes, because it stays on screen after this function
    // returns. The parent is null when no library window is open.
    auto* box = new QMessageBox(windows_->frontmostLibrary());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle("Check for Updates");
    box->setTextFormat(Qt::PlainText);
    QString text;
    switch (result.kind) {
    case Updater::Result::Kind::newer: {
        text = QString("Tomery %1 is available.").arg(QString::fromStdString(result.version));
        box->setIcon(QMessageBox::Information);
        box->setInformativeText(QString("You have version %1. Install it with your package manager.")
                                    .arg(QString::fromStdString(version())));
        if (!result.page.empty()) {
            auto* page = box->addButton("Open Page", QMessageBox::ActionRole);
            const auto url = QUrl(QString::fromStdString(result.page));
            // The address is copied into the handler, since `result` may be gone by the time of
            // the click. With the box as context, the connection ends when the box does.
            connect(page, &QPushButton::clicked, box, [url] { QDesktopServices::openUrl(url); });
        }
        break;
    }
    case Updater::Result::Kind::upToDate:
        text = "Tomery is up to date.";
        box->setIcon(QMessageBox::Information);
        box->setInformativeText(QString("Version %1 is the newest.").arg(QString::fromStdString(version())));
        break;
    case Updater::Result::Kind::failed:
        text = "Tomery can't check for updates.";
        box->setIcon(QMessageBox::Warning);
        box->setInformativeText(QString::fromStdString(result.message));
        break;
    }
    box->setText(text);
    // Escape, the title bar's close and a quit dismiss the box as OK does.
    box->setEscapeButton(box->addButton(QMessageBox::Ok));
    // Shows the box without waiting for an answer, so the signal below goes out while it is still
    // open.
    box->open();
    emit updateCheckShown(text);
}

}  // namespace tomery::app
