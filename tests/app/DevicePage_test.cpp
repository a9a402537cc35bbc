// A device's page over a real catalog: its connection and identity lines, the owner picker, renaming in keystroke
// order, the waiting books, the book list a hundred at a time with its filter, forgetting; and the rows of its
// books.
#include "SettingsTestSupport.hpp"
#include "TestSupport.hpp"

#include "Tomery/Devices/DevicePage.hpp"
#include "Tomery/Common/LibrarySettingsModel.hpp"
#include "Tomery/Settings/PersonPage.hpp"

#include "Metadata/RelativeDates.hpp"

#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <thread>

using namespace tomery::app;
using tomery::catalog::DeviceBook;

namespace {

// 5 March 2026, 12:00 UTC.
constexpr double noon = 1772712000;

}  // namespace

// Rows are built straight from DeviceBook values, with no page or catalog behind them.
class DeviceBookRowTest : public apptest::ViewTest {};

TEST_F(DeviceBookRowTest, ProgressSubtitleAndStatus) {
    struct Case {
        std::optional<double> fraction;
        QString progress;
        bool bar;
    };
    // A half percent goes to the even neighbour: 12.5 gives 12% and 37.5 gives 38%. From 0.995 up
    // the text is "Done", so 99.49 still reads 99% and a rounded 100% doesn't appear. Zero and no
    // fraction at all both count as not opened, and only a percentage comes with a bar.
    const std::vector<Case> cases = {
        {0.125, "12%", true},  {0.375, "38%", true},   {0.456, "46%", true}, {0.9949, "99%", true},
        {0.5, "50%", true},    {0.995, "Done", false}, {1.0, "Done", false}, {0.0, "Not opened", false},
        {std::nullopt, "Not opened", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.progress.toStdString());
        DeviceBook book;
        book.title = "T";
        book.author = "A";
        book.bookID = 1;
        book.fraction = c.fraction;
        DeviceBookRow row(book, [] { return noon; });
        EXPECT_EQ(row.progress()->text(), c.progress);
        EXPECT_EQ(row.bar() != nullptr, c.bar);
        if (row.bar()) {
            EXPECT_EQ(row.bar()->width(), 60);
        }
    }

    // The subtitle takes the author if there is one, then the store text for a book from the
    // device's store, and otherwise a single space, not an empty text.
    DeviceBook book;
    book.title = "Bought";
    book.fromStore = true;
    EXPECT_EQ(DeviceBookRow::subtitle(book), "Bought in the device\u2019s store");
    book.fromStore = false;
    EXPECT_EQ(DeviceBookRow::subtitle(book), " ");
    book.author = "Ann";
    book.fromStore = true;
    EXPECT_EQ(DeviceBookRow::subtitle(book), "Ann");

    // Not in the library wins over a read time; a matched book without one says nothing.
    book.lastReadAt = noon - 3600;
    EXPECT_EQ(DeviceBookRow::statusText(book, noon), "Not in Tomery");
    book.bookID = 4;
    // The expected text comes from the same date function with the same clock, so this checks
    // which time is shown and not how dates are worded.
    EXPECT_EQ(DeviceBookRow::statusText(book, noon),
              "Read " + QString::fromStdString(tomery::metadata::text::shortRelativeDate(noon - 3600, noon)));
    book.lastReadAt.reset();
    EXPECT_EQ(DeviceBookRow::statusText(book, noon), "");
}

