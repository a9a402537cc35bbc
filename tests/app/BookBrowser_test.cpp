// The book browser over a real catalog: the two-phase load and its subtitles, what a sort change loads, old rows
// while a new place loads, the empty states, a failed first load, and what the list probe is told.
#include "ViewTestSupport.hpp"

#include "Tomery/BookBrowser/BookBrowser.hpp"

#include <QSignalSpy>

using namespace tomery::app;
using tomery::catalog::BookFilter;
using Scope = BookFilter::Scope;

namespace {

// Puts the browser through changes of its inputs and checks what it shows, announces and reports
// on the way. open() builds it, attaches a signal spy and hands over the queries and the probe
// before the first filter, so both recorders see a load from its beginning; show() makes the later
// changes. Rows arrive through the event loop after setInputs() has returned, so a check placed
// straight after show() sees the state in between, and a check after waitUntil() sees the outcome.
// The probe's reports are compared as a whole list, which fixes their number and order too.
class RecordingProbe final : public ListProbe {
public:
    struct Report {
        BookFilter filter;
        std::size_t rows;
        bool complete;
        bool operator==(const Report&) const = default;
    };
    // The rows come by reference, so just their count is kept and nothing here depends on how long
    // they live.
    void report(const BookFilter& filter, const BookRows& rows, bool complete) override {
        reports.push_back({filter, rows.size(), complete});
    }
    std::vector<Report> reports;
};

class BookBrowserTest : public apptest::ViewTest {
protected:
    // Qt drops the spy's connection when the browser is destroyed, so the spy may outlive it here.
    void destroyViews() override { browser.reset(); }

    void SetUp() override {
        apptest::ViewTest::SetUp();
        // Made afresh for each test and kept in memory, so a choice stored by one test can't
        // change what the next one shows.
        preferences = tomery::platform::PreferenceStore::inMemory();
    }
    void seedBooks(int count) {
        // One recursive statement counts i from 1 to count. The remainder of i by 7 picks the
        // author, so 1,000 books share seven of them, "Author 0" to "Author 6", and addedAt rises
        // with i, so no two books tie on it. The first row has no condition: a count of 0 would
        // still insert one book.
        seed({"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
              ") INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", \"author\", "
              "\"authorSort\", \"authorLastNameSort\", \"addedAt\") SELECT '/books/' || i || '.epub', 25000, 1, "
              "'Book ' || i, 'Book ' || i, 'Author ' || (i % 7), 'Author ' || (i % 7), 'Author ' || (i % 7), "
              "1700000000 + i FROM n"});
    }
    void open(BookFilter filter, LibraryLayout layout = LibraryLayout::list) {
        browser = std::make_unique<BookBrowser>(*preferences);
        // Attached before the environment and the filter are set, so no subtitle of the first load
        // is missed.
        subtitles = std::make_unique<QSignalSpy>(browser.get(), &BookBrowser::titleChanged);
        browser->setEnvironment({makeQueries(), {}, {}, probe});
        show(std::move(filter), layout);
        browser->resize(1000, 600);
        browser->show();
    }
    void show(BookFilter filter, LibraryLayout layout = LibraryLayout::list) {
        // Starts from the inputs in force, so a title or another field set earlier carries over.
        // The layout does not: it goes back to list unless the caller names another.
        BookBrowser::Inputs inputs = browser->inputs();
        inputs.filter = std::move(filter);
        inputs.layout = layout;
        browser->setInputs(std::move(inputs));
    }
    bool complete() {
        // Tells a finished load only after a change of place. A new sort leaves the phase at
        // complete, so this would return at once with the old rows; wait for the probe or the
        // subtitle there.
        return apptest::waitUntil([&] { return browser->phase().kind == BookBrowser::Phase::Kind::complete; });
    }
    std::vector<QString> shownSubtitles() const {
        std::vector<QString> out;
        for (const auto& signal : *subtitles) out.push_back(signal[1].toString());
        return out;
    }
    static BookFilter filterFor(Scope scope, std::string search = {}) {
        BookFilter filter;
        filter.scope = std::move(scope);
        filter.search = std::move(search);
        return filter;
    }

