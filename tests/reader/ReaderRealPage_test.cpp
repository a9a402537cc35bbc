// The reader's own pages with sample books: opening, turning a page, keeping and reusing the place.
#include "Tomery/ReaderPage/ReaderPage.hpp"
#include "Tomery/ReaderSession/ReaderSession.hpp"

#include "ReaderTestSupport.hpp"
#include "TestSupport.hpp"

#include <QTest>
#include <QWebEngineView>

#include <gtest/gtest.h>

namespace {

using tomery::app::ReaderPage;
using tomery::app::ReaderSession;

// Runs the reader's real page in a QWebEngineView against sample books copied into the test's
// folder. A test adds a book to the catalog, opens a ReaderSession on it, gives the session's page
// to the fixture's view and polls until the phase changes; it then checks the phase, the page and
// the saved position. The answers arrive through callbacks and page events, so each step waits for
// the one before it. Whether foliate-js is among the resources decides what runs: the first test
// needs it absent, the others need it present.
class ReaderRealPageTest : public readertest::ReaderTest {
protected:
    // The base goes first so that its own setup cannot overwrite the resources put into the
    // environment here. A fatal failure in SetUp makes googletest skip the test body, so
    // hasRenderer() may dereference resources without a check.
    void SetUp() override {
        ReaderTest::SetUp();
        resources = tomery::app::ReaderEnvironment::defaultResources();
        ASSERT_TRUE(resources) << "the build's share/tomery is missing";
        environment.resources = resources;
    }

    // One file stands for the whole renderer: view.js being there counts as installed.
    bool hasRenderer() const { return std::filesystem::exists(*resources / "foliate-js" / "view.js"); }

    // A copy of the book of its own: the test program's catalog is shared, and a file belongs to one book.
    std::int64_t addBook(const std::filesystem::path& sample, const std::string& format) {
        const auto file = folder / sample.filename();
        // Without options copy_file throws when the target exists, so a sample can be added once
        // per folder.
        std::filesystem::copy_file(sample, file);
        // The counter keeps names apart within one test: the second test adds moby-dick1,
        // page-blanche2 and sample-ncx3. It starts again at 0 for each test, as googletest builds
        // a new fixture.
        const auto id = apptest::addBook(*engine, file.stem().string() + std::to_string(++added));
        // EXPECT, since ASSERT needs a function returning void; after a failure the id is still
        // returned.
        EXPECT_TRUE(engine->books()->relocate(id, {tomery::catalog::BookFileInfo{format, file.string(), {}, {}}}));
        return id;
    }

    // An open session shown in a view of its own.
    std::shared_ptr<ReaderSession> open(std::int64_t id) {
        std::shared_ptr<ReaderSession> session;
        // Kept apart from session so that a callback bringing a null session also ends the wait.
        bool done = false;
        ReaderSession::open(id, environment, [&](std::shared_ptr<ReaderSession> s) {
            session = std::move(s);
            done = true;
        });
        EXPECT_TRUE(apptest::waitUntil([&] { return done; }));
        if (!session) return nullptr;
        view = std::make_unique<QWebEngineView>();
        view->setPage(session->page().get());
        view->resize(900, 700);
        view->show();
        // Waits for the end of loading, not for reading, so a session that fails to show its book
        // returns at once and the caller checks the phase.
        EXPECT_TRUE(apptest::waitUntil(
            [&] { return session->phase().kind != ReaderSession::Phase::Kind::loading; }, std::chrono::seconds(60)));
        return session;
    }