class DevicePageTest : public apptest::SettingsTest {
protected:
    // The page is a Qt child of the host and also owned by its own pointer. It has to go first, or
    // the host would delete it and the pointer would delete it again. The route is shared by the
    // whole process, so a page left in it would carry over into the next test.
    void destroyViews() override {
        page.reset();
        host.reset();
        SettingsRoute::shared().setPage(std::nullopt);
    }
    // Shows the page for one device in a window of fixed size, with the clock stopped at noon. To
    // open a second page in one test, reset the first before calling this: replacing the host
    // deletes its children, and the old page would then be deleted twice. Without an engine the
    // page has no library to write to.
    DevicePage& open(std::int64_t id, bool withEngine = true) {
        auto made = context(withEngine);
        made.connected = connected;
        host = std::make_unique<QWidget>();
        host->resize(640, 900);
        page = std::make_unique<DevicePage>(id, made, [] { return noon; }, host.get());
        page->resize(640, 900);
        host->show();
        return *page;
    }
    // Needs the device's row as well as the end of loading, so for an id with no row this runs
    // into its timeout and answers false.
    bool loaded() {
        return apptest::waitUntil([&] { return page->loaded() && page->device(); });
    }
    // The owner goes into the statement as it is, so pass a person's id as digits or leave it
    // NULL. The device was first seen 30 days and last seen 2 hours before noon, which the
    // identity and connection lines are checked against.
    void device(std::int64_t id, const std::string& serial, const std::string& owner = "NULL") {
        seed({"INSERT INTO devices (id, serial, kind, name, model, personID, firstSeenAt, lastSeenAt) VALUES (" +
              std::to_string(id) + ", '" + serial + "', 'kindle', 'Kindle', 'Kindle', " + owner + ", " +
              std::to_string(noon - 86400 * 30) + ", " + std::to_string(noon - 7200) + ")"});
    }
    // `count` files on device 1; the first `matched` of them matched to books.
    void files(int count, int matched) {
        std::vector<std::string> statements;
        for (int i = 1; i <= count; ++i) {
            char title[16];
            // Zero-padded so that order by title is also order by number: B002 comes before B010,
            // and B001 stays first in a list of 250.
            std::snprintf(title, sizeof title, "B%03d", i);
            // For a matched file, book() is called while the statements are still being put
            // together, because the row needs the id it answers. The rows themselves go in
            // together at the end.
            statements.push_back("INSERT INTO deviceBooks (deviceID, path, bookID, title, author) VALUES (1, 'p" +
                                 std::to_string(i) + "', " + (i <= matched ? std::to_string(book(title)) : "NULL") +
                                 ", '" + title + "', 'A')");
        }
        seed(statements);
    }
    // Asks the database and not the page, since the owner is stored some time after chooseOwner()
    // returns. The id is compared as text.
    bool waitForOwner(const std::string& id) {
        return apptest::waitUntil([&] { return sqlite("SELECT personID FROM devices WHERE id = 1") == id; });
    }
    bool rows(std::size_t count) {
        return apptest::waitUntil([&] { return page->loaded() && page->bookRows().size() == count; });
    }

    // Shared with the page through its context, so calling setIDs() on it does what the monitor
    // does when a device comes or goes.
    std::shared_ptr<ConnectedDevices> connected = std::make_shared<ConnectedDevices>();
    std::unique_ptr<QWidget> host;
    std::unique_ptr<DevicePage> page;
};

TEST_F(DevicePageTest, ConnectionAndIdentityLinesFollowTheMonitor) {
    device(1, "G000AB1234");
    connected->setIDs({1});
    open(1);
    ASSERT_TRUE(loaded());
    EXPECT_EQ(page->title()->text(), "Kindle");
    EXPECT_EQ(page->connection()->text(), "Connected now");
    EXPECT_TRUE(page->dot()->isOn());
    // Just the last four characters of the serial are shown: G000AB1234 gives 1234.
    EXPECT_EQ(page->identity()->text(),
              "Kindle \u00B7 serial ending 1234 \u00B7 first connected " +
                  QString::fromStdString(tomery::metadata::text::shortRelativeDate(noon - 86400 * 30, noon)));
    apptest::screenshot(host.get(), "DevicePage-connected");

    // Unplugged: the line changes without reopening the page.
    connected->setIDs({});
    // Read without waiting, so the change has to reach the page before setIDs() returns. The
    // renaming below goes through the database and has to be awaited.
    EXPECT_EQ(page->connection()->text(),
              "Not connected \u00B7 last connected " +
                  QString::fromStdString(tomery::metadata::text::shortRelativeDateTime(noon - 7200, noon)));
    EXPECT_FALSE(page->dot()->isOn());

    // Names are shown as they are, also on buttons, where "&" is no shortcut.
    seed({"UPDATE devices SET name = 'Me & <b>You</b>' WHERE id = 1"});
    ASSERT_TRUE(apptest::waitUntil([&] { return page->title()->text() == "Me & <b>You</b>"; }));
    EXPECT_EQ(page->title()->textFormat(), Qt::PlainText);
    EXPECT_EQ(page->forgetButton()->text(), "Forget Me && <b>You</b>\u2026");
    EXPECT_EQ(page->booksSection()->header(), "On Me & <b>You</b> at Last Connection");

    // A short serial is shown whole.
    page.reset();
    device(2, "X9Z");
    open(2);
    ASSERT_TRUE(loaded());
    EXPECT_TRUE(page->identity()->text().startsWith("Kindle \u00B7 serial ending X9Z \u00B7 first connected "));
}

