// A person's page over a real catalog: its texts for the user and for someone else with none, one and two devices,
// the device rows, the books rows and their links, writes from typing in keystroke order, and removal.
#include "SettingsTestSupport.hpp"
#include "TestSupport.hpp"

#include "Tomery/Settings/PersonPage.hpp"

#include "Metadata/RelativeDates.hpp"
#include "Metadata/WallClock.hpp"

#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <thread>

using namespace tomery::app;
using tomery::catalog::BookFilter;

// Opens the page inside a host widget and checks it against rows seeded with SQL. Its data arrives
// after it is built, so tests call loaded() first and then poll for rows and counts. Edits go from
// the fields to the catalog and are reported by the page's written signal; links to the library
// are collected in a list; leaving the page shows in the shared SettingsRoute. The page is a child
// of the host but is owned by a pointer of its own, so it has to be destroyed before the host.
class PersonPageTest : public apptest::SettingsTest {
protected:
    void destroyViews() override {
        // The page goes first. The host deletes any child it still has, and the page would then be
        // deleted twice.
        page.reset();
        host.reset();
        SettingsRoute::shared().setPage(std::nullopt);
    }
    PersonPage& open(std::int64_t id, bool withEngine = true) {
        auto made = context(withEngine);
        made.showInLibrary = [this](const BookFilter& place) { shown.push_back(place); };
        made.connected = connected;
        // Replaces an earlier host along with its children, so a test that opens a second page has
        // to reset the first one before calling this.
        host = std::make_unique<QWidget>();
        host->resize(620, 800);
        page = std::make_unique<PersonPage>(id, made, host.get());
        page->resize(620, 800);
        // Shown after the page is inside it, as showing a parent also shows the children it has by
        // then. The tests' isVisible() checks depend on that.
        host->show();
        return *page;
    }
    bool loaded() {
        // Both are needed, as the texts draw on the person and the list of people, and an answer
        // may arrive while that list is still empty.
        return apptest::waitUntil([&] { return page->queries().personDelivered() && !page->queries().people().empty(); });
    }
    // The name doubles as the serial, so it has to differ between devices. The owner goes into the
    // SQL as it stands and has to be a person's id or NULL. In a new catalog the ids follow the
    // order of the calls, from 1.
    void device(const std::string& name, const std::string& owner, double lastSeen, const std::string& model = "Kindle") {
        seed({"INSERT INTO devices (serial, kind, name, model, personID, firstSeenAt, lastSeenAt) VALUES ('" + name +
              "', 'kindle', '" + name + "', '" + model + "', " + owner + ", 0, " + std::to_string(lastSeen) + ")"});
    }

    // Shared with the page, so a change made here reaches a page that is already open.
    std::shared_ptr<ConnectedDevices> connected = std::make_shared<ConnectedDevices>();
    std::unique_ptr<QWidget> host;
    std::unique_ptr<PersonPage> page;
    std::vector<BookFilter> shown;
};

TEST_F(PersonPageTest, TheUsersOwnPageSpeaksToThem) {
    open(1);
    ASSERT_TRUE(loaded());
    EXPECT_EQ(page->title()->text(), "You");
    EXPECT_EQ(page->nameField()->text(), "You");
    EXPECT_EQ(page->likesLabel()->text(), "What you like");
    EXPECT_EQ(page->devicesSection()->header(), "Devices");
    EXPECT_TRUE(page->noDevice()->isVisible());
    EXPECT_EQ(page->noDevice()->text(), "You have no device yet.");
    EXPECT_EQ(page->devicesSection()->footer()->text(),
              "To give you another device, choose You under Belongs To on that device\u2019s page.");
    EXPECT_EQ(page->booksLabel()->text(), "Your Books");
    EXPECT_EQ(page->booksCount()->text(), "0");
    // With no books there is nothing to show, so the link is off.
    EXPECT_FALSE(page->showBooks()->isEnabled());
    EXPECT_FALSE(page->removal()->isVisible());
}