    // Members are destroyed in reverse order, so the browser goes before the preferences it was
    // built on.
    std::unique_ptr<tomery::platform::PreferenceStore> preferences;
    std::shared_ptr<RecordingProbe> probe = std::make_shared<RecordingProbe>();
    std::unique_ptr<BookBrowser> browser;
    std::unique_ptr<QSignalSpy> subtitles;
};

TEST_F(BookBrowserTest, AThousandBooksLoadInTwoPhasesAndASortChangeLoadsTheWholeListOnly) {
    seedBooks(1000);
    const auto all = filterFor(Scope::all());
    open(all);
    // Nothing has waited on the event loop yet, so this is the count before any rows have come.
    EXPECT_EQ(browser->subtitle(), "0 books");
    ASSERT_TRUE(complete());
    EXPECT_EQ(browser->title(), "Tomery") << "All Books has no title of its own";
    const auto seen = shownSubtitles();
    // The first phase brings 200 rows, and the plus sign says that more follow. The second phase
    // replaces this subtitle, so it can be found only in the record.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "200+ books"), seen.end());
    EXPECT_EQ(seen.back(), "1,000 books");
    EXPECT_EQ(probe->reports, (std::vector<RecordingProbe::Report>{{all, 200, false}, {all, 1000, true}}));
    EXPECT_EQ(browser->table()->coordinator().list().state.rows.size(), 1000u);

    // Both records start again, so what they hold below comes from the sort change alone.
    subtitles->clear();
    probe->reports.clear();
    auto byAuthor = all;
    byAuthor.sort = BookFilter::Sort::author;
    byAuthor.group = BookFilter::Grouping::author;
    show(byAuthor);
    EXPECT_EQ(browser->phase().kind, BookBrowser::Phase::Kind::complete) << "the same place stays complete";
    ASSERT_TRUE(apptest::waitUntil([&] { return !probe->reports.empty(); }));
    EXPECT_EQ(probe->reports, (std::vector<RecordingProbe::Report>{{byAuthor, 1000, true}}));
    // A plus sign would mean that a partial first phase had run again.
    for (const auto& subtitle : shownSubtitles()) EXPECT_FALSE(subtitle.contains('+')) << subtitle.toStdString();
    EXPECT_EQ(browser->rowsGroup(), BookFilter::Grouping::author);
    EXPECT_EQ(browser->rows()[0].author, "Author 0");

    // Back to no grouping: the old rows show ungrouped until the new ones come. German digit grouping.
    useLocale("de_DE");
    show(all);
    EXPECT_EQ(browser->rowsGroup(), BookFilter::Grouping::none);
    EXPECT_EQ(browser->rows()[0].author, "Author 0");
    ASSERT_TRUE(apptest::waitUntil([&] { return browser->subtitle() == "1.000 books"; }));
}

TEST_F(BookBrowserTest, OldRowsStayWhileANewPlaceLoadsThenItsEmptyStateShows) {
    seedBooks(30);
    open(filterFor(Scope::all()));
    ASSERT_TRUE(complete());
    // The search holds markup, which has to come back in the message as it was typed.
    const auto search = filterFor(Scope::all(), "<b>zzz</b>");
    show(search);
    EXPECT_EQ(browser->rows().size(), 30u) << "the old rows stay";
    EXPECT_FALSE(browser->emptyState());
    ASSERT_TRUE(apptest::waitUntil([&] { return browser->rows().empty(); }));
    ASSERT_TRUE(complete());
    const auto state = browser->emptyState();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->title, "No Results for \u201C<b>zzz</b>\u201D");
    EXPECT_EQ(state->description, "Check the spelling or try a new search.");
    EXPECT_EQ(browser->subtitle(), "0 books");
}

