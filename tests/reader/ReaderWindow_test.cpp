// The reader on screen with stub pages that record the calls they get: the reader window (opening, the "can't read"
// screen, one window per book, saving on close), the reading surface (failure screen, footer, text-size keys,
// restyling, the dark window), the contents and title, and the appearance popup.
#include "Tomery/Reader/ReaderAppearanceButton.hpp"
#include "Tomery/Reader/ReaderContents.hpp"
#include "Tomery/Reader/ReaderView.hpp"
#include "Tomery/Reader/ReaderWindow.hpp"
#include "Tomery/ReaderPage/ReaderPage.hpp"
#include "Tomery/ReaderPage/SystemAppearance.hpp"
#include "Tomery/Common/WalkTargetQueries.hpp"
#include "Tomery/LibraryWindow/LibraryWindow.hpp"
#include "Tomery/Common/OpenRecorder.hpp"
#include "Tomery/Settings/SettingsWindow.hpp"
#include "Tomery/App/TomeryApp.hpp"
#include "Tomery/App/WindowRouter.hpp"

#include "ReaderTestSupport.hpp"
#include "TestSupport.hpp"

#include <cmath>

#include <QApplication>
#include <QToolButton>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QWebEngineView>
#include <QWindow>

#include <gtest/gtest.h>

using namespace tomery::app;
using tomery::catalog::ReaderTheme;

namespace {

using readertest::setDark;

// Gives each test a book with a file of its own and two ways in. window() shows a whole reader
// window, which opens its session by itself and asynchronously; readySession() makes a session on
// a stub page that has already loaded, for testing one widget alone. Links and files to open are
// collected in vectors instead of leaving the program.
class ReaderWindowTest : public readertest::ReaderTest {
protected:
    void SetUp() override {
        ReaderTest::SetUp();
        setDark(false);
        preferences().set("readerProgress", std::string("timeLeft"));
        // The preference store is shared by all tests of the program, so whatever an earlier test
        // left under a reader key has to go. The names are gathered first and removed afterwards,
        // so that no entry is removed while the entries are being walked.
        std::vector<std::string> keys;
        for (const auto& [key, value] : preferences().all())
            if (key.starts_with("reader") || key == "settingsPane") keys.push_back(key);
        for (const auto& key : keys) preferences().remove(key);
        // Marks that rich text and window titles would read: the book's title shows as written.
        bookID = apptest::addBook(*engine, "Moby-Dick <i>[*]</i> " + std::to_string(++made));
        bookPath = (folder / "moby-dick.epub").string();
        std::filesystem::copy_file(testsupport::sampleBook("moby-dick.epub"), bookPath);
        ASSERT_TRUE(engine->books()->relocate(bookID, {tomery::catalog::BookFileInfo{"epub", bookPath, {}, {}}}));
    }
    void TearDown() override {
        // The shared appearance outlives the test, so a desktop left dark would carry over into
        // the next one.
        setDark(false);
        ReaderTest::TearDown();
    }
    tomery::platform::PreferenceStore& preferences() { return *environment.preferences; }
    ReaderStyle style() { return ReaderStyle::stored(preferences()); }

    // A session on a stub page that has posted "ready".
    std::shared_ptr<ReaderSession> readySession(std::string title = "Moby-Dick") {
        auto page = ReaderPage::make(environment);
        // EXPECT is used here because ASSERT returns without a value and so compiles only in
        // functions returning void. The message posted next travels asynchronously, hence the
        // second wait, for the page to have taken it in.
        EXPECT_TRUE(readertest::waitForRelay(*page));
        readertest::runScript(*page, "post({type: 'ready'})");
        EXPECT_TRUE(apptest::waitUntil([&] { return page->isReady(); }));
        return std::make_shared<ReaderSession>(bookID, std::move(title),
                                               tomery::libraryfs::ReaderFiles::Readable{bookPath, "epub"}, page,
                                               environment, [this](const QUrl& url) { links.push_back(url); });
    }
    // Counts from the page's own record of the scripts it was given, so no round trip to the page
    // is needed. The opening bracket in the prefix keeps a longer method name with the same
    // beginning from being counted.
    static int sent(const ReaderPage& page, const QString& name) {
        int count = 0;
        for (const auto& script : page.sentScripts())
            if (script.startsWith("window.tomery." + name + "(")) ++count;
        return count;
    }
    // Without a library the setup's environment stays unset, which is the state of a window that
    // has nothing to open its book from.
    std::unique_ptr<ReaderWindow> window(std::optional<std::int64_t> id, bool withLibrary = true) {
        ReaderWindow::Setup setup;
        setup.bookID = id;
        if (withLibrary) setup.environment = environment;
        setup.preferences = environment.preferences;
        setup.openFile = [this](const QUrl& url) { opened.push_back(url); };
        auto made = std::make_unique<ReaderWindow>(std::move(setup));
        made->show();
        return made;
    }

