// The Notifications pane: its defaults, the preferences and the release-check setting it writes, the token kept in a
// keyring (never in the data directory, never shown), a refused save, and Check Now.
#include "FakeKeyring.hpp"
#include "SettingsTestSupport.hpp"
#include "TestSupport.hpp"

#include "Tomery/Settings/NotificationsPane.hpp"

#include "Platform/KeyringTokenStore.hpp"

#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <fstream>
#include <iterator>

using namespace tomery::app;
namespace fs = std::filesystem;

namespace {

// Runs the real pane against an engine whose outside contacts are fakes: a keyring in memory, and
// a checker that counts the calls it gets. SetUp() reopens the engine with both, show() builds the
// pane and waits for its first tokenSettled, and enter() types a token and waits for the next one.
// The tests then compare the widgets with what reached the preferences, the settings table, the
// keyring or the counter. The fake schedule returns at once, so checkNow() alone moves the count,
// which is atomic so a test can poll it while a check runs on another thread.
struct CountingChecker : tomery::libraryfs::ReleaseChecking {
    std::atomic<int> checks{0};
    void runSchedule(std::chrono::steady_clock::duration, std::stop_token) override {}
    bool checkNow(const std::optional<std::string>&) override {
        ++checks;
        return true;
    }
    bool hasSource() const override { return true; }
};

}  // namespace

class NotificationsPaneTest : public apptest::SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        // The library's token lives in a keyring of the test's own.
        tomery::libraryfs::Engine::Setup setup;
        // This pair of names has to match the one saved() looks up, or a stored token would seem
        // to be missing.
        setup.releaseSetup.token = std::make_shared<tomery::platform::KeyringTokenStore>("org.quennet.tomery",
                                                                                        "hardcover", keyring);
        // The capture copies the shared pointer, so the engine gets the fixture's own checker and
        // the tests can read its count.
        setup.releaseSetup.checker = [checker = checker](const auto&) { return checker; };
        reopenEngine(std::move(setup));
    }
    void destroyViews() override { pane.reset(); }
    NotificationsPane& show(bool withEngine = true) {
        pane = std::make_unique<NotificationsPane>(context(withEngine));
        pane->resize(620, 800);
        pane->show();
        if (withEngine) {
            // The look for a saved token answers before anything else is asked of the store.
            QSignalSpy loaded(pane.get(), &NotificationsPane::tokenSettled);
            // EXPECT rather than ASSERT, because ASSERT returns without a value and this method
            // has to return a reference.
            EXPECT_TRUE(apptest::waitUntil([&] { return loaded.count() == 1; }));
        }
        return *pane;
    }
    void enter(const QString& text) {
        pane->tokenField()->setText(text);
        // Attached before the key press, so an answer given during the press is counted too. A
        // failed ASSERT below leaves this helper but not the test that called it.
        QSignalSpy settled(pane.get(), &NotificationsPane::tokenSettled);
        QTest::keyClick(pane->tokenField(), Qt::Key_Return);
        ASSERT_TRUE(apptest::waitUntil([&] { return settled.count() == 1; }));
    }
    // Reads the fake keyring directly instead of asking the pane. An entry holding an empty text
    // would still give a value, so nullopt means the entry is gone.
    std::optional<std::string> saved() const {
        const auto found = keyring->items.find({"org.quennet.tomery", "hardcover"});
        if (found == keyring->items.end()) return std::nullopt;
        return found->second;
    }
    // Whether any file under the data directory holds the text.
    bool dataHolds(const std::string& text) const {
        // Files are read whole and as bytes, so the text is found in the middle of a database file
        // as well, as long as it is stored unencoded.
        for (const auto& entry : fs::recursive_directory_iterator(folder / "data")) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string bytes{std::istreambuf_iterator<char>(in), {}};
            if (bytes.find(text) != std::string::npos) return true;
        }
        return false;
    }

    std::shared_ptr<apptest::FakeKeyring> keyring = std::make_shared<apptest::FakeKeyring>();
    std::shared_ptr<CountingChecker> checker = std::make_shared<CountingChecker>();
    std::unique_ptr<NotificationsPane> pane;
};

TEST_F(NotificationsPaneTest, AFreshInstallationShowsTheDefaults) {
    show();
    EXPECT_EQ(pane->importResults()->currentText(), "In the activity bar");
    EXPECT_TRUE(pane->longJobs()->isChecked());
    EXPECT_FALSE(pane->device()->isChecked());
    EXPECT_TRUE(pane->markedRead()->isChecked());
    EXPECT_TRUE(pane->releaseChecks()->isChecked());
    EXPECT_TRUE(pane->newReleases()->isChecked());
    EXPECT_EQ(pane->tokenField()->placeholderText(), "Optional");
    EXPECT_EQ(pane->tokenField()->echoMode(), QLineEdit::Password);
    const auto footers = pane->sections();
    // Has to stop the test on failure, since the lines below index up to the third section.
    ASSERT_EQ(footers.size(), 3u);
    EXPECT_EQ(footers[1]->footer()->text(), "Banners and sounds are set in your desktop\u2019s notification settings.");
    EXPECT_NE(footers[2]->footer()->text().indexOf("The token stays in your keyring, never in the catalog."), -1);
    apptest::screenshot(pane.get(), "settings-notifications-pane");
}

