// The cover grid's geometry: the metrics of a width, cover sizes, content heights, groups and the served band.
#include "BookListTestSupport.hpp"

#include "Tomery/BookGrid/UniformGridLayout.hpp"

#include <gtest/gtest.h>

using namespace tomery::app;
using tomery::catalog::BookFilter;
using tomery::catalog::BookGroups;
using tomery::catalog::BookRow;
using Kind = UniformGridLayout::Element::Kind;

namespace {

const CoverSize small{96, 120};

// Levels 1 to 5 have sizes of their own; -2 and 0 give level 1's, 9 gives level 5's.
TEST(CoverSizeTest, LevelsAreClamped) {
    const std::vector<std::pair<std::int64_t, CoverSize>> cases = {
        {-2, {96, 120}}, {0, {96, 120}}, {1, {96, 120}}, {2, {120, 156}},
        {3, {148, 190}}, {4, {166, 202}}, {5, {184, 210}}, {9, {184, 210}}};
    for (const auto& [level, size] : cases) EXPECT_EQ(CoverSize::forLevel(level), size) << level;
}

TEST(UniformGridLayoutTest, MetricsOfAWidth) {
    struct Case {
        double width;
        CoverSize covers;
        bool captions;
        int columns;
        double itemWidth, itemHeight, gap, inset;
    };
    // In each case but width 0, columns, gaps and the two insets add up to the width: 7 × 120 + 6
    // × 20 + 2 × 20 = 1000, and 3 × 210 + 2 × 20 + 2 × 65 = 800. The height is 1.5 times the
    // item's width, plus 42 with captions: 132 gives 198 + 42 = 240.
    const std::vector<Case> cases = {
        {1000, {120, 156}, true, 7, 120, 222, 20, 20},
        {1100, {120, 156}, true, 7, 132, 240, 22.6667, 20},
        {800, {184, 210}, false, 3, 210, 315, 20, 65},
        {0, small, false, 1, 60, 90, 20, 20},
        {340, small, true, 2, 120, 222, 20, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        const auto m = UniformGridLayout::metrics(c.width, c.covers, c.captions);
        EXPECT_EQ(m.columns, c.columns);
        EXPECT_EQ(m.itemWidth, c.itemWidth);
        EXPECT_EQ(m.itemHeight, c.itemHeight);
        EXPECT_NEAR(m.gap, c.gap, 0.001);
        EXPECT_NEAR(m.inset, c.inset, 0.001);
    }
}

// Ids go on counting across the groups: with {A, 3} and {B, 5}, B gets ids 4 to 8, which are row
// indexes 3 to 7.
std::vector<BookRow> groupedRows(const std::vector<std::pair<std::string, int>>& groups) {
    std::vector<BookRow> rows;
    for (const auto& [series, count] : groups)
        for (int i = 0; i < count; ++i) rows.push_back(apptest::bookRow(static_cast<std::int64_t>(rows.size()) + 1, "A", series));
    return rows;
}

UniformGridLayout grouped(const std::vector<BookRow>& rows, const std::set<std::string>& collapsed, double width) {
    UniformGridLayout layout(small, true);
    layout.setGroups(BookGroups(rows, BookFilter::Grouping::series, collapsed));
    layout.prepare(width, static_cast<std::int64_t>(rows.size()));
    return layout;
}

TEST(UniformGridLayoutTest, ContentHeights) {
    UniformGridLayout empty(small, true);
    empty.prepare(700, 0);
    EXPECT_EQ(empty.contentSize(), QSizeF(700, 40));
    EXPECT_TRUE(empty.elements({0, 0, 700, 1000}, std::nullopt).empty());

    UniformGridLayout noGroups(small, true);
    noGroups.setGroups(BookGroups({}, BookFilter::Grouping::author, {}));
    noGroups.prepare(700, 0);
    EXPECT_EQ(noGroups.contentSize().height(), 26);

    // W 500: 4 columns of 96 × 186.
    const auto one = grouped(groupedRows({{"S", 10}}), {}, 500);
    ASSERT_EQ(one.current().columns, 4);
    // Ten books in 4 columns make 3 rows. Each row of a group, the last one too, is followed by
    // 22, so the height is 698; the ungrouped grid below has 22 only between rows and comes to
    // 642.
    EXPECT_EQ(one.contentSize().height(), 20 + 34 + 3 * (186 + 22) + 20);

    UniformGridLayout plain(small, true);
    plain.prepare(500, 10);
    EXPECT_EQ(plain.contentSize().height(), 3 * 186 + 40 + 2 * 22);
}

TEST(UniformGridLayoutTest, ACollapsedGroupShowsOnlyItsHeader) {
    const auto rows = groupedRows({{"A", 3}, {"B", 5}, {"C", 2}});
    // Series B is collapsed through the key b: the set holds group keys in lower case.
    auto layout = grouped(rows, {"b"}, 500);
    const auto& tops = layout.groupTops();
    ASSERT_EQ(tops.size(), 3u);
    EXPECT_EQ(tops[2] - tops[1], 34 + 14);

    const auto all = layout.elements({0, 0, 500, layout.contentSize().height()}, std::nullopt);
    std::vector<std::pair<Kind, std::int64_t>> seen;
    for (const auto& e : all) seen.emplace_back(e.kind, e.index);
    // Books keep their index in the full row list, so C's begin at 8 although B's 3 to 7 aren't
    // shown.
    EXPECT_EQ(seen, (std::vector<std::pair<Kind, std::int64_t>>{{Kind::groupHeader, 0}, {Kind::book, 0}, {Kind::book, 1},
                                                                 {Kind::book, 2}, {Kind::groupHeader, 1},
                                                                 {Kind::groupHeader, 2}, {Kind::book, 8}, {Kind::book, 9}}));
    // Bands 60 high every 37 overlap, so hidden books are looked for at every height of the
    // content.
    for (double y = 0; y < layout.contentSize().height(); y += 37)
        for (const auto& e : layout.elements({0, y, 500, 60}, std::nullopt))
            EXPECT_FALSE(e.kind == Kind::book && e.index >= 3 && e.index < 8) << "at " << y;

    // Book 4 belongs to the collapsed B. It still has an entry, with an empty frame at its
    // header's top.
    const auto hidden = layout.book(4);
    ASSERT_TRUE(hidden);
    EXPECT_TRUE(hidden->hidden);
    EXPECT_EQ(hidden->frame, QRectF(layout.current().inset, tops[1], 0, 0));
    EXPECT_EQ(layout.header(1)->frame, QRectF(20, tops[1], 460, 34));
    EXPECT_EQ(layout.header(3), std::nullopt);
}

TEST(UniformGridLayoutTest, ItemsAtHeightsAndFrames) {
    UniformGridLayout plain(small, true);
    plain.prepare(500, 10);  // 4 columns, rows 208 apart from y 20
    // Height 0 lies in the top margin, above the first row, and still gives the first book.
    EXPECT_EQ(plain.itemAt(0), 0);
    EXPECT_EQ(plain.itemAt(20 + 208), 4);
    EXPECT_EQ(plain.itemFrame(5), QRectF(plain.current().inset + plain.current().gap + 96, 20 + 208, 96, 186));

    const auto layout = grouped(groupedRows({{"A", 3}, {"B", 6}}), {}, 500);
    const double second = layout.groupTops()[1];
    EXPECT_EQ(layout.groupAt(second - 1), 0);
    EXPECT_EQ(layout.groupAt(second), 1);
    // On a header's height the group's first book is the answer. One header and one row further
    // down is 3 + 4 = 7; four rows down would be 19, but B ends at 8.
    EXPECT_EQ(layout.itemAt(second), 3);
    EXPECT_EQ(layout.itemAt(second + 34 + 208), 7);
    EXPECT_EQ(layout.itemAt(second + 34 + 4 * 208), 8) << "never past the group's last book";
    EXPECT_EQ(layout.itemFrame(4).top(), second + 34);
}

TEST(UniformGridLayoutTest, ScrollingInsideTheServedBandKeepsTheLayout) {
    UniformGridLayout layout(small, true);
    layout.prepare(500, 400);  // 100 rows
    EXPECT_TRUE(layout.shouldInvalidate({0, 0, 500, 600})) << "nothing served yet";
    const QRectF visible(0, 2000, 500, 600);
    const auto served = layout.elements(visible, visible);
    EXPECT_FALSE(served.empty());
    EXPECT_EQ(layout.served(), QRectF(0, 2000, 500, 600));
    // Called for the band it records. The area around visible reaches from 2000 - 400 to 2600 +
    // 400, so 1600 to 3000 is served whole.
    layout.elements(QRectF(0, 1600, 500, 1400), visible);
    EXPECT_EQ(layout.served(), QRectF(0, 1600, 500, 1400));
    EXPECT_FALSE(layout.shouldInvalidate({0, 1700, 500, 600}));
    // Ends at 3000, exactly the band's edge, and still counts as inside; 2500 + 600 goes past it.
    EXPECT_FALSE(layout.shouldInvalidate({0, 2400, 500, 600}));
    EXPECT_TRUE(layout.shouldInvalidate({0, 2500, 500, 600}));
    EXPECT_TRUE(layout.shouldInvalidate({0, 1700, 520, 600})) << "a width change always does";
    EXPECT_TRUE(layout.elements({0, 5000, 500, 100}, visible).empty()) << "clipped to the visible area ± 400";
    // Preparing again forgets the served band, even with the same width and count.
    layout.prepare(500, 400);
    EXPECT_TRUE(layout.served().isNull());
}

}  // namespace
