// One window's browse state without widgets: what a new window starts with from the preferences, moves by the
// sidebar, links and requests, Back/Forward, the sorts and groupings a scope allows, editing requests, leaving a
// deleted collection, the place as collection text, and silence on equal assignments.
#include "AppTestSupport.hpp"

#include "Tomery/Common/Beeper.hpp"
#include "Tomery/Common/BrowseState.hpp"

#include <QSignalSpy>

#include <map>

using namespace tomery::app;
using tomery::catalog::BookFilter;
using tomery::platform::PreferenceStore;
using tomery::platform::PreferenceValue;
using Scope = BookFilter::Scope;
using Sort = BookFilter::Sort;
using Grouping = BookFilter::Grouping;

namespace {

// The state works on the preferences passed by reference, so they are declared first and destroyed
// last. Each test gets a fresh pair, with nothing stored.
class BrowseStateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { apptest::ensureApplication(); }

    std::unique_ptr<PreferenceStore> preferences = PreferenceStore::inMemory();
    std::unique_ptr<BrowseState> state = std::make_unique<BrowseState>(*preferences);

    // Fields not set here keep their defaults, so comparing with the result also checks that the
    // state left those fields alone.
    static BookFilter filter(Scope scope, std::string search, Sort sort = Sort::title, Grouping group = Grouping::none) {
        BookFilter f;
        f.scope = std::move(scope);
        f.search = std::move(search);
        f.sort = sort;
        f.group = group;
        return f;
    }
    // The form in which history holds an entry: scope and search, with the order reset to title
    // and no grouping.
    static BookFilter place(Scope scope, std::string search = {}) { return filter(std::move(scope), std::move(search)); }
};

TEST_F(BrowseStateTest, ANewWindowStartsFromThePreferences) {
    struct Case {
        const char* name;
        std::map<std::string, PreferenceValue> stored;
        Sort sort;
        LibraryLayout layout;
    };
    // A stored choice of "grid" or "list" decides the layout. Anything else, a missing key
    // included, falls back to the remembered layout, where only the exact text "list" means the
    // ledger: "Ledger" with "list" remembered gives the list, while "List" alone gives the grid.
    // Sort names are matched by case as well, so "Author" or a number ends as title.
    const std::vector<Case> cases = {
        {"nothing stored", {}, Sort::title, LibraryLayout::grid},
        {"last used was the ledger", {{"newWindowLayout", "lastUsed"}, {"libraryLayout", "list"}}, Sort::title,
         LibraryLayout::list},
        {"last used, nothing remembered", {{"newWindowLayout", "lastUsed"}}, Sort::title, LibraryLayout::grid},
        {"no choice made: last used", {{"libraryLayout", "list"}}, Sort::title, LibraryLayout::list},
        {"covers whatever was used last", {{"newWindowLayout", "grid"}, {"libraryLayout", "list"}}, Sort::title,
         LibraryLayout::grid},
        {"the ledger", {{"newWindowLayout", "list"}, {"libraryLayout", "grid"}}, Sort::title, LibraryLayout::list},
        {"an unknown choice counts as last used", {{"newWindowLayout", "Ledger"}, {"libraryLayout", "list"}},
         Sort::title, LibraryLayout::list},
        {"only \"list\" remembers the ledger", {{"libraryLayout", "List"}}, Sort::title, LibraryLayout::grid},
        {"sorted by author", {{"newWindowSort", "author"}}, Sort::author, LibraryLayout::grid},
        {"a sort the pane does not offer", {{"newWindowSort", "deleted"}}, Sort::deleted, LibraryLayout::grid},
        {"an unknown sort", {{"newWindowSort", "Author"}}, Sort::title, LibraryLayout::grid},
        {"a sort stored as a number", {{"newWindowSort", std::int64_t{1}}}, Sort::title, LibraryLayout::grid},
    };
    for (const auto& c : cases) {
        // A store for each row, so no key carries over from the row before.
        auto store = PreferenceStore::inMemory();
        for (const auto& [key, value] : c.stored) store->set(key, value);
        const BrowseState fresh(*store);
        EXPECT_EQ(fresh.sort(), c.sort) << c.name;
        EXPECT_EQ(fresh.layout(), c.layout) << c.name;
        // The stored sort is taken without asking whether the scope allows it: "deleted" holds
        // here in All Books, where setSort would refuse it.
        EXPECT_EQ(fresh.currentFilter(), (filter(Scope::all(), "", c.sort, Grouping::none))) << c.name;
        EXPECT_FALSE(fresh.isSearching()) << c.name;
        EXPECT_TRUE(fresh.showsInspector()) << c.name;
        EXPECT_TRUE(fresh.selection().empty()) << c.name;
        EXPECT_FALSE(fresh.reader() || fresh.collectionSheet() || fresh.returnedTo() || fresh.pendingEdit() ||
                     fresh.listHasLoaded())
            << c.name;
        EXPECT_EQ(fresh.history(), tomery::catalog::BrowseHistory{}) << c.name;
        // Writing a default back would turn the mere opening of a window into a remembered choice.
        EXPECT_EQ(store->all().size(), c.stored.size()) << c.name << ": making a state writes nothing";
    }
}