    // Runs on over all the tests of the program, which gives each test's book a title of its own
    // in the shared engine.
    static inline int made = 0;
    std::int64_t bookID = 0;
    std::string bookPath;
    std::vector<QUrl> opened;
    std::vector<QUrl> links;
};

TEST_F(ReaderWindowTest, ABookWithoutAReadableFileCannotBeRead) {
    // Its one file is a PDF, which the reader can't show.
    const auto unreadable = apptest::addBook(*engine, "Only a PDF " + std::to_string(made));
    ASSERT_TRUE(engine->books()->relocate(
        unreadable, {tomery::catalog::BookFileInfo{"pdf", (folder / "only.pdf").string(), {}, {}}}));
    auto shown = window(unreadable);
    ASSERT_TRUE(apptest::waitUntil([&] { return shown->cannotRead(); }));
    ASSERT_NE(shown->cannotReadScreen(), nullptr);
    // Every label with text is gathered, so an additional line on the screen fails the test just
    // as a wrong one does. There is no button either: unlike a book that fails while open, this
    // one isn't offered to its default app.
    QStringList texts;
    for (auto* label : shown->cannotReadScreen()->findChildren<QLabel*>())
        if (!label->text().isEmpty()) texts << label->text();
    EXPECT_EQ(texts, QStringList{"Tomery can\u2019t read this book"});
    EXPECT_TRUE(shown->cannotReadScreen()->findChildren<QPushButton*>().isEmpty());
    EXPECT_EQ(shown->contents(), nullptr);
    EXPECT_EQ(shown->windowTitle(), "");
    EXPECT_EQ(shown->session(), nullptr);

    // No library or no book id: the window stays empty.
    auto withoutLibrary = window(bookID, false);
    auto withoutBook = window(std::nullopt);
    // Staying empty has no event to wait for, so a session that was opened wrongly gets a little
    // time to appear.
    QTest::qWait(100);
    for (auto* empty : {withoutLibrary.get(), withoutBook.get()}) {
        EXPECT_FALSE(empty->cannotRead());
        EXPECT_EQ(empty->session(), nullptr);
        EXPECT_EQ(empty->view(), nullptr);
    }
}

// Follows a window from opening to closing: the session arrives, its title and page are shown, a
// move updates the toolbar, and closing stores the place. The last part checks lifetime, since the
// window, the test and the running save each may hold the session.
TEST_F(ReaderWindowTest, OpensItsOwnSessionAndSavesThePlaceWhenClosed) {
    auto shown = window(bookID);
    ASSERT_TRUE(apptest::waitUntil([&] { return shown->session() != nullptr; }));
    auto session = shown->session();
    // Read from the native window on purpose. Qt takes [*] in a widget's window title as the spot
    // for its modified mark and leaves it out of what is shown, so only the title that reaches the
    // window tells whether the marks survived.
    EXPECT_EQ(shown->windowHandle()->title().toStdString(), session->title());
    EXPECT_TRUE(session->title().starts_with("Moby-Dick <i>[*]</i> "));
    EXPECT_EQ(shown->titleView()->title()->text().toStdString(), session->title());
    EXPECT_EQ(shown->titleView()->title()->textFormat(), Qt::PlainText);
    // The title bar has no subtitle: the chapter shows under the title in the toolbar, which has no double-click.
    EXPECT_EQ(shown->titleView()->toolTip(), "");
    ASSERT_NE(shown->view(), nullptr);
    ASSERT_NE(shown->contents(), nullptr);
    ASSERT_TRUE(apptest::waitUntil([&] { return shown->view()->isVisible(); }));
    EXPECT_EQ(shown->splitter()->widget(0)->findChild<ReaderContents*>(), shown->contents());
    // The web view is in the layout while loading, only covered.
    EXPECT_EQ(shown->view()->webView()->page(), session->page().get());
    EXPECT_FALSE(shown->view()->webView()->isHidden());
    EXPECT_TRUE(shown->view()->cover()->isVisible());
    EXPECT_EQ(shown->view()->progressText()->text(), "");
    EXPECT_EQ(shown->view()->chapter()->text(), " ");

    session->handle({ReaderMessage::Relocated{"epubcfi(/6/4)", 0.25, "Loomings", "c1.xhtml", 3, std::nullopt}});
    EXPECT_EQ(shown->titleView()->chapter()->text(), "Loomings");
    shown->close();
    // The fake clock never runs the delayed save: only closing stores the place.
    ASSERT_TRUE(apptest::waitUntil([&] {
        auto position = engine->reading()->position(bookID);
        return position && *position && (*position)->location == "epubcfi(/6/4)";
    }));
    // The save held the session until the store answered; then it goes, with its page.
    std::weak_ptr<ReaderSession> held = session;
    session.reset();
    shown.reset();
    EXPECT_TRUE(apptest::waitUntil([&] { return held.expired(); }));
}

// The surface, not the toolbar, watches the pointer, since a hidden toolbar gets no mouse events.
// Heights 300 and 400 are far from the edge; the point between them is one pixel below the
// window's top, mapped into the surface's coordinates.
TEST_F(ReaderWindowTest, InFullScreenTheToolbarShowsOnlyAtTheTopEdge) {
    auto shown = window(bookID);
    ASSERT_TRUE(apptest::waitUntil([&] { return shown->session() != nullptr; }));
    shown->showFullScreen();
    ASSERT_TRUE(apptest::waitUntil([&] { return shown->isFullScreen(); }));
    EXPECT_TRUE(shown->toolbar()->isHidden());
    auto* surface = shown->view();
    QTest::mouseMove(surface, QPoint(200, 300));
    EXPECT_TRUE(shown->toolbar()->isHidden());
    QTest::mouseMove(surface, surface->mapFrom(shown.get(), QPoint(200, 1)));
    EXPECT_FALSE(shown->toolbar()->isHidden());
    QTest::mouseMove(surface, QPoint(200, 400));
    EXPECT_TRUE(shown->toolbar()->isHidden());

    // With the option off the toolbar stays.
    preferences().set("readerHideToolbar", false);
    QTest::mouseMove(surface, QPoint(200, 410));
    EXPECT_FALSE(shown->toolbar()->isHidden());
    shown->showNormal();
    ASSERT_TRUE(apptest::waitUntil([&] { return !shown->isFullScreen(); }));
    // Hiding belongs to full screen alone: switching the option on again in a normal window must
    // leave the toolbar where it is.
    preferences().set("readerHideToolbar", true);
    EXPECT_FALSE(shown->toolbar()->isHidden());
}

// Runs the whole application on a data directory of its own, so its engine, preferences and
// windows are separate from the fixture's. It goes from the library's open command to the reader
// window, then through the appearance popup to the settings window.
TEST_F(ReaderWindowTest, InTheAppABookOpensInItsOwnWindowAndMoreOptionsShowsTheTextPane) {
    auto app = makeApp({"--data-dir", (folder / "app-data").string()});
    ASSERT_TRUE(app->engine());
    const auto book = apptest::addBook(*app->engine(), "Moby-Dick");
    const auto file = folder / "app-moby-dick.epub";
    std::filesystem::copy_file(testsupport::sampleBook("moby-dick.epub"), file);
    ASSERT_TRUE(app->engine()->books()->relocate(book, {tomery::catalog::BookFileInfo{"epub", file.string(), {}, {}}}));
    app->preferences().set("readerPlacement", std::string("newWindow"));
    auto* library = app->showFirstWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(library));
    // The open command depends on the library's opener, so it isn't run before that exists and the
    // start-up work is done.
    ASSERT_TRUE(apptest::waitUntil([&] { return library->opener() && app->startUp().finished(); }));