TEST_F(DevicePageTest, ChoosingAnOwnerGivesTheUnownedBooksWhenTheSettingSaysSo) {
    seed({"INSERT INTO people (id, name, createdAt) VALUES (5, 'ann', 0), (6, 'Bo', 0)"});
    device(1, "S1");
    files(3, 2);
    // One of the matched books already has an owner.
    seed({"INSERT INTO bookOwners (bookID, personID, assignedBy, assignedAt) VALUES (1, 6, 'user', 0)"});
    open(1);
    ASSERT_TRUE(loaded());
    // "None" comes first, then "You", a person the catalog has without this test adding one. The
    // others follow by name whatever their case: by plain byte order "Bo" would come before "ann".
    ASSERT_EQ(page->owner()->count(), 4);
    EXPECT_EQ(page->owner()->itemText(0), "None");
    EXPECT_EQ(page->owner()->itemText(1), "You");
    EXPECT_EQ(page->owner()->itemText(2), "ann");
    EXPECT_EQ(page->owner()->itemText(3), "Bo");
    EXPECT_EQ(page->owner()->currentIndex(), 0);
    EXPECT_TRUE(page->waitingSection()->footer()->text().startsWith("These copy once you say whose Kindle is"));

    page->chooseOwner(5);
    ASSERT_TRUE(waitForOwner("5"));
    // 2 is ann's place in the list (None, You, ann, Bo), not her id, which is 5.
    ASSERT_TRUE(apptest::waitUntil([&] { return page->owner()->currentIndex() == 2; }));
    EXPECT_EQ(page->waitingSection()->footer()->text(),
              "These copy the next time Kindle is connected while Tomery is open.");
    // Book 1 keeps its owner 6, book 2 had none and gets 5, and the third file matches no book, so
    // it adds nothing. The inner query sorts so that the joined text has a fixed order.
    EXPECT_EQ(sqlite("SELECT group_concat(bookID || ':' || personID, ' ') FROM "
                     "(SELECT * FROM bookOwners ORDER BY bookID, personID)"),
              "1:6 2:5");

    // With an owner already, only the owner changes.
    seed({"INSERT INTO deviceBooks (deviceID, path, bookID, title, author) VALUES (1, 'x', " +
          std::to_string(book("Later")) + ", 'Later', 'A')"});
    page->chooseOwner(6);
    ASSERT_TRUE(waitForOwner("6"));
    // Still the two rows from before: "Later" is matched and has no owner, but the device already
    // had one when it was changed, so no books are given out.
    EXPECT_EQ(sqlite("SELECT count(*) FROM bookOwners"), "2");
}

TEST_F(DevicePageTest, ChoosingAnOwnerWithTheSettingOffOnlySetsTheOwner) {
    device(1, "S1");
    files(2, 2);
    // Without this row the setting counts as on, which the test before this one relies on.
    seed({"INSERT INTO settings (key, value) VALUES ('deviceAssignOwners', '0')"});
    open(1);
    ASSERT_TRUE(loaded());
    // The page reads settings through its own model. Choosing an owner before that model has seen
    // the "0" would still act on the default and give the books away.
    ASSERT_TRUE(apptest::waitUntil([&] {
        return !page->findChild<LibrarySettingsModel*>()->snapshot().value(
            tomery::catalog::SettingKeys::deviceAssignOwners());
    }));
    page->chooseOwner(1);
    ASSERT_TRUE(waitForOwner("1"));
    EXPECT_EQ(sqlite("SELECT count(*) FROM bookOwners"), "0");
}

TEST_F(DevicePageTest, RenamesAreStoredTrimmedAndInKeystrokeOrder) {
    device(1, "S1");
    open(1);
    ASSERT_TRUE(loaded());
    // The first write is slowed: a write per keystroke on its own would let it commit last.
    auto devices = engine->devices();
    // Stands in for the page's own write and passes each name on to the store after the delay. It
    // holds the store by value, as the page keeps the function after this statement.
    page->setRename([devices](std::int64_t id, const std::string& name) {
        if (name == "K") std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return devices->renameDevice(id, name);
    });
    QSignalSpy renamed(page.get(), &DevicePage::renamed);
    page->nameField()->setFocus();
    page->nameField()->clear();
    QTest::keyClicks(page->nameField(), "Kin");
    page->nameField()->clear();
    QTest::keyClicks(page->nameField(), "  Kindle X  ");
    // "Kin" makes 3 writes. "  Kindle X  " has 12 characters, but the first two leave only spaces
    // and write nothing, so 10 more follow, the last two for the spaces at the end. 3 + 10 = 13,
    // and clearing the field adds none.
    ASSERT_TRUE(apptest::waitUntil([&] { return renamed.count() == 13; }, std::chrono::seconds(20)));
    EXPECT_EQ(sqlite("SELECT name FROM devices WHERE id = 1"), "Kindle X");
    // The stored name is trimmed, but the field keeps what was typed; putting the trimmed name
    // back would take away a space while the user is still typing.
    EXPECT_EQ(page->nameField()->text(), "  Kindle X  ");
    ASSERT_TRUE(apptest::waitUntil([&] { return page->title()->text() == "Kindle X"; }));

    // An emptied field (or one of spaces) writes nothing; the title keeps the stored name.
    page->nameField()->selectAll();
    QTest::keyClick(page->nameField(), Qt::Key_Backspace);
    QTest::keyClicks(page->nameField(), "  ");
    // There is no event to wait for when nothing is written, so a stray write gets 300 ms to show
    // up.
    QTest::qWait(300);
    EXPECT_EQ(renamed.count(), 13);
    EXPECT_EQ(sqlite("SELECT name FROM devices WHERE id = 1"), "Kindle X");
    EXPECT_EQ(page->title()->text(), "Kindle X");
}

