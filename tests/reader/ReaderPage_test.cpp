// The page bridge on a stub page: readiness, held calls, messages, navigation, the render process, the spare.
#include "Tomery/ReaderPage/ReaderPage.hpp"
#include "Tomery/ReaderPage/ReaderPreviewPage.hpp"

#include "ReaderTestSupport.hpp"
#include "TestSupport.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QWebEngineView>

#include <QTest>

#include <gtest/gtest.h>

#include <signal.h>

namespace {

using tomery::app::ReaderMessage;
using tomery::app::ReaderPage;
using tomery::app::ReaderPreviewPage;
using tomery::app::ReaderStyle;

class ReaderPageTest : public readertest::ReaderTest {
protected:
    QJsonArray calls(ReaderPage& page) {
        // The stub page records each call as an array of the name and its arguments, in the order
        // made. It is fetched as JSON text and parsed here, which keeps nested options intact.
        return QJsonDocument::fromJson(readertest::runScript(page, "JSON.stringify(window.calls)").toString().toUtf8())
            .array();
    }
};

TEST_F(ReaderPageTest, HoldsOpenAndStyleUntilReadyAndGoesToAtOnce) {
    auto page = ReaderPage::make(environment);
    std::vector<ReaderMessage> messages;
    page->onMessage = [&](const ReaderMessage& message) { messages.push_back(message); };
    ASSERT_TRUE(readertest::waitForRelay(*page));

    // The space in the file name is there for the check of the percent-encoded name below.
    const tomery::libraryfs::ReaderFiles::Readable book{(folder / "a book.epub").string(), "epub"};
    ReaderStyle style;
    // Differs from the default of 100, so the style given to open can be told from the one given
    // to setStyle.
    style.textSize = 150;
    page->open(book, std::string("epubcfi(/6/4)"), 0.25, style);
    EXPECT_EQ(page->server().book(), book);  // before readiness
    page->setStyle(ReaderStyle{});
    // The text would close the string and the call and then run an assignment if it were pasted
    // into the script as it is. It has to arrive whole, as one argument.
    page->goTo("chapter\"); window.hacked = (\"1");
    // A single call shows two things at once: goTo was not held, and open and setStyle were.
    ASSERT_TRUE(apptest::waitUntil([&] { return calls(*page).size() == 1; }));
    EXPECT_EQ(calls(*page)[0].toArray()[0], "goTo");
    EXPECT_EQ(calls(*page)[0].toArray()[1], "chapter\"); window.hacked = (\"1");
    EXPECT_FALSE(readertest::runScript(*page, "Boolean(window.hacked)").toBool());

    // The second "ready" must not replay the held calls. Three is the goTo from before plus one
    // open and one setStyle.
    readertest::runScript(*page, "post({type: 'ready'}); post({type: 'ready'})");
    ASSERT_TRUE(apptest::waitUntil([&] { return calls(*page).size() == 3; }));
    const QJsonArray made = calls(*page);
    EXPECT_EQ(made[1].toArray()[0], "open");
    const QJsonObject options = made[1].toArray()[1].toObject();
    EXPECT_EQ(options["location"], "epubcfi(/6/4)");
    EXPECT_EQ(options["fraction"], 0.25);
    EXPECT_EQ(options["name"], "a%20book.epub");
    EXPECT_EQ(options["style"].toObject()["size"], 150);
    // The held calls keep their order and stay separate: open still carries size 150, and the
    // default style with size 100 follows in its own call.
    EXPECT_EQ(made[2].toArray()[0], "setStyle");
    EXPECT_EQ(made[2].toArray()[1].toObject()["size"], 100);
    EXPECT_TRUE(page->isReady());
    EXPECT_TRUE(messages.empty());  // "ready" never reaches the owner

    // After readiness calls go straight in.
    page->setStyle(style);
    ASSERT_TRUE(apptest::waitUntil([&] { return calls(*page).size() == 4; }));

    // Messages are decoded; undecodable ones vanish.
    readertest::runScript(*page, "post({type: 'relocate', cfi: 'c', fraction: 2}); post({type: 'nonsense'});"
                                 "post('ready'); post({type: 'escape'})");
    // Four messages are posted and two arrive, in order. The fraction of 2 has been clamped to 1
    // on the way.
    ASSERT_TRUE(apptest::waitUntil([&] { return messages.size() == 2; }));
    EXPECT_EQ(std::get<ReaderMessage::Relocated>(messages[0].value).fraction, 1);
    EXPECT_TRUE(std::holds_alternative<ReaderMessage::Escape>(messages[1].value));
}

// Both methods are protected in QWebEnginePage. The using declarations make them public here, so a
// test can ask for the decision itself without starting a load.
class NavigationProbe : public ReaderPage {
public:
    using ReaderPage::ReaderPage;
    using ReaderPage::acceptNavigationRequest;
    using ReaderPage::createWindow;
};

TEST_F(ReaderPageTest, KeepsTheMainFrameAndFramesOnTheirAddresses) {
    NavigationProbe page(environment);
    struct Case {
        const char* url;
        bool mainFrame;
        bool allowed;
    };
    // The main frame may go to its exact start address and nowhere else; even an added query is
    // refused. Inner frames may use the app's own pages, blob:, about:blank and data:, so the same
    // blob address is refused in the first place and allowed in the second.
    for (const Case& c : std::vector<Case>{{"tomery-reader://app/index.html", true, true},
                                           {"tomery-reader://app/index.html?x", true, false},
                                           {"tomery-reader://app/preview.html", true, false},
                                           {"https://example.org/", true, false},
                                           {"blob:tomery-reader://app/1234", true, false},
                                           {"blob:tomery-reader://app/1234", false, true},
                                           {"about:blank", false, true},
                                           {"data:text/html,x", false, true},
                                           {"tomery-reader://app/x.html", false, true},
                                           {"https://example.org/", false, false},
                                           {"javascript:alert(1)", false, false},
                                           {"file:///etc/passwd", false, false}})
        EXPECT_EQ(page.acceptNavigationRequest(QUrl(c.url), QWebEnginePage::NavigationTypeLinkClicked, c.mainFrame),
                  c.allowed)
            << c.url << " main frame " << c.mainFrame;
    // Null tells the engine that no page will take the new window, so nothing opens.
    EXPECT_EQ(page.createWindow(QWebEnginePage::WebBrowserTab), nullptr);

    // A real attempt leaves the page where it is.
    ASSERT_TRUE(readertest::waitForRelay(page));
    readertest::runScript(page, "location.href = 'https://example.org/'");
    // The script returns before the navigation has been judged. Waiting for the recorded refusal
    // makes sure the address is checked after the attempt and not before it.
    ASSERT_TRUE(apptest::waitUntil([&] { return page.refusedNavigations().contains("https://example.org/"); }));
    EXPECT_EQ(page.url(), ReaderPage::startURL);
}

TEST_F(ReaderPageTest, AKilledRenderProcessFailsWithoutReload) {
    auto page = ReaderPage::make(environment);
    std::vector<ReaderMessage> messages;
    page->onMessage = [&](const ReaderMessage& message) { messages.push_back(message); };
    ASSERT_TRUE(readertest::waitForRelay(*page));
    int loads = 0;
    // Connected once the page is up, so its own first load is not counted and any load seen here
    // is a reload.
    QObject::connect(page.get(), &QWebEnginePage::loadStarted, [&] { ++loads; });
    const qint64 pid = page->renderProcessPid();
    // This guard matters to the test run itself: the pid is 0 when there is no render process, and
    // kill with 0 would signal the whole process group of the test.
    ASSERT_GT(pid, 0);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(apptest::waitUntil([&] { return !messages.empty(); }));
    EXPECT_EQ(messages[0], (ReaderMessage{ReaderMessage::Failed{"The reader stopped unexpectedly."}}));
    // Gives a reload or a second failure message time to appear before both are ruled out.
    QTest::qWait(300);
    EXPECT_EQ(loads, 0);
    EXPECT_EQ(messages.size(), 1u);
}

TEST_F(ReaderPageTest, PreparesOneSpareAfterTwoQuietSeconds) {
    // Captured by reference, so the loop sees each change made below.
    bool busy = false;
    ReaderPage::tickLoop(environment, [&] { return busy; });
    // Time moves only when the clock is advanced. The first 1.5 seconds are too short and are lost
    // to the busy second, so the count starts anew: 1.5 is again too short, and the further 0.5
    // completes the two seconds.
    clock->advance(1.5);
    EXPECT_FALSE(ReaderPage::hasSpare());
    busy = true;
    clock->advance(1.0);  // busy: quiet starts again
    busy = false;
    clock->advance(1.5);
    EXPECT_FALSE(ReaderPage::hasSpare());
    clock->advance(0.5);
    EXPECT_TRUE(ReaderPage::hasSpare());
    EXPECT_EQ(clock->pendingCount(), 0u);  // the loop ends once a spare exists

    // Taking it starts the loop again for the next one.
    auto taken = ReaderPage::make(environment);
    // The new page was the spare, so none is left and one tick is pending for the next.
    EXPECT_FALSE(ReaderPage::hasSpare());
    EXPECT_EQ(clock->pendingCount(), 1u);
    clock->advance(2.0);
    EXPECT_TRUE(ReaderPage::hasSpare());
    auto second = ReaderPage::make(environment);
    EXPECT_NE(taken, second);
    ReaderPage::stopTickLoop();
    // Three seconds would be enough for another spare if the loop were still running. The last one
    // went to the second page.
    clock->advance(3.0);
    EXPECT_FALSE(ReaderPage::hasSpare());
}

TEST_F(ReaderPageTest, PreviewAppliesOnlyTheLastStyleGivenBeforeItLoaded) {
    ReaderPreviewPage preview(environment);
    // Each style replaces the one waiting, so 80 and 90 are gone by the time the page can take
    // any.
    for (std::int64_t size : {80, 90, 170}) {
        ReaderStyle style;
        style.textSize = size;
        preview.setStyle(style);
    }
    // Holds because no events have been run since the page was made, so its load cannot have
    // finished.
    ASSERT_FALSE(preview.isReady());
    EXPECT_EQ(preview.pending()->value("size"), 170);
    ASSERT_TRUE(apptest::waitUntil([&] { return preview.isReady(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(preview.pending());
    // The page was given that one style.
    const auto sizes = [&] {
        return readertest::runScript(preview, "calls.filter(c => c[0] === 'setStyle').map(c => c[1].size)").toList();
    };
    // Being ready does not mean the script has run in the page yet, so the record is polled before
    // it is compared.
    ASSERT_TRUE(apptest::waitUntil([&] { return !sizes().isEmpty(); }));
    EXPECT_EQ(sizes(), QVariantList{170});
}

}  // namespace
