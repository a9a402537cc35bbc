// The reader's settings panes over a real catalog and preferences in memory: Text (sliders, the indent rows, the
// one preview page), Themes (swatches, the contrast warning in pinned locales, the colour wells), Page (the layout
// drawing, scroll mode, the longest line), Reader (application pickers over .desktop fixtures, the progress menu),
// and the font picker's family chooser.
#include "ReaderTestSupport.hpp"
#include "SettingsTestSupport.hpp"
#include "TestSupport.hpp"

#include "Tomery/Reader/FacePicker.hpp"
#include "Tomery/ReaderPage/ReaderPreviewPage.hpp"
#include "Tomery/ReaderPage/SystemAppearance.hpp"
#include "Tomery/Settings/PagePane.hpp"
#include "Tomery/Settings/ReaderPane.hpp"
#include "Tomery/Settings/TextPane.hpp"
#include "Tomery/Settings/ThemesPane.hpp"
#include "Tomery/Common/WalkTargetQueries.hpp"

#include <QColorDialog>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <tuple>

using namespace tomery::app;
using tomery::catalog::ReaderTheme;

namespace {

using readertest::setDark;

// Moves a slider as a drag to that value would.
void moveTo(SettingSlider* slider, double value, double low, double step) {
    // The slider counts whole steps from the low end: 103 with a low of 70 and a step of 0.1 is
    // position 330. Rounding is needed because the division can land just under a whole number,
    // and cutting it off would then be one step short.
    slider->setValue(static_cast<int>(std::lround((value - low) / step)));
}

class ReaderPanesTest : public apptest::SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        // Light or dark is state outside the fixture, so it is set before each test and put back
        // after it. No test then depends on the one that ran before.
        setDark(false);
    }
    void TearDown() override {
        // Walk markers, the appearance and the preview page outlive a single test. All three are
        // reset here, whichever of them the test touched, and while the base fixture is still set
        // up.
        WalkTargets::setActiveForTesting(false);
        setDark(false);
        ReaderPreview::dropSharedPage();
        SettingsTest::TearDown();
    }
    template <class Pane>
    std::unique_ptr<Pane> show(bool withEngine = true) {
        // Without the engine the pane has no library, and the text pane then makes no preview
        // page. Tests that do not need that page pass false and avoid loading it.
        auto pane = std::make_unique<Pane>(context(withEngine));
        pane->resize(620, 760);
        pane->show();
        return pane;
    }
    // Reads the store anew on each call, so a check on it tests what was really written and not
    // what the pane shows.
    ReaderStyle style() const { return ReaderStyle::stored(*preferences); }
};

TEST_F(ReaderPanesTest, TextShowsTheDefaultsAndRoundsItsSliders) {
    auto pane = show<TextPane>(false);
    EXPECT_EQ(pane->face()->currentText(), "Book\u2019s Own");
    EXPECT_EQ(pane->override()->currentText(), "Keep, change only what I set here");
    EXPECT_EQ(pane->sizeText()->text(), "100%");
    EXPECT_FALSE(pane->bolder()->isChecked());
    EXPECT_EQ(pane->lineHeightText()->text(), "1.45");
    EXPECT_EQ(pane->paragraphs()->current(), static_cast<int>(ReaderStyle::Paragraphs::book));
    EXPECT_EQ(pane->indentText()->text(), "1.5 em");
    // Paragraphs start as the book has them, so the indent is shown with its stored value but
    // cannot be changed.
    EXPECT_FALSE(pane->indentRow()->isEnabled());
    EXPECT_FALSE(pane->indentFirst()->isEnabled());
    EXPECT_TRUE(pane->hyphens()->isChecked());
    // Without a library the preview row is empty.
    EXPECT_EQ(pane->preview()->view(), nullptr);

    // The size goes to the nearest multiple of 5, and a half goes up: 103 gives 105, 102.4 gives
    // 100, and 72.5 gives 75. The slider itself moves in steps of 0.1, so these values in between
    // do reach the rounding.
    const std::vector<std::pair<double, std::int64_t>> sizes{{103, 105}, {102.4, 100}, {200, 200}, {70, 70}, {72.5, 75}};
    for (const auto& [moved, stored] : sizes) {
        moveTo(pane->size(), moved, 70, 0.1);
        EXPECT_EQ(style().textSize, stored) << moved;
        EXPECT_EQ(pane->sizeText()->text(), QString::number(stored) + "%") << moved;
    }
    // The line height goes to the nearest 0.05: 1.37 gives 1.35 and 1.4333 gives 1.45. The fine
    // step of 0.0001 lets the slider stand at such values.
    const std::vector<std::pair<double, double>> spacings{{1.37, 1.35}, {1.4333, 1.45}, {2.0, 2.0}, {1.22, 1.2}};
    for (const auto& [moved, stored] : spacings) {
        moveTo(pane->lineHeight(), moved, 1.2, 0.0001);
        EXPECT_DOUBLE_EQ(style().lineHeight, stored) << moved;
    }
    // The rounding itself, on values that are exact halves.
    const std::vector<std::pair<double, double>> halves{{1.375, 1.4}, {1.325, 1.35}, {1.37, 1.35}, {1.2, 1.2}};
    // The second argument is the number of steps in one unit. 1.375 times 20 is 27.5, which rounds
    // up to 28 and gives 1.4; 1.37 times 20 is 27.4, which rounds to 27 and gives 1.35.
    for (const auto& [value, rounded] : halves) EXPECT_DOUBLE_EQ(snapped(value, 20), rounded) << value;
}

