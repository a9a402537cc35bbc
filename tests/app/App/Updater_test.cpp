/*
 * Checks how the app looks for newer versions: which feeds it accepts, how versions compare, and
 * when an answer is shown. Feed rules and launch switches are tested on plain functions and bare
 * Updater objects. The other tests mostly run an app against a small HTTP server on this machine
 * and watch the updateCheckShown signal. The server is declared before the app, so it outlives it,
 * and answers that change during a test are guarded by a mutex shared with the request handler.
 */
#include "AppTestSupport.hpp"
#include "LoopbackHTTP.hpp"

#include "Tomery/LibraryWindow/LibraryWindow.hpp"
#include "Tomery/App/Updater.hpp"

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <condition_variable>
#include <mutex>

using namespace tomery::app;
using tomery::platform::UpdateFeed;

namespace {

// The helper shows the first window itself, so a test gets an app whose schedule is already under
// way.
class UpdaterTest : public apptest::AppTest {
protected:
    // An app on the server's feed whose checks run by themselves, the first at once, then every `every`.
    std::unique_ptr<TomeryApp> scheduledApp(const testsupport::LoopbackHTTP& server, std::chrono::milliseconds every) {
        TomeryApp::Environment environment;
        environment.updateSchedule.first = std::chrono::milliseconds(0);
        environment.updateSchedule.every = every;
        auto app = makeApp({"--data-dir", (folder / "data").string(), "--update-feed", server.url("/feed.json")},
                           std::move(environment));
        app->showFirstWindow();
        return app;
    }
};

TEST(UpdateFeedRules, OnlyHttpsOrThisMachineAndVersionsComparePartByPart) {
    const std::vector<std::pair<std::string, bool>> addresses = {
        {"https://updates.example.org/tomery.json", true}, {"http://127.0.0.1:8080/feed", true},
        {"http://localhost/feed", true},                  {"http://[::1]:9/feed", true},
        {"http://updates.example.org/feed", false},       {"file:///etc/passwd", false},
        {"ftp://127.0.0.1/feed", false},                  {"https://", false},
    };
    for (const auto& [address, allowed] : addresses) EXPECT_EQ(UpdateFeed::isAllowedAddress(address), allowed) << address;

    // Parts compare as numbers, so 0.10.0 is newer than 0.9.9 and 2 is older than 10, both the
    // reverse of a text comparison. A missing part counts as zero, which makes 0.1 equal to 0.1.0.
    const std::vector<std::tuple<std::string, std::string, bool>> versions = {
        {"0.2.0", "0.1.0", true}, {"0.1.0", "0.1.0", false}, {"0.1", "0.1.0", false}, {"0.10.0", "0.9.9", true},
        {"1.0.0-beta", "0.9", true}, {"0.0.9", "0.1", false}, {"2", "10", false},
    };
    for (const auto& [candidate, current, newer] : versions)
        EXPECT_EQ(UpdateFeed::isNewer(candidate, current), newer) << candidate << " vs " << current;

    EXPECT_EQ(UpdateFeed::parse(R"({"version": "1.2.0", "page": "https://x.org/1.2"})"),
              (tomery::platform::UpdateFeedEntry{"1.2.0", "https://x.org/1.2"}));
    // A page that isn't a web address is emptied, but the version is still reported. The raw
    // string has its own delimiter because the JSON contains a bracket followed by a quote, which
    // would end a plain one.
    EXPECT_EQ(UpdateFeed::parse(R"x({"version": "1.2.0", "page": "javascript:alert(1)"})x")->page, "");
    // The version is required: without it there is no entry at all. Text that isn't JSON ends the
    // same way.
    EXPECT_FALSE(UpdateFeed::parse(R"({"page": "https://x.org"})"));
    EXPECT_FALSE(UpdateFeed::parse("<rss/>"));
}

TEST_F(UpdaterTest, WhoMayCheck) {
    struct Case {
        std::vector<std::string> switches;
        bool controller;
    };
    const std::vector<Case> cases = {
        {{}, false},  // no feed, nothing to check
        {{"--data-dir", "/d"}, false},
        {{"--data-dir", "/d", "--update-feed", "http://127.0.0.1:1/feed"}, true},
        {{"--measure", "--update-feed", "https://updates.example.org/feed"}, true},
        {{"--data-dir", "/d", "--update-feed", "http://updates.example.org/feed"}, false},
    };
    for (const auto& c : cases) {
        // The arguments are the launch options, the feed bundled with the app and the running
        // version. The bundled feed is empty here, so the switches alone decide.
        Updater updater(apptest::options(c.switches), "", "0.1.0");
        EXPECT_EQ(updater.hasController(), c.controller) << (c.switches.empty() ? "ordinary" : c.switches.back());
    }
    Updater plain(apptest::options({}), "https://bundled.example.org/feed", "0.1.0");
    EXPECT_EQ(plain.feed(), "https://bundled.example.org/feed");
    EXPECT_TRUE(plain.hasController());
    // A launch on a data directory ignores the bundled feed. It checks only when it is given a
    // feed of its own, as the third case above is.
    Updater bundledInATestLaunch(apptest::options({"--data-dir", "/d"}), "https://bundled.example.org/feed", "0.1.0");
    EXPECT_FALSE(bundledInATestLaunch.hasController());
    Updater remote(apptest::options({"--update-feed", "http://updates.example.org/feed"}), "", "0.1.0");
    EXPECT_FALSE(remote.feed()) << "a plain-http feed from elsewhere is never read";
}

TEST_F(UpdaterTest, CheckForUpdatesIsOffWithADataDirectoryAlone) {
    auto app = makeApp({"--data-dir", (folder / "data").string()});
    EXPECT_FALSE(app->commands().checkForUpdates()->isEnabled());
}

// The box of a newer version has an escape button besides "Open Page" and OK: Escape and the title bar's close
// dismiss it, so it holds no quit.
TEST_F(UpdaterTest, ALoopbackFeedReportsItsNewerVersionInABoxThatEscapeCloses) {
    testsupport::LoopbackHTTP server;
    server.route("/feed.json", testsupport::LoopbackHTTP::Response{
                                   200, R"({"version": "9.9.9", "page": "https://tomery.example.org/9.9.9"})", {}});
    auto app = makeApp({"--data-dir", (folder / "data").string(), "--update-feed", server.url("/feed.json")});
    auto* window = app->showFirstWindow();
    ASSERT_TRUE(app->commands().checkForUpdates()->isEnabled());
    // The spy has to be connected before the command runs, or a quick answer could be missed.
    QSignalSpy shown(app.get(), &TomeryApp::updateCheckShown);
    app->commands().checkForUpdates()->trigger();
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.count() == 1; }));
    EXPECT_EQ(shown.at(0).at(0).toString(), "Tomery 9.9.9 is available.");
    EXPECT_EQ(server.log().size(), 1u);
    QPointer<QMessageBox> box = window->findChild<QMessageBox*>();
    ASSERT_TRUE(box);
    // The condition is always false, so this simply runs the event loop for 100 milliseconds and
    // lets the box paint itself before the picture.
    apptest::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    apptest::screenshot(box, "update-available");

    // Two rounds, first Escape and then the close button. The first ends by checking again, which
    // brings up a fresh box for the second.
    for (const bool byEscape : {true, false}) {
        ASSERT_TRUE(box && box->isVisible());
        ASSERT_TRUE(box->escapeButton());
        EXPECT_EQ(box->escapeButton()->text(), "OK");
        if (byEscape) QTest::keyClick(box, Qt::Key_Escape);
        else EXPECT_TRUE(box->close()) << "the title bar's close";
        EXPECT_TRUE(apptest::waitUntil([&] { return !box || !box->isVisible(); })) << byEscape;
        // A closed box may be deleted a little later. Giving it time to go keeps the search below
        // from finding the old box instead of the new one.
        apptest::waitUntil([&] { return !box; }, std::chrono::milliseconds(500));
        if (!byEscape) break;
        app->commands().checkForUpdates()->trigger();
        ASSERT_TRUE(apptest::waitUntil([&] {
            box = window->findChild<QMessageBox*>();
            return box && box->isVisible();
        }));
    }
    // Two checks were made and two answers shown, so dismissing the box set off no further check.
    EXPECT_EQ(shown.count(), 2);
}

// With a feed the checks run by themselves from the launch on; only a newer version is shown for them.
TEST_F(UpdaterTest, ScheduledChecksRunFromTheLaunchAndSpeakOnlyOfANewerVersion) {
    testsupport::LoopbackHTTP server;
    std::string feed = R"({"version": "0.0.1"})";
    std::mutex mutex;
    server.route("/feed.json", [&](const testsupport::LoopbackHTTP::Request&) {
        // The lock lets the test swap the answer while the server may be reading it for a request.
        std::scoped_lock lock(mutex);
        return testsupport::LoopbackHTTP::Response{200, feed, {}};
    });
    auto app = scheduledApp(server, std::chrono::milliseconds(100));
    QSignalSpy shown(app.get(), &TomeryApp::updateCheckShown);
    // Three requests without any command show that the schedule repeats. The feed offers 0.0.1, so
    // none of them may be shown.
    ASSERT_TRUE(apptest::waitUntil([&] { return server.log().size() >= 3; })) << "the schedule keeps checking";
    EXPECT_EQ(shown.count(), 0) << "an up-to-date answer of the schedule is silent";
    {
        std::scoped_lock lock(mutex);
        feed = R"({"version": "9.9.9"})";
    }
    // At least one, not exactly one: with a check every 100 milliseconds more may follow before
    // the count is read.
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.count() >= 1; }));
    EXPECT_EQ(shown.at(0).at(0).toString(), "Tomery 9.9.9 is available.");
}

