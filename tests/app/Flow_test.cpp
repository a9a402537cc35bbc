// The wrapping layout: the row-filling pass and the layout placing real widgets at their size hints.
#include "AppTestSupport.hpp"

#include "Tomery/Inspector/Flow.hpp"

#include <QWidget>

#include <limits>

using namespace tomery::app;

namespace {

class FlowTest : public apptest::AppTest {};

}  // namespace

TEST_F(FlowTest, FillsRowsLikeWords) {
    const auto open = std::numeric_limits<int>::max();
    struct Case {
        const char* name;
        std::vector<QSize> sizes;
        int width;
        std::vector<QPoint> offsets;
        QSize size;
    };
    // With a spacing of 6, the first case puts the second item at 50 + 6 = 56, ending at 116. The
    // third would end at 116 + 6 + 40 = 162, past 120, so it wraps to y = 24 + 6 = 30, below the
    // tallest item of the row. In the full case 57 + 6 + 57 = 120 still fits.
    const std::vector<Case> cases = {
        {"two share a row, the third wraps", {{50, 20}, {60, 24}, {40, 20}}, 120, {{0, 0}, {56, 0}, {0, 30}}, {116, 50}},
        {"an open width keeps one row", {{50, 20}, {60, 24}, {40, 20}}, open, {{0, 0}, {56, 0}, {122, 0}}, {162, 24}},
        {"a wide item alone at x 0", {{300, 20}}, 120, {{0, 0}}, {300, 20}},
        {"a wide item after another starts a row", {{50, 20}, {300, 10}, {20, 10}}, 120, {{0, 0}, {0, 26}, {0, 42}},
         {300, 52}},
        {"exactly full", {{57, 10}, {57, 10}}, 120, {{0, 0}, {63, 0}}, {120, 10}},
        {"nothing", {}, 120, {}, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto arranged = Flow::arrange(c.sizes, c.width, 6);
        EXPECT_EQ(arranged.offsets, c.offsets);
        EXPECT_EQ(arranged.size, c.size);
    }
}

TEST_F(FlowTest, PlacesWidgetsAtTheirSizeHints) {
    QWidget host;
    auto* flow = new Flow(6, &host);
    std::vector<QWidget*> items;
    for (int width : {50, 60, 40}) {
        auto* item = new QWidget(&host);
        // A plain QWidget has no size hint of its own; the fixed size supplies the one its layout
        // item reports.
        item->setFixedSize(width, 20);
        flow->addWidget(item);
        items.push_back(item);
    }
    EXPECT_TRUE(flow->hasHeightForWidth());
    // Two rows: 20 + 6 + 20 = 46. The size hint is the single row, 50 + 6 + 60 + 6 + 40 = 162
    // wide.
    EXPECT_EQ(flow->heightForWidth(120), 46);
    EXPECT_EQ(flow->sizeHint(), QSize(162, 20));
    flow->setGeometry(QRect(10, 5, 120, 46));
    // Offsets are shifted by the rectangle's origin: the third item lands at y = 5 + 20 + 6 = 31.
    EXPECT_EQ(items[0]->geometry(), QRect(10, 5, 50, 20));
    EXPECT_EQ(items[1]->geometry(), QRect(66, 5, 60, 20));
    EXPECT_EQ(items[2]->geometry(), QRect(10, 31, 40, 20));
}