TEST_F(ReaderPanesTest, TextShowsStoredValuesOutsideItsRangesUnchanged) {
    // Values another part of the app (the assistant) may store: shown as they are, never rewritten.
    useLocale("en_US");
    auto pane = show<TextPane>(false);
    struct Case {
        const char* key;
        tomery::platform::PreferenceValue value;
        // A pointer to the getter lets each case name the label that shows its key.
        QLabel* (TextPane::*label)() const;
        QString shown;
    };
    // The values lie below, above and far above the ranges. A million million does not fit in an
    // int and 1e300 fits in no integer type, so a slider position has to be limited before it is
    // converted. The labels show the full number all the same.
    const std::vector<Case> cases{
        {"readerTextSize", std::int64_t(1'000'000'000'000), &TextPane::sizeText, "1000000000000%"},
        {"readerTextSize", std::int64_t(30), &TextPane::sizeText, "30%"},
        {"readerTextSize", std::int64_t(-5), &TextPane::sizeText, "-5%"},
        {"readerLineHeight", 9.0, &TextPane::lineHeightText, "9.00"},
        {"readerLineHeight", 1e300, &TextPane::lineHeightText, QLocale().toString(1e300, 'f', 2)},
        {"readerIndent", 10.0, &TextPane::indentText, "10.0 em"},
    };
    for (const auto& c : cases) {
        preferences->set(c.key, c.value);
        // Made after the value is set and before the new pane, so it counts only what the pane
        // writes while it is being built and shown.
        QSignalSpy writes(preferences.get(), &tomery::platform::PreferenceStore::changed);
        pane = show<TextPane>(false);
        // unique_ptr has no ->* operator, hence the plain pointer.
        EXPECT_EQ((pane.get()->*c.label)()->text(), c.shown) << c.key;
        EXPECT_EQ(preferences->value(c.key), c.value) << c.key;
        EXPECT_EQ(writes.count(), 0) << c.key;
        // The sliders sit at an end of their range.
        for (auto* slider : {pane->size(), pane->lineHeight()})
            EXPECT_TRUE(slider->value() >= slider->minimum() && slider->value() <= slider->maximum()) << c.key;
        // The next case must start from the default, not from this extreme value.
        preferences->remove(c.key);
    }
}

TEST_F(ReaderPanesTest, TextIndentRowsFollowParagraphsWithoutChangingTheirValues) {
    auto pane = show<TextPane>(false);
    preferences->set("readerIndent", 2.5);
    preferences->set("readerIndentFirst", true);
    // Indented comes twice with spaced in between, which shows that the values survive being
    // disabled and are in use again afterwards.
    const std::vector<std::pair<ReaderStyle::Paragraphs, bool>> cases{{ReaderStyle::Paragraphs::indented, true},
                                                                       {ReaderStyle::Paragraphs::spaced, false},
                                                                       {ReaderStyle::Paragraphs::indented, true},
                                                                       {ReaderStyle::Paragraphs::book, false}};
    for (const auto& [paragraphs, enabled] : cases) {
        pane->paragraphs()->segment(static_cast<int>(paragraphs))->click();
        EXPECT_EQ(style().paragraphs, paragraphs);
        EXPECT_EQ(pane->indentRow()->isEnabled(), enabled);
        EXPECT_EQ(pane->indentFirst()->isEnabled(), enabled);
        // Both values differ from the defaults, so a reset to the default could not pass
        // unnoticed.
        EXPECT_EQ(style().indent, 2.5);
        EXPECT_TRUE(style().indentFirst);
        EXPECT_EQ(pane->indentText()->text(), "2.5 em");
    }
    // The stepper stops at its ends.
    pane->paragraphs()->segment(static_cast<int>(ReaderStyle::Paragraphs::indented))->click();
    // Eight steps are more than either way needs, so the surplus ones test the limits: from 2.5 up
    // to 3.0, then down to 0.5.
    for (int i = 0; i < 8; ++i) pane->indent()->stepUp();
    EXPECT_EQ(style().indent, 3.0);
    for (int i = 0; i < 8; ++i) pane->indent()->stepDown();
    EXPECT_EQ(style().indent, 0.5);
}

