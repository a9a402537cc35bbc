/*
 * Gives the app tests a private world: a temporary sandbox with its own home, settings and runtime
 * folders, one offscreen QApplication for the whole process, and a folder per test inside it.
 * ensureApplication must come first, since the environment it sets is what the engines, the
 * private bus and the started programs inherit. AppTest calls it in SetUp, builds apps whose unset
 * paths point into the test's folder, and clears up in TearDown. The rest waits by running the
 * event loop, fills or reads catalogs, and runs the built program with a changed environment.
 */
#include "AppTestSupport.hpp"

#include "TestSupport.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QLabel>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

namespace apptest {

namespace {

// Empty until ensureApplication has made the sandbox. The remover relies on that to leave the disk
// alone when there is none.
std::filesystem::path& sandboxPath() {
    static std::filesystem::path path;
    return path;
}

// Deletes the sandbox when the process's static objects are destroyed. Errors are swallowed, as a
// destructor at exit has no one to report them to.
struct SandboxRemover {
    ~SandboxRemover() {
        std::error_code ignored;
        if (!sandboxPath().empty()) std::filesystem::remove_all(sandboxPath(), ignored);
    }
};

}  // namespace

// Does its work once per process and returns at once when an application exists. The variables are
// set before QApplication is constructed, because Qt picks its platform at that point.
void ensureApplication() {
    if (QApplication::instance()) return;
    // The path is made before the remover, so that it is destroyed after the remover has used it.
    (void)sandboxPath();
    static SandboxRemover remover;
    std::random_device random;
    // The process id and a random number keep test programs running side by side out of each
    // other's folders.
    auto base = std::filesystem::temp_directory_path() / ("tomery-app-test-" + std::to_string(getpid()) + "-" +
                                                          std::to_string(random()));
    std::filesystem::create_directories(base);
    sandboxPath() = base;
    for (const auto& [name, sub] : std::vector<std::pair<const char*, const char*>>{
             {"HOME", "home"}, {"XDG_CONFIG_HOME", "home/.config"}, {"XDG_DATA_HOME", "home/.local/share"},
             {"XDG_CACHE_HOME", "home/.cache"}, {"XDG_STATE_HOME", "home/.local/state"}, {"TMPDIR", "tmp"},
             {"XDG_RUNTIME_DIR", "runtime"}}) {
        std::filesystem::create_directories(base / sub);
        setenv(name, (base / sub).c_str(), 1);
    }
    // The XDG rules ask for a runtime folder that only its owner can enter.
    std::filesystem::permissions(base / "runtime", std::filesystem::perms::owner_all);
    // Never the person's session bus: tests that need a bus start their own.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (base / "runtime" / "no-bus").string()).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps referring to argc and argv for as long as it lives, so they are static
    // and not locals of this call.
    static int argc = 1;
    static char name[] = "tomery-tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives until the process ends
    QApplication::setApplicationName("Tomery");
}

const std::filesystem::path& sandbox() { return sandboxPath(); }

// Puts a program name in front, where argv[0] would be, so callers list only the switches.
tomery::app::LaunchOptions options(std::vector<std::string> switches) {
    switches.insert(switches.begin(), "tomery");
    return tomery::app::LaunchOptions::parse(switches);
}

// Opens an engine without an app around it. A failure is thrown, so the test ends with the
// engine's own description; the caller stops the engine before something else opens the directory.
tomery::libraryfs::Engine openEngine(const std::filesystem::path& dataDirectory,
                                     std::function<void(const tomery::catalog::JobEnd&)> jobEnded) {
    tomery::libraryfs::Engine::Setup setup;
    setup.folder = dataDirectory;
    setup.jobEnded = std::move(jobEnded);
    auto engine = tomery::libraryfs::Engine::open(std::move(setup));
    if (!engine) throw std::runtime_error(engine.error().description());
    return std::move(*engine);
}

// The newest job of that title wins, as ids are sorted downwards. A failed read, no such job and a
// missing detail all give an empty string.
std::string jobDetail(const tomery::libraryfs::Engine& engine, const std::string& title) {
    auto detail = engine.database()->read([&](tomery::catalog::Connection& c) {
        return c.fetchValue<std::string>("SELECT \"detail\" FROM \"jobs\" WHERE \"title\" = ? ORDER BY \"id\" DESC",
                                         {title});
    });
    return detail && *detail ? **detail : std::string();
}

// Makes a catalog row only: "Emma" gets the path /nowhere/Emma.epub and no file exists behind it.
// Tests that move or read real files add a sample book instead.
std::int64_t addBook(const tomery::libraryfs::Engine& engine, const std::string& title) {
    using tomery::catalog::Connection;
    auto id = engine.database()->write([&](Connection& c) -> tomery::catalog::DbResult<std::int64_t> {
        auto inserted = c.execute(
            "INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", "
            "\"author\", \"authorSort\", \"authorLastNameSort\", \"addedAt\") VALUES (?, 1, 1, ?, ?, '', '', '', 1)",
            {"/nowhere/" + title + ".epub", title, title});
        if (!inserted) return std::unexpected(inserted.error());
        // Asked within the same write as the insert, so the highest id is the row just added.
        auto last = c.fetchValue<std::int64_t>("SELECT max(\"id\") FROM \"books\"");
        if (!last) return std::unexpected(last.error());
        return last->value_or(0);
    });
    if (!id) throw std::runtime_error(id.error().description());
    return *id;
}

// Keeps the error in `failure` instead of throwing. Without a database, text answers with an empty
// string, so a test should look at `failure` first.
ProgramCatalog::ProgramCatalog(const std::filesystem::path& dataDirectory) {
    auto opened = tomery::catalog::TomeryDatabase::open(dataDirectory);
    if (opened) database = *opened;
    else failure = opened.error().description();
}

std::string ProgramCatalog::text(const std::string& sql) const {
    if (!database) return {};
    auto value = database->read([&](tomery::catalog::Connection& c) { return c.fetchValue<std::string>(sql); });
    return value && *value ? **value : std::string();
}

// The condition is tested before the clock, so one that already holds returns true without running
// any events. Between tests the event loop has to turn, or queued signals and timers on this
// thread would never arrive and the wait would block what it waits for. A condition that is never
// true makes it a plain pause.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

std::vector<QWidget*> visibleWindows() {
    std::vector<QWidget*> windows;
    for (auto* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->isWindow()) windows.push_back(widget);
    return windows;
}

// Qt's default AutoText counts as markup too, since it shows text that looks like HTML as rich
// text. Only labels set to PlainText are left out.
QStringList markupLabels(QWidget* root) {
    QStringList found;
    for (const auto* label : root->findChildren<QLabel*>())
        if (!label->text().isEmpty() && label->textFormat() != Qt::PlainText) found << label->text();
    return found;
}

// Saved under the build folder and not in the sandbox, so the picture is still there after the
// run.
std::filesystem::path screenshot(QWidget* widget, const std::string& name) {
    const std::filesystem::path folder = testsupport::buildDir() / "test-artifacts";
    std::filesystem::create_directories(folder);
    const auto file = folder / (name + ".png");
    widget->grab().save(QString::fromStdString(file.string()));
    return file;
}

// Starts a D-Bus daemon of the test's own and waits for the address it prints. When the daemon
// can't be started, installed_ is not set here and the rest is skipped, so a missing daemon can be
// told from one that started and then failed.
PrivateBus::PrivateBus() {
    // Our own configuration: the stock session one looks the user up in the password database, and a
    // build machine may run us under a uid it doesn't list. The socket lies in the test's private runtime
    // folder, so anonymous peers are only this test's own connections.
    const auto runtime = sandbox() / "runtime";
    const auto config = runtime / "test-bus.conf";
    {
        std::ofstream out(config);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:dir="
            << runtime.string()
            << "</listen>\n"
               "  <auth>ANONYMOUS</auth>\n"
               "  <allow_anonymous/>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
    }
    daemon_.setProgram("dbus-daemon");
    // Without --nofork the daemon would leave this process object and could not be ended through
    // it. --print-address=1 sends the address to standard output, which is read below.
    daemon_.setArguments(
        {"--config-file=" + QString::fromStdString(config.string()), "--nofork", "--nopidfile", "--print-address=1"});
    daemon_.start();
    if (!daemon_.waitForStarted(5000)) return;
    installed_ = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    QByteArray line;
    while (!line.contains('\n') && std::chrono::steady_clock::now() < end) {
        daemon_.waitForReadyRead(200);
        line += daemon_.readAllStandardOutput();
    }
    address_ = QString::fromUtf8(line.left(line.indexOf('\n'))).trimmed();
    // No address within ten seconds means the bus is unusable, and the daemon's own words become
    // the reason.
    if (address_.isEmpty()) failure_ = QString::fromUtf8(daemon_.readAllStandardError()).trimmed();
}

// Connections are dropped by name before the daemon goes, because Qt keeps them for the whole
// process and not per bus object.
PrivateBus::~PrivateBus() {
    for (const auto& name : connections_) QDBusConnection::disconnectFromBus(name);
    if (daemon_.state() != QProcess::NotRunning) {
        daemon_.terminate();
        if (!daemon_.waitForFinished(3000)) daemon_.kill();
        daemon_.waitForFinished(3000);
    }
}

// The name is noted for the destructor, which is why constness is cast away. Names are shared
// across the process, so each connection needs its own.
QDBusConnection PrivateBus::connect(const QString& name) const {
    const_cast<PrivateBus*>(this)->connections_.push_back(name);
    return QDBusConnection::connectToBus(address_, name);
}

std::filesystem::path programPath() { return testsupport::builtProgram("tomery"); }

// Starts from this process's environment, sandbox included, and applies the entries in order, so a
// later one wins. The split is at the first "=": "A=unix:path=/x" sets A to unix:path=/x.
QProcessEnvironment programEnvironment(const std::vector<std::string>& overrides) {
    auto environment = QProcessEnvironment::systemEnvironment();
    for (const auto& entry : overrides) {
        const auto equals = entry.find('=');
        if (equals == std::string::npos) environment.remove(QString::fromStdString(entry));
        else environment.insert(QString::fromStdString(entry.substr(0, equals)),
                                QString::fromStdString(entry.substr(equals + 1)));
    }
    return environment;
}

std::unique_ptr<QProcess> startProgram(const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment) {
    auto process = std::make_unique<QProcess>();
    process->setProgram(QString::fromStdString(programPath().string()));
    QStringList list;
    for (const auto& argument : arguments) list << QString::fromStdString(argument);
    process->setArguments(list);
    auto overrides = environment;
    // Goes in front, so a caller's own entry for the platform still overrides it.
    overrides.insert(overrides.begin(), "QT_QPA_PLATFORM=offscreen");
    process->setProcessEnvironment(programEnvironment(overrides));
    process->start();
    EXPECT_TRUE(process->waitForStarted(5000));
    return process;
}

ProgramRun runProgram(const std::vector<std::string>& arguments, std::chrono::milliseconds limit,
                      const std::vector<std::string>& environment) {
    return runProgram(programPath(), arguments, limit, environment);
}

// Waits for the program to end and kills it at the limit, leaving `finished` false. Output is
// collected in both cases, so a test can show what a stuck program had said.
ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      std::chrono::milliseconds limit, const std::vector<std::string>& environment) {
    QProcess process;
    process.setProgram(QString::fromStdString(program.string()));
    QStringList list;
    for (const auto& argument : arguments) list << QString::fromStdString(argument);
    process.setArguments(list);
    process.setProcessEnvironment(programEnvironment(environment));
    process.start();
    ProgramRun run;
    run.finished = process.waitForFinished(static_cast<int>(limit.count()));
    if (!run.finished) {
        process.kill();
        process.waitForFinished(3000);
    }
    // A crash or a kill has no exit code worth comparing, so it becomes -1 and can't be taken for
    // success.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput().toStdString();
    run.err = process.readAllStandardError().toStdString();
    return run;
}

