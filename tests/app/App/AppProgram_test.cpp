/*
 * Runs the built programs as real processes and judges them from outside, by exit codes, printed
 * text, sockets, /proc and the catalog they write. Most tests start a long-running instance, wait
 * until "Release Cache" appears in its data folder as the sign that startup has come far enough,
 * then open the same catalog beside it and poll SQL until the expected rows are there. Launches
 * that must end by themselves go through runProgram, whose time limit turns a hang into a failure.
 * The helpers that read /proc and socket credentials tell which process serves a library when
 * several are alive. An instance has to be ended before another launch on its data folder can open
 * that library itself.
 */
#include "AppTestSupport.hpp"

#include "../devices/KindleVolumes.hpp"
#include "Metadata/BookMetadata.hpp"

#include "TestSupport.hpp"

#include <QProcess>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <set>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

using namespace std::chrono_literals;

namespace {

class AppProgramTest : public apptest::AppTest {
protected:
    // The running first instance, ended by the test.
    std::unique_ptr<QProcess> start(const std::vector<std::string>& arguments,
                                    const std::vector<std::string>& environment = {}) {
        return apptest::startProgram(arguments, environment);
    }
    // SIGTERM comes first so the app can close its library in order; after 5 seconds it is killed.
    // The last wait collects a killed process, so none is left running when the QProcess is
    // destroyed. If the process has already ended, kill and the last wait do nothing.
    void end(QProcess& process) {
        process.terminate();
        if (!process.waitForFinished(5000)) process.kill();
        process.waitForFinished(3000);
    }
};

TEST_F(AppProgramTest, ASecondLaunchOnTheSameDataDirectoryHandsOverAndExits) {
    TOMERY_REQUIRE_FIXTURES();
    const auto data = folder / "data";
    auto first = start({"--data-dir", data.string()});
    ASSERT_TRUE(apptest::waitUntil([&] { return std::filesystem::exists(data / "Release Cache"); }, 20s));
    // Give it the moment to listen (it does before opening the catalog, so this is generous).
    apptest::waitUntil([] { return false; }, 300ms);
    // The offscreen platform lets the launch get past Qt's start on a machine without a display.
    // Exit code 0 within 15 seconds means it found the first instance and left the book to it,
    // since an app with its own window would go on running.
    const auto second = apptest::runProgram(
        {"--data-dir", data.string(), "--add", testsupport::sampleBook("moby-dick.epub").string()}, 15s,
        {"QT_QPA_PLATFORM=offscreen"});
    EXPECT_TRUE(second.finished);
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(first->state(), QProcess::Running) << "the first one goes on";
    end(*first);
}

// What the catalog's files are on the disk: name, size and modification time of each.
std::vector<std::string> catalogStamps(const std::filesystem::path& data) {
    std::vector<std::string> stamps;
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
        struct stat st {};
        // SQLite may remove a side file between the listing and this call, so an entry that is
        // gone is left out. lstat looks at a link itself, not at what it leads to.
        if (::lstat(entry.path().c_str(), &st) != 0) continue;
        // A 4096-byte file changed 5 ns after second 1700000000 ends in "4096 1700000000.5". The
        // nanoseconds aren't padded, so the text is good for comparing two stamps but not as a
        // decimal number.
        stamps.push_back(entry.path().filename().string() + " " + std::to_string(st.st_size) + " " +
                         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
    }
    // directory_iterator has no fixed order, so two listings of an unchanged folder could differ
    // without the sort.
    std::sort(stamps.begin(), stamps.end());
    return stamps;
}

// A first app that doesn't answer (stopped, as by a debugger) keeps its library: a second launch never opens the
// catalog, says why and exits 1. Its request, sent once, is dropped: when the first goes on, it doesn't add the
// book the second launch gave up on, and takes the next launch's request again.
TEST_F(AppProgramTest, ASecondLaunchBesideAStoppedFirstNeverOpensTheCatalogAndItsRequestIsDropped) {
    TOMERY_REQUIRE_FIXTURES();
    namespace fs = std::filesystem;
    const auto data = folder / "data", runtime = folder / "runtime";
    fs::create_directories(runtime);
    // The XDG rules want a runtime folder that only its owner can enter, mode 0700.
    fs::permissions(runtime, fs::perms::owner_all);
    const std::string runtimeFolder = "XDG_RUNTIME_DIR=" + runtime.string();
    auto first = start({"--data-dir", data.string()}, {runtimeFolder});
    ASSERT_TRUE(apptest::waitUntil([&] { return fs::exists(data / "Release Cache"); }, 20s));
    // The hand-over socket is beside the lock, the user's alone.
    struct stat socketStat {};
    ASSERT_EQ(::lstat((data / "handover.sock").c_str(), &socketStat), 0);
    EXPECT_TRUE(S_ISSOCK(socketStat.st_mode));
    // The mask drops the file type and keeps the permission bits: 0600 lets the owner alone
    // connect.
    EXPECT_EQ(socketStat.st_mode & 0777, 0600u);
    EXPECT_TRUE(fs::is_empty(runtime));
    // A condition that is never true makes waitUntil a plain pause. Without it, writes left over
    // from opening could fall between the two stamps and be blamed on the second launch.
    apptest::waitUntil([] { return false; }, 500ms);  // the catalog settles after opening

    // SIGSTOP can't be caught, and a stopped process keeps its file locks and its listening
    // socket. The kernel still accepts connections for it, so the second launch gets through but
    // hears nothing back.
    ASSERT_EQ(::kill(static_cast<pid_t>(first->processId()), SIGSTOP), 0);
    const auto before = catalogStamps(data);
    const auto second = apptest::runProgram(
        {"--data-dir", data.string(), "--add", testsupport::sampleBook("moby-dick.epub").string()}, 30s,
        {"QT_QPA_PLATFORM=offscreen", runtimeFolder});
    // Both stamps are taken while the first app is stopped, so a difference can't be its own
    // doing. This one has to come before SIGCONT.
    const auto after = catalogStamps(data);
    ::kill(static_cast<pid_t>(first->processId()), SIGCONT);
    EXPECT_TRUE(second.finished) << "it gives up instead of running beside the first";
    EXPECT_EQ(second.exitCode, 1) << second.err;
    EXPECT_NE(second.err.find("Tomery is already open with this library and isn't answering"), std::string::npos)
        << second.err;
    EXPECT_EQ(after, before) << "the second launch touched nothing in the data directory";

    // A different book tells the two requests apart. Exit code 0 here shows that the first app
    // answers again after SIGCONT.
    const auto third = apptest::runProgram(
        {"--data-dir", data.string(), "--add", testsupport::sampleBook("hefty-water.epub").string()}, 15s,
        {"QT_QPA_PLATFORM=offscreen", runtimeFolder});
    EXPECT_EQ(third.exitCode, 0) << third.err;
    const apptest::ProgramCatalog catalog(data);
    ASSERT_TRUE(catalog.database) << catalog.failure;
    // group_concat over no rows is NULL in SQLite, so the wait below goes on until a first book is
    // in the table.
    const auto titles = [&] { return catalog.text("SELECT group_concat(\"title\", '|') FROM \"books\""); };
    ASSERT_TRUE(apptest::waitUntil([&] { return !titles().empty(); }, 60s));
    apptest::waitUntil([] { return false; }, 2s);  // time for a late import to show
    // Had the stopped app taken up the old request too, Moby-Dick would stand here as well, joined
    // by '|'.
    EXPECT_EQ(titles(), "Hefty Water") << "only the request of the launch that waited for its answer";
    EXPECT_EQ(first->state(), QProcess::Running);
    end(*first);
}

// The whole of a file under /proc; empty when it can't be read (a process of another user, or gone).
std::string procFile(const std::filesystem::path& path) {
    // Files under /proc report a size of 0, so the text is read to its end instead of by size. A
    // stream that failed to open is at its end at once, which gives the empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The live programs `tomery --background` whose HOME is `home`.
std::vector<pid_t> backgroundApps(const std::filesystem::path& home) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        // Only the all-digit names in /proc are processes; "self" or "meminfo" are passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = procFile(entry.path() / "stat");
        // The line reads like "1234 (tomery) S 1", and the name in brackets may itself hold a
        // bracket, so the last ") " is looked for. Here that is at 12, and the state letter 'S' is
        // at 14. A 'Z' is a process that has ended but wasn't collected by its parent, so it
        // doesn't count as live.
        const auto state = stat.rfind(") ");
        if (state == std::string::npos || stat.size() < state + 3 || stat[state + 2] == 'Z') continue;
        const auto command = procFile(entry.path() / "cmdline");
        // Each entry of environ ends in a NUL. One more in front lets the search below find HOME
        // even when it is the first entry.
        const auto environment = '\0' + procFile(entry.path() / "environ");
        // The NULs on both sides make these whole matches, so a HOME ending in "home-a" doesn't
        // match one ending in "home-ab". The lengths must be given because a string built from the
        // literal alone would stop at its first NUL: 1 + 12 + 1 = 14 for the option, 1 + 5 = 6 for
        // "HOME=".
        if (command.find("tomery") == std::string::npos ||
            command.find(std::string("\0--background\0", 14)) == std::string::npos ||
            environment.find(std::string("\0HOME=", 6) + home.string() + '\0') == std::string::npos)
            continue;
        found.push_back(std::stoi(name));
    }
    return found;
}