TEST_F(ReaderPanesTest, ThePreviewPageLoadsOnceAndIsOnlyRestyled) {
    auto first = show<TextPane>();
    auto* page = ReaderPreview::sharedPage();
    // The page is made when the first pane with a library is shown and belongs to no pane, as the
    // reset further down shows.
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(first->preview()->view()->page(), page);
    ASSERT_TRUE(apptest::waitUntil([&] { return page->isReady(); }, std::chrono::seconds(30)));
    // Made once the page is ready, so the first load is left out and the count must stay at 0.
    QSignalSpy loads(page, &QWebEnginePage::loadStarted);
    // From here on the page records the theme of each style it is given.
    readertest::runScript(*page, "window.styled = []; const apply = window.preview.setStyle; "
                                 "window.preview.setStyle = s => { styled.push(s.theme); apply(s) }; true");
    // The record lives in the page's own window object, so a reload would wipe it as well as raise
    // the count of loads.
    const auto styled = [page] { return readertest::runScript(*page, "window.styled").toStringList(); };

    // The old pane is gone before the new one is made, so for a moment no pane uses the page. It
    // must survive that, or the pointer compared below would be to a different page.
    first.reset();  // leaving the pane
    auto second = show<TextPane>();
    EXPECT_EQ(ReaderPreview::sharedPage(), page);
    EXPECT_EQ(second->preview()->view()->page(), page);
    preferences->set("readerLightTheme", std::string("paper"));
    setDark(true);
    // The two flips come back to back, yet each is expected to bring its own restyle, even though
    // the second undoes the first.
    setDark(false);
    // The new pane's style, then one restyle per change: the new light theme, the dark one, the light one again.
    const QStringList expected{"white", "paper", "night", "paper"};
    // Waiting for at least the expected number and then a little longer lets a surplus restyle
    // show up and fail the exact comparison.
    EXPECT_TRUE(apptest::waitUntil([&] { return styled().size() >= expected.size(); }));
    QTest::qWait(200);
    EXPECT_EQ(styled(), expected);
    EXPECT_EQ(loads.count(), 0);
    EXPECT_EQ(page->url(), ReaderPreviewPage::previewURL);
}

TEST_F(ReaderPanesTest, ThemesContrastWarningInPinnedLocales) {
    struct Case {
        const char* locale;
        const char* ink;
        const char* page;
        std::optional<QString> warning;
    };
    // The unrounded ratio decides. #777777 on white is about 4.48:1, so it warns although it reads
    // as 4.5:1, while #767676 at about 4.54:1 passes. In German both numbers in the sentence take
    // a decimal comma, the measured one and the one to aim for.
    const std::vector<Case> cases{
        {"en_US", "#24352a", "#e8efe6", std::nullopt},
        {"en_US", "#777777", "#ffffff", "Text on this page is hard to read (4.5:1). Aim for at least 4.5:1."},
        {"en_US", "#767676", "#ffffff", std::nullopt},
        {"en_US", "#fff", "#ffffff", "Text on this page is hard to read (1.0:1). Aim for at least 4.5:1."},
        {"en_US", "#abcdef", "#abcdef", "Text on this page is hard to read (1.0:1). Aim for at least 4.5:1."},
        {"de_DE", "#8f8f8f", "#ffffff", "Text on this page is hard to read (3,2:1). Aim for at least 4,5:1."},
        {"de_DE", "#888888", "#ffffff", "Text on this page is hard to read (3,5:1). Aim for at least 4,5:1."},
        {"de_DE", "#999999", "#ffffff", "Text on this page is hard to read (2,8:1). Aim for at least 4,5:1."},
    };
    auto pane = show<ThemesPane>(false);
    for (const auto& c : cases) {
        // The pane is not made anew for each case, so its warning has to use the locale in force
        // when a colour changes, not the one it was built under.
        useLocale(c.locale);
        EXPECT_EQ(ThemesPane::contrastWarning(c.ink, c.page), c.warning) << c.locale << " " << c.ink;
        preferences->set("readerCustomInk", std::string(c.ink));
        preferences->set("readerCustomPage", std::string(c.page));
        // The pane must say the same as the static function, and shows empty text where that
        // returns nothing.
        EXPECT_EQ(pane->warning(), c.warning.value_or(QString())) << c.ink;
    }
    useLocale("en_US");
    // A text that is no colour shows black in its well and in the custom swatch, and is not rewritten.
    preferences->set("readerCustomInk", std::string("#fff"));
    EXPECT_EQ(pane->well("Text")->shown(), QColor(0, 0, 0));
    EXPECT_EQ(ThemeSwatches::colourOf(pane->lightRow()->button(ReaderTheme::ID::custom)->theme().ink), QColor(0, 0, 0));
    // The well only displays black in its place; the stored text is left as it was given.
    EXPECT_EQ(style().customInk, "#fff");
}

