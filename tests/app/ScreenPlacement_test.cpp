// Popups and new windows kept on the screen: the frames they get and a window opened through the router.
#include "AppTestSupport.hpp"

#include "Tomery/Common/ScreenPlacement.hpp"
#include "Tomery/App/WindowRouter.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>

using namespace tomery::app;

namespace {

class ScreenPlacementTest : public apptest::AppTest {};

TEST(ScreenPlacement, PopupFramesStayWithinTheArea) {
    const QRect area(0, 0, 1600, 1000);
    const QSize popup(300, 400);
    struct Case {
        const char* name;
        QRect anchor;
        QRect frame;
    };
    const Case cases[] = {
        {"room everywhere: below, centred", {700, 100, 32, 32}, {565, 132, 300, 400}},
        {"at the right edge: moved left", {1568, 30, 32, 32}, {1300, 62, 300, 400}},
        {"at the left edge: moved right", {0, 30, 32, 32}, {0, 62, 300, 400}},
        {"near the bottom: above the button", {700, 900, 32, 32}, {565, 500, 300, 400}},
        {"bottom right corner: above and left", {1568, 968, 32, 32}, {1300, 568, 300, 400}},
    };
    for (const auto& c : cases) EXPECT_EQ(popupFrame(popup, c.anchor, area), c.frame) << c.name;
    EXPECT_EQ(popupFrame({2000, 1200}, {10, 10, 32, 32}, area), area) << "larger than the screen: the screen";
    EXPECT_EQ(keptWithin({1500, 900, 300, 300}, {100, 100, 1000, 800}), QRect(800, 600, 300, 300));
}

TEST_F(ScreenPlacementTest, ANewWindowOpensWhollyOnItsParentsScreenAtMostItsSize) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QWidget parent;
    parent.setGeometry(area.right() - 200, area.bottom() - 150, 200, 150);
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));

    // Taller and wider than the screen, as the reader window or Settings are on a small one.
    WindowRouter router([&](Scene, std::optional<std::int64_t>) {
        auto* window = new QWidget;
        window->resize(area.width() + 400, area.height() + 300);
        return window;
    });
    QApplication::setActiveWindow(&parent);
    QWidget* opened = router.open(Scene::importHistory);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(opened));
    EXPECT_LE(opened->width(), area.width());
    EXPECT_LE(opened->height(), area.height());
    EXPECT_TRUE(area.contains(opened->frameGeometry())) << "wholly on the screen, though its parent sits at the corner";
    opened->close();

    // A small window opens over its parent, still wholly on the screen.
    QWidget small;
    small.resize(400, 300);
    placeOnParentScreen(&small, &parent);
    EXPECT_EQ(small.size(), QSize(400, 300));
    EXPECT_TRUE(area.contains(QRect(small.pos(), small.size() + QSize(16, 48))));
}

}  // namespace
