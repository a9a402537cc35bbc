// Grid cells and the cover view: covers shown at once from the cache or after a load, never on the wrong book,
// one load per book and cover state, the cell's geometry, pills and spoken label.
#include "AppTestSupport.hpp"
#include "BookListTestSupport.hpp"
#include "CoverLibrary.hpp"

#include "Tomery/BookGrid/BookCellView.hpp"
#include "Tomery/Books/CoverView.hpp"
#include "Tomery/Common/Fonts.hpp"

#include <QPainter>

#include <algorithm>
#include <cstdlib>

#include "LibraryFS/Covers/CoverThumbnails.hpp"
#include "Metadata/EPUBFile.hpp"

#include <QBuffer>

using namespace tomery::app;
using tomery::catalog::CoverState;
using tomery::catalog::ReadState;

namespace {

// Shows three sample books in grid cells and cover views over a real engine, with cover loads held
// back until a test calls finishLoads(). configure() or setBook() takes a cached cover at once or
// queues a load through the cover source. The pause between the two lets a test look at the
// jacket, move the view to another book and then let the late cover arrive. Other tests compare
// drawn pixels, or check plain geometry and colour functions that need no load.
class BookCellViewTest : public apptest::AppTest {
protected:
    void SetUp() override {
        apptest::AppTest::SetUp();
        // The skip leaves SetUp() with the members below unset. The test body doesn't run then,
        // but TearDown() does, which is why it asks whether there is an engine.
        if (apptest::sampleCovers().empty()) GTEST_SKIP() << "no sample covers";
        engine.emplace(apptest::openEngine(folder / "data"));
        // Three books, of which the first two have covers: rows[2] is the one that shows its
        // jacket.
        rows = apptest::insertBooks(*engine, 3, 2);
        covers = loads.source(*engine);
        // A cover of 148 by 222, in the shape of two to three, with 42 below it for the caption.
        cell.setItemFrame(QRect(0, 0, 148, 222 + 42));
    }
    void TearDown() override {
        // The engine works in the test's folder, so it is stopped before the base class tears
        // down.
        if (engine) engine->stop();
        apptest::AppTest::TearDown();
    }