TEST_F(ReaderPanesTest, ThemesWellsStoreSRGBTextAndSwatchesWriteOnlyAChange) {
    auto pane = show<ThemesPane>(false);
    // The second colour is out of the usual range: 1.4 is cut to ff, -0.2 to 00, and 0.5 becomes
    // 80. The third is held as HSV and has to be converted before it can be written as text.
    const std::vector<std::pair<QColor, std::string>> picked{
        {QColor(0x12, 0x34, 0x56), "#123456"},
        {QColor::fromRgbF(1.4f, -0.2f, 0.5f), "#ff0080"},
        {QColor::fromHsv(0, 0, 255), "#ffffff"},
    };
    for (const auto& [colour, text] : picked) {
        pane->well("Page")->choose(colour);
        EXPECT_EQ(style().customPage, text);
    }
    pane->well("Links")->choose(QColor());  // not a colour: nothing stored
    // The links colour was never set in this test, so this is its default.
    EXPECT_EQ(style().customLink, "#1f6f78");
    // The well's own dialog offers no opacity; the colour chosen there is stored as its text.
    pane->well("Links")->click();
    // The click returns while the dialog is still open, and the dialog is a child of the pane,
    // which is how it can be found and driven from here.
    auto* dialog = pane->findChild<QColorDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->testOption(QColorDialog::ShowAlphaChannel));
    EXPECT_EQ(dialog->currentColor(), QColor(0x1f, 0x6f, 0x78));
    // Setting the colour is only a selection in the dialog; accepting it is what ends the choice.
    dialog->setCurrentColor(QColor(0x0a, 0x0b, 0x0c));
    dialog->accept();
    EXPECT_EQ(style().customLink, "#0a0b0c");
    // The custom swatch follows at once.
    EXPECT_EQ(pane->lightRow()->button(ReaderTheme::ID::custom)->theme().page, "#ffffff");

    // Made after the wells have written, so the counts below belong to the swatches alone.
    QSignalSpy writes(preferences.get(), &tomery::platform::PreferenceStore::changed);
    pane->lightRow()->button(ReaderTheme::ID::white)->click();  // already selected
    // White is the default light theme, so clicking it changes nothing and must not be reported as
    // a write. The click on paper after it is exactly one.
    EXPECT_EQ(writes.count(), 0);
    pane->lightRow()->button(ReaderTheme::ID::paper)->click();
    EXPECT_EQ(writes.count(), 1);
    EXPECT_EQ(style().lightTheme, ReaderTheme::ID::paper);
    EXPECT_TRUE(pane->lightRow()->button(ReaderTheme::ID::paper)->isChecked());
    EXPECT_FALSE(pane->lightRow()->button(ReaderTheme::ID::white)->isChecked());
    EXPECT_EQ(pane->lightRow()->button(ReaderTheme::ID::paper)->accessibleName(), "Paper");

    // Turning matching off hides the dark row and renames the first without touching the dark theme.
    pane->darkRow()->button(ReaderTheme::ID::grey)->click();
    pane->matchesSystem()->click();
    EXPECT_FALSE(style().matchesSystem);
    // isHidden asks about the group's own flag, so the answer does not depend on whether the
    // window around it is showing.
    EXPECT_TRUE(pane->darkGroup()->isHidden());
    EXPECT_EQ(pane->lightCaption()->text(), "Theme");
    // A hidden row keeps its choice. Grey is still stored here and is checked again once matching
    // is back on.
    EXPECT_EQ(style().darkTheme, ReaderTheme::ID::grey);
    pane->matchesSystem()->click();
    EXPECT_FALSE(pane->darkGroup()->isHidden());
    EXPECT_EQ(pane->lightCaption()->text(), "When the desktop is light");
    EXPECT_TRUE(pane->darkRow()->button(ReaderTheme::ID::grey)->isChecked());
}

TEST_F(ReaderPanesTest, SwatchesAndControlsCarryWalkMarkersInWalkRunsOnly) {
    {
        // The block destroys this pane before markers are turned on, so whatever is found
        // afterwards can belong only to the new one.
        auto pane = show<ThemesPane>(false);
        EXPECT_EQ(WalkTargets::find("When the desktop is dark=Night"), nullptr);
    }
    WalkTargets::setActiveForTesting(true);
    auto themes = show<ThemesPane>(false);
    // A swatch is labelled with its row's caption and its theme, since both rows offer the same
    // themes and the name alone would fit two buttons.
    EXPECT_EQ(WalkTargets::find("When the desktop is dark=Night"), themes->darkRow()->button(ReaderTheme::ID::night));
    EXPECT_EQ(WalkTargets::find("When the desktop is light=Custom"), themes->lightRow()->button(ReaderTheme::ID::custom));
    auto page = show<PagePane>(false);
    page->flow()->segment(static_cast<int>(ReaderStyle::Flow::scrolled))->click();
    ASSERT_NE(WalkTargets::find("Page turns"), nullptr);
    // Scrolling has no page turns, so these two are disabled. They stay marked, which lets a walk
    // see that they are there but cannot be used.
    EXPECT_FALSE(WalkTargets::find("Page turns")->isEnabled());
    EXPECT_FALSE(WalkTargets::find("Click the page edges")->isEnabled());
    EXPECT_TRUE(WalkTargets::find("Hide the toolbar in full screen")->isEnabled());

    // Sliders report the stored value and their range, not their steps; the indent row its stored indent.
    preferences->set("readerMeasure", std::int64_t(30));
    auto text = show<TextPane>(false);
    using Value = std::tuple<std::optional<double>, std::optional<std::pair<double, double>>, bool>;
    // Each value holds the stored number, the range and whether the control is enabled. The indent
    // has a number but no range and is disabled at the defaults; the font has neither.
    const std::map<QString, Value> expected{
        {"Size", {100.0, std::pair(70.0, 200.0), true}},
        {"Line spacing", {1.45, std::pair(1.2, 2.0), true}},
        {"First-line indent", {1.5, std::nullopt, false}},
        {"Longest line", {30.0, std::pair(45.0, 100.0), true}},
        {"Font", {std::nullopt, std::nullopt, true}},
    };
    std::map<QString, Value> found;
    for (const auto& target : WalkTargets::targets())
        if (expected.contains(target.label)) found[target.label] = {target.value, target.range, target.enabled};
    // Only the labels expected were collected, so other controls do not matter here, but a missing
    // one leaves the map short and fails the comparison.
    EXPECT_EQ(found, expected);
}