    // Open, as Return does: the reader window of that book, once however often it is asked for.
    auto& windows = app->windows();
    // Both requests are made before the first window has had a chance to appear, which is when a
    // second one could slip in.
    for (int i = 0; i < 2; ++i) library->context().table.commands->run(BookCommands::Command::open, {book});
    ASSERT_TRUE(apptest::waitUntil([&] { return windows.windows(Scene::reader).size() == 1; }));
    // Once one window is there, a late second one still gets time to show up and be counted.
    QTest::qWait(200);
    ASSERT_EQ(windows.windows(Scene::reader).size(), 1u);
    auto* reader = qobject_cast<ReaderWindow*>(windows.windows(Scene::reader).front());
    ASSERT_TRUE(reader);
    ASSERT_TRUE(apptest::waitUntil([&] { return reader->session() != nullptr; }));
    EXPECT_EQ(reader->windowTitle(), "Moby-Dick");
    EXPECT_EQ(reader->session()->bookID(), book);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(reader));
    QTest::qWait(500);
    apptest::screenshot(reader, "reader-window");

    // The settings window is open on another pane; More Options… brings it forward on Text.
    app->preferences().set("settingsPane", std::string("files"));
    auto* settings = qobject_cast<SettingsWindow*>(windows.open(Scene::settings));
    ASSERT_TRUE(settings);
    ASSERT_EQ(settings->pane(), SettingsPane::files);
    reader->raise();
    reader->activateWindow();
    reader->appearance()->click();
    ASSERT_TRUE(reader->appearance()->popup());
    apptest::screenshot(reader->appearance()->popup(), "reader-appearance-popup");
    reader->appearance()->popup()->moreOptions()->click();
    // The same window has to be found again: asking for more options switches its pane and must
    // not build another one.
    EXPECT_EQ(windows.find(Scene::settings), settings);
    EXPECT_EQ(settings->pane(), SettingsPane::text);
    EXPECT_TRUE(apptest::waitUntil([&] { return QApplication::activeWindow() == settings; }));
    for (const auto& [pane, name] : std::vector<std::pair<SettingsPane, std::string>>{
             {SettingsPane::reader, "settings-reader"},
             {SettingsPane::text, "settings-text"},
             {SettingsPane::themes, "settings-themes"},
             {SettingsPane::page, "settings-page"}}) {
        settings->select(pane);
        QTest::qWait(pane == SettingsPane::text ? 1500 : 200);
        apptest::screenshot(settings, name);
        // The pane fits the window's width; its end is a scroll away.
        auto* scroll = settings->findChild<QScrollArea*>();
        ASSERT_TRUE(scroll);
        // A scroll bar whose maximum is 0 has nothing to scroll, which means the contents are no
        // wider than the view.
        EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0) << name;
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        QTest::qWait(100);
        apptest::screenshot(settings, name + "-end");
    }
    for (auto* window : windows.windows(Scene::reader)) window->close();
}