TEST_F(PersonPageTest, SomeoneElsesPageFollowsTheirDevices) {
    seed({"INSERT INTO people (id, name, createdAt) VALUES (5, 'Ann', 0)"});
    struct Case {
        std::vector<std::string> devices;
        QString header, noteEnd;
    };
    // The header is in the singular for exactly one device; none and two both take the plural. The
    // closing note has a wording for each of the three cases.
    const std::vector<Case> cases = {
        {{}, "Devices", "Books only Ann had go to Nobody Yet."},
        {{"Oasis"}, "Device", "Nobody Yet, and Oasis belongs to nobody until you choose someone."},
        {{"Oasis", "Scribe"}, "Devices", "Nobody Yet, and their devices belong to nobody until you choose someone."},
    };
    double seen = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.toStdString() + " " + std::to_string(c.devices.size()));
        // Devices stay in the catalog from one case to the next. Oasis is added in the case where
        // it stands alone, and the last case adds just Scribe, which makes two.
        for (const auto& name : c.devices)
            if (name != "Oasis" || c.devices.size() == 1) device(name, "5", seen += 10);
        open(5);
        ASSERT_TRUE(loaded());
        ASSERT_TRUE(apptest::waitUntil([&] { return page->deviceRows().size() == c.devices.size(); }));
        EXPECT_EQ(page->title()->text(), "Ann");
        EXPECT_EQ(page->likesLabel()->text(), "What Ann likes");
        EXPECT_EQ(page->devicesSection()->header(), c.header);
        EXPECT_EQ(page->noDevice()->isVisible(), c.devices.empty());
        // The text is set even while the label is hidden, so it holds in all three cases.
        EXPECT_EQ(page->noDevice()->text(), "Ann has no device yet.");
        EXPECT_EQ(page->devicesSection()->footer()->text(),
                  "To give Ann another device, choose Ann under Belongs To on that device\u2019s page.");
        EXPECT_EQ(page->booksLabel()->text(), "Ann\u2019s Books");
        EXPECT_TRUE(page->removal()->isVisible());
        EXPECT_EQ(page->removalTitle()->text(), "Remove Ann");
        EXPECT_EQ(page->removeButton()->text(), "Remove Ann\u2026");
        EXPECT_TRUE(page->removalText()->text().startsWith("Ann\u2019s books stay in the library. "));
        EXPECT_TRUE(page->removalText()->text().endsWith(c.noteEnd)) << page->removalText()->text().toStdString();
        // Has to happen before the next open(), which replaces the host this page sits in.
        page.reset();
    }
}

TEST_F(PersonPageTest, DeviceRowsTellConnectionOwnerAndCounts) {
    seed({"INSERT INTO people (id, name, createdAt) VALUES (5, 'Ann', 0)"});
    const double now = tomery::metadata::secondsNow();
    // These become devices 1, 2 and 3. The third belongs to Ann, so the user's page lists two, the
    // last seen first: Oasis from a minute ago, then Old from 400 days ago (86400 seconds each).
    device("Oasis", "1", now - 60, "Kindle Oasis");
    device("Old", "1", now - 86400 * 400, "");
    device("Hers", "5", now - 30);
    seed({"INSERT INTO books (id, path, fileSize, fileModified, title, sortTitle, author, authorSort, addedAt) "
          "VALUES (1, '/1', 1, 1, 'T', 'T', 'A', 'A', 1), (2, '/2', 1, 1, 'U', 'U', 'A', 'A', 1)",
          "INSERT INTO deviceBooks (deviceID, path, title, author) VALUES (1, 'a', 'T', 'A')",
          "INSERT INTO deviceBooks (deviceID, path, title, author) VALUES (2, 'a', 'T', 'A'), (2, 'b', 'U', 'A')",
          "INSERT INTO deviceQueue (deviceID, bookID, queuedAt) VALUES (1, 1, 0), (1, 2, 0)"});
    // Set before the page opens, so the first drawing of the rows already has to know that device
    // 1 is connected.
    connected->setIDs({1});
    open(1);
    ASSERT_TRUE(loaded());
    ASSERT_TRUE(apptest::waitUntil([&] { return page->deviceRows().size() == 2; }));
    const auto rows = page->deviceRows();
    EXPECT_EQ(page->devicesSection()->header(), "Devices");
    EXPECT_EQ(rows[0]->status()->text(), "Connected now \u00B7 Yours \u00B7 Kindle Oasis");
    EXPECT_TRUE(rows[0]->dot()->isOn());
    // The badge exists only when books are waiting: device 1 has two in its queue, device 2 has
    // none and gives null below. The ASSERT guards the next line.
    ASSERT_TRUE(rows[0]->badge());
    EXPECT_EQ(rows[0]->badge()->text(), "2 waiting");
    EXPECT_EQ(rows[0]->count()->text(), "1 book");
    EXPECT_EQ(rows[0]->page(), SettingsPage::device(1));
    // The date is worded by the same function the row is expected to use, so the test does not fix
    // its wording. Old has no model, and the line still ends with the separator.
    EXPECT_EQ(rows[1]->status()->text(),
              "Last connected " + QString::fromStdString(tomery::metadata::text::shortRelativeDate(now - 86400 * 400)) +
                  " \u00B7 Yours \u00B7 ");
    EXPECT_FALSE(rows[1]->dot()->isOn());
    EXPECT_FALSE(rows[1]->badge());
    EXPECT_EQ(rows[1]->count()->text(), "2 books");
    EXPECT_EQ(apptest::markupLabels(page.get()), QStringList{}) << "names and devices show as typed";

    // Plugging in and ejecting redraws the rows.
    connected->setIDs({2});
    // The rows are asked for again on each poll, since the list fetched earlier may point at rows
    // the redraw has replaced. The order stays the same although Old is now the connected one.
    ASSERT_TRUE(apptest::waitUntil([&] { return !page->deviceRows().empty() && !page->deviceRows()[0]->dot()->isOn(); }));
    EXPECT_TRUE(page->deviceRows()[1]->dot()->isOn());

    tomery::catalog::DeviceSummary hers;
    hers.name = "Hers";
    hers.model = "Kindle";
    hers.personID = 5;
    hers.personName = "Ann";
    // The owner part has three forms: the user's own device, someone else's by name, and none. The
    // last two are tried on the static method, as a person's page lists just that person's
    // devices.
    EXPECT_EQ(DeviceRow::statusLine(hers, true), "Connected now \u00B7 Ann\u2019s \u00B7 Kindle");
    hers.personID.reset();
    hers.personName.reset();
    EXPECT_EQ(DeviceRow::statusLine(hers, true), "Connected now \u00B7 No owner yet \u00B7 Kindle");
}