TEST_F(BrowseStateTest, EveryLayoutAssignmentIsRememberedButOnlyAChangeIsAnnounced) {
    QSignalSpy changes(state.get(), &BrowseState::layoutChanged);
    state->setLayout(LibraryLayout::list);
    EXPECT_EQ(preferences->text("libraryLayout"), "list");
    EXPECT_EQ(changes.count(), 1);

    // Taking the key away behind the state's back shows that the write does not hang on the change
    // check; if it did, the key would stay missing after the next call.
    preferences->remove("libraryLayout");
    state->setLayout(LibraryLayout::list);
    EXPECT_EQ(preferences->text("libraryLayout"), "list") << "the same layout is written again";
    EXPECT_EQ(changes.count(), 1);

    state->setLayout(LibraryLayout::grid);
    EXPECT_EQ(preferences->text("libraryLayout"), "grid");
    EXPECT_EQ(changes.count(), 2);
    // No choice for new windows is stored, so a second state on the same store follows the layout
    // just remembered.
    EXPECT_EQ(BrowseState(*preferences).layout(), LibraryLayout::grid);
}

TEST_F(BrowseStateTest, TheSearchTextDecidesSearchModeAndEqualAssignmentsStaySilent) {
    QSignalSpy searches(state.get(), &BrowseState::searchChanged);
    QSignalSpy modes(state.get(), &BrowseState::isSearchingChanged);
    state->setSearch("dune");
    state->setSearch("dune");
    state->setSearch("dune messiah");
    EXPECT_TRUE(state->isSearching());
    // Three assignments, two changes: the repeated "dune" is silent. The mode flips only once,
    // because going from one non-empty text to another keeps the search on.
    EXPECT_EQ(searches.count(), 2);
    EXPECT_EQ(modes.count(), 1);
    state->setSearch("");
    EXPECT_FALSE(state->isSearching());
    EXPECT_EQ(modes.count(), 2);

    // A field assigned the value it holds announces nothing; selections compare as sets, readers by identity.
    QSignalSpy selections(state.get(), &BrowseState::selectionChanged);
    state->setSelection({3, 1});
    state->setSelection({1, 3});
    EXPECT_EQ(selections.count(), 1);

    QSignalSpy sheets(state.get(), &BrowseState::collectionSheetChanged);
    state->setCollectionSheet(CollectionSheet{CollectionSheet::New{"sand"}});
    state->setCollectionSheet(CollectionSheet{CollectionSheet::New{"sand"}});
    state->setCollectionSheet(CollectionSheet{CollectionSheet::Rename{{7, "Sand", "sand", 0}}});
    state->setCollectionSheet(std::nullopt);
    // Four assignments, three changes: the second sheet is a separate object but equal in value to
    // the first.
    EXPECT_EQ(sheets.count(), 3);

    QSignalSpy readers(state.get(), &BrowseState::readerChanged);
    auto session = std::make_shared<ReaderSession>();
    state->setReader(session);
    state->setReader(session);
    state->setReader(std::make_shared<ReaderSession>());
    // The last session is a new object with the same default content, and it still counts as a
    // change because the pointers are compared.
    EXPECT_EQ(readers.count(), 2);

    QSignalSpy reveals(state.get(), &BrowseState::revealRequestsChanged);
    QSignalSpy loads(state.get(), &BrowseState::listHasLoadedChanged);
    // The request is a counter: raising it announces a new reveal, while assigning the number it
    // already holds does not.
    state->setRevealRequests(state->revealRequests() + 1);
    state->setRevealRequests(state->revealRequests());
    state->markListHasLoaded();
    state->markListHasLoaded();
    EXPECT_EQ(reveals.count(), 1);
    EXPECT_EQ(loads.count(), 1);
}

