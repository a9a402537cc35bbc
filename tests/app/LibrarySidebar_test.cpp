// The library sidebar over a real catalog: its sections and rows as the two load sequences deliver, the counts of
// the raw statements, long lists with Show All, the Following badge, failed steps, and collection rows.
#include "ViewTestSupport.hpp"

#include "Tomery/Sidebar/LibrarySidebar.hpp"

#include <QMenu>
#include <QPushButton>
#include <QTest>

using namespace tomery::app;
using Scope = tomery::catalog::BookFilter::Scope;

namespace {

// One sidebar row as the tests compare it. An empty count means the row shows no number, which
// differs from a count of 0, and walkLabel is read through the model rather than from the row
// itself.
struct Shown {
    std::string title;
    std::optional<std::int64_t> count;
    std::string walkLabel;
    bool operator==(const Shown&) const = default;
};

// Lets a failed comparison print the rows readably. An empty count prints as "-", so it can't be
// mistaken for 0.
std::ostream& operator<<(std::ostream& out, const Shown& s) {
    return out << "{" << s.title << ", " << (s.count ? std::to_string(*s.count) : "-") << ", " << s.walkLabel << "}";
}

class LibrarySidebarTest : public apptest::ViewTest {
protected:
    // Ends the sidebar before the fixture's own members go. onSelect writes to selected, which is
    // declared after sidebar and would otherwise be destroyed while the callback still exists.
    void destroyViews() override { sidebar.reset(); }

    // Shows a sidebar and returns once its loading has settled. It waits on the step counters
    // instead of a fixed time: 5 steps for the first sequence, and 6 more for the second when
    // counts are asked for.
    void open(bool loadsCounts) {
        sidebar = std::make_unique<LibrarySidebar>(makeQueries());
        // Set before the sidebar is shown, so a selection made while it loads is recorded too.
        sidebar->onSelect = [this](const Scope& scope) { selected.push_back(scope); };
        sidebar->resize(260, 900);
        sidebar->setLoadsCounts(loadsCounts);
        sidebar->show();
        ASSERT_TRUE(apptest::waitUntil([&] { return sidebar->queries().firstSteps() == 5; }));
        if (loadsCounts) {
            ASSERT_TRUE(apptest::waitUntil([&] { return sidebar->queries().secondSteps() == 6; }));
        }
        // Delivers the events still pending after the last step, so the tests read a model and
        // view that are up to date.
        QCoreApplication::processEvents();
    }
    std::vector<std::string> sectionTitles() const {
        std::vector<std::string> titles;
        for (const auto& s : sidebar->model().sections()) titles.push_back(s.title);
        return titles;
    }
    // Reads a section through the model's indexes, where a top-level row number is the section's
    // position in sections(). An absent section gives an empty list. Button rows such as Show All
    // are included, so expected sizes must count them.
    std::vector<Shown> rows(const std::string& section) const {
        std::vector<Shown> out;
        const auto& sections = sidebar->model().sections();
        for (std::size_t s = 0; s < sections.size(); ++s) {
            if (sections[s].title != section) continue;
            const QModelIndex parent = sidebar->model().index(static_cast<int>(s), 0);
            for (int r = 0; r < sidebar->model().rowCount(parent); ++r) {
                const QModelIndex index = sidebar->model().index(r, 0, parent);
                const auto& row = *sidebar->model().row(index);
                out.push_back({row.title, row.count, index.data(Qt::AccessibleTextRole).toString().toStdString()});
            }
        }
        return out;
    }

