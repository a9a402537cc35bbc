// A scroll bar that paints from its kept picture looks, after every change, as a plain one does: moves of the value
// by less and by more than a pixel of handle, the ends, the range and page, size, orientation, palette, enabled,
// hover and a press on the handle.
#include "AppTestSupport.hpp"

#include "Tomery/Common/ScrollBarPicture.hpp"

#include <QApplication>
#include <QHoverEvent>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>

#include <functional>
#include <string>
#include <vector>

using tomery::app::keepScrollBarPicture;

namespace {

// Puts two scroll bars through the same changes, one painting from its kept picture and one plain,
// and compares their images after each step. The changes build on one another, so a picture that
// is not renewed shows up under the name of the step that made it stale. The fixture sets the
// Fusion style before a bar is made, since the kept picture depends on the style in use; the last
// test switches to another style and expects the bar to be left as it was.
class ScrollBarPictureTest : public apptest::AppTest {
protected:
    void SetUp() override {
        apptest::AppTest::SetUp();
        QApplication::setStyle(QStringLiteral("Fusion"));
    }
};

// Fills the style option by hand, since QScrollBar keeps its own filler protected, and asks the
// bar's own style where the handle is. The rectangle follows the current value, range and size, so
// it has to be asked for at each use.
QRect handleRect(const QScrollBar& bar) {
    QStyleOptionSlider option;
    option.initFrom(&bar);
    option.orientation = bar.orientation();
    option.minimum = bar.minimum();
    option.maximum = bar.maximum();
    option.sliderPosition = bar.sliderPosition();
    option.sliderValue = bar.value();
    option.pageStep = bar.pageStep();
    option.singleStep = bar.singleStep();
    if (bar.orientation() == Qt::Horizontal) option.state |= QStyle::State_Horizontal;
    return bar.style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, &bar);
}

// Sends the event straight to the bar, so the result does not depend on where the real pointer is.
void hoverAt(QScrollBar& bar, QPoint at) {
    QHoverEvent move(QEvent::HoverMove, QPointF(at), QPointF(at), QPointF(at));
    QCoreApplication::sendEvent(&bar, &move);
}

TEST_F(ScrollBarPictureTest, LooksAsAPlainScrollBarAfterEveryChange) {
    QScrollBar kept(Qt::Vertical);
    QScrollBar plain(Qt::Vertical);
    keepScrollBarPicture(kept);
    // Two plain bars would look alike as well, so without this check the comparison could pass
    // with no picture kept at all.
    ASSERT_NE(kept.style(), QApplication::style()) << "the bar paints through the style as it was";
    for (auto* bar : {&kept, &plain}) {
        // On 700 pixels one pixel stands for more than 8,500 values. A move of 700 is thus under a
        // tenth of a pixel, and one to 60,000 about 7 pixels at most.
        bar->setRange(0, 6'000'000);
        bar->setPageStep(700);
        bar->resize(14, 700);
        bar->show();
    }
    QPalette night = kept.palette();
    night.setColor(QPalette::Button, QColor(53, 53, 56));
    night.setColor(QPalette::Window, QColor(45, 45, 48));
    night.setColor(QPalette::Highlight, QColor(42, 130, 218));

    // The order matters, as each step starts from the state the last one left. The shorter range
    // pulls the value from 6,000,000 down to 2,000, and the handle's share, page over range plus
    // page, becomes 700 of 2,700, then 1,500 of 3,500 with the larger page.
    const std::vector<std::pair<std::string, std::function<void(QScrollBar&)>>> changes = {
        {"at the top", [](QScrollBar&) {}},
        {"less than a pixel of handle down", [](QScrollBar& b) { b.setValue(700); }},
        {"a few pixels of handle down", [](QScrollBar& b) { b.setValue(60'000); }},
        {"at the bottom", [](QScrollBar& b) { b.setValue(b.maximum()); }},
        {"a shorter range with a long handle", [](QScrollBar& b) { b.setRange(0, 2'000); }},
        {"a larger page", [](QScrollBar& b) { b.setPageStep(1'500); }},
        {"back in the middle", [](QScrollBar& b) { b.setValue(1'000); }},
        {"taller", [](QScrollBar& b) { b.resize(14, 500); }},
        {"the night palette", [&night](QScrollBar& b) { b.setPalette(night); }},
        {"hover over the handle", [](QScrollBar& b) { hoverAt(b, handleRect(b).center()); }},
        {"pressed on the handle",
         [](QScrollBar& b) { QTest::mousePress(&b, Qt::LeftButton, {}, handleRect(b).center()); }},
        {"released", [](QScrollBar& b) { QTest::mouseRelease(&b, Qt::LeftButton, {}, handleRect(b).center()); }},
        {"hover over the lower arrow", [](QScrollBar& b) { hoverAt(b, QPoint(b.width() / 2, b.height() - 3)); }},
        {"hover left", [](QScrollBar& b) { hoverAt(b, QPoint(-10, -10)); }},
        {"disabled", [](QScrollBar& b) { b.setEnabled(false); }},
        {"enabled", [](QScrollBar& b) { b.setEnabled(true); }},
        {"horizontal", [](QScrollBar& b) {
             b.setOrientation(Qt::Horizontal);
             // Turning the bar does not turn its size, which is still 14 by 500 here.
             b.resize(600, 14);
         }},
        {"horizontal, moved on", [](QScrollBar& b) { b.setValue(1'500); }},
        {"right to left", [](QScrollBar& b) { b.setLayoutDirection(Qt::RightToLeft); }},
    };
    for (const auto& [name, change] : changes) {
        change(kept);
        change(plain);
        // Lets queued updates and repaints run before the images are taken.
        QCoreApplication::processEvents();
        // Grabbing renders the widget through its paint code, so the kept bar is drawn from its
        // picture. A mismatch does not stop the loop, and the later steps are still compared.
        EXPECT_EQ(kept.grab().toImage(), plain.grab().toImage()) << name;
    }
}

TEST_F(ScrollBarPictureTest, OtherStylesAreLeftAlone) {
    QApplication::setStyle(QStringLiteral("Windows"));
    QScrollBar bar(Qt::Vertical);
    keepScrollBarPicture(bar);
    // A bar without a style of its own reports the application's, so equality means none was
    // installed.
    EXPECT_EQ(bar.style(), QApplication::style());
}

}  // namespace