// The router is given a function that builds windows and must call it only when no window exists
// for that scene and value. The count of builds tells reuse apart from a new window that merely
// replaced the old one.
TEST_F(ReaderWindowTest, TheSameBookTwiceRaisesOneWindow) {
    int built = 0;
    WindowRouter router([&](Scene scene, std::optional<std::int64_t> value) -> QWidget* {
        ++built;
        ReaderWindow::Setup setup;
        setup.bookID = value;
        setup.environment = environment;
        setup.preferences = environment.preferences;
        EXPECT_EQ(scene, Scene::reader);
        return new ReaderWindow(std::move(setup));
    });
    auto* first = router.open(Scene::reader, bookID);
    auto* again = router.open(Scene::reader, bookID);
    EXPECT_EQ(first, again);
    EXPECT_EQ(built, 1);
    EXPECT_EQ(router.windows(Scene::reader).size(), 1u);
    // Any other value will do here, as windows are told apart by the id and not by what the
    // library holds. The router still asks for a new window.
    auto* other = router.open(Scene::reader, bookID + 1000);
    EXPECT_NE(other, first);
    EXPECT_EQ(built, 2);
    for (auto* w : router.windows(Scene::reader)) delete w;
}

// An empty reason is replaced by a general sentence, while a given reason is shown word for word.
// In both cases the web view isn't hidden, only covered, so a later Opened message needs to lift
// the cover and no more.
TEST_F(ReaderWindowTest, AFailedBookOffersItsDefaultApp) {
    const std::vector<std::pair<std::string, QString>> cases{
        {"", "The file may be protected or damaged."},
        {"The reader stopped unexpectedly.", "The reader stopped unexpectedly."},
    };
    for (const auto& [reason, shownText] : cases) {
        auto session = readySession();
        ReaderView view(session, preferences(), [this](const QUrl& url) { opened.push_back(url); });
        view.show();
        session->handle({ReaderMessage::Failed{reason}});
        EXPECT_TRUE(view.failure()->isVisible());
        EXPECT_FALSE(view.webView()->isHidden());
        EXPECT_EQ(view.failureText()->text(), shownText);
        // The list belongs to the fixture and outlives a round of the loop, so the entry of the
        // previous case has to go before the click is checked.
        opened.clear();
        view.openWithDefaultApp()->click();
        EXPECT_EQ(opened, std::vector<QUrl>{QUrl::fromLocalFile(QString::fromStdString(bookPath))});
        // Back to reading: the page shows again.
        session->handle({ReaderMessage::Opened{std::nullopt, {}}});
        EXPECT_FALSE(view.cover()->isVisible());
    }
}

// No function for opening files is passed to the view, so the click takes the default route, which
// hands the file to the recorder's handler when one is set.
TEST_F(ReaderWindowTest, ALaunchThatRecordsOpensRecordsTheDefaultApp) {
    std::vector<std::pair<std::string, std::vector<std::filesystem::path>>> recorded;
    OpenRecorder::handler() = [&](const std::string& command, const std::vector<std::filesystem::path>& files) {
        recorded.emplace_back(command, files);
    };
    auto session = readySession();
    ReaderView view(session, preferences());
    view.show();
    session->handle({ReaderMessage::Failed{""}});
    view.openWithDefaultApp()->click();
    // The handler is shared by the whole program and refers to a local vector. It is cleared
    // before the assertion below, because a failed ASSERT leaves the test at once and would skip a
    // later reset.
    OpenRecorder::handler() = {};
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].first, "Open with Default App");
    EXPECT_EQ(recorded[0].second, std::vector<std::filesystem::path>{bookPath});
}

// The spinner must not be there at the moment the view is shown, then comes by itself while the
// book is still loading. The stub page is ready but has not reported a book as opened, so loading
// lasts until the test sends that message.
TEST_F(ReaderWindowTest, TheSpinnerWaitsATenthOfASecond) {
    auto session = readySession();
    ReaderView view(session, preferences());
    view.show();
    EXPECT_FALSE(view.spinner()->isVisible());
    ASSERT_TRUE(apptest::waitUntil([&] { return view.spinner()->isVisible(); }));
    session->handle({ReaderMessage::Opened{std::nullopt, {}}});
    EXPECT_FALSE(view.spinner()->isVisible());
    EXPECT_FALSE(view.cover()->isVisible());
}