TEST_F(ReaderPanesTest, EveryLabelledControlOfTheReadingPanesIsMarkedInWalkRuns) {
    WalkTargets::setActiveForTesting(true);
    // All four panes stay alive together, because the list of targets is read once for all of
    // them.
    auto text = show<TextPane>(false);
    auto themes = show<ThemesPane>(false);
    auto page = show<PagePane>(false);
    auto reader = show<ReaderPane>();
    // Label and whether it is enabled, at the defaults.
    std::map<QString, bool> expected{
        {"Quick Open (Space) in", true}, {"Open (Return) in", true}, {"Show books", true}, {"Show progress as", true},
        {"Font", true}, {"Book\u2019s own styles", true}, {"Size", true}, {"Bolder text", true},
        {"Line spacing", true}, {"Paragraphs", true}, {"First-line indent", false},
        {"Indent the first paragraph", false}, {"Align text", true}, {"Hyphenate words", true},
        {"Match the system\u2019s light and dark appearance", true}, {"Text", true}, {"Page", true}, {"Links", true},
        {"Dim pictures on dark themes", true}, {"Invert black-and-white drawings on dark themes", true},
        {"Read in", true}, {"Columns", true}, {"Margins", true}, {"Longest line", true}, {"Page turns", true},
        {"Click the page edges", true}, {"Hide the toolbar in full screen", true},
    };
    // Two captions with five themes each add ten labels.
    for (const char* caption : {"When the desktop is light", "When the desktop is dark"})
        for (const char* theme : {"White", "Paper", "Grey", "Night", "Custom"})
            expected[QString("%1=%2").arg(caption, theme)] = true;
    std::map<QString, bool> found;
    for (const auto& target : WalkTargets::targets()) found[target.label] = target.enabled;
    // The comparison is exact both ways: a control without a marker fails it, and so does a marked
    // one that is not in the table. A new control in these panes needs an entry above.
    EXPECT_EQ(found, expected);

    // With matching off the one row is "Theme".
    preferences->set("readerMatchSystem", false);
    // The panes are already open, so the labels have to follow the renamed caption and not stay as
    // they were when the swatches were made.
    EXPECT_NE(WalkTargets::find("Theme=Night"), nullptr);
    EXPECT_EQ(WalkTargets::find("When the desktop is light=Night"), nullptr);
}

TEST_F(ReaderPanesTest, PageLayoutDrawingScrollModeAndTheLongestLine) {
    auto pane = show<PagePane>(false);
    // The default number of columns is automatic, which the drawing shows as two.
    EXPECT_EQ(pane->preview()->accessibleName(), "Layout preview: two columns with normal margins");
    pane->columns()->segment(static_cast<int>(ReaderStyle::Columns::one))->click();
    EXPECT_EQ(pane->preview()->accessibleName(), "Layout preview: one column with normal margins");
    // Back to automatic, so that the single column found below comes from scrolling and not from
    // this choice.
    pane->columns()->segment(static_cast<int>(ReaderStyle::Columns::automatic))->click();

    pane->flow()->segment(static_cast<int>(ReaderStyle::Flow::scrolled))->click();
    EXPECT_EQ(style().flow, ReaderStyle::Flow::scrolled);
    EXPECT_FALSE(pane->pageTurns()->isEnabled());
    EXPECT_FALSE(pane->edgeClicks()->isEnabled());
    // The toolbar and the columns do not depend on page turns and stay available in scroll mode.
    EXPECT_TRUE(pane->hidesToolbar()->isEnabled());
    EXPECT_TRUE(pane->columns()->isEnabled());
    EXPECT_EQ(PageLayoutPreview::columns(style()), 1);
    // Disabling the two controls must not change what they stand for: both settings and what the
    // controls show are kept for the return to pages.
    EXPECT_TRUE(style().animated);
    EXPECT_TRUE(style().edgeClicks);
    EXPECT_EQ(pane->pageTurns()->currentText(), "Slide");
    EXPECT_TRUE(pane->edgeClicks()->isChecked());

    const std::vector<std::pair<ReaderStyle::Margins, double>> gaps{
        {ReaderStyle::Margins::narrow, 14.4}, {ReaderStyle::Margins::normal, 26.4}, {ReaderStyle::Margins::wide, 43.2}};
    for (const auto& [margins, gap] : gaps) {
        pane->margins()->segment(static_cast<int>(margins))->click();
        // The gaps are computed in floating point, so they are compared with a small tolerance.
        EXPECT_NEAR(PageLayoutPreview::gap(style()), gap, 1e-9);
    }
    EXPECT_EQ(pane->preview()->accessibleName(), "Layout preview: one column with wide margins");

    // The measure is stored as a whole number and a half goes up: 62.5 gives 63 and 62.4 gives 62.
    // The last two are the ends of the range.
    const std::vector<std::pair<double, std::int64_t>> lines{{62.5, 63}, {62.4, 62}, {45, 45}, {100, 100}};
    for (const auto& [moved, stored] : lines) {
        moveTo(pane->measure(), moved, 45, 0.1);
        EXPECT_EQ(style().measure, stored) << moved;
        EXPECT_EQ(pane->measureText()->text(), QString::number(stored) + " chars");
    }
    // Values out of range, as another part of the app may store them, show unchanged and stay stored.
    const std::vector<std::pair<std::int64_t, QString>> stored{{30, "30 chars"},
                                                                {1'000'000'000'000, "1,000,000,000,000 chars"},
                                                                {-5, "-5 chars"}};
    for (const auto& [measure, text] : stored) {
        // Written straight to the store while the pane is open. There is no wait before the label
        // is read, so the pane has to follow within the call to set.
        preferences->set("readerMeasure", measure);
        EXPECT_EQ(pane->measureText()->text(), text);
        EXPECT_EQ(style().measure, measure);
    }
}