TEST_F(NotificationsPaneTest, ChoicesAreWrittenAtOnce) {
    show();
    // Emitting activated stands for the user's pick; setting the index from code would not send
    // that signal.
    pane->importResults()->activated(1);
    EXPECT_EQ(preferences->text("importNotice"), "notification");
    pane->device()->click();
    EXPECT_EQ(preferences->boolean("notifyDevice"), true);
    pane->longJobs()->click();
    pane->markedRead()->click();
    pane->newReleases()->click();
    EXPECT_EQ(preferences->boolean("notifyLongJobs"), false);
    EXPECT_EQ(preferences->boolean("notifyMarkedRead"), false);
    EXPECT_EQ(preferences->boolean("notifyNewReleases"), false);
    pane->releaseChecks()->click();
    // The preferences above can be read back at once, but this choice goes to the settings table
    // and has to be waited for.
    ASSERT_TRUE(waitForStored("releaseChecks", "0"));
    // Another part of the app writing a preference shows here too.
    preferences->set("notifyDevice", false);
    EXPECT_FALSE(pane->device()->isChecked());
}

TEST_F(NotificationsPaneTest, TheTokenGoesToTheKeyringAndIsNeverShown) {
    show();
    // The blanks in front and the line break at the end are not part of what gets saved.
    enter("  hc-secret-token\n");
    EXPECT_TRUE(pane->tokenField()->text().isEmpty());
    EXPECT_TRUE(pane->hasToken());
    EXPECT_EQ(pane->tokenField()->placeholderText(), "Set: type a new one, or clear it");
    EXPECT_EQ(saved(), "hc-secret-token");
    EXPECT_FALSE(dataHolds("hc-secret-token"));
    // The type is tested first because std::get throws on a value of another type. Searching for
    // just the start of the token also catches a shortened copy.
    for (const auto& [key, value] : preferences->all())
        EXPECT_FALSE(std::holds_alternative<std::string>(value) &&
                     std::get<std::string>(value).find("hc-secret") != std::string::npos)
            << key;

    // Shown again, the pane knows a token is saved but never puts it in the field.
    pane.reset();
    show();
    ASSERT_TRUE(apptest::waitUntil([&] { return pane->hasToken(); }));
    EXPECT_TRUE(pane->tokenField()->text().isEmpty());
    EXPECT_EQ(pane->tokenField()->placeholderText(), "Set: type a new one, or clear it");

    // A refused save says why and leaves the prompt as it was.
    keyring->refuse = 5;
    enter("other");
    EXPECT_TRUE(pane->tokenProblem()->isVisible());
    EXPECT_FALSE(pane->tokenProblem()->text().isEmpty());
    EXPECT_EQ(pane->tokenProblem()->text().indexOf("other"), -1);
    EXPECT_TRUE(pane->hasToken());
    EXPECT_EQ(saved(), "hc-secret-token");
    keyring->refuse = 0;

    // Return in a field of blanks removes it.
    enter("   ");
    EXPECT_FALSE(pane->hasToken());
    EXPECT_FALSE(pane->tokenProblem()->isVisible());
    EXPECT_EQ(pane->tokenField()->placeholderText(), "Optional");
    // Blanks remove the entry instead of saving an empty token.
    EXPECT_FALSE(saved());
}

TEST_F(NotificationsPaneTest, CheckNowAsksWhateverTheSettingSays) {
    seed({"INSERT INTO settings (key, value) VALUES ('releaseChecks', '0')"});
    show();
    // The stored 0 reaches the box some time after the pane opens, so the click waits until the
    // pane knows that checks are off.
    ASSERT_TRUE(apptest::waitUntil([&] { return !pane->releaseChecks()->isChecked(); }));
    pane->checkNowButton()->click();
    ASSERT_TRUE(apptest::waitUntil([&] { return checker->checks == 1; }));
}

TEST_F(NotificationsPaneTest, WithoutALibraryReturnAndCheckNowDoNothing) {
    show(false);
    pane->tokenField()->setText("typed");
    QTest::keyClick(pane->tokenField(), Qt::Key_Return);
    pane->checkNowButton()->click();
    // There is no signal to wait for when nothing should happen, so the event loop runs for a
    // while to let any wrongly started work show itself.
    QTest::qWait(200);
    EXPECT_EQ(pane->tokenField()->text(), "typed");
    EXPECT_EQ(pane->tokenField()->placeholderText(), "Optional");
    EXPECT_EQ(checker->checks, 0);
    EXPECT_FALSE(saved());
}
