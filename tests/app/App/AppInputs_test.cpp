// The real program given what an unlucky machine hands it: files that block or never end, a book cut in half, a
// data folder of another user.
#include "AppTestSupport.hpp"

#include "TestSupport.hpp"

#include <QProcess>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class AppInputsTest : public apptest::AppTest {};

// A pipe named like a book, a link to /dev/zero and half an AZW3 given to --add beside a good book: the good book is
// added, the half book fails with its reason, the other two fail as no files, and SIGTERM ends the app at once.
TEST_F(AppInputsTest, FilesThatBlockOrAreCutShortNeitherHoldNorEnterTheLibrary) {
    TOMERY_REQUIRE_FIXTURES();
    const auto data = folder / "data", in = folder / "in";
    fs::create_directories(in);
    ASSERT_EQ(::mkfifo((in / "book.epub").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", in / "zero.epub");
    const std::string whole = testsupport::readFile(testsupport::sampleKindleFile("sample-obfuscated-fonts.mobi"));
    testsupport::writeFile(in / "half.azw3", whole.substr(0, whole.size() / 2));
    fs::create_directories(in / "pictures");
    testsupport::writeFile(in / "pictures" / "cover.jpg", "\xff\xd8\xff");

    auto app = apptest::startProgram({"--data-dir", data.string(), "--add", (in / "book.epub").string(), "--add",
                                      (in / "zero.epub").string(), "--add", (in / "half.azw3").string(), "--add",
                                      (in / "pictures").string(), "--add",
                                      testsupport::sampleBook("moby-dick.epub").string()});
    ASSERT_TRUE(apptest::waitUntil([&] { return fs::exists(data / "Release Cache"); }, 30s));
    const apptest::ProgramCatalog catalog(data);
    ASSERT_TRUE(catalog.database) << catalog.failure;
    const auto text = [&](const std::string& sql) { return catalog.text(sql); };
    const auto job = [&] {
        return text("SELECT \"detail\" FROM \"jobs\" WHERE \"title\" = 'Adding books' AND \"state\" <> 0");
    };
    EXPECT_TRUE(apptest::waitUntil([&] { return !job().empty(); }, 60s))
        << app->readAllStandardError().toStdString();
    EXPECT_EQ(text("SELECT group_concat(\"title\", '|') FROM \"books\""), "Moby-Dick");
    EXPECT_EQ(text("SELECT group_concat(\"title\" || ': ' || \"detail\", '|') FROM (SELECT \"title\", \"detail\" FROM "
                   "\"importEvents\" WHERE \"outcome\" = 3 ORDER BY \"title\")"),
              "book.epub: It isn’t a file|half: half.azw3 can’t be read: the file is cut short|pictures: No "
              "books in “pictures”|zero.epub: It isn’t a file");

    ::kill(static_cast<pid_t>(app->processId()), SIGTERM);
    EXPECT_TRUE(app->waitForFinished(5000)) << "SIGTERM ends the app";
    if (app->state() != QProcess::NotRunning) {
        app->kill();
        app->waitForFinished(3000);
    }
}

// A --library folder that isn't there fails in the activity's jobs with the reason, and isn't remembered as a
// library root (where every later launch would import it again).
TEST_F(AppInputsTest, ALibraryFolderThatIsntThereFailsAndIsntRemembered) {
    const auto data = folder / "data", nowhere = folder / "nowhere";
    auto app = apptest::startProgram({"--data-dir", data.string(), "--library", nowhere.string()});
    ASSERT_TRUE(apptest::waitUntil([&] { return fs::exists(data / "Release Cache"); }, 30s));
    const apptest::ProgramCatalog catalog(data);
    ASSERT_TRUE(catalog.database) << catalog.failure;
    const auto job = [&] {
        return catalog.text("SELECT \"state\" || '|' || \"detail\" FROM \"jobs\" WHERE \"title\" = 'Importing books'");
    };
    EXPECT_TRUE(apptest::waitUntil([&] { return !job().empty(); }, 30s)) << app->readAllStandardError().toStdString();
    EXPECT_EQ(job(), "2|“" + nowhere.string() + "” can’t be opened: No such file or directory");
    EXPECT_EQ(catalog.text("SELECT CAST(count(*) AS TEXT) FROM \"libraryRoots\""), "0");

    ::kill(static_cast<pid_t>(app->processId()), SIGTERM);
    EXPECT_TRUE(app->waitForFinished(5000));
    if (app->state() != QProcess::NotRunning) {
        app->kill();
        app->waitForFinished(3000);
    }
}

// A data folder that another user made first (in a shared place) is refused with the reason; nothing is written in.
TEST_F(AppInputsTest, ADataFolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    const auto shared = folder / "shared", data = shared / "library";
    fs::create_directories(data);
    fs::permissions(shared, fs::perms::all);
    fs::permissions(data, fs::perms::all);
    const uid_t other = 65534;
    ASSERT_EQ(::chown(data.c_str(), other, other), 0);

    const auto run = apptest::runProgram({"--data-dir", data.string()}, 30s, {"QT_QPA_PLATFORM=offscreen"});
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("The data folder “" + data.string() + "” belongs to "), std::string::npos) << run.err;
    EXPECT_TRUE(fs::is_empty(data)) << "no lock, no catalog";

    // The folder is the user's, but its catalog isn't.
    ASSERT_EQ(::chown(data.c_str(), 0, 0), 0);
    testsupport::writeFile(data / "tomery.sqlite", "");
    ASSERT_EQ(::chown((data / "tomery.sqlite").c_str(), other, other), 0);
    const auto again = apptest::runProgram({"--data-dir", data.string()}, 30s, {"QT_QPA_PLATFORM=offscreen"});
    EXPECT_EQ(again.exitCode, 1) << again.err;
    EXPECT_NE(again.err.find("Its catalog “" + (data / "tomery.sqlite").string() + "” belongs to "),
              std::string::npos)
        << again.err;
}

}  // namespace