    std::optional<tomery::libraryfs::Engine> engine;
    std::vector<tomery::catalog::BookRow> rows;
    apptest::ManualCovers loads;
    // The cell is given this object's address, so it is declared before the cell and destroyed
    // after it.
    CoverSource covers;
    BookCellView cell;
};

TEST_F(BookCellViewTest, ACachedCoverShowsInTheSamePass) {
    // Reading the image here puts it in the cache, where configure() then finds it without a
    // worker.
    ASSERT_TRUE(engine->covers()->image(rows[0].id));
    cell.configure(rows[0], &covers, true);
    ASSERT_TRUE(cell.shownImage());
    EXPECT_EQ(cell.shownImage(), engine->covers()->cachedImage(rows[0].id)) << "exactly the image drawn";
    EXPECT_FALSE(cell.isLoading());
    EXPECT_EQ(loads.workers->pendingCount(), 0u);
}

TEST_F(BookCellViewTest, AnUncachedCoverShowsTheJacketThenTheCoverWithOneLoad) {
    cell.configure(rows[1], &covers, true);
    EXPECT_FALSE(cell.shownImage());
    EXPECT_EQ(cell.jacketColor(), coverPaletteColor(rows[1].id));
    // The second call comes while the first load is still waiting, the moment at which a duplicate
    // could be queued.
    cell.configure(rows[1], &covers, true);
    EXPECT_EQ(loads.workers->pendingCount(), 1u) << "the same book and cover state start no second load";
    loads.finishLoads();
    ASSERT_TRUE(cell.shownImage());
    // The engine's own work may forget covers meanwhile (which keeps a load from being cached): read it again.
    const auto cover = engine->covers()->image(rows[1].id);
    ASSERT_TRUE(cover);
    // Heights are compared, not the images themselves, because the cover read again may be another
    // object than the one the cell holds.
    EXPECT_EQ(cell.shownImage()->height, cover->height);
    apptest::screenshot(&cell, "grid-cell-cover");
}

TEST_F(BookCellViewTest, ALateCoverNeverLandsOnTheNextBook) {
    cell.configure(rows[1], &covers, true);
    // The cell is handed on as a scrolling grid would do it, with the load for rows[1] still
    // waiting.
    cell.prepareForReuse();
    cell.configure(rows[2], &covers, true);  // no cover: the jacket
    // The cover of rows[1] arrives now, while the cell shows rows[2].
    loads.finishLoads();
    EXPECT_FALSE(cell.shownImage());
    EXPECT_EQ(cell.jacketColor(), coverPaletteColor(rows[2].id));

    // Pending, then ready: the same id with a new cover state loads again.
    auto pending = rows[0];
    pending.coverState = CoverState::pending;
    cell.configure(pending, &covers, true);
    EXPECT_FALSE(cell.shownImage()) << "a pending cover shows the jacket";
    // The id is the same as in the call before, so the changed cover state alone has to start the
    // load. A cell that compared ids only would keep the jacket.
    cell.configure(rows[0], &covers, true);
    loads.finishLoads();
    EXPECT_TRUE(cell.shownImage());
}

TEST_F(BookCellViewTest, GeometryPillsAndLabel) {
    // The frame is 264 high and the caption takes 42, which leaves 222. The title starts 8 below
    // the cover at 230, the author 16 further down at 246. The ring lies 4 outside the cover on
    // each side: 148 + 8 = 156 wide and 222 + 8 = 230 high.
    EXPECT_EQ(cell.coverHeight(), 222);
    EXPECT_EQ(cell.titleRect().top(), 230);
    EXPECT_EQ(cell.authorRect().top(), 246);
    EXPECT_EQ(cell.ringRect(), QRect(-4, -4, 156, 230));

    struct Case {
        ReadState state;
        bool badges;
        // No value means that no pill is drawn.
        std::optional<int> pillWidth;
        QString label;
    };
    // The last case turns the badges off: the pill goes, but the spoken label still gives the
    // reading state.
    const std::vector<Case> cases = {
        {ReadState::reading, true, 56, "Book 3, Ann Author, Reading"},
        {ReadState::read, true, 38, "Book 3, Ann Author, Read"},
        {ReadState::unread, true, std::nullopt, "Book 3, Ann Author"},
        {ReadState::reading, false, std::nullopt, "Book 3, Ann Author, Reading"},
    };
    for (const auto& c : cases) {
        auto row = rows[2];
        row.readState = c.state;
        // Without a cover source no load can start, so the jacket is what these cells show.
        cell.configure(row, nullptr, c.badges);
        const auto pill = cell.badgeRect();
        EXPECT_EQ(pill ? std::optional<int>(pill->width()) : std::nullopt, c.pillWidth);
        // The pill keeps 6 from the cover's right and bottom edges. At a width of 56 it starts at
        // x = 148 - 56 - 6 = 86 and y = 200, and it ends at 216 of 222.
        if (pill) EXPECT_EQ(*pill, QRect(148 - *c.pillWidth - 6, 222 - 22, *c.pillWidth, 16));
        EXPECT_EQ(cell.accessibleName(), c.label);
    }
    auto row = rows[2];
    row.title = "<b>Bold</b> & <i>co</i>";
    cell.configure(row, nullptr, true);
    EXPECT_EQ(cell.title(), QStringLiteral("<b>Bold</b> & <i>co</i>")) << "drawn as typed";
    apptest::screenshot(&cell, "grid-cell-jacket");
}

TEST_F(BookCellViewTest, ACaptionDrawnAgainAtAnotherWidthIsElidedForThatWidth) {
    // The caption's title row of the cell as shown, and as QPainter draws the elided text on the cell shown without a
    // title.
    auto titleRow = [&](BookCellView& view) {
        // Item coordinates start at the cover's corner, but the grabbed image starts at the ring
        // around it, so the title's rectangle is moved by the ring margin before it is cut out.
        return view.grab().toImage().convertToFormat(QImage::Format_ARGB32).copy(
            view.titleRect().translated(BookCellView::ringMargin, BookCellView::ringMargin));
    };
    // Blanks the view's title and paints the text over the cell's own background, so only the text
    // can differ. The view is left without a title: take the reference first and configure the
    // real title afterwards.
    auto expected = [&](BookCellView& view, const QString& title) {
        auto row = rows[0];
        row.title = "";
        view.configure(row, nullptr, false);
        QImage image = titleRow(view);
        QPainter p(&image);
        p.setPen(view.palette().color(QPalette::WindowText));
        const QFont font = fonts::system(11, QFont::DemiBold);
        p.setFont(font);
        const QRect rect(0, 0, image.width(), image.height());
        p.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetrics(font).elidedText(title, Qt::ElideRight, view.titleRect().width()));
        return image;
    };
    // Gives the largest difference in any one colour channel, so a single wrong pixel counts in
    // full and isn't averaged away. Pixels (10, 20, 30) and (12, 20, 60) give 30. Images of
    // different size give 255, which no tolerance used here lets through.
    auto differs = [](const QImage& a, const QImage& b) {
        if (a.size() != b.size()) return 255;
        int most = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x) {
                const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
                most = std::max({most, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                 std::abs(qBlue(p) - qBlue(q))});
            }
        return most;
    };
    // Kerning pairs, ligatures, accents, combining marks, other scripts and texts cut right after a narrow letter.
    const std::vector<QString> titles = {
        QStringLiteral("A Title Long Enough To Be Cut Short In A Narrow Cell"),
        QStringLiteral("AVAVAVAV WAWAWA To Ty Yo LTAVAT Vo We"),
        QStringLiteral("The office of efficient affluent waffles"),
        QStringLiteral("\u00c9mile Zola: Th\u00e9r\u00e8se Raquin, \u00e9dition illustr\u00e9e"),
        QStringLiteral("Cafe\u0301 society and the na\u0308ive re\u0301sume\u0301s"),
        QStringLiteral("\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac \u041a\u0438\u0440\u0438\u043b\u043b\u0438\u0446\u0430 and a long tail"),
        QStringLiteral("iiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii"),
        QStringLiteral("WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW"),
        QStringLiteral("Il.Il.Il.Il.Il.Il.Il.Il.Il.Il.Il.Il.Il.Il.Il.Il.Il.Il.Il.Il.")};
    BookCellView narrow;
    narrow.setItemFrame(QRect(0, 0, 90, 135 + 42));
    // At 12 wide there is hardly room for a letter, the extreme case for eliding.
    BookCellView tiny;
    tiny.setItemFrame(QRect(0, 0, 12, 18 + 42));
    struct Case {
        const char* name;
        // A reference, so "wide" and "wide again" are the same cell. Each title is drawn at 148,
        // 90 and 12 and then again at the first two widths, which would show a text elided for one
        // width and kept for another.
        BookCellView& view;
    };
    const std::vector<Case> cases = {
        {"wide", cell}, {"narrow", narrow}, {"tiny", tiny}, {"wide again", cell}, {"narrow again", narrow}};
    for (const auto& title : titles) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (": " + title.toStdString()));
            const QImage reference = expected(c.view, title);
            auto row = rows[0];
            row.title = title.toStdString();
            c.view.configure(row, nullptr, false);
            // Allows 16 of 255 per channel for small differences in how the edges of letters are
            // blended; a shifted or different letter differs by far more.
            EXPECT_LE(differs(titleRow(c.view), reference), 16);
        }
    }
}