TEST_F(PersonPageTest, BooksRowsShowThePersonsBooksInTheLibrary) {
    seed({"INSERT INTO people (id, name, createdAt) VALUES (5, 'Ann', 0)",
          "INSERT INTO books (id, path, fileSize, fileModified, title, sortTitle, author, authorSort, addedAt) "
          "VALUES (1, '/1', 1, 1, 'T', 'T', 'A', 'A', 1), (2, '/2', 1, 1, 'U', 'U', 'A', 'A', 1)",
          "INSERT INTO bookOwners (bookID, personID, assignedBy, assignedAt) VALUES (1, 5, 'user', 0), "
          "(2, 5, 'user', 0), (2, 1, 'user', 0)"});
    open(5);
    ASSERT_TRUE(loaded());
    // Ann has books 1 and 2, and the user shares the second, so the counts are 2 and 1.
    ASSERT_TRUE(apptest::waitUntil([&] { return page->booksCount()->text() == "2"; }));
    EXPECT_EQ(page->sharedCount()->text(), "1");
    // click() does nothing on a disabled button, so the link has to be on before it is used.
    ASSERT_TRUE(page->showShared()->isEnabled());
    page->showBooks()->click();
    page->showShared()->click();
    BookFilter mine;
    mine.scope = BookFilter::Scope::person(5);
    BookFilter shared = mine;
    // The shared link keeps the person's scope and narrows it with a search term.
    shared.search = "owner:shared";
    EXPECT_EQ(shown, (std::vector<BookFilter>{mine, shared}));
}

