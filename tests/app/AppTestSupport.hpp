#pragma once
// The app tests' ground: an offscreen QApplication in a sandboxed home (HOME, the XDG folders and TMPDIR point
// into a private folder removed at exit), launch options and engines on temporary data directories, widgets found
// by accessible name, screenshots in the build tree's test-artifacts/, a private session bus and runs of the real
// program. (A loopback HTTP server for tests is testsupport::LoopbackHTTP.)
#include "Tomery/Common/LaunchOptions.hpp"
#include "Tomery/App/TomeryApp.hpp"

#include "Catalog/Database/TomeryDatabase.hpp"
#include "LibraryFS/Engine/Engine.hpp"

#include <QDBusConnection>
#include <QProcess>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace apptest {

// Makes the sandbox and the application once per process.
void ensureApplication();
// The sandbox folder (HOME is its "home").
const std::filesystem::path& sandbox();

// Launch options from switches (the program name is added in front).
tomery::app::LaunchOptions options(std::vector<std::string> switches);

// An engine on a data directory, with no outside services.
tomery::libraryfs::Engine openEngine(const std::filesystem::path& dataDirectory,
                                     std::function<void(const tomery::catalog::JobEnd&)> jobEnded = {});

// Adds a minimal book row; its id.
std::int64_t addBook(const tomery::libraryfs::Engine& engine, const std::string& title);
// The detail of the newest job with that title; empty while there is none or it has no detail yet.
std::string jobDetail(const tomery::libraryfs::Engine& engine, const std::string& title);

// Runs the event loop until `done` holds or the time is up; answers `done()`.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The widget (root included) whose accessible name is `name`.
template <class T = QWidget>
T* findByAccessibleName(QWidget* root, const QString& name) {
    if (!root) return nullptr;
    if (auto* self = qobject_cast<T*>(root); self && root->accessibleName() == name) return self;
    for (auto* child : root->findChildren<T*>())
        if (child->accessibleName() == name) return child;
    return nullptr;
}
// Every visible top-level window.
std::vector<QWidget*> visibleWindows();

// Saves the widget's picture as test-artifacts/<name>.png in the build tree; answers the file.
std::filesystem::path screenshot(QWidget* widget, const std::string& name);

// The texts of the labels under the widget that could show their text as markup (not plain text).
QStringList markupLabels(QWidget* root);

// A session bus of the test's own (dbus-daemon), ended with the object.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    // False only where dbus-daemon isn't installed; one that is but won't start is a failure.
    bool isInstalled() const { return installed_; }
    bool isRunning() const { return !address_.isEmpty(); }
    // What the daemon printed when it gave no address.
    std::string failure() const { return failure_.toStdString(); }
    const QString& address() const { return address_; }
    // A new connection to the bus under its own name.
    QDBusConnection connect(const QString& name) const;

private:
    QProcess daemon_;
    QString address_;
    QString failure_;
    bool installed_ = false;
    std::vector<QString> connections_;
};

// A run of the real program in the sandbox.
struct ProgramRun {
    int exitCode = -1;
    bool finished = false;
    std::string out;
    std::string err;
};
std::filesystem::path programPath();
// The sandbox's environment for a child, with `overrides` (NAME=value; a value-less NAME removes it).
QProcessEnvironment programEnvironment(const std::vector<std::string>& overrides = {});
ProgramRun runProgram(const std::vector<std::string>& arguments, std::chrono::milliseconds limit,
                      const std::vector<std::string>& environment = {});
// The real program started offscreen in the sandbox with `arguments` (and `environment` as for
// programEnvironment), left running for the test to end.
std::unique_ptr<QProcess> startProgram(const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment = {});
// The same for another program of the build.
ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      std::chrono::milliseconds limit, const std::vector<std::string>& environment = {});

// The catalog a run of the real program keeps in its data directory, opened beside the run to read what it did.
struct ProgramCatalog {
    explicit ProgramCatalog(const std::filesystem::path& dataDirectory);
    // The first value of the query's first row, as text; empty for no row, NULL or a failed read.
    std::string text(const std::string& sql) const;

    std::shared_ptr<tomery::catalog::DatabasePool> database;  // none when it couldn't be opened
    std::string failure;                                       // why not
};

// The base fixture: the application exists; each test gets a fresh temporary folder.
class AppTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ensureApplication(); }
    void SetUp() override;
    void TearDown() override;

    // A TomeryApp for these switches; its preferences and default data folder stay inside the test's folder.
    std::unique_ptr<tomery::app::TomeryApp> makeApp(std::vector<std::string> switches,
                                                    tomery::app::TomeryApp::Environment environment = {});

    std::filesystem::path folder;  // removed after the test
};

}  // namespace apptest