// Clicks are checked by the scripts sent to the page, and the footer by what the session reports,
// since turning a page changes the footer only after the page has sent its new place.
TEST_F(ReaderWindowTest, FooterButtonsTurnPagesAndTheLineFollowsThePlace) {
    auto session = readySession();
    ReaderView view(session, preferences());
    view.show();
    view.nextPage()->click();
    view.nextPage()->click();
    view.previousPage()->click();
    EXPECT_EQ(sent(*session->page(), "next"), 2);
    EXPECT_EQ(sent(*session->page(), "prev"), 1);
    EXPECT_EQ(view.nextPage()->toolTip(), "Next page (\u2192 or Space)");
    EXPECT_EQ(view.previousPage()->toolTip(), "Previous page (\u2190)");
    session->handle({ReaderMessage::Opened{std::nullopt, {}}});
    session->handle({ReaderMessage::Relocated{"c", 0.5, "<b>Chapter</b> One", "c1.xhtml", 4, std::pair<std::int64_t, std::int64_t>{2, 9}}});
    EXPECT_EQ(view.chapter()->text(), "<b>Chapter</b> One");
    EXPECT_EQ(view.chapter()->textFormat(), Qt::PlainText);
    // The bar runs in thousandths of the book, so a fraction of 0.5 is the value 500.
    EXPECT_EQ(view.progress()->value(), 500);
    // No progress mode is stored at this point, so this also shows that time left is the default.
    // The text is compared with the session's own, whose wording has its own test.
    EXPECT_EQ(view.progressText()->text().toStdString(),
              session->progressText(ReaderProgress::timeLeft, ReaderStyle::Flow::paginated));
    // The line must follow the stored mode immediately, without waiting for the next message from
    // the page.
    preferences().set("readerProgress", std::string("page"));
    EXPECT_EQ(view.progressText()->text().toStdString(),
              session->progressText(ReaderProgress::page, ReaderStyle::Flow::paginated));
}

TEST_F(ReaderWindowTest, TextSizeKeys) {
    auto session = readySession();
    ReaderView view(session, preferences());
    view.show();
    view.activateWindow();
    // Key sequences reach their shortcuts only in an active window, so the test waits for
    // activation before it sends any.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    view.setFocus();
    struct Case {
        std::int64_t from;
        QKeySequence keys;
        std::int64_t to;
    };
    // Ctrl with the equals key does the same as with plus. A size between two steps goes to the
    // neighbouring one, so 105 becomes 110 or 100, the ends at 70 and 200 stay put, and Ctrl with
    // 0 returns to 100 from anywhere.
    const std::vector<Case> cases{
        {100, QKeySequence(Qt::CTRL | Qt::Key_Plus), 110}, {100, QKeySequence(Qt::CTRL | Qt::Key_Equal), 110},
        {200, QKeySequence(Qt::CTRL | Qt::Key_Plus), 200}, {200, QKeySequence(Qt::CTRL | Qt::Key_Equal), 200},
        {70, QKeySequence(Qt::CTRL | Qt::Key_Minus), 70},  {105, QKeySequence(Qt::CTRL | Qt::Key_Plus), 110},
        {105, QKeySequence(Qt::CTRL | Qt::Key_Minus), 100}, {170, QKeySequence(Qt::CTRL | Qt::Key_0), 100},
    };
    for (const auto& c : cases) {
        preferences().set("readerTextSize", c.from);
        // Created after the starting size is stored, so the count holds only what the key itself
        // wrote. A key that changes nothing must not write at all.
        QSignalSpy writes(environment.preferences, &tomery::platform::PreferenceStore::changed);
        QTest::keySequence(&view, c.keys);
        EXPECT_EQ(style().textSize, c.to) << c.from << " " << c.keys.toString().toStdString();
        EXPECT_EQ(writes.count(), c.from == c.to ? 0 : 1) << c.from;
    }
}

// First counts the style calls sent to the page, then checks that the window around the view takes
// dark colours when the page is dark. The page decides this, not the desktop: a dark desktop with
// a light theme fixed still gives a light window.
TEST_F(ReaderWindowTest, RestylesOncePerChangeAndDarkensForADarkPage) {
    auto session = readySession();
    auto& page = *session->page();
    QWidget host;
    auto* view = new ReaderView(session, preferences(), {}, &host);
    host.show();
    const int before = sent(page, "setStyle");
    EXPECT_EQ(before, 0);  // the session opened the page with the stored style

    ReaderStyle next = style();
    next.textSize = 120;
    next.face = "georgia";
    view->storage().setStyle(next);
    // Two fields differ, size and face. Each is a write of its own to the store, and each write
    // restyles the page once.
    EXPECT_EQ(sent(page, "setStyle"), 2);
    view->storage().setStyle(next);  // equal
    preferences().set("readerTextSize", std::int64_t(120));
    EXPECT_EQ(sent(page, "setStyle"), 2);
    // With matching on, the desktop's change swaps the white theme for the night one, so the page
    // value differs and has to be sent again.
    setDark(true);  // matching on
    EXPECT_EQ(sent(page, "setStyle"), 3);
    setDark(false);
    EXPECT_EQ(sent(page, "setStyle"), 4);

    struct Case {
        const char* name;
        bool matches;
        ReaderTheme::ID light, dark;
        const char* customPage;
        bool desktopDark;
        bool darkWindow;
    };
    using ID = ReaderTheme::ID;
    // With matching on, the desktop chooses between the two themes; with matching off, the light
    // theme applies whatever the desktop does. So "paper" on a dark desktop gives a light window,
    // and "night" as the light theme gives a dark one on a light desktop. A custom page is judged
    // by its colour, and text that isn't a hex colour, such as "black", counts as not dark.
    const std::vector<Case> cases{
        {"white in light", true, ID::white, ID::night, "#e8efe6", false, false},
        {"night in dark", true, ID::white, ID::night, "#e8efe6", true, true},
        {"custom black page in light", true, ID::custom, ID::night, "#000000", false, true},
        {"custom page not a colour", true, ID::custom, ID::night, "black", false, false},
        {"matching off: the light theme decides", false, ID::paper, ID::night, "#e8efe6", true, false},
        {"night as the one theme", false, ID::night, ID::white, "#e8efe6", false, true},
    };
    // Kept from before the first dark case, to check at the end that the window gets back exactly
    // this colour and not just some light one.
    const QColor light = host.palette().color(QPalette::Window);
    for (const auto& c : cases) {
        ReaderStyle s = style();
        s.matchesSystem = c.matches;
        s.lightTheme = c.light;
        s.darkTheme = c.dark;
        s.customPage = c.customPage;
        // The rule is checked twice: here as a plain function of style and desktop, and below by
        // the palette that the window really received.
        EXPECT_EQ(ReaderView::prefersDark(s, c.desktopDark), c.darkWindow) << c.name;
        setDark(c.desktopDark);
        view->storage().setStyle(s);
        EXPECT_EQ(host.palette().color(QPalette::Window).lightness() < 80, c.darkWindow) << c.name;
    }
    setDark(false);
    view->storage().setStyle(ReaderStyle{});
    EXPECT_EQ(host.palette().color(QPalette::Window), light);
}