TEST_F(BookBrowserTest, EachPlaceHasItsOwnEmptyState) {
    open(filterFor(Scope::recentlyDeleted()));
    auto collection = filterFor(Scope::collection(7));
    struct Case {
        BookFilter filter;
        // No value means that the place must show no message at all.
        std::optional<std::pair<QString, QString>> state;
    };
    auto withQuery = collection;
    // The same collection is tried with a query and, in the last case, without one: only the first
    // may claim that nothing matches.
    withQuery.collectionQuery = "tag:nothing";
    const std::vector<Case> cases = {
        {filterFor(Scope::recentlyDeleted()),
         std::pair{QString("Recently Deleted Is Empty"),
                   QString("Deleted books wait here for 30 days, with their tags and reading place.")}},
        {withQuery, std::pair{QString("Nothing Matches"),
                              QString("No book matches this collection\u2019s search right now. It fills as books are "
                                      "added, edited and read.")}},
        {filterFor(Scope::nowReading()),
         std::pair{QString("No Books Yet"), QString("Books appear here as they're read.")}},
        {filterFor(Scope::recentlyDeleted(), "dune"),
         std::pair{QString("No Results for \u201Cdune\u201D"), QString("Check the spelling or try a new search.")}},
        {collection, std::nullopt},
    };
    for (const auto& c : cases) {
        show(c.filter);
        // The case before has already left the phase at complete, so the place is compared too;
        // otherwise the wait could end on the previous case's result.
        ASSERT_TRUE(apptest::waitUntil([&] {
            return browser->phase().kind == BookBrowser::Phase::Kind::complete && browser->phase().place == c.filter.place();
        }));
        const auto state = browser->emptyState();
        if (!c.state) {
            EXPECT_FALSE(state) << "a collection whose query isn't known yet shows nothing";
            continue;
        }
        ASSERT_TRUE(state) << c.state->first.toStdString();
        EXPECT_EQ(state->title, c.state->first);
        EXPECT_EQ(state->description, c.state->second);
    }
}

TEST_F(BookBrowserTest, AFailedFirstLoadEmptiesTheListAndSaysSoUntilTheNextChange) {
    seedBooks(5);
    open(filterFor(Scope::all()));
    ASSERT_TRUE(complete());
    // The person scope needs this table and the scope of all books doesn't, so the next load fails
    // while the one at the end of the test still works.
    seed({"DROP TABLE \"bookOwners\""});
    show(filterFor(Scope::person(1)));
    ASSERT_TRUE(apptest::waitUntil([&] { return browser->phase().kind == BookBrowser::Phase::Kind::failed; }));
    EXPECT_TRUE(browser->rows().empty()) << "no book of the old place under the new title";
    // The table takes the rows on its next flush, a turn of the event loop later.
    EXPECT_TRUE(apptest::waitUntil([&] { return browser->table()->coordinator().list().state.rows.empty(); }));
    const auto state = browser->emptyState();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->title, "Can\u2019t Show These Books");
    // The description carries the database's own error, which names the missing table.
    EXPECT_TRUE(state->description.contains("bookOwners")) << state->description.toStdString();
    apptest::screenshot(browser.get(), "browser-failed");

    show(filterFor(Scope::all()));
    ASSERT_TRUE(complete());
    EXPECT_EQ(browser->rows().size(), 5u);
    EXPECT_FALSE(browser->emptyState());
}

TEST_F(BookBrowserTest, WithoutQueriesTheListStaysEmptyWithNoMessage) {
    // Built by hand, not with open(), so setEnvironment() is never called and there is nothing to
    // load from.
    browser = std::make_unique<BookBrowser>(*preferences);
    BookBrowser::Inputs inputs;
    inputs.filter = filterFor(Scope::nobody());
    inputs.title = "Shelf";
    browser->setInputs(inputs);
    // Lets queued work run first, so that idle is where the browser settles and not just where it
    // starts.
    QCoreApplication::processEvents();
    EXPECT_EQ(browser->phase().kind, BookBrowser::Phase::Kind::idle);
    EXPECT_FALSE(browser->emptyState());
    EXPECT_EQ(browser->title(), "Shelf");
    EXPECT_TRUE(browser->grid()) << "grid is the default layout";
}

}  // namespace
