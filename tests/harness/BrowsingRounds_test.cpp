// The browsing scripts' helpers: key sequences, key-time summaries, ui case texts and numbers, the copy answer's
// text and the toolbar report of a small toolbar.
#include "AppTestSupport.hpp"

#include "Tomery/Harness/BrowsingRounds.hpp"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QToolBar>

using namespace tomery;
using namespace tomery::app;

namespace {

// A text of n characters gives 2n entries: n growing prefixes, then n shrinking ones that end in
// the empty string. "vorn dick" has 9 characters, so index 8 holds the full text, index 9 the
// first deletion and index 17 the empty text, 18 in total.
TEST(BrowsingRounds, KeySequencesTypeThenDeleteByCharacter) {
    const auto whale = keySequence("vorn dick");
    ASSERT_EQ(whale.size(), 18u);
    EXPECT_EQ(whale.front(), "v");
    EXPECT_EQ(whale[8], "vorn dick");
    EXPECT_EQ(whale[9], "vorn dic");
    EXPECT_EQ(whale[16], "v");
    EXPECT_EQ(whale.back(), "");
    EXPECT_EQ(keySequence("a"), (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(keySequence("é"), (std::vector<std::string>{"é", ""})) << "a character, not its bytes";
    EXPECT_EQ(keySequence("e\u0301x"), (std::vector<std::string>{"e\u0301", "e\u0301x", "e\u0301", ""}))
        << "a combining accent belongs to its letter";
    EXPECT_TRUE(keySequence("").empty());
    EXPECT_EQ(keySequence("format:pdf").size(), 20u);
    // The longer query has 29 characters, so typing and deleting both queries takes 18 + 58 = 76
    // keys. Typing alone takes 9 + 29 = 38, the number the next line expects.
    EXPECT_EQ(keySequence("vorn dick").size() + keySequence("author:quellin unread tag:sea").size(), 76u);
    EXPECT_EQ(typedPrefixes("vorn dick").size() + typedPrefixes("author:quellin unread tag:sea").size(), 38u);
    EXPECT_EQ(typedPrefixes("ab"), (std::vector<std::string>{"a", "ab"}));
}

TEST(BrowsingRounds, SummariesPickByIndexOfTheSortedTimes) {
    std::vector<double> times;
    // The times go in from largest to smallest, so the test fails if they are indexed unsorted.
    // The expected values fit an index of count times share, rounded down: 18 × 0.5 = 9 picks the
    // tenth value, and 18 × 0.95 = 17.1 picks index 17, the last.
    for (int i = 18; i >= 1; --i) times.push_back(i);
    const auto summary = summarize(times);
    EXPECT_EQ(summary.p50, 10) << "the tenth smallest of 18";
    EXPECT_EQ(summary.p95, 18) << "the largest of 18";
    EXPECT_EQ(summary.max, 18);
    std::vector<double> hundred;
    for (int i = 0; i < 100; ++i) hundred.push_back(i);
    EXPECT_EQ(summarize(hundred).p95, 95);
    EXPECT_EQ(summarize({}).max, 0);
}

TEST(BrowsingRounds, CaseTextsSplitAtTheirFirstColon) {
    // Leading colons are skipped before the split, so "::layout:list" still gives "layout" and
    // "list". After that the first colon ends the name and later ones belong to the argument, as
    // in "a:b". Text with nothing but colons has no name at all.
    const struct {
        std::string text;
        std::optional<std::string> name;
        std::string argument;
    } cases[] = {
        {"series:Sea", "series", "Sea"}, {"series", "series", ""},    {"series:", "series", ""},
        {"search:a:b", "search", "a:b"}, {":tag", "tag", ""},         {"::layout:list", "layout", "list"},
        {"", std::nullopt, ""},          {":::", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto split = splitCase(c.text);
        EXPECT_EQ(split.name, c.name) << c.text;
        EXPECT_EQ(split.argument, c.argument) << c.text;
    }
}

TEST(BrowsingRounds, WholeNumbersTakeASignAndDigitsOnly) {
    // A sign needs at least one digit after it, and a leading space is refused. The last three
    // rows pin the 64-bit limits: one above the maximum gives no value rather than wrapping round,
    // while the minimum is accepted although its digits without the sign would not fit.
    const struct {
        std::string text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"640", 640},  {"+5", 5},       {"-3", -3},        {"abc", std::nullopt},     {"+", std::nullopt},
        {"", std::nullopt}, {"-", std::nullopt}, {"1.5", std::nullopt}, {"+-3", std::nullopt}, {" 4", std::nullopt},
        {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(wholeNumber(c.text), c.value) << c.text;
}

TEST(BrowsingRounds, CopyAnswersReadAsTheirCaseAndValues) {
    using Sent = libraryfs::DeviceSender::Sent;
    using Outcome = libraryfs::KindleCopier::Outcome;
    // Spaces in the description become underscores, also inside file names, so the answer stays
    // one value on a line whose fields are separated by spaces. A book with no outcome appears as
    // nil in its place in the list.
    EXPECT_EQ(sentDescription(Sent::queued({7})), "queued([7])");
    EXPECT_EQ(sentDescription(Sent::needsConfirmation({3, 4})), "needsConfirmation(othersBooks:_[3,_4])");
    EXPECT_EQ(sentDescription(Sent::copied({})), "copied([])");
    EXPECT_EQ(sentDescription(Sent::copied({Outcome{Outcome::Kind::copied, "/v/documents/A B.azw3"}, std::nullopt})),
              "copied([Optional(copied(location:_/v/documents/A_B.azw3)),_nil])");
}

class ToolbarReportTest : public apptest::AppTest {};

TEST_F(ToolbarReportTest, TheReportNamesVisibleItemsTheSearchBoxAndWhatOverflowed) {
    QMainWindow window;
    EXPECT_EQ(toolbarFields(&window, "900"), std::nullopt) << "no toolbar";
    auto* bar = window.addToolBar("main");
    bar->setMovable(false);
    auto* container = new QWidget;
    // The items sit in a toolbar nested in a widget of the window's own toolbar, so the report has
    // to look inside the outer bar to find them.
    auto* inner = new QToolBar(container);
    auto* row = new QHBoxLayout(container);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(inner);
    // Twelve long labels next to a search box fixed at 200 pixels cannot fit a window 400 wide,
    // which forces the later items into the overflow.
    for (int i = 0; i < 12; ++i) inner->addAction("Item Number " + QString::number(i));
    auto* spacer = new QWidget;
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    inner->addWidget(spacer);
    auto* withMenu = inner->addAction("Sort");
    // The menu gets the window as its parent because QAction::setMenu does not take ownership of
    // it.
    withMenu->setMenu(new QMenu(&window));
    auto* search = new QLineEdit;
    search->setObjectName("searchBox");
    search->setFixedWidth(200);
    row->addWidget(search);
    bar->addWidget(container);
    window.resize(400, 300);
    window.show();
    // Layout happens in the event loop, so events must run before the report can tell visible
    // items from overflowed ones. The same holds after the resize below.
    QCoreApplication::processEvents();

    // The width argument is text that is repeated as given, so "abc" is accepted here and an empty
    // one gives "width=" below.
    const auto fields = toolbarFields(&window, "abc");
    ASSERT_TRUE(fields);
    EXPECT_TRUE(fields->starts_with("width=abc search_visible=1 search_w=200 visible=")) << *fields;
    EXPECT_NE(fields->find("Item_Number_11[menu=false]"), std::string::npos) << *fields;
    EXPECT_TRUE(fields->ends_with(",Sort[menu=true]")) << *fields;
    EXPECT_EQ(fields->find("QWidget"), std::string::npos) << "the flexible space is never listed: " << *fields;

    // The same window is made wide enough for the whole row, so the overflow list, the last field,
    // must now be empty.
    window.resize(2400, 300);
    QCoreApplication::processEvents();
    const auto wide = toolbarFields(&window, "");
    ASSERT_TRUE(wide);
    EXPECT_TRUE(wide->starts_with("width= search_visible=1")) << *wide;
    EXPECT_TRUE(wide->ends_with(" overflow=")) << "everything fits: " << *wide;
}

}  // namespace