TEST_F(BookCellViewTest, JacketColoursFollowTheIDModuloSix) {
    // 7 and 13 both leave 1 when divided by 6 and share a colour; 8 leaves 2 and takes the next
    // one.
    EXPECT_EQ(coverPaletteColor(7), coverPaletteColor(13));
    EXPECT_NE(coverPaletteColor(7), coverPaletteColor(8));
    EXPECT_EQ(coverPaletteColor(1), QColor::fromRgbF(0.48f, 0.18f, 0.12f));
}

TEST_F(BookCellViewTest, TheCoverViewLoadsOnlyReadyCoversForTheBookItShows) {
    CoverView view;
    view.resize(200, 200);
    // Caches the cover first, so that the missing image in the next check can only be due to the
    // cover state.
    ASSERT_TRUE(engine->covers()->image(rows[0].id));
    view.setCovers(covers);
    view.setBook(rows[0].id, "Book 1", "Ann Author", CoverState::none);
    EXPECT_FALSE(view.image()) << "no cover state: the jacket, even with a cached image";
    view.setBook(rows[0].id, "Book 1", "Ann Author", CoverState::ready);
    EXPECT_TRUE(view.image()) << "cached: at once";
    // A cover of two to three in a box of 200 by 200 takes the full height, so its width is 200 ×
    // 2 / 3, about 133.3.
    EXPECT_EQ(view.coverRect().size(), QSizeF(400.0 / 3, 200));

    view.setBook(rows[1].id, "Book 2", "Ann Author", CoverState::ready);
    EXPECT_FALSE(view.image());
    // The load for rows[1] is still waiting when the view moves on, and its result must be
    // dropped.
    view.setBook(rows[2].id, "Book 3", "Ann Author", CoverState::pending);
    loads.finishLoads();
    EXPECT_FALSE(view.image()) << "the previous book's cover never shows";

    CoverView alone;
    alone.setBook(rows[1].id, "Book 2", "Ann Author", CoverState::ready);
    EXPECT_FALSE(alone.image()) << "without an engine the jacket shows";
    apptest::screenshot(&view, "cover-view-jacket");
}