TEST_F(BrowseStateTest, TheSidebarRecordsThePlaceLeftAndKeepsSearchSortAndGrouping) {
    state->setSearch("sand");
    state->setGrouping(Grouping::series);
    state->setSort(Sort::author);
    // Made after the search, grouping and sort are set, so it counts only what the moves record.
    QSignalSpy histories(state.get(), &BrowseState::historyChanged);

    state->goToScope(Scope::all());
    EXPECT_EQ(histories.count(), 0) << "the place already shown records nothing";

    state->goToScope(Scope::tag("desert"));
    state->goToScope(Scope::author("Frank Herbert"));
    // The first move leaves All Books and the second leaves the tag, oldest first. The author sort
    // and the series grouping stay with the window and are not stored in the entries.
    EXPECT_EQ(state->history().back, (std::vector{place(Scope::all(), "sand"), place(Scope::tag("desert"), "sand")}))
        << "places only: sort title, no grouping";
    EXPECT_EQ(state->currentFilter(), (filter(Scope::author("Frank Herbert"), "sand", Sort::author, Grouping::series)));

    // Back now holds All Books, the window shows the tag, and the author lies ahead. The next move
    // must add the tag to back again and drop the author, since the way forward no longer starts
    // from the place shown.
    state->goBack();
    ASSERT_FALSE(state->history().forward.empty());
    state->goToScope(Scope::recentlyAdded());
    EXPECT_TRUE(state->history().forward.empty()) << "a new move forgets the places ahead";
    EXPECT_EQ(state->history().back.back(), place(Scope::tag("desert"), "sand"));
}

TEST_F(BrowseStateTest, LinksEmptyTheSearchExceptToATag) {
    struct Case {
        const char* name;
        Scope from;
        std::string search;
        Scope to;
        bool records;
        std::string searchAfter;
    };
    // The search is emptied first unless the link leads to a tag, and only then is the result
    // compared with the place shown. Going from Dune with "sand" to Dune changes the search and is
    // recorded; going from the tag with "sand" to the same tag changes nothing and is not.
    const std::vector<Case> cases = {
        {"an author link during a search", Scope::all(), "sand", Scope::author("Frank Herbert"), true, ""},
        {"a tag link keeps the search", Scope::all(), "sand", Scope::tag("desert"), true, "sand"},
        {"a link to the place shown only empties the search", Scope::series("Dune"), "sand", Scope::series("Dune"),
         true, ""},
        {"a link to the place shown without a search", Scope::series("Dune"), "", Scope::series("Dune"), false, ""},
        {"a link to the tag shown", Scope::tag("desert"), "sand", Scope::tag("desert"), false, "sand"},
        {"a series link without a search", Scope::all(), "", Scope::series("Dune"), true, ""},
    };
    for (const auto& c : cases) {
        BrowseState s(*preferences);
        // Sets the starting place without a visit, so whatever the history holds afterwards comes
        // from the link alone.
        s.apply(place(c.from, c.search));
        s.goTo(c.to);
        EXPECT_EQ(s.scope(), c.to) << c.name;
        EXPECT_EQ(s.search(), c.searchAfter) << c.name;
        EXPECT_EQ(s.isSearching(), !c.searchAfter.empty()) << c.name;
        // The entry is the place left, with the search it had before the link emptied it.
        const std::vector<BookFilter> recorded = c.records ? std::vector{place(c.from, c.search)}
                                                           : std::vector<BookFilter>{};
        EXPECT_EQ(s.history().back, recorded) << c.name;
    }
}

