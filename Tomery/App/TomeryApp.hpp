#pragma once
// Tomery/App/: the app's shell around its windows. The entry's launch options and what they do once a window
// exists (the windows' start-up), the services each launch gets (the real ones, or stand-ins such as the open
// recorder and the recording poster), the hang watchdog of test launches, the preferences, the updater, notices,
// the desktop entry and its requests, the window router and the menu commands. The views live in the feature
// folders; the scripted runs in Harness/, which the app reaches only through LaunchHarness.hpp.
//
// The app: made once on the GUI thread before any window. It reads the launch options, chooses the data
// directory and what each outside service is in this launch, and opens the one engine of the process; the
// outcome, an engine or the error that prevented it, stays for the life of the process. It owns the preferences,
// the notifier, the windows, the menu commands, the desktop entry, the updater and, in measurement and script
// launches, the hang watchdog. Engine callbacks reach the notifier on the GUI thread.
#include "AppCommands.hpp"
#include "Tomery/Books/BookDeletion.hpp"
#include "Tomery/Books/BookFlows.hpp"
#include "Tomery/Books/BookOpener.hpp"
#include "Tomery/Books/BookReadState.hpp"
#include "Tomery/Common/ConnectedDevices.hpp"
#include "Tomery/Books/LibraryBookCommands.hpp"
#include "DesktopEntryService.hpp"
#include "DesktopRequest.hpp"
#include "Tomery/Devices/DeviceMonitor.hpp"
#include "HangWatchdog.hpp"
#include "Tomery/Common/LaunchOptions.hpp"
#include "LaunchServices.hpp"
#include "Notifier.hpp"
#include "SystemEntry.hpp"
#include "Tomery/Common/TestDisplay.hpp"
#include "Updater.hpp"
#include "WindowRouter.hpp"
#include "WindowStartUp.hpp"
#include "Platform/DesktopNotifications.hpp"
#include "Platform/DiskManager.hpp"
#include "Platform/GuiExecutor.hpp"
#include "Platform/PreferenceStore.hpp"

#include "Catalog/Threads/WorkerPool.hpp"

#include "LibraryFS/Engine/Engine.hpp"
#include "SendToKindle/MailAccountsFile.hpp"
#include "SendToKindle/MailPasswords.hpp"

#include <QDBusConnection>
#include <QObject>

#include <filesystem>
#include <iostream>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tomery::app {

class AppActivityServices;
class CopySheetPresenter;
class ImportWindowFactory;
class LaunchHarness;
class LibraryWindow;

class TomeryApp : public QObject {
    Q_OBJECT
public:
    // What the app takes from its surroundings; tests give their own.
    struct Environment {
        QDBusConnection bus = QDBusConnection::sessionBus();
        std::shared_ptr<FilePanel> filePanel;  // none: the Qt file dialog
        std::filesystem::path configFolder;    // empty: $XDG_CONFIG_HOME/Tomery
        std::filesystem::path defaultDataDirectory;  // empty: $XDG_DATA_HOME/Tomery
        bool registerDesktopService = true;
        std::string bundledFeed;  // the update feed this build was configured with
        // The screens a launch on a data directory places its first main window on; none: it stays put.
        const ScreenSource* testDisplay = &ScreenSource::system();
        // When the update checks run by themselves: the first after start-up, then one a day.
        struct {
            std::chrono::milliseconds first{std::chrono::minutes(1)};
            std::chrono::milliseconds every{std::chrono::hours(24)};
        } updateSchedule;
        std::ostream* out = &std::cout;  // where the recording poster prints
        // The disk service an ordinary launch watches and ejects through; none: UDisks2 on the system bus.
        std::shared_ptr<platform::DiskManager> disks;
        // The built-in reader's sessions; none: the app's own.
        std::shared_ptr<ReaderSessions> readers;
        // The data directory's lock, when the program's entry took it already; none: the engine takes it.
        std::shared_ptr<libraryfs::EngineLock> engineLock;
        // Whether a quiet app prepares the next reader page ahead of time; unset: it does.
        std::optional<bool> warmReader;
    };

    // The app's version ("0" when the build has none).
    static std::string version();

    TomeryApp(LaunchOptions options, Environment environment);
    ~TomeryApp() override;  // stops the engine's background work

