#include "AppTestSupport.hpp"

#include "../devices/KindleVolumes.hpp"
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Metadata/BookMetadata.hpp"

#include "TestSupport.hpp"

#include <QProcess>

#include <algorithm>
#include <csignal>
#include <fstream>

#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

class AppProgramTest : public apptest::AppTest {
protected:
    // The running first instance, ended by the test.
    std::unique_ptr<QProcess> start(const std::vector<std::string>& arguments,
                                    const std::vector<std::string>& environment = {}) {
        return apptest::startProgram(arguments, environment);
    }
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
        if (::lstat(entry.path().c_str(), &st) != 0) continue;
        stamps.push_back(entry.path().filename().string() + " " + std::to_string(st.st_size) + " " +
                         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
    }
    std::sort(stamps.begin(), stamps.end());
    return stamps;
}

// A first app that doesn't answer (stopped, as by a debugger) keeps its library: a second launch never opens the
// catalog, says why and exits 1; once the first goes on, it takes the next launch's request again.
TEST_F(AppProgramTest, ASecondLaunchBesideAStoppedFirstNeverOpensTheCatalog) {
    TOMERY_REQUIRE_FIXTURES();
    namespace fs = std::filesystem;
    const auto data = folder / "data", runtime = folder / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const std::string runtimeFolder = "XDG_RUNTIME_DIR=" + runtime.string();
    auto first = start({"--data-dir", data.string()}, {runtimeFolder});
    ASSERT_TRUE(apptest::waitUntil([&] { return fs::exists(data / "Release Cache"); }, 20s));
    // The hand-over socket is in the runtime folder, the user's alone.
    std::vector<fs::path> sockets;
    for (const auto& entry : fs::directory_iterator(runtime)) sockets.push_back(entry.path());
    ASSERT_EQ(sockets.size(), 1u);
    struct stat socketStat {};
    ASSERT_EQ(::lstat(sockets[0].c_str(), &socketStat), 0);
    EXPECT_TRUE(S_ISSOCK(socketStat.st_mode));
    EXPECT_EQ(socketStat.st_mode & 0777, 0600u);
    apptest::waitUntil([] { return false; }, 500ms);  // the catalog settles after opening

    ASSERT_EQ(::kill(static_cast<pid_t>(first->processId()), SIGSTOP), 0);
    const auto before = catalogStamps(data);
    const std::vector<std::string> launch = {"--data-dir", data.string(), "--add",
                                             testsupport::sampleBook("moby-dick.epub").string()};
    const auto second = apptest::runProgram(launch, 30s, {"QT_QPA_PLATFORM=offscreen", runtimeFolder});
    const auto after = catalogStamps(data);
    ::kill(static_cast<pid_t>(first->processId()), SIGCONT);
    EXPECT_TRUE(second.finished) << "it gives up instead of running beside the first";
    EXPECT_EQ(second.exitCode, 1) << second.err;
    EXPECT_NE(second.err.find("Tomery is already open with this library and isn't answering"), std::string::npos)
        << second.err;
    EXPECT_EQ(after, before) << "the second launch touched nothing in the data directory";

    const auto third = apptest::runProgram(launch, 15s, {"QT_QPA_PLATFORM=offscreen", runtimeFolder});
    EXPECT_EQ(third.exitCode, 0) << third.err;
    EXPECT_EQ(first->state(), QProcess::Running);
    end(*first);
}

