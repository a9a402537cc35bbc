// The Quick Look controller and its panel: which books are looked up, the newest show winning, closing keys,
// arrows going back to the list, the preview page of an EPUB and the plain-text page of any other book.
#include "AppTestSupport.hpp"
#include "BookListTestSupport.hpp"
#include "TestSupport.hpp"

#include "Tomery/Common/Beeper.hpp"
#include "Tomery/QuickLook/QuickLookPanel.hpp"
#include "Tomery/QuickLook/QuickLookWindow.hpp"
#include "TomeryQuickLook/BookPreview.hpp"
#include "TomeryQuickLook/PreviewPageView.hpp"

#include "Catalog/Stores/BookStore.hpp"
#include "Catalog/Threads/ManualExecutor.hpp"
#include "Platform/GuiExecutor.hpp"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QTest>

using namespace tomery::app;
namespace fs = std::filesystem;

namespace {

// Drives the one shared Quick Look panel through show, a lookup answer and the event loop, and
// checks what it lists, shows and does with keys. Most tests answer the lookup by hand, so each
// picks the moment an answer arrives, while the last two go through a real catalog and a store
// lookup. Newly opened panels get their items one event loop turn after the answer, which is why
// tests drain before they look. The panel outlives each test, so teardown has to put it back.
void drain() { QCoreApplication::processEvents(); }

// Records the keys it gets.
class KeyRecorder : public QWidget {
public:
    std::vector<int> keys;

protected:
    // The event stays accepted, as key events are by default, so a recorded key does not travel on
    // to a parent widget.
    void keyPressEvent(QKeyEvent* event) override { keys.push_back(event->key()); }
};

class QuickLookPanelTest : public apptest::AppTest {
protected:
    // The panel is shared by the whole process, so a source or observer left here would reach the
    // next test. The observer in the newest-show test holds a local vector by reference and must
    // not be called later. Draining runs queued work before the base fixture is torn down.
    void TearDown() override {
        panel.close();
        panel.setSource(nullptr);
        QuickLookPanel::setObserver({});
        drain();
        apptest::AppTest::TearDown();
    }
    // Calls the handler directly, so neither focus nor a visible window is needed. The result
    // tells whether the panel took the key.
    bool press(int key, Qt::KeyboardModifiers modifiers = {}) {
        QKeyEvent event(QEvent::KeyPress, key, modifiers);
        return panel.handleKey(event);
    }