// "Check for Updates…" pressed while a scheduled check waits for the feed: that check's answer is shown, even an
// up-to-date one the schedule alone keeps quiet, and no second request goes out.
TEST_F(UpdaterTest, CheckForUpdatesDuringAScheduledCheckShowsThatChecksResult) {
    testsupport::LoopbackHTTP server;
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    server.route("/feed.json", [&](const testsupport::LoopbackHTTP::Request&) {
        std::unique_lock lock(mutex);
        // Holds the answer back, and with it the check, until the test lets go. The 20-second
        // limit ends the request even if the test fails before that.
        released.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        return testsupport::LoopbackHTTP::Response{200, R"({"version": "0.0.1"})", {}};
    });
    // The second check is a day away, so the one under way is the only one the schedule makes
    // during this test.
    auto app = scheduledApp(server, std::chrono::hours(24));
    QSignalSpy shown(app.get(), &TomeryApp::updateCheckShown);
    // Both conditions matter: the updater is busy and the server has the request, so the command
    // below surely falls within the check.
    ASSERT_TRUE(apptest::waitUntil([&] { return app->updater().isChecking() && !server.log().empty(); }));
    app->commands().checkForUpdates()->trigger();
    {
        std::scoped_lock lock(mutex);
        // The flag is set under the mutex before the notification, so the waiting handler can't
        // miss the change between its test and its sleep.
        release = true;
    }
    released.notify_all();
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.count() == 1; }));
    EXPECT_EQ(shown.at(0).at(0).toString(), "Tomery is up to date.");
    // One request in the log proves that the command joined the running check.
    EXPECT_EQ(server.log().size(), 1u);
    EXPECT_FALSE(app->updater().isChecking());
}

TEST_F(UpdaterTest, AnUnreachableFeedSaysSo) {
    int port = 0;
    {
        // The server lives just long enough to be given a free port. Once it is gone nothing
        // should answer there, so the connection fails without leaving this machine.
        testsupport::LoopbackHTTP gone;
        port = gone.port();
    }
    Updater updater(apptest::options({"--update-feed", "http://127.0.0.1:" + std::to_string(port) + "/"}), "", "0.1.0");
    QSignalSpy checked(&updater, &Updater::checked);
    updater.check();
    ASSERT_TRUE(apptest::waitUntil([&] { return checked.count() == 1; }));
    // The signal carries the result as a variant, and the failure arrives as an ordinary result
    // with its own kind and a message for the person.
    const auto result = checked.at(0).at(0).value<Updater::Result>();
    EXPECT_EQ(result.kind, Updater::Result::Kind::failed);
    EXPECT_FALSE(result.message.empty());
}

}  // namespace