TEST_F(BrowseStateTest, ARequestedPlaceShowsItsScopeAndSearchButNotItsOrder) {
    state->setSort(Sort::recent);
    QSignalSpy histories(state.get(), &BrowseState::historyChanged);
    // Differs from the current filter only in sort and grouping, which do not make another place.
    // The request is therefore no visit, and its order is dropped.
    state->show(filter(Scope::all(), "", Sort::author, Grouping::author));
    EXPECT_EQ(histories.count(), 0) << "the place shown";

    state->show(filter(Scope::all(), "worm", Sort::author, Grouping::author));
    state->show(filter(Scope::recentlyDeleted(), "worm"));
    // The sort chosen by hand outlasts both requests, although one of them asked for another sort
    // and a grouping.
    EXPECT_EQ(state->currentFilter(), (filter(Scope::recentlyDeleted(), "worm", Sort::recent, Grouping::none)));
    EXPECT_EQ(state->history().back, (std::vector{place(Scope::all()), place(Scope::all(), "worm")}));

    // A scripted run sets the whole filter: no visit, no policy.
    state->apply(filter(Scope::series("Dune"), "", Sort::title, Grouping::series));
    // Unlike a request, this takes over sort and grouping as given.
    EXPECT_EQ(state->currentFilter(), (filter(Scope::series("Dune"), "", Sort::title, Grouping::series)));
    EXPECT_FALSE(state->isSearching());
    // Still the two entries from the requests.
    EXPECT_EQ(state->history().back.size(), 2u);
}

TEST_F(BrowseStateTest, BackAndForwardStepThroughPlacesKeepingTheOrder) {
    // With nothing behind or ahead, both steps must leave the filter alone and must not report a
    // return.
    const auto before = state->currentFilter();
    state->goBack();
    state->goForward();
    EXPECT_EQ(state->currentFilter(), before) << "nothing to step to";
    EXPECT_FALSE(state->returnedTo());
    EXPECT_FALSE(state->isReturning());

    state->setSearch("sand");
    // Leaves All Books with "sand", the one entry the steps below move between. The order is
    // changed only after this move, so it belongs to the window and not to that entry.
    state->goToScope(Scope::series("Dune"));
    state->setSort(Sort::recent);
    state->setGrouping(Grouping::author);

    state->goBack();
    // Scope and search come from the entry, sort and grouping from the window as it is now.
    EXPECT_EQ(state->currentFilter(), (filter(Scope::all(), "sand", Sort::recent, Grouping::author)));
    EXPECT_EQ(state->returnedTo(), place(Scope::all(), "sand"));
    EXPECT_TRUE(state->isReturning());
    // The place left by going back moves to the forward list, again without its order.
    EXPECT_EQ(state->history().forward, std::vector{place(Scope::series("Dune"), "sand")});

    state->goForward();
    EXPECT_EQ(state->currentFilter(), (filter(Scope::series("Dune"), "sand", Sort::recent, Grouping::author)));
    // Names the place a step in either direction arrived at, so going forward replaces the value
    // set by going back.
    EXPECT_EQ(state->returnedTo(), place(Scope::series("Dune"), "sand"));
    EXPECT_TRUE(state->isReturning());
    EXPECT_EQ(state->history().back, std::vector{place(Scope::all(), "sand")});
    EXPECT_TRUE(state->history().forward.empty());

    state->setSearch("");
    // The flag holds only while the place shown equals the one returned to. Emptying the search
    // makes them differ, yet the remembered place itself stays.
    EXPECT_FALSE(state->isReturning()) << "moving on stops matching";
    EXPECT_EQ(state->returnedTo(), place(Scope::series("Dune"), "sand")) << "never cleared";
}

