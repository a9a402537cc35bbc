// The preview window offscreen: its title and size, the page with its cover fetched once from "cid:cover" and no
// other request, refusal of everything else a page might ask for, and the keys that close it.
#include "TomeryQuickLook/BookPreview.hpp"
#include "TomeryQuickLook/PreviewPageView.hpp"
#include "TomeryQuickLook/PreviewWindow.hpp"

#include "AppTestSupport.hpp"
#include "LoopbackHTTP.hpp"
#include "TestSupport.hpp"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <unicode/locid.h>

using tomery::quicklook::BookPreview;
using tomery::quicklook::PreviewPageView;
using tomery::quicklook::PreviewWindow;

namespace {

class PreviewWindowTest : public apptest::AppTest {
protected:
    void SetUp() override {
        apptest::AppTest::SetUp();
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
    }

    // Waits for the page to finish loading; whether it loaded.
    static bool loaded(QSignalSpy& spy) {
        // The spy has to be made before the event loop can run the load, since it knows only the
        // signals it saw itself. A timeout gives false, the same answer as a load that failed;
        // otherwise the answer is the bool carried by the first loadFinished.
        if (!apptest::waitUntil([&] { return !spy.isEmpty(); }, std::chrono::seconds(30))) return false;
        return spy.first().first().toBool();
    }
};

TEST_F(PreviewWindowTest, ShowsThePageAndFetchesOnlyTheCover) {
    TOMERY_REQUIRE_FIXTURES();
    const auto preview = BookPreview::read(testsupport::sampleBook("childrens-literature.epub"));
    ASSERT_TRUE(preview);
    PreviewWindow window(*preview);
    QSignalSpy finished(window.view(), &PreviewPageView::loadFinished);
    window.show();
    ASSERT_TRUE(loaded(finished));

    EXPECT_EQ(window.windowTitle(), QStringLiteral("Children's Literature"));
    EXPECT_EQ(window.size(), QSize(720, 460));
    EXPECT_EQ(window.view()->pageHTML(), preview->html());
    // The page's own request is served first and its cover after it, so the list is polled until
    // both are in.
    ASSERT_TRUE(apptest::waitUntil([&] { return window.view()->servedRequests().size() >= 2; }));
    // The list is compared exactly below. This pause gives a third or a repeated request time to
    // arrive and spoil the match.
    QTest::qWait(300);
    EXPECT_EQ(window.view()->servedRequests(), (QStringList{"cid:page", "cid:cover"}));
    EXPECT_TRUE(window.view()->refusedRequests().isEmpty()) << window.view()->refusedRequests().join(' ').toStdString();
    apptest::screenshot(&window, "preview-window");
}

TEST_F(PreviewWindowTest, RefusesEveryOtherRequestAndRunsNoScript) {
    // A real server on this machine makes a leak visible: a request that got out would be in its
    // log, whatever the page then did with the reply.
    testsupport::LoopbackHTTP server;
    server.route("/style.css", testsupport::LoopbackHTTP::Response{200, "body{background:red}", {}});
    PreviewPageView view;
    view.resize(720, 460);
    QSignalSpy finished(&view, &PreviewPageView::loadFinished);
    const std::string remote = server.url("/style.css");
    // One page tries a remote stylesheet, a local file, a remote image, an unknown "cid:" name, a
    // frame and an inline script. The script would turn the title from "plain" into "ran".
    view.showPage("<!doctype html><html><head><title>plain</title><link rel=\"stylesheet\" href=\"" + remote +
                      "\"><link rel=\"stylesheet\" href=\"file:///etc/hostname\"></head><body>"
                      "<img src=\"" + server.url("/image.png") + "\"><img src=\"cid:other\">"
                      "<iframe src=\"https://example.invalid/\"></iframe>"
                      "<script>document.title = 'ran';</script></body></html>",
                  std::nullopt);
    view.show();
    ASSERT_TRUE(loaded(finished));
    // The checks below are about things that must not happen, so late requests get time to show up
    // first.
    QTest::qWait(500);

    EXPECT_TRUE(server.log().empty());
    EXPECT_EQ(view.title(), QStringLiteral("plain")) << "no script runs";
    const QStringList refused = view.refusedRequests();
    EXPECT_TRUE(refused.contains(QString::fromStdString(remote))) << refused.join(' ').toStdString();
    EXPECT_TRUE(refused.contains(QString::fromStdString(server.url("/image.png")))) << refused.join(' ').toStdString();
    EXPECT_EQ(view.servedRequests().first(), QStringLiteral("cid:page"));
    // No content was given for this name, yet it is listed: servedRequests holds the "cid:"
    // addresses that were asked for, not just the page and its cover.
    EXPECT_TRUE(view.servedRequests().contains(QStringLiteral("cid:other")));
}

TEST_F(PreviewWindowTest, EscapeAndCtrlWCloseTheWindow) {
    // With empty metadata the title comes from the third argument, as the windowTitle check below
    // shows.
    BookPreview preview(tomery::metadata::BookMetadata{}, std::nullopt, "Nameless", "en_US");
    for (const auto& [key, modifiers] : {std::pair{Qt::Key_Escape, Qt::KeyboardModifiers()},
                                         std::pair{Qt::Key_W, Qt::KeyboardModifiers(Qt::ControlModifier)}}) {
        // Each key gets a window of its own, because the key before it has closed the last one.
        PreviewWindow window(preview);
        QSignalSpy finished(window.view(), &PreviewPageView::loadFinished);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(loaded(finished));
        EXPECT_EQ(window.windowTitle(), QStringLiteral("Nameless"));
        // keyClick delivers straight to the widget it is given. The focused widget is where a real
        // key press would go, so a child of the window holding the focus must not swallow the key.
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
        QTest::keyClick(target, key, modifiers);
        EXPECT_TRUE(apptest::waitUntil([&] { return !window.isVisible(); })) << key;
    }
}

}  // namespace