TEST_F(PersonPageTest, TypingIsStoredInKeystrokeOrder) {
    seed({"INSERT INTO people (id, name, createdAt) VALUES (5, 'Bo', 0), (6, 'Cy', 0)"});
    open(5);
    ASSERT_TRUE(loaded());
    // The first write is slowed: a queue per keystroke would let it commit last.
    auto people = engine->people();
    // Replaces the page's write with one that calls the same catalog but holds up "Bob" for 300
    // ms. A write of the likes carries no name, so it does not compare equal and is not slowed.
    page->setUpdate([people](std::int64_t id, const std::optional<std::string>& name,
                             const std::optional<std::string>& likes) {
        if (name == "Bob") std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return people->updatePerson(id, name, likes);
    });
    QSignalSpy written(page.get(), &PersonPage::written);
    page->nameField()->setFocus();
    // Puts the cursor behind "Bo" with nothing selected, so the keys make "Bob" and then "Boby"
    // instead of replacing the name.
    page->nameField()->end(false);
    QTest::keyClicks(page->nameField(), "by");
    // Blank text is never written; a taken name is refused and the field keeps it.
    page->nameField()->clear();
    QTest::keyClicks(page->nameField(), "  ");
    page->nameField()->clear();
    QTest::keyClicks(page->nameField(), "Cy");
    page->nameField()->clear();
    QTest::keyClicks(page->nameField(), "Ann");
    QTest::keyClicks(page->likesEditor(), "ab");
    // Nine writes: Bob and Boby, C and Cy, A, An and Ann, then a and ab. The refused Cy is counted
    // as well, while the cleared field and the blanks are not.
    ASSERT_TRUE(apptest::waitUntil([&] { return written.count() == 9; }, std::chrono::seconds(20)));
    EXPECT_EQ(sqlite("SELECT name, likes FROM people WHERE id = 5"), "Ann|ab");
    EXPECT_EQ(page->nameField()->text(), "Ann");
    ASSERT_TRUE(apptest::waitUntil([&] { return page->title()->text() == "Ann"; }));

    page->likesEditor()->clear();
    ASSERT_TRUE(apptest::waitUntil([&] { return written.count() == 10; }));
    // Empty likes are stored, unlike an empty name. The x on both sides tells an empty text from
    // NULL, since joining with NULL would print nothing at all.
    EXPECT_EQ(sqlite("SELECT 'x' || likes || 'x' FROM people WHERE id = 5"), "xx");
}

TEST_F(PersonPageTest, RemovalLeavesAtOnceAndARefusalIsShown) {
    seed({"INSERT INTO people (id, name, createdAt) VALUES (5, 'Ann', 0), (6, 'Bo', 0)"});
    SettingsRoute::shared().setPage(SettingsPage::person(5));
    open(5);
    ASSERT_TRUE(loaded());
    page->removeButton()->click();
    ASSERT_TRUE(page->question());
    EXPECT_EQ(page->question()->windowTitle(), "Remove Ann?");
    // The question repeats the note on the page, so the two cannot drift apart.
    EXPECT_EQ(page->question()->text(), page->removalText()->text());
    page->remove();
    // The route is cleared before the catalog has answered. The page is then destroyed, so the
    // removal has to finish without it.
    EXPECT_FALSE(SettingsRoute::shared().page());
    page.reset();
    ASSERT_TRUE(apptest::waitUntil([&] { return sqlite("SELECT count(*) FROM people WHERE id = 5") == "0"; }));

    // A removal the catalog refuses leaves the page too, and says why over the window.
    seed({"CREATE TRIGGER keep BEFORE DELETE ON people BEGIN SELECT RAISE(ABORT, 'Bo stays'); END"});
    SettingsRoute::shared().setPage(SettingsPage::person(6));
    open(6);
    ASSERT_TRUE(loaded());
    page->remove();
    EXPECT_FALSE(SettingsRoute::shared().page());
    page.reset();
    QMessageBox* alert = nullptr;
    // The page is gone by now, so the alert has to belong to the host. The condition assigns the
    // pointer and tests it in one go.
    ASSERT_TRUE(apptest::waitUntil([&] { return (alert = host->findChild<QMessageBox*>("personRemovalProblem")); }));
    EXPECT_NE(alert->text().indexOf("Bo stays"), -1) << alert->text().toStdString();
    EXPECT_EQ(sqlite("SELECT count(*) FROM people WHERE id = 6"), "1");
}

TEST_F(PersonPageTest, WithoutALibraryNothingIsWrittenOrRemoved) {
    open(1, false);
    QTest::keyClicks(page->nameField(), "Me");
    SettingsRoute::shared().setPage(SettingsPage::person(1));
    page->remove();
    // With no library, remove() does not leave the page either, unlike the refused removal above.
    EXPECT_EQ(SettingsRoute::shared().page(), SettingsPage::person(1));
    EXPECT_TRUE(page->title()->text().isEmpty());
    // Asks for all names, so it shows both that the typing was not stored and that nobody was
    // added or removed.
    EXPECT_EQ(sqlite("SELECT name FROM people"), "You");
}
