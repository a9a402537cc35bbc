// The reader and settings scripts' own parts: the page's inspection values as fields, the number formats, page
// scripts that give no value (also when they never answer), the settings stops, the settings window's placement
// and line on one and on two screens, and the cover sharpness.
#include "Tomery/Harness/ReaderChecks.hpp"
#include "Tomery/Harness/ScriptBridge.hpp"
#include "Tomery/Harness/SettingsScript.hpp"

#include "AppTestSupport.hpp"
#include "FixedScreens.hpp"

#include <QWebEnginePage>

#include <gtest/gtest.h>

using namespace tomery::app;
using namespace std::chrono_literals;

namespace {

using apptest::FixedScreens;

// Keys sort by character code, so the capital C (67) comes before a (97) and b (98). Nested maps
// and lists are written as compact JSON, and spaces turn into underscores because a space
// separates one field from the next on a result line.
TEST(ReaderChecks, InspectionFieldsComeInAscendingKeyOrderWithSpacesAsUnderscores) {
    const struct {
        QVariantMap map;
        std::string fields;
    } cases[] = {
        {{{"b", 2}, {"a", "x"}, {"C", 1.5}}, "C=1.5 a=x b=2"},
        {{{"fonts", "Iowan Old Style, serif"}, {"odd key", true}}, "fonts=Iowan_Old_Style,_serif odd_key=true"},
        {{{"style", QVariantMap{{"size", 150}, {"theme", "paper"}}}, {"list", QVariantList{1, "two"}}},
         R"(list=[1,"two"] style={"size":150,"theme":"paper"})"},
        {{{"none", QVariant()}}, "none=null"},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(inspectFields(c.map), c.fields);
    // A field asked for by itself with an empty value gives a dash, while the empty value inside
    // the map above gives null.
    EXPECT_EQ(inspectField("page", {}), "page=-");
}

TEST(ReaderChecks, FractionsHaveThreeDigitsAndScalesTheirShortestForm) {
    // The digits are rounded, not cut: 0.4567 gives 0.457. The fixed form keeps trailing zeros,
    // while the shortest form below drops them down to one decimal, so 1 stays 1.0.
    EXPECT_EQ(threeDecimals(0.4567), "0.457");
    EXPECT_EQ(threeDecimals(0), "0.000");
    EXPECT_EQ(threeDecimals(-1), "-1.000");
    EXPECT_EQ(shortestDecimal(1), "1.0");
    EXPECT_EQ(shortestDecimal(2), "2.0");
    EXPECT_EQ(shortestDecimal(1.25), "1.25");
    EXPECT_EQ(phaseText(nullptr), "nil");
}

// Sharpness is pixels / (jacket * scale): 600 / (300 * 2) = 1.0, and the same cover on a scale 1
// screen gives 2.0. A jacket of width 0 has no sharpness, as there is nothing to divide by. The
// quotients here are exact in binary, so comparing them with == holds.
TEST(ReaderChecks, ACoverIsAsSharpAsItsImagePixelsPerDevicePixelOfTheJacket) {
    const struct {
        double pixels, jacket, scale;
        std::optional<double> sharpness;
    } cases[] = {
        {600, 300, 2, 1.0},
        {600, 300, 1, 2.0},
        {300, 300, 2, 0.5},
        {600, 0, 2, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(coverSharpness(c.pixels, c.jacket, c.scale), c.sharpness) << c.scale;
    // The list is sorted from least to most sharp, whatever order the values arrive in.
    EXPECT_EQ(sharpnessList({1.5, 0.8, 1.0}), "0.80,1.00,1.50");
    EXPECT_EQ(sharpnessList({}), "");
}

TEST(SettingsStops, PanesComeFirstThenEveryoneButYouThenTheDevices) {
    tomery::catalog::Person you, ann, bob;
    you.id = 1, you.isSelf = true;
    // The ids run against the order in the list, so the stops below show that people keep the
    // order they are given in and aren't sorted by id.
    ann.id = 3, bob.id = 2;
    tomery::catalog::Device kindle;
    kindle.id = 7;
    const auto stops = settingsStops({you, ann, bob}, {kindle});
    // 12 panes, two people and one device make 15. This must stop the test on failure, since the
    // lines below index up to 14.
    ASSERT_EQ(stops.size(), 15u);
    EXPECT_EQ(stops[0], (SettingsStop{"files", SettingsPane::files, std::nullopt}));
    EXPECT_EQ(stops[11], (SettingsStop{"reader", SettingsPane::reader, std::nullopt}));
    EXPECT_EQ(stops[12], (SettingsStop{"person-3", SettingsPane::people, SettingsPage::person(3)}));
    EXPECT_EQ(stops[13], (SettingsStop{"person-2", SettingsPane::people, SettingsPage::person(2)}));
    EXPECT_EQ(stops[14], (SettingsStop{"device-7", SettingsPane::devices, SettingsPage::device(7)}));
    EXPECT_EQ(settingsStops({you}, {}).size(), 12u);
}

TEST(SettingsPlacement, TheWindowGoesToTheSecondScreenAndGrowsToTheVisibleHeight) {
    // The first rectangle is the whole screen, the second its visible part, which here starts 25
    // below the top. Placement is worked out from the visible part.
    const ScreenInfo first{QRect(0, 0, 1280, 800), QRect(0, 25, 1280, 775), 60};
    const ScreenInfo second{QRect(1280, 0, 2560, 1415), QRect(1280, 25, 2560, 1390), 60};
    const FixedScreens two({first, second});
    const QRect start(100, 100, 860, 660);

    const auto moved = secondaryScreenFrame(start, two);
    ASSERT_TRUE(moved);
    // The window is centred on the second screen's visible part and keeps its size: x = 1280 +
    // 2560/2 - 860/2 = 2130, y = 25 + 1390/2 - 660/2 = 390.
    EXPECT_EQ(*moved, QRect(1280 + 1280 - 430, 25 + 695 - 330, 860, 660));
    EXPECT_EQ(secondaryScreenFrame(*moved, two), std::nullopt) << "already there";
    EXPECT_EQ(settingsPaneFields("person-3", 57, *moved, two),
              "pane=person-3 window=57 width=860 height=660 primary=0 screens=2");

    const FixedScreens one({first});
    EXPECT_EQ(secondaryScreenFrame(start, one), std::nullopt) << "one screen: no move";
    EXPECT_EQ(settingsPaneFields("files", 2, start, one), "pane=files window=2 width=860 height=660 primary=1 screens=1");
    // With no screens at all the window still counts as being on the primary one.
    EXPECT_EQ(settingsPaneFields("files", 2, start, FixedScreens({})), "pane=files window=2 width=860 height=660 primary=1 screens=0");

    // The top moves to the visible top while x and width stay. The height becomes the visible
    // height but stops at 920, so 800 gives 800 and 1200 gives 920. A frame already 1000 high is
    // over that limit and gets no new frame.
    EXPECT_EQ(tallerFrame(start, QRect(0, 25, 1280, 800)), QRect(100, 25, 860, 800));
    EXPECT_EQ(tallerFrame(start, QRect(0, 25, 1280, 1200)), QRect(100, 25, 860, 920));
    EXPECT_EQ(tallerFrame(QRect(100, 100, 860, 1000), QRect(0, 25, 1280, 1200)), std::nullopt) << "never shrinks";
}

class PageScriptTest : public apptest::AppTest {
protected:
    // Runs the step to its end.
    template <class T>
    std::optional<T> result(Task<T> task) {
        // For a step that itself gives an optional there are two layers: an empty outer value
        // means the step never finished, an empty inner one that it finished without a value.
        std::optional<T> value;
        bool done = false;
        // The lambda captures nothing and takes all it needs as parameters. Parameters are kept in
        // the coroutine's frame, whereas captures would die with the temporary lambda while the
        // step is still suspended.
        tasks.start([](Task<T> inner, std::optional<T>* out, bool* flag) -> Task<void> {
            auto running = std::move(inner);
            *out = co_await running;
            *flag = true;
        }(std::move(task), &value, &done));
        EXPECT_TRUE(apptest::waitUntil([&] { return done; }, 20s));
        return value;
    }
    ScriptTasks tasks;
};

// The page script is a named local in this coroutine's frame, so it lives until the answer or the
// limit resumes the step.
Task<std::optional<QVariant>> evaluate(QWebEnginePage* page, QString script, std::chrono::milliseconds limit) {
    PageScript evaluating{page, std::move(script), limit};
    co_return co_await evaluating;
}

TEST_F(PageScriptTest, OnlyAnAnswerInTimeIsAValueAndAPageThatNeverAnswersGivesNoneAtTheLimit) {
    QWebEnginePage page;
    bool loaded = false;
    QObject::connect(&page, &QWebEnginePage::loadFinished, [&](bool) { loaded = true; });
    page.setHtml("<title>Salt and Iron</title>");
    // The page loads asynchronously. Without this wait the title could be read before the document
    // exists.
    ASSERT_TRUE(apptest::waitUntil([&] { return loaded; }, 20s));

    const auto title = result(evaluate(&page, "document.title", 5s));
    ASSERT_TRUE(title && *title);
    EXPECT_EQ((*title)->toString(), "Salt and Iron");
    const auto thrown = result(evaluate(&page, "undefinedName.call()", 5s));
    ASSERT_TRUE(thrown);
    // Either an empty optional or an invalid QVariant passes as no value here.
    EXPECT_FALSE(*thrown && (*thrown)->isValid()) << "an error is no value";
    const auto pageless = result(evaluate(nullptr, "1", 5s));
    ASSERT_TRUE(pageless);
    EXPECT_FALSE(*pageless) << "no page: no value";

    // A page busy for good never answers.
    page.runJavaScript("for (;;) {}");
    // This case has to come last, since the endless loop leaves the page unusable. The loop runs
    // in the page's own process, so the event loop here goes on and can reach the 300 ms limit.
    const auto start = std::chrono::steady_clock::now();
    const auto stuck = result(evaluate(&page, "document.title", 300ms));
    ASSERT_TRUE(stuck);
    EXPECT_FALSE(*stuck);
    // The bound lies between the 300 ms limit and the 20 s wait in result, so passing it shows
    // that the script's own limit ended the step.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