TEST_F(AppProgramTest, AKindlePluggedInIsReadThenGetsTheBookWaitingForItConvertedAndIsEjected) {
    TOMERY_REQUIRE_FIXTURES();
    namespace fs = std::filesystem;
    const auto data = folder / "D", volumes = folder / "V", staging = folder / "staging";
    fs::create_directories(volumes);
    auto app = start({"--data-dir", data.string(), "--device-volumes", volumes.string(), "--add-books",
                      testsupport::sampleBook("moby-dick.epub").string(), "--add-books",
                      testsupport::sampleBook("hefty-water.epub").string()});
    std::string out;
    const auto printed = [&](const std::string& line) {
        out += app->readAllStandardOutput().toStdString();
        return out.find(line) != std::string::npos;
    };
    ASSERT_TRUE(apptest::waitUntil([&] { return fs::exists(data / "Release Cache"); }, 30s));
    auto opened = tomery::catalog::TomeryDatabase::open(data);
    ASSERT_TRUE(opened) << opened.error().description();
    const auto db = *opened;
    const auto text = [&](const std::string& sql) {
        auto value = db->read([&](tomery::catalog::Connection& c) { return c.fetchValue<std::string>(sql); });
        return value && *value ? **value : std::string();
    };
    const auto readingDetails = [&] {
        return text("SELECT group_concat(\"detail\", '|') FROM (SELECT \"detail\" FROM \"jobs\" WHERE \"title\" = "
                    "'Reading Kindle' AND \"detail\" IS NOT NULL ORDER BY \"id\")");
    };
    ASSERT_TRUE(apptest::waitUntil([&] { return text("SELECT CAST(count(*) AS TEXT) FROM \"books\"") == "2"; }, 60s))
        << app->readAllStandardError().toStdString();

    // A Kindle holding Moby-Dick, half read, appears in the folder.
    const auto kindle = devicetests::makeKindle(staging, "Kindle");
    devicetests::put(kindle / ".tomery-serial", "K1\n");
    devicetests::put(kindle / "documents" / "Moby-Dick - Herman Melville.azw3");
    devicetests::put(kindle / "documents" / "Moby-Dick - Herman Melville.sdr" / "Moby-Dick - Herman Melville.azw3f",
                     devicetests::KRDSWriter::progress(0.5, 1'700'000'000'000));
    fs::rename(kindle, volumes / "Kindle");
    ASSERT_TRUE(apptest::waitUntil([&] { return !readingDetails().empty(); }, 60s)) << out;
    EXPECT_EQ(readingDetails(), "New device Kindle connected. Whose is it?");
    EXPECT_EQ(text("SELECT \"serial\" || '|' || \"name\" FROM \"devices\""), "K1|Kindle");
    EXPECT_EQ(text("SELECT \"path\" || '|' || \"bookID\" FROM \"deviceBooks\""),
              "documents/Moby-Dick - Herman Melville.azw3|" +
                  text("SELECT CAST(\"id\" AS TEXT) FROM \"books\" WHERE \"title\" = 'Moby-Dick'"));

    // Unplugged, it becomes yours, the EPUB waits for it and ejecting is asked for; then it comes back.
    fs::rename(volumes / "Kindle", kindle);
    ASSERT_TRUE(db->write([](tomery::catalog::Connection& c) {
        return c.executeScript(
            "UPDATE \"devices\" SET \"personID\" = 1;\n"
            "INSERT INTO \"deviceQueue\" (\"deviceID\", \"bookID\", \"queuedAt\") SELECT \"devices\".\"id\", "
            "\"books\".\"id\", 1 FROM \"devices\", \"books\" WHERE \"books\".\"title\" = 'Hefty Water';\n"
            "INSERT INTO \"settings\" (\"key\", \"value\") VALUES ('deviceEject', '1');");
    }));
    apptest::waitUntil([] { return false; }, 3s);  // the folder's pass sees it gone
    fs::rename(kindle, volumes / "Kindle");
    ASSERT_TRUE(apptest::waitUntil([&] { return readingDetails().find('|') != std::string::npos; }, 120s)) << out;
    EXPECT_EQ(readingDetails(), "New device Kindle connected. Whose is it?|Kindle: progress for 1 book, gave 1 book on "
                                "Kindle to you, copied 1 waiting book.");
    EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM \"deviceQueue\""), "0");
    std::vector<fs::path> copied;
    for (const auto& entry : fs::directory_iterator(volumes / "Kindle" / "documents"))
        if (entry.is_regular_file() && entry.path().filename().string().starts_with("Hefty Water"))
            copied.push_back(entry.path());
    ASSERT_EQ(copied.size(), 1u);
    std::ifstream file(copied[0], std::ios::binary);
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
    auto opened = tomery::catalog::TomeryDatabase::open(data);
    ASSERT_TRUE(opened) << opened.error().description();
    const auto db = *opened;
    const auto text = [&](const std::string& sql) {
        auto value = db->read([&](tomery::catalog::Connection& c) { return c.fetchValue<std::string>(sql); });
        return value && *value ? **value : std::string();
    };
    ASSERT_TRUE(apptest::waitUntil([&] { return text("SELECT CAST(count(*) AS TEXT) FROM \"books\"") == "1"; }, 60s));
    end(*adding);
    const auto id = text("SELECT CAST(\"id\" AS TEXT) FROM \"books\"");

    // The fake agent answers in place of the outside program.
    auto fixing = start({"--data-dir", data.string(), "--agent", "fake", "--fix-books", id, "--fix-review"});
    ASSERT_TRUE(apptest::waitUntil([&] { return !text("SELECT \"proposedJSON\" FROM \"bookFixes\"").empty(); }, 60s))
        << fixing->readAllStandardError().toStdString();
    EXPECT_EQ(text("SELECT CAST(\"confidence\" AS TEXT) || '|' || \"reasoning\" FROM \"bookFixes\""), "95|Walk test.");
    const auto proposed = tomery::metadata::BookMetadata::fromJSONText(text("SELECT \"proposedJSON\" FROM \"bookFixes\""));
    ASSERT_TRUE(proposed);
    EXPECT_EQ(proposed->publisher, "Corrected Press");
    end(*fixing);
}

