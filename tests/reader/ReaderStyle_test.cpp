// The reader's style: stored preferences, the page value, size steps, faces, storage holders and the appearance.
#include "Tomery/ReaderPage/ReaderStyle.hpp"
#include "Tomery/ReaderSession/ReaderStyleStorage.hpp"
#include "Tomery/ReaderPage/SystemAppearance.hpp"

#include "AppTestSupport.hpp"
#include "ReaderTestSupport.hpp"

#include <QJsonDocument>
#include <QSignalSpy>

#include <QGuiApplication>
#include <QPalette>

#include <gtest/gtest.h>

namespace {

using tomery::app::ReaderProgress;
using tomery::app::ReaderStyle;
using tomery::app::ReaderStyleStorage;
using tomery::app::SystemAppearance;
using tomery::platform::PreferenceStore;
using tomery::platform::PreferenceValue;

// These tests need the application but no engine or web page. Those that read preferences make
// their own store in memory, so nothing carries over from one to the next.
class ReaderStyleTest : public apptest::AppTest {};

// The text must be a valid JSON object: on a parse error fromJson gives a null document, and its
// object() is empty.
QJsonObject json(const char* text) { return QJsonDocument::fromJson(text).object(); }

// The default style, a storage on an empty store and a direct read of that store must all agree.
// The page value is compared as a whole, so a key added to or dropped from pageValue shows up
// here.
TEST_F(ReaderStyleTest, EmptyStoreGivesTheDefaultsAndTheirPageValue) {
    auto store = PreferenceStore::inMemory();
    ReaderStyleStorage storage(*store);
    EXPECT_EQ(storage.style(), ReaderStyle{});
    EXPECT_EQ(ReaderStyle::stored(*store), ReaderStyle{});
    EXPECT_EQ(ReaderStyle{}.pageValue(false), json(R"({
        "size": 100, "font": "", "override": "keep", "bolder": false, "lineHeight": 1.45, "paragraphs": "book",
        "indent": 1.5, "indentFirst": false, "align": "book", "hyphens": true, "theme": "white", "page": "#ffffff",
        "ink": "#1f1d1a", "link": "#0a5fb4", "dark": false, "dimImages": true, "invertDrawings": false,
        "flow": "paginated", "columns": 2, "margin": 44, "gap": 6, "maxInlineSize": 684, "animated": true,
        "edgeClicks": true})"));
}

// Stored preferences, the appearance, and the page value keys they decide.
TEST_F(ReaderStyleTest, PageValueFollowsStoredPreferences) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, PreferenceValue>> stored;
        bool isDark;
        bool reducesMotion;
        const char* expected;  // the keys that must hold these values
    };
    // Text that isn't recognised reads as the default, and matching is case-sensitive. The line
    // width grows with the text size: the default 684 at size 100 becomes 684 × 200 / 100 = 1368,
    // and at size 70 it is 478.8, rounded to 479; the result is held between 0 and 1,000,000. A
    // custom page counts as dark only when its colour is written with six digits. Family names
    // lose quotes, semicolons and braces before they are quoted, and a name with nothing left
    // gives the book's own font.
    const std::vector<Case> cases{
        {"dark mode uses the dark theme", {}, true, false,
         R"({"theme": "night", "page": "#121314", "ink": "#c9c6bf", "link": "#8ab4f8", "dark": true})"},
        {"not matching the system keeps the light theme", {{"readerMatchSystem", false}}, true, false,
         R"({"theme": "white", "page": "#ffffff", "dark": false})"},
        {"custom light theme", {{"readerLightTheme", std::string("custom")}}, false, false,
         R"({"theme": "custom", "page": "#e8efe6", "ink": "#24352a", "link": "#1f6f78", "dark": false})"},
        {"black custom page is dark",
         {{"readerLightTheme", std::string("custom")}, {"readerCustomPage", std::string("#000000")}}, false, false,
         R"({"page": "#000000", "dark": true})"},
        {"three-digit custom page is not dark",
         {{"readerLightTheme", std::string("custom")}, {"readerCustomPage", std::string("#000")}}, false, false,
         R"({"page": "#000", "dark": false})"},
        {"colours are sent as stored",
         {{"readerLightTheme", std::string("custom")}, {"readerCustomInk", std::string("red;} body{x:y")}}, false,
         false, R"({"ink": "red;} body{x:y"})"},
        {"scrolled flow turns edge clicks off", {{"readerFlow", std::string("scrolled")}}, false, false,
         R"({"flow": "scrolled", "edgeClicks": false})"},
        {"a capital S is no case", {{"readerFlow", std::string("Scrolled")}}, false, false,
         R"({"flow": "paginated", "edgeClicks": true})"},
        {"reduce motion turns animation off", {}, false, true, R"({"animated": false})"},
        {"narrow margins", {{"readerMargins", std::string("narrow")}}, false, false, R"({"margin": 24, "gap": 4})"},
        {"wide margins", {{"readerMargins", std::string("wide")}}, false, false, R"({"margin": 72, "gap": 9})"},
        {"unknown margins read as normal", {{"readerMargins", std::string("huge")}}, false, false,
         R"({"margin": 44, "gap": 6})"},
        {"one column", {{"readerColumns", std::string("one")}}, false, false, R"({"columns": 1})"},
        {"any other columns text is automatic", {{"readerColumns", std::string("One")}}, false, false,
         R"({"columns": 2})"},
        {"size 200", {{"readerTextSize", std::int64_t(200)}}, false, false, R"({"size": 200, "maxInlineSize": 1368})"},
        {"size 70 rounds 478.8", {{"readerTextSize", std::int64_t(70)}}, false, false, R"({"maxInlineSize": 479})"},
        {"a measure of 10^17 is held at the limit", {{"readerMeasure", std::int64_t(100'000'000'000'000'000)}}, false,
         false, R"({"maxInlineSize": 1000000})"},
        {"a negative measure gives 0", {{"readerMeasure", std::int64_t(-40)}}, false, false, R"({"maxInlineSize": 0})"},
        {"a huge size is held at the limit", {{"readerTextSize", std::int64_t(9'000'000'000'000'000'000)}}, false,
         false, R"({"maxInlineSize": 1000000})"},
        {"a size of the wrong type reads as the default", {{"readerTextSize", std::string("120")}}, false, false,
         R"({"size": 100})"},
        {"built-in face", {{"readerFace", std::string("georgia")}}, false, false, R"({"font": "Georgia, serif"})"},
        {"family name keeps its space", {{"readerFace", std::string("Source Serif")}}, false, false,
         R"({"font": "\"Source Serif\", serif"})"},
        {"family name loses quotes and braces", {{"readerFace", std::string("A;B\"}")}}, false, false,
         R"({"font": "\"AB\", serif"})"},
        {"only removed characters give the book face", {{"readerFace", std::string("\"';{}")}}, false, false,
         R"({"font": ""})"},
        {"unknown theme id falls back", {{"readerLightTheme", std::string("sepia")}}, false, false,
         R"({"theme": "white"})"},
        {"override, paragraphs and alignment",
         {{"readerOverride", std::string("everything")}, {"readerParagraphs", std::string("spaced")},
          {"readerAlign", std::string("justified")}},
         false, false, R"({"override": "everything", "paragraphs": "spaced", "align": "justified"})"},
    };
    for (const Case& c : cases) {
        // A new store for each case, so the keys of one case can't decide the result of the next.
        auto store = PreferenceStore::inMemory();
        for (const auto& [key, value] : c.stored) store->set(key, value);
        const QJsonObject value = ReaderStyle::stored(*store).pageValue(c.isDark, c.reducesMotion);
        // The set of keys doesn't depend on the style: whatever is stored, the page gets the same
        // 24.
        EXPECT_EQ(value.size(), 24) << c.name;
        const QJsonObject expected = json(c.expected);
        // Only the keys a case names are compared. One missing from the page value reads as
        // undefined, which equals none of the expected values, so it fails too.
        for (auto it = expected.begin(); it != expected.end(); ++it)
            EXPECT_EQ(value.value(it.key()), it.value()) << c.name << ": " << it.key().toStdString();
    }
}

TEST_F(ReaderStyleTest, SizeStepsAndFaces) {
    // Sizes move along a fixed ladder to the next step above or below, even from a size between
    // two steps: 135 goes to 150 or 120. Outside the ladder a size is never pulled back against
    // the direction asked for: 300 stays at 300 when made larger and drops to 200 when made
    // smaller, and 10 stays at 10 when made smaller and rises to 70 when made larger.
    const std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> steps{
        // size, larger, smaller
        {200, 200, 170}, {70, 80, 70}, {100, 110, 90}, {135, 150, 120}, {105, 110, 100}, {300, 300, 200}, {10, 70, 10}};
    for (const auto& [size, larger, smaller] : steps) {
        ReaderStyle style;
        style.textSize = size;
        EXPECT_EQ(style.larger().textSize, larger) << size;
        EXPECT_EQ(style.smaller().textSize, smaller) << size;
    }
    // This ties Georgia to index 5, so reordering the built-in faces changes the result. Unknown
    // names become faces of their own once unwanted characters are removed, and a name made only
    // of those gives the book face.
    EXPECT_EQ(ReaderStyle::Face::named("georgia"), ReaderStyle::Face::all()[5]);
    EXPECT_EQ(ReaderStyle::Face::named("a;b").title, "ab");
    EXPECT_EQ(ReaderStyle::Face::named("<>").id, "book");
    EXPECT_TRUE(tomery::app::isAvailable(ReaderProgress::percent, ReaderStyle::Flow::scrolled));
    EXPECT_FALSE(tomery::app::isAvailable(ReaderProgress::page, ReaderStyle::Flow::scrolled));
}

// Both holders sit on one store and hear of changes through it, not from each other. That is why a
// write made straight to the store reaches them as well.
TEST_F(ReaderStyleTest, EveryHolderHearsChangesAndAnEqualStyleWritesNothing) {
    auto store = PreferenceStore::inMemory();
    ReaderStyleStorage first(*store);
    ReaderStyleStorage second(*store);
    QSignalSpy writes(store.get(), &PreferenceStore::changed);
    QSignalSpy heard(&second, &ReaderStyleStorage::changed);

    first.setStyle(first.style());
    EXPECT_EQ(writes.count(), 0);

    // Setting one field writes its key alone, which gives a single signal from the store.
    first.set(&ReaderStyle::margins, ReaderStyle::Margins::wide);
    EXPECT_EQ(writes.count(), 1);
    EXPECT_EQ(store->text("readerMargins"), "wide");
    EXPECT_EQ(second.style().margins, ReaderStyle::Margins::wide);
    EXPECT_EQ(heard.count(), 1);

    store->set("readerTextSize", std::int64_t(120));  // straight to the store, as the assistant does
    EXPECT_EQ(heard.count(), 2);
    EXPECT_EQ(second.style().textSize, 120);
    store->set("ledgerColumns", std::string("x"));  // not a reader key
    EXPECT_EQ(heard.count(), 2);

    // The first holder must have heard of the direct write too. A stale size of 100 in this copy
    // would either be written back or differ from the store in the last check.
    ReaderStyle style = first.style();
    style.lightTheme = tomery::catalog::ReaderTheme::ID::paper;
    style.lineHeight = 1.6;
    first.setStyle(style);
    // One write for the margins, two made directly, and two for the theme and line height:
    // setStyle writes just the fields that differ.
    EXPECT_EQ(writes.count(), 5);  // with the two direct writes above
    EXPECT_EQ(store->text("readerLightTheme"), "paper");
    EXPECT_EQ(store->number("readerLineHeight"), 1.6);
    EXPECT_EQ(ReaderStyle::stored(*store), style);
}

using readertest::FakeAppearance;

TEST_F(ReaderStyleTest, AppearanceSignalsOnlyRealChanges) {
    auto source = std::make_unique<FakeAppearance>();
    // The appearance takes ownership of the source, so this pointer is valid only as long as the
    // appearance lives.
    auto* fake = source.get();
    SystemAppearance appearance(std::move(source));
    QSignalSpy spy(&appearance, &SystemAppearance::isDarkChanged);
    // A notice from the source is only a hint to look again. The value is compared with the last
    // known one, so a notice without a difference, or a repeated one, sends no signal.
    fake->changed();
    EXPECT_EQ(spy.count(), 0);
    fake->dark = true;
    fake->changed();
    fake->changed();
    EXPECT_EQ(spy.count(), 1);
    EXPECT_TRUE(appearance.isDark());
    fake->reduce = true;
    // No notice was given after the change, so this value has to be read from the source when
    // asked, not remembered.
    EXPECT_TRUE(appearance.reducesMotion());
}

TEST_F(ReaderStyleTest, PortalSourceWithoutABusFallsBackToThePalette) {
    // The sandbox's session bus address leads nowhere: the palette decides and motion is not reduced.
    auto source = tomery::app::portalAppearanceSource();
    EXPECT_FALSE(source->reducesMotion());
    // Dark means a window colour in the lower half of the 0 to 255 lightness scale. The expected
    // value is worked out from the current palette, so the test holds on a light or a dark
    // desktop.
    EXPECT_EQ(source->isDark(), QGuiApplication::palette().color(QPalette::Window).lightness() < 128);
}

}  // namespace