TEST_F(BrowseStateTest, HistoryKeepsTheHundredMostRecentPlaces) {
    // Every move records the place it leaves: first All Books, then persons 1 to 100, while the
    // window ends at person 101. That makes 101 entries for 100 slots, so the oldest, All Books,
    // falls out.
    for (int i = 0; i <= 100; ++i) state->goToScope(Scope::person(i + 1));
    ASSERT_EQ(state->history().back.size(), 100u) << "101 visits";
    EXPECT_EQ(state->history().back.front(), place(Scope::person(1)));
    EXPECT_EQ(state->history().back.back(), place(Scope::person(100)));

    // Back leaves 99 entries behind and one ahead; forward makes it 100 again. The limit is
    // reached but not passed, so person 1 must still be at the front.
    state->goBack();
    state->goForward();
    EXPECT_EQ(state->history().back.size(), 100u) << "a step moves one entry, losing none";
    EXPECT_EQ(state->history().back.front(), place(Scope::person(1)));
    EXPECT_EQ(state->scope(), Scope::person(101));
}

TEST_F(BrowseStateTest, ScopesGateTheSortAndGrouping) {
    struct Case {
        const char* name;
        Scope scope;
        std::optional<Sort> sort;
        std::optional<Grouping> grouping;
        bool changes;
    };
    // A refused value is dropped without a signal and the old one stays. The scope decides:
    // grouping by author is refused within one author's books but allowed in a tag, and sorting by
    // deletion is refused in All Books but allowed in Recently Deleted.
    const std::vector<Case> cases = {
        {"title in a series", Scope::series("Dune"), Sort::title, {}, false},
        {"recent in a series", Scope::series("Dune"), Sort::recent, {}, true},
        {"deleted in All Books", Scope::all(), Sort::deleted, {}, false},
        {"deleted in Recently Deleted", Scope::recentlyDeleted(), Sort::deleted, {}, true},
        {"author in Recently Added", Scope::recentlyAdded(), Sort::author, {}, false},
        {"grouped by author in an author's books", Scope::author("Frank Herbert"), {}, Grouping::author, false},
        {"grouped by series in an author's books", Scope::author("Frank Herbert"), {}, Grouping::series, true},
        {"grouped by author in Now Reading", Scope::nowReading(), {}, Grouping::author, false},
        {"grouped by author in a tag", Scope::tag("desert"), {}, Grouping::author, true},
    };
    for (const auto& c : cases) {
        BrowseState s(*preferences);
        // Starts each row at title and no grouping, so an allowed value from the table differs
        // from the current one and has to be announced.
        s.apply(place(c.scope));
        const auto before = s.currentFilter();
        QSignalSpy sorts(&s, &BrowseState::sortChanged);
        QSignalSpy groups(&s, &BrowseState::groupChanged);
        if (c.sort) s.setSort(*c.sort);
        if (c.grouping) s.setGrouping(*c.grouping);
        EXPECT_EQ(s.sort(), c.changes && c.sort ? *c.sort : before.sort) << c.name;
        EXPECT_EQ(s.group(), c.changes && c.grouping ? *c.grouping : before.group) << c.name;
        // A row sets either a sort or a grouping, never both, so the two counts together are one
        // for an accepted value and zero otherwise.
        EXPECT_EQ(sorts.count() + groups.count(), c.changes ? 1 : 0) << c.name;
        EXPECT_TRUE(s.history().back.empty()) << c.name << ": no visit";
    }
}