// The process at the other end of the Unix socket `path`; -1 when nothing listens.
pid_t listenerOf(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and its last byte is never written, so the path stays terminated.
    // On Linux it has to fit in 107 bytes.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    pid_t pid = -1;
    ucred peer{};
    socklen_t size = sizeof peer;
    // For a connected Unix socket, SO_PEERCRED names the process that called listen. The kernel
    // fills it in, so the listener needn't accept or answer. The server sees a client that
    // connects and leaves at once.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0)
        pid = peer.pid;
    ::close(fd);
    return pid;
}

// What the descriptors of process `pid` lead to ("pipe:[1234]" and the like).
std::set<std::string> openedBy(pid_t pid) {
    std::set<std::string> targets;
    std::error_code error;
    // With the error code, a process that is gone or belongs to another user gives an empty set
    // instead of an exception. A pipe's link carries its inode number, so the same text in two
    // processes means the same pipe.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
        targets.insert(std::filesystem::read_symlink(entry.path(), error).string());
    return targets;
}

// An agent's client starts the bridge with HOME, PATH, SHELL and TERM only, so the app the bridge starts runs
// offscreen and without XDG_RUNTIME_DIR, and holds none of the client's streams. A launch from the desktop, with
// XDG_RUNTIME_DIR or without, reaches it: the background app gives way, and the desktop launch opens the library
// with its window and serves the agents from then on.
TEST_F(AppProgramTest, ADesktopLaunchTakesOverFromTheOffscreenAppAnAgentsBridgeStarted) {
    namespace fs = std::filesystem;
    const auto runtime = folder / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    // Each round has a home of its own, so the library, sockets and processes of one can't be
    // taken for the other's.
    for (const bool withRuntime : {true, false}) {
        SCOPED_TRACE(withRuntime ? "XDG_RUNTIME_DIR set" : "XDG_RUNTIME_DIR unset");
        const auto home = folder / (withRuntime ? "home-a" : "home-b");
        // No --data-dir is given in this test: this is where the programs put the library by
        // default below HOME.
        const auto data = home / ".local" / "share" / "Tomery";
        fs::create_directories(home);
        // The started app leads a session of its own: whatever happens here, it doesn't outlive the test.
        const std::unique_ptr<const fs::path, void (*)(const fs::path*)> ending(&home, [](const fs::path* h) {
            // The unique_ptr is there for its deleter alone, which also runs when an ASSERT leaves
            // the test early. It owns nothing, as `home` is a local declared before it. The bridge
            // and the desktop app are declared later, so they are gone by the time this runs.
            for (const pid_t pid : backgroundApps(*h)) ::kill(pid, SIGKILL);
        });
        QProcess bridge;
        bridge.setProgram(testsupport::builtProgram("tomery-mcp"));
        // A new QProcessEnvironment is empty, so the bridge gets just the four variables set here
        // and neither a display nor an XDG folder from the test's own session.
        QProcessEnvironment stripped;
        stripped.insert("HOME", QString::fromStdString(home.string()));
        stripped.insert("PATH", QProcessEnvironment::systemEnvironment().value("PATH", "/usr/bin:/bin"));
        stripped.insert("SHELL", "/bin/sh");
        stripped.insert("TERM", "dumb");
        bridge.setProcessEnvironment(stripped);
        bridge.start();
        ASSERT_TRUE(bridge.waitForStarted(5000));
        // The newline ends the message and stands outside the raw string, where \n would be two
        // plain characters. The answer is the sign that the bridge's app is up, as backgroundApps
        // is asked only once after it.
        bridge.write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
        ASSERT_TRUE(apptest::waitUntil([&] { return bridge.canReadLine(); }, 60s))
            << bridge.readAllStandardError().toStdString();
        // The comparison is of text, so the order of the keys counts.
        EXPECT_EQ(bridge.readLine().trimmed().toStdString(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
        const auto started = backgroundApps(home);
        ASSERT_EQ(started.size(), 1u);
        const pid_t background = started.front();
        EXPECT_EQ(listenerOf(data / "handover.sock"), background);
        // None of the bridge's standard streams (the client's pipes) is held by the app it started.
        const auto bridgeStreams = [&] {
            // An app that held one of these pipes would keep it open after the bridge ended, and a
            // client reading to the end of the output would go on waiting.
            std::set<std::string> streams;
            std::error_code error;
            for (const char* fd : {"0", "1", "2"})
                streams.insert(fs::read_symlink("/proc/" + std::to_string(bridge.processId()) + "/fd/" + fd, error)
                                   .string());
            return streams;
        }();
        for (const auto& stream : bridgeStreams) EXPECT_FALSE(openedBy(background).contains(stream)) << stream;

        // "NAME=value" sets a variable and a bare name removes it, as the last entry does in the
        // second round. The two XDG folders are the defaults below this HOME, so the desktop
        // launch meets the library the bridge's app has open.
        std::vector<std::string> desktopEnvironment = {
            "HOME=" + home.string(), "XDG_DATA_HOME=" + (home / ".local" / "share").string(),
            "XDG_CONFIG_HOME=" + (home / ".config").string(),
            withRuntime ? "XDG_RUNTIME_DIR=" + runtime.string() : std::string("XDG_RUNTIME_DIR")};
        auto desktop = start({}, desktopEnvironment);
        const auto desktopPid = static_cast<pid_t>(desktop->processId());
        EXPECT_TRUE(apptest::waitUntil([&] { return backgroundApps(home).empty(); }, 40s)) << "the background app quits";
        // The socket's path is the same for both apps, so only the process id shows that the new
        // one has taken over serving the agents.
        EXPECT_TRUE(apptest::waitUntil([&] { return listenerOf(data / "mcp.sock") == desktopPid; }, 40s))
            << desktop->readAllStandardError().toStdString();
        EXPECT_EQ(listenerOf(data / "handover.sock"), desktopPid);
        EXPECT_EQ(desktop->state(), QProcess::Running) << desktop->readAllStandardError().toStdString();
        // The agent's bridge was told its app went away.
        EXPECT_TRUE(bridge.state() == QProcess::NotRunning || bridge.waitForFinished(10'000));
        EXPECT_EQ(bridge.exitCode(), 1);
        EXPECT_NE(bridge.readAllStandardError().toStdString().find("Tomery closed the connection"), std::string::npos);

        // A later launch from the desktop hands over to it as to any app with a window.
        const auto again = apptest::runProgram({}, 15s, desktopEnvironment);
        // This is the same launch that replaced the background app before; beside an app with a
        // window it hands over and exits instead.
        EXPECT_EQ(again.exitCode, 0) << again.err;
        EXPECT_EQ(desktop->state(), QProcess::Running);
        end(*desktop);
    }
}

TEST_F(AppProgramTest, AKindlePluggedInIsReadThenGetsTheBookWaitingForItConvertedAndIsEjected) {
    TOMERY_REQUIRE_FIXTURES();
    namespace fs = std::filesystem;
    // The Kindle is put together in `staging`, outside the watched folder, so the app can't read
    // it half made.
    const auto data = folder / "D", volumes = folder / "V", staging = folder / "staging";
    fs::create_directories(volumes);
    auto app = start({"--data-dir", data.string(), "--device-volumes", volumes.string(), "--add-books",
                      testsupport::sampleBook("moby-dick.epub").string(), "--add-books",
                      testsupport::sampleBook("hefty-water.epub").string()});
    std::string out;
    const auto printed = [&](const std::string& line) {
        // Reading empties the process's buffer, so the output is gathered in `out`; a line that
        // arrives in two pieces is still found.
        out += app->readAllStandardOutput().toStdString();
        return out.find(line) != std::string::npos;
    };
    ASSERT_TRUE(apptest::waitUntil([&] { return fs::exists(data / "Release Cache"); }, 30s));
    const apptest::ProgramCatalog catalog(data);
    ASSERT_TRUE(catalog.database) << catalog.failure;
    const auto text = [&](const std::string& sql) { return catalog.text(sql); };
    const auto readingDetails = [&] {
        // Jobs without a detail are left out and the inner ORDER BY keeps the readings in the
        // order they were made. A '|' in the result therefore means that a second reading has its
        // detail.
        return text("SELECT group_concat(\"detail\", '|') FROM (SELECT \"detail\" FROM \"jobs\" WHERE \"title\" = "
                    "'Reading Kindle' AND \"detail\" IS NOT NULL ORDER BY \"id\")");
    };
    // Both books must be in the library before the Kindle appears, as its copy of Moby-Dick is to
    // be matched to one of them.
    ASSERT_TRUE(apptest::waitUntil([&] { return text("SELECT CAST(count(*) AS TEXT) FROM \"books\"") == "2"; }, 60s))
        << app->readAllStandardError().toStdString();

    // A Kindle holding Moby-Dick, half read, appears in the folder.
    const auto kindle = devicetests::makeKindle(staging, "Kindle");
    devicetests::put(kindle / ".tomery-serial", "K1\n");
    devicetests::put(kindle / "documents" / "Moby-Dick - Herman Melville.azw3");
    devicetests::put(kindle / "documents" / "Moby-Dick - Herman Melville.sdr" / "Moby-Dick - Herman Melville.azw3f",
                     devicetests::KRDSWriter::progress(0.5, 1'700'000'000'000));
    // A rename makes the whole volume appear in one step, as a mount does.
    fs::rename(kindle, volumes / "Kindle");
    ASSERT_TRUE(apptest::waitUntil([&] { return !readingDetails().empty(); }, 60s)) << out;
    EXPECT_EQ(readingDetails(), "New device Kindle connected. Whose is it?");
    EXPECT_EQ(text("SELECT \"serial\" || '|' || \"name\" FROM \"devices\""), "K1|Kindle");
    // The path is relative to the volume. The expected id is read from the catalog, so the test
    // doesn't depend on which book was added first.
    EXPECT_EQ(text("SELECT \"path\" || '|' || \"bookID\" FROM \"deviceBooks\""),
              "documents/Moby-Dick - Herman Melville.azw3|" +
                  text("SELECT CAST(\"id\" AS TEXT) FROM \"books\" WHERE \"title\" = 'Moby-Dick'"));

    // Unplugged, it becomes yours, the EPUB waits for it and ejecting is asked for; then it comes back.
    fs::rename(volumes / "Kindle", kindle);
    ASSERT_TRUE(catalog.database->write([](tomery::catalog::Connection& c) {
        // One device and one book titled Hefty Water give a single queue row, hence "copied 1
        // waiting book" below. The Kindle is away during the write, so no reading can see the
        // change half way.
        return c.executeScript(
            "UPDATE \"devices\" SET \"personID\" = 1;\n"
            "INSERT INTO \"deviceQueue\" (\"deviceID\", \"bookID\", \"queuedAt\") SELECT \"devices\".\"id\", "
            "\"books\".\"id\", 1 FROM \"devices\", \"books\" WHERE \"books\".\"title\" = 'Hefty Water';\n"
            "INSERT INTO \"settings\" (\"key\", \"value\") VALUES ('deviceEject', '1');");
    }));
    // The app has to notice the absence first, or the return wouldn't count as a new connection
    // and no second reading would come.
    apptest::waitUntil([] { return false; }, 3s);  // the folder's pass sees it gone
    fs::rename(kindle, volumes / "Kindle");
    ASSERT_TRUE(apptest::waitUntil([&] { return readingDetails().find('|') != std::string::npos; }, 120s)) << out;
    // Now that the device has an owner, the progress left unmentioned in the first reading is
    // counted.
    EXPECT_EQ(readingDetails(), "New device Kindle connected. Whose is it?|Kindle: progress for 1 book, gave 1 book on "
                                "Kindle to you, copied 1 waiting book.");
    EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM \"deviceQueue\""), "0");
    std::vector<fs::path> copied;
    for (const auto& entry : fs::directory_iterator(volumes / "Kindle" / "documents"))
        if (entry.is_regular_file() && entry.path().filename().string().starts_with("Hefty Water"))
            copied.push_back(entry.path());
    ASSERT_EQ(copied.size(), 1u);
    std::ifstream file(copied[0], std::ios::binary);
    // A Palm database has its type and creator at bytes 60 to 67, "BOOK" and "MOBI" for a
    // Mobipocket book, so 68 bytes are enough. A shorter file leaves zeros there and fails the
    // comparison.
    std::string header(68, '\0');
    file.read(header.data(), 68);
    EXPECT_EQ(header.substr(60, 8), "BOOKMOBI") << "converted from the EPUB: " << copied[0];
    EXPECT_TRUE(apptest::waitUntil([&] { return printed("device_ejected\tdevice=Kindle\n"); }, 20s)) << out;
    end(*app);
}

TEST_F(AppProgramTest, WithTheFakeAgentAFixProposesThePublisherWithoutTheOutsideProgram) {
    TOMERY_REQUIRE_FIXTURES();
    const auto data = folder / "data";
    auto adding = start({"--data-dir", data.string(), "--add-books", testsupport::sampleBook("moby-dick.epub").string()});
    ASSERT_TRUE(apptest::waitUntil([&] { return std::filesystem::exists(data / "Release Cache"); }, 30s));
    const apptest::ProgramCatalog catalog(data);
    ASSERT_TRUE(catalog.database) << catalog.failure;
    const auto text = [&](const std::string& sql) { return catalog.text(sql); };
    ASSERT_TRUE(apptest::waitUntil([&] { return text("SELECT CAST(count(*) AS TEXT) FROM \"books\"") == "1"; }, 60s));
    // The first app must be gone, or the next launch would hand over to it instead of running with
    // its own --agent.
    end(*adding);
    const auto id = text("SELECT CAST(\"id\" AS TEXT) FROM \"books\"");

    // The fake agent answers in place of the outside program.
    auto fixing = start({"--data-dir", data.string(), "--agent", "fake", "--fix-books", id, "--fix-review"});
    ASSERT_TRUE(apptest::waitUntil([&] { return !text("SELECT \"proposedJSON\" FROM \"bookFixes\"").empty(); }, 60s))
        << fixing->readAllStandardError().toStdString();
    // The fake agent's answer is fixed, so its confidence and reasoning can be compared word for
    // word.
    EXPECT_EQ(text("SELECT CAST(\"confidence\" AS TEXT) || '|' || \"reasoning\" FROM \"bookFixes\""), "95|Walk test.");
    const auto proposed = tomery::metadata::BookMetadata::fromJSONText(text("SELECT \"proposedJSON\" FROM \"bookFixes\""));
    ASSERT_TRUE(proposed);
    EXPECT_EQ(proposed->publisher, "Corrected Press");
    end(*fixing);
}

TEST_F(AppProgramTest, WithoutADisplayItSaysSoInsteadOfCrashing) {
    // The bare names take these variables out of the environment, so Qt has no display to find.
    // Exit code 1 with the message tells an orderly refusal from the abort Qt makes when no
    // platform plugin starts.
    const auto run = apptest::runProgram({"--data-dir", (folder / "data").string()}, 15s,
                                         {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("Tomery needs a graphical display"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(folder / "data")) << "nothing is opened";
}

TEST_F(AppProgramTest, HelpAndVersionPrintAndAnUnknownOptionIsAnErrorWithTheUsage) {
    const auto data = folder / "data";
    // Taking the display away shows that --help and --version are answered before one is needed.
    const auto help = apptest::runProgram({"--help"}, 15s, {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(help.finished);
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_TRUE(help.out.starts_with("Usage: tomery ")) << help.out;
    EXPECT_NE(help.out.find("--data-dir DIR"), std::string::npos);

    const auto version = apptest::runProgram({"--version"}, 15s, {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(version.finished);
    EXPECT_EQ(version.exitCode, 0) << version.err;
    // "Tomery " and the newline make 8 characters, so more than 8 means that something stands
    // between them.
    EXPECT_TRUE(version.out.starts_with("Tomery ") && version.out.ends_with("\n") && version.out.size() > 8)
        << version.out;

    // Offscreen, an unknown option would otherwise start a window on the data directory.
    const auto unknown = apptest::runProgram({"--data-dir", data.string(), "--no-such-switch"}, 15s,
                                             {"QT_QPA_PLATFORM=offscreen"});
    ASSERT_TRUE(unknown.finished) << "no window started";
    // A wrong command line exits with 2, apart from the 1 of a launch that is refused. Its usage
    // goes to the error output, while --help prints to the standard one.
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.err.find("unrecognized option '--no-such-switch'"), std::string::npos) << unknown.err;
    EXPECT_NE(unknown.err.find("Usage: tomery "), std::string::npos) << unknown.err;
    EXPECT_TRUE(unknown.out.empty()) << unknown.out;
    EXPECT_FALSE(std::filesystem::exists(data)) << "nothing is opened";
}

TEST_F(AppProgramTest, TheDesktopEntryIsValid) {
    const auto entry = testsupport::sourceDir() / "Tomery" / "desktop" / "org.quennet.tomery.desktop";
    // `command -v` is built into the shell, so it needs sh to run it; a status other than 0 means
    // the tool wasn't found.
    if (testsupport::runQuietly({"sh", "-c", "command -v desktop-file-validate"}) != 0)
        GTEST_SKIP() << "desktop-file-validate is not installed";
    QProcess validate;
    validate.start("desktop-file-validate", {QString::fromStdString(entry.string())});
    ASSERT_TRUE(validate.waitForFinished(15000));
    EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardOutput().toStdString();
    // The validator can exit 0 and still print hints. The output is unread until here, because the
    // message of the check above is only built when that check fails.
    EXPECT_TRUE(validate.readAllStandardOutput().isEmpty()) << "no hints or warnings either";
    const auto text = testsupport::readFile(entry);
    // The semicolon ends an entry of the list, so a longer type that merely begins with this one
    // doesn't match.
    EXPECT_NE(text.find("x-scheme-handler/tomery;"), std::string::npos);
    EXPECT_NE(text.find("application/epub+zip;"), std::string::npos);
}

}  // namespace