TEST_F(DevicePageTest, WaitingBooksCanBeStopped) {
    device(1, "S1", "1");
    open(1);
    ASSERT_TRUE(loaded());
    EXPECT_TRUE(page->nothingWaiting()->isVisible());
    EXPECT_EQ(page->nothingWaiting()->text(), "Nothing is waiting.");

    const auto kept = book("Kept");
    // A book with a deletion time, queued before the other two. It must not show on the page,
    // though its row in the queue stays.
    const auto gone = book("Gone", "\"deletedAt\"", "5");
    const auto stopped = book("Stopped");
    seed({"INSERT INTO deviceQueue (deviceID, bookID, queuedAt) VALUES (1, " + std::to_string(kept) + ", " +
          std::to_string(noon - 60) + "), (1, " + std::to_string(gone) + ", 1), (1, " + std::to_string(stopped) +
          ", " + std::to_string(noon) + ")"});
    // Three books are queued but two rows appear, as the deleted one is left out. They stand in
    // the order they were queued: Kept a minute before noon, then Stopped, which is why index 1 is
    // used below.
    ASSERT_TRUE(apptest::waitUntil([&] { return page->stopButtons().size() == 2; }));
    EXPECT_FALSE(page->nothingWaiting()->isVisible());
    EXPECT_EQ(page->stopButtons()[1]->toolTip(), "Don\u2019t copy Stopped");
    EXPECT_EQ(page->stopButtons()[1]->text(), "Stop waiting");
    page->stopButtons()[1]->click();
    ASSERT_TRUE(apptest::waitUntil([&] { return page->stopButtons().size() == 1; }));
    EXPECT_EQ(page->stopButtons()[0]->toolTip(), "Don\u2019t copy Kept");
    // Stopping removes just the one row; the deleted book is still queued though the page doesn't
    // show it.
    EXPECT_EQ(sqlite("SELECT group_concat(bookID) FROM deviceQueue"), std::to_string(kept) + "," + std::to_string(gone));
}

TEST_F(DevicePageTest, TheBookListGrowsAHundredAtATimeAndAFilterStartsOver) {
    device(1, "S1");
    files(250, 120);
    open(1);
    ASSERT_TRUE(rows(100));
    EXPECT_EQ(page->booksSection()->header(), "On Kindle at Last Connection");
    EXPECT_EQ(page->filter()->segment(0)->text(), "All 250");
    EXPECT_EQ(page->filter()->segment(1)->text(), "In Tomery 120");
    EXPECT_EQ(page->filter()->segment(2)->text(), "Not in Tomery 130");
    EXPECT_EQ(page->bookRows().front()->title()->text(), "B001");
    ASSERT_TRUE(page->showMoreButton()->isVisible());
    // The button offers the next hundred, or what is left if that is less: 250 - 100 leaves 150,
    // so 100, and after the next step 250 - 200 leaves 50.
    EXPECT_EQ(page->showMoreButton()->text(), "Show 100 More");
    page->showMoreButton()->click();
    ASSERT_TRUE(rows(200));
    EXPECT_EQ(page->showMoreButton()->text(), "Show 50 More");
    page->showMoreButton()->click();
    ASSERT_TRUE(rows(250));
    EXPECT_FALSE(page->showMoreButton()->isVisible());

    // A new filter starts at a hundred again; exactly a hundred under the filter: no button.
    page->filter()->segment(static_cast<int>(DeviceBook::Shown::notInTomery))->click();
    // Checked straight after the click: the limit goes from 250 back to 100 with the filter
    // itself, before the new rows are awaited.
    EXPECT_EQ(page->booksKey().limit, 100);
    ASSERT_TRUE(rows(100));
    EXPECT_EQ(page->bookRows().front()->status()->text(), "Not in Tomery");
    EXPECT_EQ(page->showMoreButton()->text(), "Show 30 More");
    // 130 - 30 leaves exactly 100 files under this filter, as many as are already asked for. The
    // rows go behind the page's back, so it has to follow the database to change its counts and
    // hide the button.
    seed({"DELETE FROM deviceBooks WHERE bookID IS NULL AND path IN "
          "(SELECT path FROM deviceBooks WHERE bookID IS NULL LIMIT 30)"});
    ASSERT_TRUE(apptest::waitUntil([&] { return page->filter()->segment(2)->text() == "Not in Tomery 100"; }));
    EXPECT_FALSE(page->showMoreButton()->isVisible());
    EXPECT_TRUE(page->booksSection()->footer()->text().startsWith("What Kindle held on "));
}