TEST_F(BrowseStateTest, EditingBooksOpensTheInspectorOrOnlyBeeps) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> ids;
        bool readerOpen;
        Scope scope;
    };
    // Each row has a single reason to refuse. In the last two the ids are valid, so only the open
    // reader or the scope can cause the beep.
    const std::vector<Case> beeps = {
        {"no books", {}, false, Scope::all()},
        {"the reader is open", {4}, true, Scope::all()},
        {"Recently Deleted", {4}, false, Scope::recentlyDeleted()},
    };
    for (const auto& c : beeps) {
        BrowseState s(*preferences);
        s.goToScope(c.scope);
        // A selection unlike the requested ids and a closed inspector, so that any part of the
        // edit carried out before the refusal would show.
        s.setSelection({9});
        s.setShowsInspector(false);
        if (c.readerOpen) s.setReader(std::make_shared<ReaderSession>());
        // The count is shared by the whole process, so only the difference across the call means
        // anything.
        const int beepsBefore = Beeper::count();
        s.editBooks(c.ids);
        EXPECT_EQ(Beeper::count(), beepsBefore + 1) << c.name;
        EXPECT_EQ(s.selection(), std::set<std::int64_t>{9}) << c.name;
        EXPECT_FALSE(s.showsInspector()) << c.name;
        EXPECT_FALSE(s.pendingEdit()) << c.name;
    }

    state->setShowsInspector(false);
    const int beepsBefore = Beeper::count();
    state->editBooks({5, 2, 5});
    EXPECT_EQ(Beeper::count(), beepsBefore);
    // Book 5 is asked for twice and selected once, because the selection is a set.
    EXPECT_EQ(state->selection(), (std::set<std::int64_t>{2, 5}));
    EXPECT_TRUE(state->showsInspector());
    EXPECT_TRUE(state->pendingEdit());
}

TEST_F(BrowseStateTest, LeavingADeletedCollectionGoesToAllBooksOnlyFromThatCollection) {
    state->show(place(Scope::collection(7), "sand"));
    // Another collection was deleted, so the window stays where it is. Comparing places leaves
    // sort and grouping out of the check.
    state->leaveCollection(8);
    EXPECT_EQ(state->currentFilter().place(), place(Scope::collection(7), "sand"));

    // Taken after the visit that opened the collection. Leaving must add nothing to it, since an
    // entry for the place left would let Back lead to a collection that is gone.
    const auto history = state->history();
    state->leaveCollection(7);
    EXPECT_EQ(state->currentFilter().place(), place(Scope::all()));
    EXPECT_FALSE(state->isSearching());
    EXPECT_EQ(state->history(), history) << "no visit";
}

TEST_F(BrowseStateTest, ThePlaceAsCollectionText) {
    struct Case {
        Scope scope;
        std::string search;
        std::string query;
    };
    // Series, tag and author become a field with a quoted value, and double quotes inside the
    // value are removed because they would end it early: Du"ne with " sand " gives series:"Dune"
    // sand. The other scopes here add nothing, so only the search remains. Spaces and tabs are
    // trimmed from its ends, but a newline is kept.
    const std::vector<Case> cases = {
        {Scope::series("Du\"ne"), " sand ", "series:\"Dune\" sand"},
        {Scope::all(), "", ""},
        {Scope::all(), " \t", ""},
        {Scope::tag("sci-fi"), "", "tag:\"sci-fi\""},
        {Scope::author("\"Frank\" Herbert"), "\tworm\t", "author:\"Frank Herbert\" worm"},
        {Scope::person(3), "  spice melange ", "spice melange"},
        {Scope::collection(2), "sand", "sand"},
        {Scope::recentlyAdded(), " sand\n", "sand\n"},
    };
    for (const auto& c : cases) {
        BrowseState s(*preferences);
        // Sets the search exactly as written, with its outer blanks, so the trimming is left to
        // the call under test.
        s.apply(place(c.scope, c.search));
        EXPECT_EQ(s.searchAsQuery(), c.query) << "search \"" << c.search << "\"";
    }
}

}  // namespace