// Numbers the folders test-1, test-2 and so on within the process, so tests never share files even
// if a removal failed.
void AppTest::SetUp() {
    ensureApplication();
    static int counter = 0;
    folder = sandbox() / ("test-" + std::to_string(++counter));
    std::filesystem::create_directories(folder);
}

// Windows are closed and their events handled before the folder goes, so they don't work on files
// that have vanished.
void AppTest::TearDown() {
    for (auto* widget : QApplication::topLevelWidgets()) widget->close();
    QApplication::processEvents();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// Fills in only what the test left open, so a test can still pass its own folders, bus or screens.
// Nothing falls back to the person's settings or library, and without a connected bus no desktop
// service is registered.
std::unique_ptr<tomery::app::TomeryApp> AppTest::makeApp(std::vector<std::string> switches,
                                                         tomery::app::TomeryApp::Environment environment) {
    if (environment.configFolder.empty()) environment.configFolder = folder / "config";
    if (environment.defaultDataDirectory.empty()) environment.defaultDataDirectory = folder / "default-data";
    if (!environment.bus.isConnected()) environment.registerDesktopService = false;
    // The test's own screen is the offscreen one: a test that looks at the placement gives its screens.
    if (environment.testDisplay == &tomery::app::ScreenSource::system()) environment.testDisplay = nullptr;
    // Reader pages are prepared only where a test asks for it.
    if (!environment.warmReader) environment.warmReader = false;
    return std::make_unique<tomery::app::TomeryApp>(options(std::move(switches)), std::move(environment));
}

}  // namespace apptest
