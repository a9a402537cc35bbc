/*
 * Runs the built program as a real process and judges it by its exit code, its error output and
 * the files it leaves. One test keeps a first instance running while a second is launched on the
 * same data directory, another takes the display away, and the last checks the desktop entry in
 * the source tree.
 */
#include "AppTestSupport.hpp"

#include "TestSupport.hpp"

#include <QProcess>

using namespace std::chrono_literals;

namespace {

class AppProgramTest : public apptest::AppTest {
protected:
    // The running first instance, ended by the test.
    std::unique_ptr<QProcess> start(const std::vector<std::string>& arguments) {
        auto process = std::make_unique<QProcess>();
        process->setProgram(QString::fromStdString(apptest::programPath().string()));
        QStringList list;
        for (const auto& argument : arguments) list << QString::fromStdString(argument);
        process->setArguments(list);
        process->setProcessEnvironment(apptest::programEnvironment({"QT_QPA_PLATFORM=offscreen"}));
        process->start();
        EXPECT_TRUE(process->waitForStarted(5000));
        return process;
    }
    // Asks politely first and kills after five seconds, so that no instance outlives its test and
    // holds on to the data directory.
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
    // The folder "Release Cache" is the outside sign that the first instance has got going in its
    // data directory.
    ASSERT_TRUE(apptest::waitUntil([&] { return std::filesystem::exists(data / "Release Cache"); }, 20s));
    // Give it the moment to listen (it does before opening the catalog, so this is generous).
    apptest::waitUntil([] { return false; }, 300ms);
    // If the second launch did not hand over, it would stay open as a program of its own and run
    // into the 15 second limit.
    const auto second = apptest::runProgram(
        {"--data-dir", data.string(), "--add", testsupport::sampleBook("moby-dick.epub").string()}, 15s,
        {"QT_QPA_PLATFORM=offscreen"});
    EXPECT_TRUE(second.finished);
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(first->state(), QProcess::Running) << "the first one goes on";
    end(*first);
}

TEST_F(AppProgramTest, WithoutADisplayItSaysSoInsteadOfCrashing) {
    // Bare names remove the variables, including the offscreen platform this test process set for
    // itself.
    const auto run = apptest::runProgram({"--data-dir", (folder / "data").string()}, 15s,
                                         {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("Tomery needs a graphical display"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(folder / "data")) << "nothing is opened";
}

TEST_F(AppProgramTest, TheDesktopEntryIsValid) {
    const auto entry = testsupport::sourceDir() / "Tomery" / "desktop" / "org.quennet.tomery.desktop";
    if (testsupport::runQuietly({"sh", "-c", "command -v desktop-file-validate"}) != 0)
        GTEST_SKIP() << "desktop-file-validate is not installed";
    QProcess validate;
    validate.start("desktop-file-validate", {QString::fromStdString(entry.string())});
    ASSERT_TRUE(validate.waitForFinished(15000));
    // The output in the message is read only on failure, so after a success the next check still
    // sees all of it.
    EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardOutput().toStdString();
    EXPECT_TRUE(validate.readAllStandardOutput().isEmpty()) << "no hints or warnings either";
    const auto text = testsupport::readFile(entry);
    EXPECT_NE(text.find("x-scheme-handler/tomery;"), std::string::npos);
    EXPECT_NE(text.find("application/epub+zip;"), std::string::npos);
}

}  // namespace