// The colour drawn at a point of a widget.
QColor drawnAt(QWidget& widget, QPoint point) { return widget.grab().toImage().pixelColor(point); }

// Each of the three channels is judged by itself and the limit is included: a difference of 24
// passes, 25 does not. Alpha is ignored.
bool near(const QColor& a, const QColor& b, int slack = 24) {
    return std::abs(a.red() - b.red()) <= slack && std::abs(a.green() - b.green()) <= slack &&
           std::abs(a.blue() - b.blue()) <= slack;
}

TEST_F(BookCellViewTest, AnSVGCoverIsDrawnAndALandscapeCoverIsShownWhole) {
    TOMERY_REQUIRE_FIXTURES();
    // Writes into the engine's own covers folder, so the engine finds these thumbnails as it finds
    // its own.
    tomery::libraryfs::CoverThumbnails thumbnails(engine->coversFolder());
    // A Standard Ebooks cover is an SVG drawing (a picture with the title laid over it).
    const auto svg =
        tomery::metadata::EPUBFile::readCover(testsupport::fixturesDir() / "covers" / "se-jekyll-and-hyde.epub");
    // Makes sure that the fixture really holds a drawing; with a bitmap the rest would pass
    // without testing anything new.
    ASSERT_TRUE(svg && *svg && (*svg)->find("<svg") != std::string::npos);
    ASSERT_TRUE(thumbnails.write(**svg, rows[2].id).value_or(false)) << "the drawing becomes a thumbnail";
    auto svgRow = rows[2];
    // rows[2] began without a cover. The copy's state makes the cell ask for one, and the catalog
    // is given the same state below.
    svgRow.coverState = CoverState::ready;
    const std::vector<std::pair<std::int64_t, CoverState>> ready{{svgRow.id, CoverState::ready}};
    ASSERT_TRUE(engine->books()->setCoverState(ready));

    cell.configure(svgRow, &covers, true);
    loads.finishLoads();
    ASSERT_TRUE(cell.shownImage()) << "drawn, not the jacket";
    EXPECT_NEAR(double(cell.shownImage()->width) / cell.shownImage()->height, 2.0 / 3.0, 0.01);
    apptest::screenshot(&cell, "grid-cell-svg-cover");

    CoverView inspector;
    inspector.resize(200, 300);
    inspector.setCovers(covers);
    inspector.setBook(svgRow.id, "Jekyll", "Stevenson", CoverState::ready);
    loads.finishLoads();
    ASSERT_TRUE(inspector.image()) << "the inspector draws it too";
    apptest::screenshot(&inspector, "cover-view-svg-cover");

    // A red landscape cover, 800 × 507: whole, with the backdrop above and below it, never cut to the jacket.
    QImage landscape(800, 507, QImage::Format_RGB32);
    landscape.fill(QColor(220, 20, 20));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(landscape.save(&buffer, "PNG"));
    ASSERT_TRUE(thumbnails.write(png.toStdString(), rows[1].id).value_or(false));
    // An earlier image of this book may still be in memory and would be shown in place of the
    // thumbnail just written.
    engine->covers()->forget(rows[1].id);
    cell.configure(rows[1], &covers, true);
    loads.finishLoads();
    ASSERT_TRUE(cell.shownImage());
    const QPoint middle(BookCellView::ringMargin + cell.coverWidth() / 2,
                        BookCellView::ringMargin + cell.coverHeight() / 2);
    // Fitted to a width of 148, the cover is 148 × 507 / 800, about 94 high, which leaves some 64
    // of backdrop above it in the 222. A point 8 below the top lies well inside that band; a cover
    // that filled the cell would be red there.
    const QPoint top(middle.x(), BookCellView::ringMargin + 8);
    EXPECT_TRUE(near(drawnAt(cell, middle), QColor(220, 20, 20)));
    EXPECT_TRUE(near(drawnAt(cell, top), coverBackdrop)) << "the cover is fitted, not filled";
    apptest::screenshot(&cell, "grid-cell-landscape-cover");

    inspector.setBook(rows[1].id, "Britannica", "Ann Author", CoverState::ready);
    loads.finishLoads();
    ASSERT_TRUE(inspector.image());
    const QRectF shown = inspector.coverRect();
    EXPECT_TRUE(near(drawnAt(inspector, shown.center().toPoint()), QColor(220, 20, 20)));
    // coverRect() is the whole frame here, not just the picture in it, so a point just below its
    // top is still backdrop.
    EXPECT_TRUE(near(drawnAt(inspector, QPoint(int(shown.center().x()), int(shown.top()) + 8)), coverBackdrop));
}