// Gives the application pickers a known set of installed applications, written as .desktop files
// in the test's folder. The tests that use it need the same four entries and refer to them by
// name.
class ReaderPaneTest : public ReaderPanesTest {
protected:
    void SetUp() override {
        ReaderPanesTest::SetUp();
        const auto share = folder / "xdg";
        // Pages and Foliant declare EPUB, Foliant as the second of two types, so the whole list
        // has to be searched. Sketch takes only images, and Gone takes EPUB but is marked hidden.
        entry(share / "applications" / "org.example.Pages.desktop", "Pages", "pages %f", "application/epub+zip;");
        entry(share / "applications" / "org.example.Foliant.desktop", "Foliant", "foliant %U",
              "text/plain;application/epub+zip;");
        entry(share / "applications" / "org.example.Sketch.desktop", "Sketch", "sketch %f", "image/png;");
        entry(share / "applications" / "org.example.Gone.desktop", "Gone", "gone", "application/epub+zip;", true);
        // Both variables are replaced, so applications installed on the machine cannot get into
        // the lists. The second points to a folder that this fixture does not create.
        qputenv("XDG_DATA_DIRS", QByteArray::fromStdString(share.string()));
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString((folder / "nothing").string()));
    }
    void TearDown() override {
        qunsetenv("XDG_DATA_DIRS");
        qunsetenv("XDG_DATA_HOME");
        ReaderPanesTest::TearDown();
    }
    static void entry(const std::filesystem::path& file, const std::string& name, const std::string& exec,
                      const std::string& types, bool hidden = false) {
        testsupport::writeFile(file, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec +
                                         "\nMimeType=" + types + (hidden ? "\nHidden=true" : "") + "\n");
    }
    static QStringList texts(QComboBox* box) {
        // A separator counts as an item with empty text, which is the empty string in the expected
        // lists.
        QStringList shown;
        for (int i = 0; i < box->count(); ++i) shown << box->itemText(i);
        return shown;
    }
    static void choose(QComboBox* box, const QString& text) {
        const int index = box->findText(text);
        // An assertion in a helper leaves only the helper, so the test itself goes on after a
        // missing item.
        ASSERT_GE(index, 0) << text.toStdString();
        box->setCurrentIndex(index);
        // Setting the index from code does not emit activated, as a user's choice does, so the
        // signal is sent by hand after it.
        emit box->activated(index);
    }
};