TEST_F(DevicePageTest, ForgettingAsksThenLeavesThePageAndForgets) {
    device(1, "S1");
    files(1, 1);
    // The route points at this device's page beforehand, so that leaving it can be seen as the
    // route becoming empty.
    SettingsRoute::shared().setPage(SettingsPage::device(1));
    open(1);
    ASSERT_TRUE(loaded());
    // The question quotes the number of books, so the counts must have arrived before the button
    // is clicked.
    ASSERT_TRUE(apptest::waitUntil([&] { return page->filter()->segment(0)->text() == "All 1"; }));
    EXPECT_EQ(page->forgetButton()->text(), "Forget Kindle\u2026");
    // The click returns with the question open, so the box must not run a loop of its own;
    // otherwise the lines below would never get to press its button.
    page->forgetButton()->click();
    ASSERT_TRUE(page->question());
    EXPECT_EQ(page->question()->windowTitle(), "Forget \u201CKindle\u201D?");
    EXPECT_EQ(page->question()->text(),
              "Tomery removes its list of 1 book and stops waiting to copy 0 books to it. Reading progress Tomery "
              "already recorded stays. Nothing on the device changes.\n\nIf you connect it again, Tomery treats it "
              "as a new device.");
    apptest::screenshot(page->question(), "DevicePage-forget");
    const auto buttons = page->question()->buttons();
    ASSERT_EQ(buttons.size(), 2);
    // The order of buttons in a message box depends on the platform, so the button is found by its
    // role here and by its text below, not by its place.
    EXPECT_EQ(page->question()->buttonRole(buttons[0]) == QMessageBox::DestructiveRole ? buttons[0]->text()
                                                                                       : buttons[1]->text(),
              "Forget");
    for (auto* button : buttons)
        if (button->text() == "Forget") button->click();
    ASSERT_TRUE(apptest::waitUntil([&] { return !SettingsRoute::shared().page(); }));
    ASSERT_TRUE(apptest::waitUntil([&] { return sqlite("SELECT count(*) FROM devices") == "0"; }));
    EXPECT_EQ(sqlite("SELECT count(*) FROM deviceBooks"), "0");
    // The row gone: the page empties.
    ASSERT_TRUE(apptest::waitUntil([&] { return !page->device(); }));
    EXPECT_TRUE(page->title()->text().isEmpty());
}

TEST_F(DevicePageTest, ForgetMessageCountsInWords) {
    // Thousands are grouped, so 1250 reads "1,250".
    EXPECT_EQ(DevicePage::forgetMessage(1250, 1).left(70),
              QString("Tomery removes its list of 1,250 books and stops waiting to copy 1 book to it.").left(70));
}

TEST_F(DevicePageTest, WithoutALibraryNothingChanges) {
    device(1, "S1");
    // Opened without an engine: typing a name, choosing an owner and forgetting must all do
    // nothing, and forget() must not leave the page either.
    open(1, false);
    QTest::keyClicks(page->nameField(), "Mine");
    page->chooseOwner(1);
    SettingsRoute::shared().setPage(SettingsPage::device(1));
    page->forget();
    EXPECT_EQ(SettingsRoute::shared().page(), SettingsPage::device(1));
    // Gives a stray write 200 ms to arrive before the row is compared. The "-" stands for no
    // owner, since joining text with NULL would make the whole result NULL.
    QTest::qWait(200);
    EXPECT_EQ(sqlite("SELECT name || '|' || ifnull(personID, '-') FROM devices"), "Kindle|-");
}