TEST_F(AppProgramTest, WithoutADisplayItSaysSoInsteadOfCrashing) {
    const auto run = apptest::runProgram({"--data-dir", (folder / "data").string()}, 15s,
                                         {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("Tomery needs a graphical display"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(folder / "data")) << "nothing is opened";
}

TEST_F(AppProgramTest, HelpAndVersionPrintAndAnUnknownOptionIsAnErrorWithTheUsage) {
    const auto data = folder / "data";
    const auto help = apptest::runProgram({"--help"}, 15s, {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(help.finished);
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_TRUE(help.out.starts_with("Usage: tomery ")) << help.out;
    EXPECT_NE(help.out.find("--data-dir DIR"), std::string::npos);

    const auto version = apptest::runProgram({"--version"}, 15s, {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(version.finished);
    EXPECT_EQ(version.exitCode, 0) << version.err;
    EXPECT_TRUE(version.out.starts_with("Tomery ") && version.out.ends_with("\n") && version.out.size() > 8)
        << version.out;

    // Offscreen, an unknown option would otherwise start a window on the data directory.
    const auto unknown = apptest::runProgram({"--data-dir", data.string(), "--no-such-switch"}, 15s,
                                             {"QT_QPA_PLATFORM=offscreen"});
    ASSERT_TRUE(unknown.finished) << "no window started";
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.err.find("unrecognized option '--no-such-switch'"), std::string::npos) << unknown.err;
    EXPECT_NE(unknown.err.find("Usage: tomery "), std::string::npos) << unknown.err;
    EXPECT_TRUE(unknown.out.empty()) << unknown.out;
    EXPECT_FALSE(std::filesystem::exists(data)) << "nothing is opened";
}

TEST_F(AppProgramTest, TheDesktopEntryIsValid) {
    const auto entry = testsupport::sourceDir() / "Tomery" / "desktop" / "org.quennet.tomery.desktop";
    if (testsupport::runQuietly({"sh", "-c", "command -v desktop-file-validate"}) != 0)
        GTEST_SKIP() << "desktop-file-validate is not installed";
    QProcess validate;
    validate.start("desktop-file-validate", {QString::fromStdString(entry.string())});
    ASSERT_TRUE(validate.waitForFinished(15000));
    EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardOutput().toStdString();
    EXPECT_TRUE(validate.readAllStandardOutput().isEmpty()) << "no hints or warnings either";
    const auto text = testsupport::readFile(entry);
    EXPECT_NE(text.find("x-scheme-handler/tomery;"), std::string::npos);
    EXPECT_NE(text.find("application/epub+zip;"), std::string::npos);
}

}  // namespace
