// Runs of the real program with the "Tomery X is available" box open: the end of a walk run and SIGTERM both
// quit it, with status 0, and the box holds neither.
#include "AppTestSupport.hpp"
#include "LoopbackHTTP.hpp"

#include <QProcess>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;

class QuitWithABoxTest : public apptest::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        server.route("/feed.json", testsupport::LoopbackHTTP::Response{
                                       200, R"({"version": "9.9.9", "page": "https://tomery.example.org/9.9.9"})", {}});
    }
    // The program on a fresh data directory with the loopback feed, walking these steps.
    std::unique_ptr<QProcess> walk(const std::vector<std::string>& steps) {
        std::vector<std::string> arguments = {"--data-dir", (folder / "data").string(), "--update-feed",
                                              server.url("/feed.json"), "--script", "walk"};
        for (const auto& step : steps) {
            arguments.push_back("--case");
            arguments.push_back(step);
        }
        return apptest::startProgram(arguments);
    }
    // Reads the program's output until it holds `text` or the program ends; everything read so far.
    static std::string readUntil(QProcess& process, const std::string& text, std::chrono::milliseconds limit) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline &&
               process.state() != QProcess::NotRunning) {
            process.waitForReadyRead(200);
            out += process.readAllStandardOutput().toStdString();
        }
        return out + process.readAllStandardOutput().toStdString();
    }
    // Whether the program ended by itself within the limit with status 0; a program still running is killed.
    static bool endsByItself(QProcess& process, std::chrono::milliseconds limit) {
        const bool ended = process.waitForFinished(static_cast<int>(limit.count()));
        if (!ended) {
            process.kill();
            process.waitForFinished(5000);
        }
        return ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    testsupport::LoopbackHTTP server;
};

const std::string available = "wait-text:Tomery 9.9.9 is available.";

TEST_F(QuitWithABoxTest, TheEndOfAWalkQuitsWithTheBoxOpen) {
    auto app = walk({"mainmenu:Check for Updates\u2026", available});
    const auto out = readUntil(*app, "walk_done", 60s);
    EXPECT_NE(out.find("\"step\":\"" + available + "\""), std::string::npos) << out;
    EXPECT_EQ(out.find("walk_error"), std::string::npos) << out;
    EXPECT_TRUE(endsByItself(*app, 20s)) << out << app->readAllStandardError().toStdString();
    EXPECT_EQ(server.log().size(), 1u);
}

TEST_F(QuitWithABoxTest, SigtermQuitsWithTheBoxOpen) {
    // The last step waits for a text that never shows: the run is still going when the signal comes.
    auto app = walk({"mainmenu:Check for Updates\u2026", available, "wait-text:Never shown"});
    const auto out = readUntil(*app, "\"step\":\"" + available + "\"", 60s);
    ASSERT_NE(out.find("\"step\":\"" + available + "\""), std::string::npos) << out;
    ASSERT_EQ(app->state(), QProcess::Running);
    app->terminate();
    EXPECT_TRUE(endsByItself(*app, 20s)) << out << app->readAllStandardError().toStdString();
    EXPECT_EQ(app->readAllStandardOutput().toStdString().find("timed out"), std::string::npos)
        << "the quit did not wait for the walk's step";
}

}  // namespace
