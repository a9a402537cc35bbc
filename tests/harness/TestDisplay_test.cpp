// The test display: which screens count as secondary, the screen showing most of a window, the frame a harness
// window takes, and the "display" fields.
#include "Tomery/Harness/ScriptedRun.hpp"
#include "Tomery/Common/TestDisplay.hpp"

#include "FixedScreens.hpp"

#include <gtest/gtest.h>

using namespace tomery::app;

namespace {

using apptest::FixedScreens;

// The second rectangle is the visible area: the frame without a 25 pixel strip at the top. For
// screen(1280, 2560, 1440, 120) it begins at y 25 and is 1415 tall.
ScreenInfo screen(int x, int width, int height, int hz) {
    return {QRect(x, 0, width, height), QRect(x, 25, width, height - 25), hz};
}

TEST(TestDisplay, SecondaryScreensLeaveOutTheFirstAndPreferTheFastest) {
    const auto a = screen(0, 1920, 1080, 60), b = screen(1920, 1920, 1080, 120), c = screen(3840, 1280, 800, 120),
               d = screen(5120, 1280, 800, 144);
    const struct {
        std::vector<ScreenInfo> system;
        std::vector<ScreenInfo> secondary;
    } cases[] = {
        {{}, {}},
        {{a}, {a}},  // one screen answers itself
        {{a, b, c}, {b, c}},
        {{b, a, c, d}, {d, c, a}},
    };
    // In the last case b comes first and is left out in spite of its 120 Hz; the rest are ordered
    // 144, 120, 60. In the case before it, b and c tie at 120 and keep their system order.
    for (const auto& k : cases) EXPECT_EQ(secondaryScreens(FixedScreens(k.system)), k.secondary);
}

TEST(TestDisplay, TheScreenShowingMostTakesOnlyAStrictlyLargerOverlap) {
    const auto left = screen(0, 1000, 800, 60), right = screen(1000, 1000, 800, 120);
    const FixedScreens screens({left, right});
    // The window spans x 500 to 1500, so 500 by 400 pixels lie on either screen.
    EXPECT_EQ(screenShowingMost(screens, QRect(500, 0, 1000, 400)), left) << "equal halves keep the earlier screen";
    // Here 100 columns are on the left screen and 500 on the right.
    EXPECT_EQ(screenShowingMost(screens, QRect(900, 0, 600, 400)), right);
    EXPECT_EQ(screenShowingMost(screens, QRect(5000, 5000, 10, 10)), left) << "on no screen: the first";
    EXPECT_EQ(screenShowingMost(FixedScreens({}), QRect(0, 0, 10, 10)), std::nullopt);
}

TEST(TestDisplay, AHarnessWindowIsAtMost1440By900CentredInTheVisibleArea) {
    const struct {
        QRect available;
        QRect frame;
    } cases[] = {
        {QRect(0, 0, 1280, 800), QRect(0, 0, 1280, 800)},
        {QRect(100, 25, 1280, 800), QRect(100, 25, 1280, 800)},
        {QRect(0, 0, 2560, 1415), QRect(560, 257, 1440, 900)},
        {QRect(1920, 30, 1920, 1050), QRect(2160, 105, 1440, 900)},
    };
    // In the third case (2560 - 1440) / 2 = 560 and (1415 - 900) / 2 = 257.5, cut to 257. The
    // fourth adds the area's own origin: 1920 + 240 = 2160 and 30 + 75 = 105. An area smaller than
    // the limit is filled whole.
    for (const auto& c : cases) EXPECT_EQ(testDisplayFrame(c.available), c.frame) << c.available.x();
}

TEST(TestDisplay, TheDisplayFieldsNameTheRateAndWhetherTheScreenIsTheFirst) {
    const auto first = screen(0, 1280, 800, 60), second = screen(1280, 2560, 1440, 120);
    EXPECT_EQ(displayFields(QRect(100, 100, 800, 600), true, FixedScreens({first})),
              "showing=1 hz=60 primary=1 screens=1");
    // The frame comes out at x 1840, y 282, wholly on the second screen, so the rate is that
    // screen's 120 and primary is 0.
    EXPECT_EQ(displayFields(testDisplayFrame(second.available), true, FixedScreens({first, second})),
              "showing=1 hz=120 primary=0 screens=2");
    // Without screens the rate falls back to 0, yet primary stays 1.
    EXPECT_EQ(displayFields(QRect(0, 0, 800, 600), false, FixedScreens({})), "showing=0 hz=0 primary=1 screens=0");
}

}  // namespace