    std::optional<std::filesystem::path> resources;
    // Holds just a raw pointer to the session's page and, as a member, would outlive a session
    // local to a test. The tests therefore reset it before they let go of the session.
    std::unique_ptr<QWebEngineView> view;
    int added = 0;
};

TEST_F(ReaderRealPageTest, WithoutItsRendererThePageSaysSo) {
    if (hasRenderer()) GTEST_SKIP() << "foliate-js is installed";
    auto session = open(addBook(testsupport::sampleBook("moby-dick.epub"), "epub"));
    ASSERT_TRUE(session);
    // A missing renderer does not keep the session from opening; the failure shows in its phase.
    // The message is compared whole, curly apostrophe included.
    EXPECT_EQ(session->phase().reason,
              "The reader can\u2019t show books: its renderer, foliate-js, is not installed.");
    view.reset();
}

TEST_F(ReaderRealPageTest, OpensSampleBooksAndKeepsThePlace) {
    if (!hasRenderer()) GTEST_SKIP() << "foliate-js is not installed (see TOMERY_FOLIATE_TARBALL)";
    struct Case {
        std::filesystem::path file;
        std::string format;
    };
    // Each book goes the full round: open, turn a page, save, close, reopen. A failed ASSERT ends
    // the test, so the books after it are not tried.
    for (const Case& c : std::vector<Case>{{testsupport::sampleBook("moby-dick.epub"), "epub"},
                                           {testsupport::sampleBook("page-blanche.epub"), "epub"},
                                           {testsupport::sampleKindleFile("sample-ncx.mobi"), "mobi"}}) {
        const auto id = addBook(c.file, c.format);
        auto session = open(id);
        ASSERT_TRUE(session) << c.file;
        ASSERT_EQ(session->phase().kind, ReaderSession::Phase::Kind::reading) << c.file << " " << session->phase().reason;
        // The new place comes back from the page later, so unsaved() is polled until it holds one.
        session->page()->call("next");
        ASSERT_TRUE(apptest::waitUntil([&] { return session->unsaved().has_value(); }, std::chrono::seconds(30))) << c.file;
        // Copied before saving, while unsaved() is known to hold a value.
        const std::string cfi = session->unsaved()->location;
        bool saved = false;
        session->saveNow([&] { saved = true; });
        ASSERT_TRUE(apptest::waitUntil([&] { return saved; }));
        // Read from the engine rather than the session, to show that the place reached the
        // catalog.
        EXPECT_EQ((*engine->reading()->position(id))->location, cfi) << c.file;
        // The view goes before the session whose page it shows. With both gone, the reopened
        // session has to get the place from what was saved.
        view.reset();
        session.reset();

        auto reopened = open(id);
        ASSERT_TRUE(reopened);
        // value(0) gives an empty string if no script was sent, so the check below fails instead
        // of reading out of range.
        const QString first = reopened->page()->sentScripts().value(0);
        EXPECT_TRUE(first.contains(tomery::app::scriptArgument(QString::fromStdString(cfi)))) << first.toStdString();
        view.reset();
    }
}

// An EPUB whose page tries to reach the app and the outside: a script posting a fake link, window.open, a
// javascript: link, an https frame and a form. None of it may give a message, a window or an outside request.
TEST_F(ReaderRealPageTest, BookContentNeverReachesTheApp) {
    if (!hasRenderer()) GTEST_SKIP() << "foliate-js is not installed (see TOMERY_FOLIATE_TARBALL)";
    const auto book = folder / "hostile";
    testsupport::writeFile(book / "mimetype", "application/epub+zip");
    testsupport::writeFile(book / "META-INF" / "container.xml",
                           R"(<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>)");
    // The spine names only c.xhtml, so that is the chapter the reader shows; nav.xhtml just
    // supplies the contents list.
    testsupport::writeFile(book / "content.opf",
                           R"(<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="id"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="id">hostile</dc:identifier><dc:title>Hostile</dc:title><dc:language>en</dc:language></metadata><manifest><item id="c" href="c.xhtml" media-type="application/xhtml+xml"/><item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/></manifest><spine><itemref idref="c"/></spine></package>)");
    testsupport::writeFile(book / "nav.xhtml",
                           R"(<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops"><body><nav epub:type="toc"><ol><li><a href="c.xhtml">C</a></li></ol></nav></body></html>)");
    // The html delimiter is needed: the onload attribute contains a parenthesis followed by a
    // quote, which would end a plain raw string.
    testsupport::writeFile(book / "c.xhtml", R"html(<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>C</title>
<script>try { parent.parent.tomery && parent.parent.window.qt; window.top.postMessage('x', '*') } catch (e) {}
try { window.top.document.title = 'hacked' } catch (e) {}
window.open('https://example.org/popup'); location.href = 'https://example.org/away'</script></head>
<body onload="window.open('https://example.org/onload')"><p>Text</p>
<a id="js" href="javascript:window.open('https://example.org/js')">js</a>
<iframe src="https://example.org/frame"></iframe><img src="https://example.org/pixel.png"/>
<form action="https://example.org/form" method="post"><input name="q" value="x"/></form></body></html>)html");
    const auto file = folder / "hostile.epub";
    // An EPUB wants mimetype as its first entry, uncompressed, so the first zip call stores it
    // with -0 and the second appends the rest to the same archive. The test needs sh and zip on
    // the path.
    ASSERT_EQ(testsupport::runQuietly({"sh", "-c", "cd '" + book.string() + "' && zip -q -X0 '" + file.string() +
                                                       "' mimetype && zip -q -X -r '" + file.string() +
                                                       "' META-INF content.opf nav.xhtml c.xhtml"}),
              0);
    std::vector<QUrl> links;
    const auto id = apptest::addBook(*engine, "Hostile");
    ASSERT_TRUE(engine->books()->relocate(id, {tomery::catalog::BookFileInfo{"epub", file.string(), {}, {}}}));
    std::shared_ptr<ReaderSession> session;
    // Opened directly rather than through open(), because the link callback has to be passed as
    // well.
    ReaderSession::open(id, environment, [&](std::shared_ptr<ReaderSession> s) { session = std::move(s); },
                        [&](const QUrl& url) { links.push_back(url); });
    ASSERT_TRUE(apptest::waitUntil([&] { return session != nullptr; }));
    view = std::make_unique<QWebEngineView>();
    view->setPage(session->page().get());
    view->resize(900, 700);
    view->show();
    ASSERT_TRUE(apptest::waitUntil([&] { return session->phase().kind == ReaderSession::Phase::Kind::reading; },
                                   std::chrono::seconds(60)));
    // Something that must not happen cannot be waited for, so the event loop runs for two seconds
    // to give the chapter's scripts and requests time to act.
    QTest::qWait(2000);
    EXPECT_TRUE(links.empty());
    // Still the start address, so the chapter's location.href did not move the page.
    EXPECT_EQ(session->page()->url(), ReaderPage::startURL);
    EXPECT_NE(session->page()->title(), "hacked");
    // The one window is the view itself; a popup would make it two.
    EXPECT_EQ(apptest::visibleWindows().size(), 1u);
    // Refusals are expected here, but only of the chapter's outside addresses: a refused request
    // of the reader's own page would fail this.
    for (const QString& refused : session->page()->refusedRequests())
        EXPECT_TRUE(refused.startsWith("https://example.org/")) << refused.toStdString();
    view.reset();
}

}  // namespace