    const LaunchOptions& options() const { return options_; }
    const LaunchServices& services() const { return services_; }
    // The engine; none when the catalog could not be opened.
    const libraryfs::Engine* engine() const { return engine_ ? &*engine_ : nullptr; }
    const std::optional<std::string>& openError() const { return openError_; }

    platform::PreferenceStore& preferences() { return *preferences_; }
    Notifier& notifier() { return *notifier_; }
    WindowRouter& windows() { return *windows_; }
    SystemEntry& entry() { return *entry_; }
    Updater& updater() { return *updater_; }
    AppCommands& commands() { return *commands_; }
    BookFlows& flows() { return *flows_; }
    // What the book commands act through; the deletion and read-state steps exist only with an engine.
    const std::shared_ptr<BookActions>& bookActions() const { return bookActions_; }
    HangWatchdog* watchdog() { return watchdog_.get(); }
    // Watches for e-readers: the desktop's removable volumes, or the launch's --device-volumes folder; none in
    // other launches or without an engine. It starts handing devices on with the first library window.
    DeviceMonitor* deviceMonitor() { return deviceMonitor_.get(); }
    CopySheetPresenter* copySheets() { return copySheets_.get(); }
    bool hasDesktopService() const { return desktopServiceRegistered_; }

    // The start-up work of the library windows.
    WindowStartUp& startUp() { return *startUp_; }
    // Opens the first library window.
    LibraryWindow* showFirstWindow();
    // Carries out what a desktop launch asked for; an empty request brings a library window forward.
    void handle(const DesktopRequest& request);

signals:
    void updateCheckShown(const QString& text);

private:
    QWidget* makeWindow(Scene scene, std::optional<std::int64_t> value);
    void showUpdateResult(const Updater::Result& result);
    void activate();
    static std::shared_ptr<catalog::WorkerPool> makeWorkers();

    LaunchOptions options_;
    Environment environment_;
    LaunchServices services_;
    std::shared_ptr<platform::GuiExecutor> gui_ = std::make_shared<platform::GuiExecutor>();
    // The app's own off-GUI work (hand-overs to the importer, Undo writes); stopped after its users.
    // Four: the window's reads keep a worker while imports and the start-up passes hold others. Each takes its heap's
    // room at once: a part of a whole list of 100,000 books takes ~40 MB on the worker reading it. The allocator's free
    // pages go back when the footprint grows past a bound (see makeWorkers).
    std::shared_ptr<catalog::WorkerPool> workers_ = makeWorkers();
    std::unique_ptr<platform::PreferenceStore> preferences_;
    std::unique_ptr<Updater> updater_;
    std::unique_ptr<platform::DesktopNotifications> notifications_;
    std::shared_ptr<Notifier> notifier_;
    std::unique_ptr<WindowRouter> windows_;
    std::unique_ptr<BookFlows> flows_;
    std::unique_ptr<ImportWindowFactory> importWindows_;  // presents the flows' sheets
    std::unique_ptr<BookDeletion> deletion_;
    std::unique_ptr<BookReadState> readState_;
    std::shared_ptr<BookActions> bookActions_ = std::make_shared<BookActions>();
    std::unique_ptr<SystemEntry> entry_;
    std::unique_ptr<DesktopEntryService> desktopService_;
    bool desktopServiceRegistered_ = false;
    std::unique_ptr<AppCommands> commands_;
    std::unique_ptr<HangWatchdog> watchdog_;
    std::unique_ptr<WindowStartUp> startUp_;
    std::optional<libraryfs::Engine> engine_;
    std::optional<std::string> openError_;
    std::shared_ptr<DeviceMonitor> deviceMonitor_;
    std::shared_ptr<ConnectedDevices> connectedDevices_ = std::make_shared<ConnectedDevices>();
    // The Send to Kindle accounts the settings edit: the mailer's own in an ordinary launch, else a file in the
    // data directory with passwords in memory.
    std::optional<sendtokindle::MailAccountsFile> mailAccounts_;
    std::shared_ptr<sendtokindle::MailPasswords> mailPasswords_;
    // Whether a library window has started: before that, asking for the Kindle address only beeps.
    bool libraryStarted_ = false;
    std::unique_ptr<AppActivityServices> activity_;
    std::unique_ptr<CopySheetPresenter> copySheets_;
    std::unique_ptr<LaunchHarness> launchRun_;
};

}  // namespace tomery::app