    QuickLookPanel& panel = QuickLookPanel::shared();
    // Made anew for each test, so pending starts empty. An answered entry keeps its place: the
    // second show is answer(1) even after answer(0).
    std::shared_ptr<apptest::ManualFileLookup> lookup = std::make_shared<apptest::ManualFileLookup>();
};

TEST_F(QuickLookPanelTest, LooksUpTheFirstFiftyPositiveIDs) {
    // The list holds 62 ids. Ids of zero and below go first and the limit of 50 comes after,
    // giving 1 to 50; the other order would leave 48 ids ending at 48.
    std::vector<std::int64_t> ids = {0, -3};
    for (std::int64_t id = 1; id <= 60; ++id) ids.push_back(id);
    panel.show(ids, lookup);
    ASSERT_EQ(lookup->pending.size(), 1u);
    ASSERT_EQ(lookup->pending[0].ids.size(), 50u);
    EXPECT_EQ(lookup->pending[0].ids.front(), 1);
    EXPECT_EQ(lookup->pending[0].ids.back(), 50);

    // The count runs on through the whole process, so just the difference means something.
    const int beeps = Beeper::count();
    panel.show({0, -1}, lookup);
    EXPECT_EQ(Beeper::count(), beeps + 1);
    EXPECT_EQ(lookup->pending.size(), 1u) << "nothing to look up";
}

TEST_F(QuickLookPanelTest, BooksWithoutFilesBeepAndOpenNothing) {
    const auto before = panel.request();
    const int beeps = Beeper::count();
    panel.show({4, 5}, lookup);
    // The second argument names the books that have no file. Here that is both, so the answer ends
    // in a beep and no panel.
    lookup->answer(0, {4, 5});
    EXPECT_EQ(Beeper::count(), beeps + 1);
    EXPECT_FALSE(panel.isPanelVisible());
    // A show takes a new request number even when nothing opens in the end.
    EXPECT_EQ(panel.request(), before + 1);

    panel.show({4, 5, 6}, lookup);
    lookup->answer(1, {5});
    drain();
    EXPECT_EQ(panel.bookIDs(), (std::vector<std::int64_t>{4, 6})) << "just the books with files, in order";
}

TEST_F(QuickLookPanelTest, TheNewestShowWinsWhateverOrderLookupsFinishIn) {
    std::vector<std::vector<fs::path>> observed;
    QuickLookPanel::setObserver([&](const std::vector<fs::path>& urls) { observed.push_back(urls); });
    panel.show({1}, lookup);
    panel.show({2, 3}, lookup);
    // The second show is answered first, then the older one. The older answer must be dropped, so
    // the observer sees a single list.
    lookup->answer(1);
    lookup->answer(0);
    drain();
    EXPECT_EQ(panel.bookIDs(), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(observed, (std::vector<std::vector<fs::path>>{{"/books/2.epub", "/books/3.epub"}}));
}

TEST_F(QuickLookPanelTest, ThePanelOpensEmptyAndShowsTheFirstItemOneTurnLater) {
    panel.show({7, 8}, lookup);
    lookup->answer(0);
    ASSERT_TRUE(panel.isPanelVisible());
    // Checked before the loop runs again: the panel is already visible but its items come with the
    // next turn.
    EXPECT_EQ(panel.itemCount(), 0u);
    EXPECT_EQ(panel.panel()->currentIndex(), std::nullopt);
    drain();
    EXPECT_EQ(panel.itemCount(), 2u);
    EXPECT_EQ(panel.panel()->currentIndex(), 0u);
    EXPECT_EQ(panel.item(1), fs::path("/books/8.epub"));
    EXPECT_EQ(panel.item(2), std::nullopt);

    // A visible panel is reloaded in place.
    panel.show({9}, lookup);
    lookup->answer(1);
    // No drain before this check: a panel that is already open takes its new items within the
    // answer itself.
    EXPECT_EQ(panel.itemCount(), 1u);
    EXPECT_EQ(panel.panel()->shownFile(), fs::path("/books/9.epub"));
}

TEST_F(QuickLookPanelTest, SpaceOrCtrlYClosesAndALateLookupNeverReopens) {
    for (const auto& [key, modifiers] : std::vector<std::pair<int, Qt::KeyboardModifiers>>{
             {Qt::Key_Space, {}}, {Qt::Key_Y, Qt::ControlModifier}}) {
        panel.show({1}, lookup);
        // Answered entries stay in the list, so the newest is the last one: index 0 and then 1 in
        // the first round, 2 and then 3 in the second.
        lookup->answer(lookup->pending.size() - 1);
        drain();
        ASSERT_TRUE(panel.isPanelVisible());
        // This lookup is still open when the key closes the panel. Closing must void it, or its
        // answer below would bring the panel back.
        panel.show({2}, lookup);
        EXPECT_TRUE(press(key, modifiers));
        EXPECT_FALSE(panel.isPanelVisible());
        lookup->answer(lookup->pending.size() - 1);
        drain();
        EXPECT_FALSE(panel.isPanelVisible());
    }
    EXPECT_FALSE(press(Qt::Key_Space, Qt::ShiftModifier));
    EXPECT_FALSE(press(Qt::Key_Y, Qt::ControlModifier | Qt::ShiftModifier));
    EXPECT_TRUE(press(Qt::Key_Space)) << "handled also when the panel is not visible";
}

TEST_F(QuickLookPanelTest, ArrowsGoBackToTheListUnlessThePanelPagesItsItems) {
    KeyRecorder list;
    EXPECT_FALSE(press(Qt::Key_Down)) << "no list to send it to";
    panel.setSource(&list);
    panel.show({1}, lookup);
    lookup->answer(0);
    drain();
    // With one item there is nothing to page through, so the sideways arrow goes to the list as
    // well.
    EXPECT_TRUE(press(Qt::Key_Right));
    EXPECT_TRUE(press(Qt::Key_Down));
    EXPECT_FALSE(press(Qt::Key_Down, Qt::ShiftModifier));

    panel.show({1, 2}, lookup);
    // The panel is still visible, so the two items are there without a drain.
    lookup->answer(1);
    EXPECT_FALSE(press(Qt::Key_Right)) << "several items: the panel moves between them";
    EXPECT_TRUE(press(Qt::Key_Up));
    // Shift+Down and the second Right were not taken, so they are missing from the list's keys.
    EXPECT_EQ(list.keys, (std::vector<int>{Qt::Key_Right, Qt::Key_Down, Qt::Key_Up}));

    QTest::keyClick(panel.panel(), Qt::Key_Right);
    EXPECT_EQ(panel.panel()->currentIndex(), 1u);
    EXPECT_EQ(panel.panel()->shownFile(), fs::path("/books/2.epub"));
}

// Catalogs a copy of a sample file under the name and has the panel show it; the book's id.
std::int64_t showCataloged(QuickLookPanel& panel, const tomery::libraryfs::Engine& engine, const fs::path& sample,
                           const fs::path& book) {
    fs::copy_file(sample, book);
    tomery::catalog::ImportedBook imported;
    imported.path = book.string();
    // Differs from the title inside the file, so the Moby-Dick heading checked in the EPUB test
    // cannot come from the catalog.
    imported.metadata.title = "ignored";
    EXPECT_TRUE(engine.books()->insertMetadata({imported}, 1.0));
    // Counts on a fresh catalog, where the first book inserted gets id 1.
    const auto ids = engine.books()->fileURLs({1}).value();
    EXPECT_EQ(ids.size(), 1u);
    // The check above does not stop the test, and ids[0] would be read from an empty vector.
    if (ids.empty()) return 0;
    auto gui = std::make_shared<tomery::platform::GuiExecutor>();
    auto workers = std::make_shared<tomery::catalog::ManualExecutor>();
    // No book has id 999, so it must drop out and leave the real one as the item shown.
    panel.show({ids[0].first, 999}, std::make_shared<StoreFileLookup>(engine.books(), workers, gui));
    EXPECT_FALSE(panel.isPanelVisible()) << "the lookup runs off the GUI thread";
    // The executor holds its work until told to run it. The answer then comes back through the GUI
    // executor, so the wait below has to keep the event loop turning.
    workers->runPending();
    EXPECT_TRUE(apptest::waitUntil([&] { return panel.panel() && panel.panel()->shownFile() == book; }));
    return ids[0].first;
}

TEST_F(QuickLookPanelTest, AnEPUBShowsTheBookPreviewPage) {
    TOMERY_REQUIRE_FIXTURES();
    auto engine = apptest::openEngine(folder / "data");
    const fs::path book = folder / "<b>Moby<b> &amp;.epub";
    showCataloged(panel, engine, testsupport::sampleBook("moby-dick.epub"), book);
    ASSERT_EQ(panel.panel()->shownFile(), book);

    auto* page = panel.panel()->previewPage();
    ASSERT_NE(page, nullptr);
    // Read a second time, apart from the panel, to have something to compare the page with.
    const auto preview = tomery::quicklook::BookPreview::read(book);
    ASSERT_TRUE(preview);
    EXPECT_EQ(page->pageHTML(), preview->html());
    EXPECT_NE(page->pageHTML().find("<h1>Moby-Dick</h1>"), std::string::npos);
    ASSERT_TRUE(apptest::waitUntil([&] { return page->servedRequests().size() >= 2; }, std::chrono::seconds(30)));
    EXPECT_EQ(page->servedRequests(), (QStringList{"cid:page", "cid:cover"}));
    EXPECT_TRUE(page->refusedRequests().isEmpty());
    QTest::qWait(500);  // drawn
    apptest::screenshot(panel.panel(), "quick-look-page");
    engine.stop();
}

TEST_F(QuickLookPanelTest, OtherBooksShowTheirDetailsAsPlainText) {
    TOMERY_REQUIRE_FIXTURES();
    auto engine = apptest::openEngine(folder / "data");
    const fs::path book = folder / "<b>Moby<b> &amp;.mobi";
    showCataloged(panel, engine, testsupport::sampleKindleFile("sample-cp1252.mobi"), book);
    ASSERT_EQ(panel.panel()->shownFile(), book);
    // The panel is shared, so a page from an earlier EPUB may still exist. It just has to be
    // hidden.
    if (auto* page = panel.panel()->previewPage()) EXPECT_FALSE(page->isVisibleTo(panel.panel()));
    const auto texts = panel.panel()->pageTexts();
    EXPECT_TRUE(texts.contains(QStringLiteral("<b>Moby<b> &amp;.mobi"))) << "a file name is never read as markup";
    // A label left on Qt's automatic format would take a name with <b> in it for rich text.
    for (auto* label : panel.panel()->findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    engine.stop();
}

}  // namespace