    std::unique_ptr<LibrarySidebar> sidebar;
    // Scopes told by onSelect, oldest first. open() doesn't empty it, so a test that checks an
    // exact number clears it first.
    std::vector<Scope> selected;
};

// Splits the two load sequences. The first alone gives the Library section, with Recently Added
// having no count at all, and People appears only after the second has run.
TEST_F(LibrarySidebarTest, AFreshCatalogShowsTheLibraryThenYouAndNobodyOnceCountsLoad) {
    open(false);
    EXPECT_EQ(sectionTitles(), (std::vector<std::string>{"Library"}));
    EXPECT_EQ(rows("Library"), (std::vector<Shown>{{"All Books", 0, "sidebar:All Books"},
                                                   {"Recently Added", std::nullopt, "sidebar:Recently Added"},
                                                   {"Now Reading", 0, "sidebar:Now Reading"}}));
    EXPECT_EQ(sidebar->queries().secondSteps(), 0) << "the second sequence waits for the list's first rows";

    // Turning counts on after the first sequence has finished must still start the second one, on
    // the same sidebar.
    sidebar->setLoadsCounts(true);
    ASSERT_TRUE(apptest::waitUntil([&] { return sidebar->queries().secondSteps() == 6; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(sectionTitles(), (std::vector<std::string>{"Library", "People"}));
    EXPECT_EQ(rows("People"), (std::vector<Shown>{{"You", 0, "sidebar:You"}, {"Nobody Yet", 0, "sidebar:Nobody Yet"}}));
    EXPECT_EQ(sidebar->model().sections()[1].rows[0].symbol, "person.crop.circle");

    // Clearing the selection moves the window to All Books.
    sidebar->setScope(Scope::nowReading());
    // Now Reading had to be selected first: with nothing selected, clearSelection() changes
    // nothing and there would be no change to react to.
    sidebar->view()->selectionModel()->clearSelection();
    ASSERT_FALSE(selected.empty());
    EXPECT_EQ(selected.back(), Scope::all());
}

// Seeds one catalog in which each exclusion rule would alter a number if it were dropped, then
// checks sections, counts, badge, menu, long lists and selection against it. Later parts depend on
// the selection and expansion left by earlier ones.
TEST_F(LibrarySidebarTest, EveryStepLoadsWhileTheListScrollsAndCountsFollowTheStatements) {
    // Books: 20 series of one book each, one book with 15 tags, a book being read owned by two, a missing book
    // being read owned by Sam and on a device, a deleted book, one deleted and missing, books nobody
    // owns.
    for (int i = 1; i <= 20; ++i) {
        // Two digits keep text order equal to number order, so "Series 20" sorts last, beyond the
        // first 15. The name takes 9 characters and a terminator, within the 16.
        char name[16];
        std::snprintf(name, sizeof name, "Series %02d", i);
        book("In " + std::string(name), "\"seriesName\"", "'" + std::string(name) + "'");
    }
    const auto tagged = book("Tagged");
    std::vector<std::string> statements;
    for (int i = 1; i <= 15; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "Tag %02d", i);
        statements.push_back("INSERT INTO \"tags\" (\"name\") VALUES ('" + std::string(name) + "')");
        // last_insert_rowid() is the tag inserted by the statement just before, so each pair must
        // stay adjacent and in this order.
        statements.push_back("INSERT INTO \"bookTags\" VALUES (" + std::to_string(tagged) + ", last_insert_rowid())");
    }
    seed(statements);
    const auto shared = book("Shared", "\"readState\"", "1");
    // Both missing and being read, and owned by Sam below: it would raise Now Reading and Sam's
    // count to 2 if missing books were counted.
    const auto missing = book("Gone", "\"isMissing\", \"readState\"", "1, 1");
    book("Deleted", "\"deletedAt\"", "1700000100");
    book("Gone and deleted", "\"isMissing\", \"deletedAt\"", "1, 1700000200");
    // Must come before the owner rows, which refer to Sam as person 2. Person 1 is the one shown
    // as You.
    ASSERT_TRUE(engine->people()->addPerson("Sam", "", 1));
    // Of the five releases only A, B and C make up the badge "3 new": D has no series index and E
    // has been seen. The queue has two rows for device 1 and one for device 2, so Waiting adds up
    // to 3 over both.
    seed({"INSERT INTO \"bookOwners\" VALUES (" + std::to_string(shared) + ", 1, 'user', 1, NULL)",
          "INSERT INTO \"bookOwners\" VALUES (" + std::to_string(shared) + ", 2, 'user', 1, NULL)",
          "INSERT INTO \"bookOwners\" VALUES (" + std::to_string(missing) + ", 2, 'user', 1, NULL)",
          "INSERT INTO \"devices\" VALUES (1, 'A1', 'kindle', 'Kindle Paperwhite', 'PW5', 2, 1, 100)",
          "INSERT INTO \"devices\" VALUES (2, 'B2', 'kobo', 'Kobo Libra', 'Libra 2', NULL, 1, 200)",
          "INSERT INTO \"deviceBooks\" VALUES (1, '/documents/a.azw3', " + std::to_string(missing) + ", 'Gone', 'Ann', 0.5, 1, 0)",
          "INSERT INTO \"deviceQueue\" VALUES (1, 1, 1, NULL)",
          "INSERT INTO \"deviceQueue\" VALUES (1, 2, 1, NULL)",
          "INSERT INTO \"deviceQueue\" VALUES (2, 3, 1, NULL)",
          "INSERT INTO \"followedSeries\" (\"name\", \"followedAt\") VALUES ('Series 01', 1)",
          "INSERT INTO \"seriesReleases\" (\"seriesID\", \"key\", \"title\", \"seriesIndex\", \"source\", \"foundAt\") "
          "VALUES (1, 'a', 'A', 2, 'x', 1), (1, 'b', 'B', 3, 'x', 1), (1, 'c', 'C', 4, 'x', 1), (1, 'd', 'D', NULL, 'x', 1)",
          "INSERT INTO \"seriesReleases\" (\"seriesID\", \"key\", \"title\", \"seriesIndex\", \"source\", \"foundAt\", "
          "\"seenAt\") VALUES (1, 'e', 'E', 5, 'x', 1, 2)",
          "INSERT INTO \"collections\" (\"name\", \"query\", \"createdAt\") VALUES ('<b>Bold</b> picks', "
          "'tag:\"<i>x</i>\"', 1)"});

    busy = true;  // the list scrolls the whole time: no step may stall
    open(true);
    busy = false;
    EXPECT_EQ(sectionTitles(),
              (std::vector<std::string>{"Library", "Collections", "People", "Devices", "Series", "Tags"}));
    // 20 + 1 + 1 = 22. The missing book, the deleted one and the one that is both are left out
    // here, while Recently Deleted counts the latter two.
    const std::int64_t live = 20 + 1 + 1;  // series books, the tagged one, the shared one
    auto library = rows("Library");
    ASSERT_EQ(library.size(), 5u);
    EXPECT_EQ(library[0], (Shown{"All Books", live, "sidebar:All Books"}));
    EXPECT_EQ(library[2], (Shown{"Now Reading", 1, "sidebar:Now Reading"})) << "the missing book is left out";
    EXPECT_EQ(library[3], (Shown{"Following", std::nullopt, "sidebar:Following"}));
    EXPECT_EQ(library[4], (Shown{"Recently Deleted", 2, "sidebar:Recently Deleted"}));
    // Looked up by label, so the check doesn't depend on the row's position. The badge has its own
    // role, and the row's count stays empty.
    const QModelIndex following = sidebar->model().indexOfWalkLabel("sidebar:Following");
    EXPECT_EQ(following.data(SidebarModel::badgeRole).toString(), "3 new");

    // Shared counts for You and for Sam but is one owned book, so Nobody Yet is 22 - 1 = 21 and
    // the three rows add up to 23, more than the 22 live books.
    EXPECT_EQ(rows("People"), (std::vector<Shown>{{"You", 1, "sidebar:You"},
                                                  {"Sam", 1, "sidebar:Sam"},
                                                  {"Nobody Yet", live - 1, "sidebar:Nobody Yet"}}))
        << "a book owned by two counts for each; the missing one for nobody";
    EXPECT_EQ(rows("Devices"), (std::vector<Shown>{{"Kobo Libra", std::nullopt, "sidebar:Kobo Libra"},
                                                   {"Kindle Paperwhite", std::nullopt, "sidebar:Kindle Paperwhite"},
                                                   {"Waiting for a Device", 3, "sidebar:Waiting for a Device"}}));
    // Index 1 is the Kindle, as devices are kept in the order shown, Kobo first. Its one book is
    // the missing "Gone": being missing from the library doesn't take it off the device's count.
    EXPECT_EQ(sidebar->queries().counts().devices[1].books, 1);

    // Collections show their name and saved search as plain text.
    const auto collections = rows("Collections");
    ASSERT_EQ(collections.size(), 1u);
    EXPECT_EQ(collections[0].walkLabel, "collection:<b>Bold</b> picks");
    const QModelIndex collection = sidebar->model().indexOfWalkLabel("collection:<b>Bold</b> picks");
    EXPECT_EQ(collection.data().toString(), "<b>Bold</b> picks");
    // Tooltips may be taken as rich text, so the query is escaped and wrapped in <qt>; the reader
    // then sees the tag characters themselves.
    EXPECT_EQ(collection.data(Qt::ToolTipRole).toString(), "<qt>tag:&quot;&lt;i&gt;x&lt;/i&gt;&quot;</qt>");
    auto menu = sidebar->contextMenu(collection);
    ASSERT_TRUE(menu);
    QStringList items;
    for (auto* action : menu->actions()) items << (action->isSeparator() ? "-" : action->text());
    EXPECT_EQ(items, (QStringList{"Edit Collection\u2026", "Rename\u2026", "-", "Delete Collection"}));
    std::string deleted;
    sidebar->onDeleteCollection = [&](const tomery::catalog::SmartCollection& c) { deleted = c.name; };
    // The last action is Delete Collection, as the list above has just confirmed.
    menu->actions().back()->trigger();
    EXPECT_EQ(deleted, "<b>Bold</b> picks");
    EXPECT_FALSE(sidebar->contextMenu(sidebar->model().indexOfWalkLabel("sidebar:All Books")));

    // 15 tags: all shown, no button. 20 series with the 20th selected: the first 15 and it, then Show All.
    EXPECT_EQ(rows("Tags").size(), 15u);
    // 15 rows, the selected Series 20 and the Show All button make 17. Index 15 is therefore the
    // selected row kept visible past the limit, and index 16 the button.
    sidebar->setScope(Scope::series("Series 20"));
    auto series = rows("Series");
    ASSERT_EQ(series.size(), 17u);
    EXPECT_EQ(series[15].title, "Series 20");
    EXPECT_EQ(series[16], (Shown{"Show All", std::nullopt, "Show All series"}));
    auto* button = apptest::findByAccessibleName<QPushButton>(sidebar.get(), "Show All series");
    ASSERT_TRUE(button);
    QTest::mouseClick(button, Qt::LeftButton);
    // All 20 series and the Show Less row make 21.
    ASSERT_TRUE(apptest::waitUntil([&] { return rows("Series").size() == 21; }));
    EXPECT_EQ(rows("Series").back().title, "Show Less");
    EXPECT_TRUE(apptest::findByAccessibleName<QPushButton>(sidebar.get(), "Show Less series"));
    // Expanding the list must keep the selection. value(0) gives an invalid index when nothing is
    // selected, so a lost selection fails the comparison instead of reading past the end.
    EXPECT_EQ(sidebar->view()->selectionModel()->selectedIndexes().value(0).data().toString(), "Series 20");
    sidebar->resize(260, 1400);
    sidebar->view()->scrollToTop();
    QCoreApplication::processEvents();
    apptest::screenshot(sidebar.get(), "sidebar-full");

    // A selected row tells its scope; a following scope keeps Following selected.
    sidebar->setScope(Scope::following("Series 01"));
    EXPECT_EQ(sidebar->view()->selectionModel()->selectedIndexes().value(0).data().toString(), "Following");
    // Drops what earlier steps recorded, so that a size of 1 proves one selection change gives one
    // call.
    selected.clear();
    sidebar->view()->selectionModel()->setCurrentIndex(sidebar->model().indexOfWalkLabel("sidebar:Sam"),
                                                       QItemSelectionModel::ClearAndSelect);
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0], Scope::person(2));
}

// Removes the tables behind two counts. open() still has to reach 5 and 6 steps, so a failing step
// must be counted as done and must not hold up those after it.
TEST_F(LibrarySidebarTest, AMemberWhoseTableIsGoneStaysZeroWhileTheOthersLoad) {
    book("One");
    seed({"INSERT INTO \"devices\" VALUES (1, 'A1', 'kindle', 'Reader', 'PW5', NULL, 1, 100)",
          "INSERT INTO \"deviceQueue\" VALUES (1, 1, 1, NULL)", "DROP TABLE \"followedSeries\"",
          "DROP TABLE \"bookOwners\""});
    open(true);
    EXPECT_EQ(sidebar->queries().counts().followed, 0);
    EXPECT_TRUE(sidebar->queries().counts().people.empty());
    // With no people loaded the whole People section is absent, Nobody Yet included, while Devices
    // still appears.
    EXPECT_EQ(sectionTitles(), (std::vector<std::string>{"Library", "Devices"}));
    EXPECT_EQ(rows("Library")[0].count, 1);
    EXPECT_EQ(rows("Devices").back(), (Shown{"Waiting for a Device", 1, "sidebar:Waiting for a Device"}));

    // Later writes reach the observing members.
    book("Two");
    // The count moves from 1 to 2 without reopening the sidebar or asking it to reload.
    ASSERT_TRUE(apptest::waitUntil([&] { return rows("Library")[0].count == 2; }));
}

// Calls the static sections() directly, without catalog or view. Because the lambda holds counts
// by reference, the device added further down affects the later calls.
TEST(LibrarySidebarRows, ConditionalRowsFollowTheScope) {
    SidebarCounts counts;
    const auto titles = [&](const Scope& scope) {
        std::vector<std::string> out;
        for (const auto& section : SidebarModel::sections(counts, scope, {}))
            for (const auto& row : section.rows) out.push_back(row.title);
        return out;
    };
    const std::vector<std::string> base = {"All Books", "Recently Added", "Now Reading"};
    EXPECT_EQ(titles(Scope::all()), base);
    EXPECT_EQ(titles(Scope::recentlyDeleted()),
              (std::vector<std::string>{"All Books", "Recently Added", "Now Reading", "Recently Deleted"}))
        << "an emptied Recently Deleted keeps its row while shown";
    EXPECT_EQ(titles(Scope::following("Dune")),
              (std::vector<std::string>{"All Books", "Recently Added", "Now Reading", "Following"}));
    EXPECT_EQ(titles(Scope::waiting()), base) << "no devices, no Waiting row";
    counts.devices.push_back({});
    counts.devices.back().name = "Reader";
    EXPECT_EQ(titles(Scope::waiting()).back(), "Waiting for a Device");
    // The same device under another scope: with nothing queued the Waiting row goes again, so the
    // device itself is last. The row therefore needs a device, and either the scope or queued
    // books.
    EXPECT_EQ(titles(Scope::all()).back(), "Reader");
}

}  // namespace