// The contrast ratio of two colours as WCAG 2 defines it (1 to 21).
double contrast(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        // Turns a stored sRGB channel back into linear light, along a straight line near black and
        // a power curve above it. The weights in the next step apply to linear values only.
        const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour of the most opaque pixel of an icon as a button draws it.
QColor inkOf(const QToolButton& button) {
    const QImage image = button.icon().pixmap(button.iconSize()).toImage().convertToFormat(QImage::Format_ARGB32);
    QColor ink;
    int alpha = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (const QColor c = image.pixelColor(x, y); c.alpha() > alpha) {
                alpha = c.alpha();
                ink = c;
            }
    return ink;
}

TEST_F(ReaderWindowTest, InTheNightThemeTheChromeKeepsItsContrast) {
    auto session = readySession();
    QWidget host;
    host.resize(900, 600);
    auto* view = new ReaderView(session, preferences(), {}, &host);
    view->resize(host.size());
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    ReaderStyle night = style();
    // With matching off the light theme alone decides, so the night colours apply whatever the
    // desktop is set to.
    night.matchesSystem = false;
    night.lightTheme = ReaderTheme::ID::night;
    view->storage().setStyle(night);
    ASSERT_LT(host.palette().color(QPalette::Window).lightness(), 80);

    const QColor page = view->palette().color(QPalette::Base);
    const QColor text = view->chapter()->palette().color(QPalette::WindowText);
    // 4.5 is the lowest ratio that WCAG accepts for normal text at level AA, and 3 the lowest for
    // graphics such as the progress track. The page colour is the view's Base, while the track is
    // the bar's own Base.
    EXPECT_GE(contrast(text, page), 4.5) << "the chapter and progress texts";
    for (const auto* arrow : view->findChildren<QToolButton*>())
        EXPECT_GE(contrast(inkOf(*arrow), page), 4.5) << arrow->accessibleName().toStdString();
    EXPECT_GE(contrast(view->progress()->palette().color(QPalette::Base), page), 3.0) << "the progress track";
    apptest::screenshot(&host, "reader-night-theme");

    // Back to a light page: the chrome follows again.
    view->storage().setStyle(style());
    const QColor lightPage = view->palette().color(QPalette::Base);
    EXPECT_GE(contrast(inkOf(*view->previousPage()), lightPage), 4.5);
}

TEST_F(ReaderWindowTest, EscapeOutsideThePageRunsTheSessionsEscape) {
    auto session = readySession();
    int escapes = 0;
    session->onEscape = [&] { ++escapes; };
    ReaderView view(session, preferences());
    view.show();
    // The key is sent to the footer, the widget that holds the page buttons, and so never passes
    // through the web page. The page's own Escape arrives as a message instead.
    QTest::keyClick(view.nextPage()->parentWidget(), Qt::Key_Escape);
    EXPECT_EQ(escapes, 1);
}

// Covers the empty text in each phase, which row is highlighted for a place, and a click on a row.
// The text appears only for a book that has opened without contents, not while it loads or after
// it fails.
TEST_F(ReaderWindowTest, ContentsHighlightTheChapterAndSendThePageOnce) {
    auto session = readySession();
    ReaderContents contents(session);
    contents.resize(260, 400);
    contents.show();
    EXPECT_FALSE(contents.emptyText()->isVisible());  // loading
    session->handle({ReaderMessage::Opened{std::nullopt, {}}});
    EXPECT_TRUE(contents.emptyText()->isVisible());
    EXPECT_EQ(contents.emptyText()->text(), "This book has no table of contents.");

    // Two rows share the href "c2.xhtml#x" on purpose, and one href has a capital letter, to show
    // which row wins and that case counts.
    const std::vector<ReaderTOCEntry> toc{{1, "Loomings", "c1.xhtml", 0},
                                          {2, "<i>The Carpet-Bag</i>", "c2.xhtml#x", 1},
                                          {3, "Again", "c2.xhtml#x", 6},
                                          {4, "Upper", "C3.xhtml", 2}};
    session->handle({ReaderMessage::Opened{std::nullopt, toc}});
    EXPECT_FALSE(contents.emptyText()->isVisible());
    ASSERT_EQ(contents.list()->count(), 4);
    EXPECT_EQ(contents.list()->item(1)->text(), "<i>The Carpet-Bag</i>");
    // The first row with the very same href is highlighted, so the shared one gives row 1 and not
    // row 2. "c3.xhtml" doesn't match "C3.xhtml", and a place that no row names clears the
    // highlight, reported as -1.
    const std::vector<std::pair<std::optional<std::string>, int>> places{
        {"c2.xhtml#x", 1}, {"c1.xhtml", 0}, {"c3.xhtml", -1}, {"C3.xhtml", 3}, {"nowhere", -1}};
    for (const auto& [href, row] : places) {
        session->handle({ReaderMessage::Relocated{"c", 0.1, "x", href, 1, std::nullopt}});
        EXPECT_EQ(contents.highlighted(), row) << href.value_or("none");
    }
    // Puts the highlight on row 0, so that it can be seen to stay there after the click on row 2.
    session->handle({ReaderMessage::Relocated{"c", 0.1, "x", "c1.xhtml", 1, std::nullopt}});
    auto& page = *session->page();
    const auto rect = contents.list()->visualItemRect(contents.list()->item(2));
    // An item view takes its clicks on the viewport, and the row's rectangle is given in the
    // viewport's coordinates.
    QTest::mouseClick(contents.list()->viewport(), Qt::LeftButton, {}, rect.center());
    // A second goTo caused by the same click would come within this time and make the count 2.
    QTest::qWait(20);
    EXPECT_EQ(sent(page, "goTo"), 1);
    EXPECT_TRUE(page.sentScripts().back().contains("\"c2.xhtml#x\""));
    // The highlight moves only once the page reports the new place.
    EXPECT_EQ(contents.highlighted(), 0);
    session->handle({ReaderMessage::Relocated{"c", 0.2, "x", "c2.xhtml#x", 1, std::nullopt}});
    // Although row 2 was clicked, the place reported by the page is matched anew and highlights
    // row 1, the first with that href.
    EXPECT_EQ(contents.highlighted(), 1);

    // A failed book shows no "no contents" text.
    auto failed = readySession();
    ReaderContents none(failed);
    none.show();
    failed->handle({ReaderMessage::Failed{""}});
    EXPECT_FALSE(none.emptyText()->isVisible());
}

TEST_F(ReaderWindowTest, TitleShowsPlainTextAndRunsItsDoubleClick) {
    auto session = readySession("<h1>Moby</h1>");
    int clicks = 0;
    ReaderTitle title(session, [&] { ++clicks; });
    title.show();
    EXPECT_EQ(title.title()->text(), "<h1>Moby</h1>");
    EXPECT_EQ(title.title()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(title.chapter()->isHidden());
    // The hint goes with the function given for the double-click; the reader window's title, which
    // has none, shows no hint.
    EXPECT_EQ(title.toolTip(), "Double-click to read in a new window");
    session->handle({ReaderMessage::Relocated{"c", 0.1, "Loomings", "c1.xhtml", 1, std::nullopt}});
    EXPECT_FALSE(title.chapter()->isHidden());
    EXPECT_EQ(title.chapter()->text(), "Loomings");
    QTest::mouseDClick(&title, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
    EXPECT_LE(title.maximumWidth(), 420);
}

// The swatches edit whichever theme is on screen, which is the dark one only when the style
// matches the system and the desktop is dark. The other controls are then tried on the same open
// popup, so it has to follow changes made to the store while it is open.
TEST_F(ReaderWindowTest, AppearancePopupEditsTheThemeInUseAndOpensTheTextPane) {
    int settingsOpened = 0;
    ReaderAppearanceButton button(preferences(), [&] { ++settingsOpened; });
    button.show();
    EXPECT_EQ(button.toolTip(), "Text size, page and font");
    button.click();
    auto* popup = button.popup();
    ASSERT_NE(popup, nullptr);

    struct Case {
        bool matches;
        bool dark;
        // A pointer to the member that the click is expected to change, which lets one loop check
        // both themes.
        ReaderTheme::ID ReaderStyle::*field;
    };
    const std::vector<Case> cases{{true, true, &ReaderStyle::darkTheme},
                                  {true, false, &ReaderStyle::lightTheme},
                                  {false, true, &ReaderStyle::lightTheme},
                                  {false, false, &ReaderStyle::lightTheme}};
    for (const auto& c : cases) {
        preferences().set("readerMatchSystem", c.matches);
        setDark(c.dark);
        // Both themes go back to their defaults, white and night, so that the theme that must stay
        // untouched has a known value in each round.
        preferences().remove("readerLightTheme");
        preferences().remove("readerDarkTheme");
        popup->swatches()->button(ReaderTheme::ID::grey)->click();
        const auto s = style();
        EXPECT_EQ(s.*c.field, ReaderTheme::ID::grey) << c.matches << c.dark;
        const bool darkEdited = c.field == &ReaderStyle::darkTheme;
        EXPECT_EQ(s.darkTheme, darkEdited ? ReaderTheme::ID::grey : ReaderTheme::ID::night);
        EXPECT_EQ(s.lightTheme, darkEdited ? ReaderTheme::ID::white : ReaderTheme::ID::grey);
        EXPECT_TRUE(popup->swatches()->button(ReaderTheme::ID::grey)->isChecked());
    }
    setDark(false);

    // 200 is the largest step: the larger button leaves it there, and the smaller one goes to 170.
    preferences().set("readerTextSize", std::int64_t(200));
    popup->larger()->click();
    EXPECT_EQ(style().textSize, 200);
    EXPECT_EQ(popup->sizeText()->text(), "200%");
    popup->smaller()->click();
    EXPECT_EQ(style().textSize, 170);

    // The slider counts in steps of 0.0001 above 1.2, so 1.4333 is position 2333; rounding keeps a
    // floating-point error from cutting it to 2332. The stored line height isn't 1.4333 but 1.45,
    // the nearest multiple of 0.05.
    popup->lineHeight()->setValue(static_cast<int>(std::lround((1.4333 - 1.2) / 0.0001)));
    EXPECT_DOUBLE_EQ(style().lineHeight, 1.45);
    EXPECT_EQ(popup->lineHeightText()->text(), "1.45");

    preferences().set("settingsPane", std::string("files"));
    popup->moreOptions()->click();
    // The popup goes away through the event loop, so its pointer isn't used after this wait. The
    // pane is stored as a preference, which is how the settings window learns what to show.
    QTest::qWait(50);
    EXPECT_EQ(button.popup(), nullptr);
    EXPECT_EQ(preferences().text("settingsPane"), "text");
    EXPECT_EQ(settingsOpened, 1);
}

// A press outside an open popup closes it, and the same press on the button would then open it
// again at once. The test sends the press to the popup and the release to the button, at one point
// of the screen, and expects the popup to stay closed.
TEST_F(ReaderWindowTest, PressingTheAppearanceButtonAgainClosesItsPopup) {
    ReaderAppearanceButton button(preferences(), {});
    button.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
    QTest::mouseClick(&button, Qt::LeftButton);
    ASSERT_TRUE(button.popup());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(button.popup()));
    // The press reaches the open popup first, as the window system delivers it.
    const QPoint centre = button.mapToGlobal(button.rect().center());
    QTest::mousePress(button.popup()->windowHandle(), Qt::LeftButton, {}, button.popup()->mapFromGlobal(centre));
    QTest::qWait(50);
    QTest::mouseRelease(button.windowHandle(), Qt::LeftButton, {}, button.mapFromGlobal(centre));
    QTest::qWait(100);
    // A popup that is gone and one that is only hidden both count as closed.
    EXPECT_FALSE(button.popup() && button.popup()->isVisible());
    // Only the press that closed the popup is swallowed: the next full click has to open it again.
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_TRUE(button.popup() && button.popup()->isVisible());
}

TEST_F(ReaderWindowTest, TheAppearancePopupOpenedAtTheScreensRightEdgeLiesWithinTheScreen) {
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // A window at the right edge (as a maximized one has its toolbar's last button there), then at the bottom.
    for (const auto corner : {screen.topRight(), screen.bottomRight()}) {
        QWidget window;
        auto* button = new ReaderAppearanceButton(preferences(), {}, &window);
        button->setGeometry(0, 0, 32, 32);
        QRect frame(QPoint(), QSize(32, 32));
        // The right and bottom of a QRect are its last pixels, not one past them. For the lower
        // corner the top is therefore 31 above the last row: with the last row at 1079 the frame
        // starts at 1048 and its 32 rows end exactly on the edge.
        frame.moveTopRight(QPoint(corner.x(), corner == screen.topRight() ? corner.y() : corner.y() - 31));
        window.setGeometry(frame);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        button->togglePopup();
        ASSERT_TRUE(button->popup());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(button->popup()));
        const QRect popup = button->popup()->frameGeometry();
        EXPECT_TRUE(screen.contains(popup)) << popup.x() << "," << popup.y() << " " << popup.width() << "×"
                                            << popup.height();
        // Only the upper window has room beneath it, so the popup must hang below the button
        // there. At the bottom it may go anywhere as long as it stays on the screen.
        if (corner == screen.topRight()) {
            EXPECT_GE(popup.top(), button->mapToGlobal(QPoint(0, button->height())).y()) << "below its button";
            apptest::screenshot(button->popup(), "reader-appearance-popup-at-the-right-edge");
        }
        button->popup()->close();
    }
}

TEST_F(ReaderWindowTest, SwatchesOfThePopupCarryPageMarkersInWalkRuns) {
    // This switch applies to the whole program. It is on before the button and its popup exist and
    // is turned off again at the end, so that other tests run without markers.
    WalkTargets::setActiveForTesting(true);
    ReaderAppearanceButton button(preferences(), {});
    button.show();
    button.click();
    ASSERT_NE(button.popup(), nullptr);
    EXPECT_EQ(WalkTargets::find("Page=Night"), button.popup()->swatches()->button(ReaderTheme::ID::night));
    EXPECT_EQ(button.popup()->swatches()->button(ReaderTheme::ID::night)->accessibleName(), "Night");
    WalkTargets::setActiveForTesting(false);
}

}  // namespace