TEST_F(ReaderPaneTest, PickersListTheBuiltInReaderAndEPUBApplications) {
    auto pane = show<ReaderPane>();
    // The built-in reader comes first, then the applications that take EPUB, ordered by name, and
    // last a separator and the entry that opens the chooser.
    EXPECT_EQ(texts(pane->quickOpen()), (QStringList{"Tomery", "Foliant", "Pages", "", "Other App\u2026"}));
    EXPECT_EQ(pane->quickOpen()->currentText(), "Tomery");
    EXPECT_EQ(pane->open()->currentText(), "Tomery");
    EXPECT_EQ(pane->placement()->currentText(), "In the library window");
    EXPECT_EQ(pane->progress()->text(), "Time left in chapter");
    for (const auto* missing : {"Kindle", "Apple Books", "Sketch", "Gone"}) {
        EXPECT_EQ(pane->open()->findText(missing), -1) << missing;
        EXPECT_EQ(pane->quickOpen()->findText(missing), -1) << missing;
    }

    choose(pane->open(), "Pages");
    // The choice goes to the catalog and the picker follows later, so both are waited for.
    ASSERT_TRUE(waitForStored("openApp", "org.example.Pages.desktop"));
    ASSERT_TRUE(apptest::waitUntil([&] { return pane->open()->currentText() == "Pages"; }));

    // Other App…: cancelled stores nothing; chosen adds the application under its Name; "choose" is never stored.
    choose(pane->quickOpen(), "Other App\u2026");
    auto* chooser = pane->quickOpen()->chooser();
    ASSERT_NE(chooser, nullptr);
    // The picker goes back to its former choice while the chooser is open, so "Other App…" is
    // never left standing as if it were an application.
    EXPECT_EQ(pane->quickOpen()->currentText(), "Tomery");
    QStringList everything;
    for (int i = 0; i < chooser->apps()->count(); ++i) everything << chooser->apps()->item(i)->text();
    // The chooser lists applications whatever types they take, so Sketch is here though the picker
    // leaves it out. The hidden one is missing from both.
    EXPECT_EQ(everything, (QStringList{"Foliant", "Pages", "Sketch"}));
    chooser->reject();
    // Gives a stray write time to land, since the check after it is that nothing was stored.
    QTest::qWait(200);
    EXPECT_EQ(stored("quickOpenApp"), std::nullopt);

    choose(pane->quickOpen(), "Other App\u2026");
    // Asked for again, because the first chooser was rejected and this is a new opening.
    chooser = pane->quickOpen()->chooser();
    ASSERT_NE(chooser, nullptr);
    // Row 2 is Sketch, the third in the list checked above.
    chooser->apps()->setCurrentRow(2);
    chooser->chooseButton()->click();
    ASSERT_TRUE(waitForStored("quickOpenApp", "org.example.Sketch.desktop"));
    ASSERT_TRUE(apptest::waitUntil([&] { return pane->quickOpen()->currentText() == "Sketch"; }));
    EXPECT_EQ(texts(pane->quickOpen()), (QStringList{"Tomery", "Foliant", "Pages", "Sketch", "", "Other App\u2026"}));

    choose(pane->quickOpen(), "Tomery");
    ASSERT_TRUE(waitForStored("quickOpenApp", ""));
    // Five items are the built-in reader, the two EPUB applications, the separator and the last
    // entry. Sketch was listed only while it was the choice and goes with it.
    ASSERT_TRUE(apptest::waitUntil([&] { return pane->quickOpen()->count() == 5; }));
    EXPECT_EQ(pane->quickOpen()->findText("Sketch"), -1);
}

TEST_F(ReaderPaneTest, AStoredApplicationNotListedShowsByNameElseByItsId) {
    // Sketch is installed but does not take EPUB, so it is found by its Name. The other has no
    // .desktop file to read a name from, so its id is shown without the ending.
    const std::vector<std::tuple<std::string, QString>> cases{
        {"org.example.Sketch.desktop", "Sketch"},
        {"org.example.Uninstalled.desktop", "org.example.Uninstalled"},
    };
    for (const auto& [id, name] : cases) {
        seed({"INSERT OR REPLACE INTO settings (key, value) VALUES ('openApp', '" + id + "')"});
        auto pane = show<ReaderPane>();
        ASSERT_TRUE(apptest::waitUntil([&] { return pane->open()->currentText() == name; })) << id;
        // The last two items are the separator and "Other App…", so the third from the end is the
        // last application.
        EXPECT_EQ(pane->open()->itemText(pane->open()->count() - 3), name);
        // The two pickers have separate settings, and a stored choice for one must not show in the
        // other.
        EXPECT_EQ(pane->quickOpen()->currentText(), "Tomery");
    }
    // A path, as an older setting might hold, is no application id: it reads as the built-in reader.
    seed({"INSERT OR REPLACE INTO settings (key, value) VALUES ('openApp', '/usr/bin/okular')"});
    auto pane = show<ReaderPane>();
    // The picker may already show the built-in reader before the setting is read, so waiting for
    // that text could end too soon. A fixed pause lets the reading finish first.
    QTest::qWait(200);
    EXPECT_EQ(pane->open()->currentText(), "Tomery");
    EXPECT_EQ(texts(pane->open()), (QStringList{"Tomery", "Foliant", "Pages", "", "Other App\u2026"}));
}

TEST_F(ReaderPaneTest, ProgressChoicesFollowTheFlowWithoutRewritingTheStoredChoice) {
    auto pane = show<ReaderPane>(false);
    // These same actions are used again after the flow changes, so the menu has to update them in
    // place and not build new ones.
    auto actions = pane->progress()->menu()->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[2]->text(), "Page in chapter");
    actions[2]->trigger();
    EXPECT_EQ(preferences->text("readerProgress"), "page");
    EXPECT_EQ(pane->progress()->text(), "Page in chapter");

    preferences->set("readerFlow", std::string("scrolled"));
    // "Page in chapter" is not offered while scrolling, so the time left is shown and checked in
    // its place. The stored choice remains "page", which is why it comes back with paginated flow.
    EXPECT_EQ(pane->progress()->text(), "Time left in chapter");
    EXPECT_TRUE(actions[0]->isChecked());
    EXPECT_FALSE(actions[2]->isEnabled());
    EXPECT_EQ(preferences->text("readerProgress"), "page");

    preferences->set("readerFlow", std::string("paginated"));
    EXPECT_EQ(pane->progress()->text(), "Page in chapter");
    EXPECT_TRUE(actions[2]->isEnabled());

    QSignalSpy writes(preferences.get(), &tomery::platform::PreferenceStore::changed);
    // Choosing what is already chosen must not write, so open readers are not told of a change
    // that is none.
    actions[2]->trigger();  // the checked one
    EXPECT_EQ(writes.count(), 0);

    choose(pane->placement(), "In a new window");
    EXPECT_EQ(preferences->text("readerPlacement"), "newWindow");
}