TEST(CoverTarget, FillsCloseShapesAndFitsFarOnes) {
    const QRectF box(0, 0, 200, 300);
    struct Case {
        const char* name;
        QSizeF image;
        // The target may reach outside the box, and what lies outside is cut. At 440 by 600 the
        // scale is 300 / 600 = 0.5, giving 220 by 300 and 10 cut from each side. A square of 500
        // is scaled by 200 / 500 = 0.4 instead, giving 200 by 200 with 50 free above and below.
        QRectF target;
    };
    const Case cases[] = {
        {"the jacket's shape fills it", {400, 600}, box},
        {"a little wider is cut at the sides", {440, 600}, {-10, 0, 220, 300}},
        {"a square is shown whole", {500, 500}, {0, 50, 200, 200}},
        {"a landscape cover is shown whole", {800, 400}, {0, 100, 200, 100}},
        {"a very tall one is shown whole", {100, 600}, {75, 0, 50, 300}},
    };
    for (const auto& c : cases) {
        const QRectF target = coverTarget(c.image, box);
        EXPECT_NEAR(target.left(), c.target.left(), 0.5) << c.name;
        EXPECT_NEAR(target.top(), c.target.top(), 0.5) << c.name;
        EXPECT_NEAR(target.width(), c.target.width(), 0.5) << c.name;
        EXPECT_NEAR(target.height(), c.target.height(), 0.5) << c.name;
    }
}

}  // namespace