TEST_F(ReaderPanesTest, FamiliesChosenInTheChooserAreStoredAndListed) {
    auto pane = show<TextPane>(false);
    auto* picker = pane->face();
    // The count with no extra family, against which both the added entry and its removal are
    // measured.
    const auto builtIn = picker->count();
    picker->setCurrentIndex(picker->count() - 1);
    // Choosing the last entry only opens the panel; the face stays "book" until a family is
    // picked.
    emit picker->activated(picker->count() - 1);  // Other…
    EXPECT_EQ(style().face, "book");
    // One panel serves the whole process, so it would stay open for later tests if it were not
    // hidden at the end.
    auto& panel = FamilyPanel::shared();
    EXPECT_TRUE(panel.isVisible());
    const auto rows = panel.families()->findItems("DejaVu Serif", Qt::MatchExactly);
    // The family has to be installed on the machine that runs the test, so its absence is reported
    // here and not as a crash on the next line.
    ASSERT_FALSE(rows.isEmpty());
    // Making a row current is the choice itself; there is no button to confirm it.
    panel.families()->setCurrentItem(rows.front());
    EXPECT_EQ(style().face, "DejaVu Serif");
    EXPECT_EQ(picker->currentText(), "DejaVu Serif");
    const auto ids = picker->itemIDs();
    ASSERT_EQ(static_cast<int>(ids.size()), builtIn + 1);
    // The chosen family goes in after the built-in faces, at 7, and moves the entry for other
    // families to 9, the last place.
    EXPECT_EQ(ids[7], "DejaVu Serif");
    EXPECT_EQ(ids[8], "");
    EXPECT_EQ(ids[9], FacePicker::other);

    picker->setCurrentIndex(picker->findText("Georgia"));
    emit picker->activated(picker->findText("Georgia"));
    EXPECT_EQ(style().face, "georgia");
    // A family from outside the built-in list is listed only while it is in use, so choosing
    // Georgia takes it out again.
    EXPECT_EQ(picker->count(), builtIn);
    EXPECT_EQ(picker->findText("DejaVu Serif"), -1);
    panel.hide();
    EXPECT_NE(style().face, FacePicker::other);
}

// The list takes the focus when the panel shows, which makes its first row current: that is no choice, and closing
// the panel then leaves the face as it was. Families are listed by name, without Qt's foundry suffix.
TEST_F(ReaderPanesTest, TheFontsPanelClosedWithoutAChoiceKeepsTheFace) {
    auto pane = show<TextPane>(false);
    auto* picker = pane->face();
    picker->setCurrentIndex(picker->findText("Georgia"));
    emit picker->activated(picker->findText("Georgia"));
    ASSERT_EQ(style().face, "georgia");
    // Only the signal is sent, without moving the index, so the picker shows Georgia throughout
    // and has nothing to go back to.
    emit picker->activated(picker->count() - 1);  // Other…
    auto& panel = FamilyPanel::shared();
    ASSERT_TRUE(panel.isVisible());
    // A widget gets the keyboard focus only in the active window, so the panel is made active
    // first. The events are then run to deliver the focus before the list is examined.
    QApplication::setActiveWindow(&panel);
    panel.families()->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    // This checks that the situation has really come about. Without a current row the face would
    // stay as it was for a different reason, and the test would show nothing.
    EXPECT_TRUE(panel.families()->currentIndex().isValid()) << "the focus made a row current";
    EXPECT_EQ(style().face, "georgia");
    panel.close();
    EXPECT_EQ(style().face, "georgia");
    EXPECT_EQ(picker->currentText(), "Georgia");

    // Only a bracketed ending is cut off, so "A [b] c" stays whole. The two C059 entries become
    // the same name and are listed once.
    EXPECT_EQ(FamilyPanel::familyNames({"C059 [UKWN]", "C059 [URW]", "DejaVu Sans", "Noto Sans [GOOG]", "A [b] c"}),
              (QStringList{"C059", "DejaVu Sans", "Noto Sans", "A [b] c"}));
    // The same rule on the families really installed here, whichever they are.
    for (int row = 0; row < panel.families()->count(); ++row)
        EXPECT_FALSE(panel.families()->item(row)->text().endsWith(']')) << panel.families()->item(row)->text().toStdString();
}

}  // namespace
