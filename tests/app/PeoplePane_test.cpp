// The People pane over a real catalog: who is listed and in what order, their detail and count lines, the books of
// nobody, the new-book owner picker, and adding a person through the sheet.
#include "SettingsTestSupport.hpp"
#include "TestSupport.hpp"

#include "Tomery/Settings/PeoplePane.hpp"
#include "Tomery/Settings/PersonPage.hpp"
#include "Tomery/Settings/SettingsWindow.hpp"

#include "Platform/GuiClock.hpp"

#include <QMessageBox>
#include <QPointer>

#include <QSignalSpy>
#include <QTest>

using namespace tomery::app;
using tomery::catalog::BookFilter;
using tomery::catalog::DeviceSummary;
using tomery::catalog::PersonCount;

// Drives the pane in two settings: alone, through show(), and inside the real settings window,
// through openWindow(). Tests seed rows with SQL, wait until the pane has loaded them, and compare
// its rows, its picker and the sheet for a new person with the catalog. Loading and saving finish
// later than the call that starts them, so results are polled for or awaited through a signal.
// Links into the library end up in a list the fixture keeps, and the open page is read from the
// shared SettingsRoute, which outlives a test and is therefore cleared after the views are gone.
class PeoplePaneTest : public apptest::SettingsTest {
protected:
    void destroyViews() override {
        window.reset();
        pane.reset();
        SettingsRoute::shared().setPage(std::nullopt);
    }
    PeoplePane& show(bool withEngine = true) {
        // The context is changed before the pane is built from it, so a click on a library link
        // adds its filter to the fixture's list instead of opening anything.
        auto made = context(withEngine);
        made.showInLibrary = [this](const BookFilter& place) { shown.push_back(place); };
        pane = std::make_unique<PeoplePane>(made);
        pane->resize(620, 700);
        pane->show();
        return *pane;
    }
    // The text of every label under the widget, in creation order.
    static QStringList texts(QWidget* widget) {
        // Labels without text are skipped, so a position in the result counts filled labels only.
        // Hidden labels that have text are included.
        QStringList found;
        for (auto* label : widget->findChildren<QLabel*>())
            if (!label->text().isEmpty()) found << label->text();
        return found;
    }
    static QStringList items(QComboBox* box) {
        QStringList found;
        for (int i = 0; i < box->count(); ++i) found << box->itemText(i);
        return found;
    }
    // Waits for exactly this many rows, the user's own included: a catalog with nobody added has
    // one.
    bool listed(std::size_t people) {
        return apptest::waitUntil([&] { return pane->personRows().size() == people; });
    }

    // The real settings window on the People pane, over the test's library.
    SettingsWindow& openWindow() {
        // Has to be set before the window is built, so that the window opens on this pane.
        preferences->set("settingsPane", std::string("people"));
        SettingsWindow::Setup setup;
        // Hands over a plain pointer; the engine stays with the fixture and has to outlive the
        // window.
        setup.engine = &*engine;
        setup.preferences = preferences.get();
        setup.workers = workers;
        setup.settingsWrites = writes;
        setup.gui = std::make_shared<tomery::platform::GuiExecutor>();
        setup.clock = std::make_shared<tomery::platform::GuiClock>();
        window = std::make_unique<SettingsWindow>(std::move(setup));
        window->show();
        return *window;
    }

    std::unique_ptr<SettingsWindow> window;
    std::unique_ptr<PeoplePane> pane;
    std::vector<BookFilter> shown;
};

TEST_F(PeoplePaneTest, ListsEveryoneWithDevicesLikesAndCounts) {
    // The ids run against the expected order on purpose: neither sorting by id (Bert, anna, Ada)
    // nor by bytes (Ada, Bert, anna) gives the right list. Bert's likes are blanks around a line
    // break and have to count as nothing written.
    seed({"INSERT INTO people (id, name, likes, createdAt) VALUES (2, 'Bert', ' \n ', 0), (3, 'anna', '', 0), "
          "(4, 'Ada', '  sea stories ', 0)",
          // Ada owns 1,234 books, two of them together with Bert; one more book of hers is in Recently Deleted.
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1240) "
          "INSERT INTO books (id, path, fileSize, fileModified, title, sortTitle, author, authorSort, addedAt) "
          "SELECT i, '/b/' || i || '.epub', 1, 1, 'T' || i, 'T' || i, 'A', 'A', 1 FROM n",
          "UPDATE books SET deletedAt = 5 WHERE id = 1235",
          "UPDATE books SET isMissing = 1 WHERE id = 1236",
          "INSERT INTO bookOwners (bookID, personID, assignedBy, assignedAt) "
          "SELECT id, 4, 'user', 0 FROM books WHERE id <= 1235",
          "INSERT INTO bookOwners (bookID, personID, assignedBy, assignedAt) VALUES (1, 2, 'user', 0), "
          "(2, 2, 'user', 0), (1236, 2, 'user', 0)",
          "INSERT INTO devices (serial, kind, name, model, personID, firstSeenAt, lastSeenAt) VALUES "
          "('a', 'kindle', 'Oasis', 'Kindle Oasis', 4, 0, 10), ('b', 'kindle', 'Paperwhite', 'Kindle', 4, 0, 20), "
          "('c', 'kindle', 'Scribe', 'Kindle Scribe', NULL, 0, 30), ('d', 'kindle', 'Mine', 'Kindle', 1, 0, 5)"});
    show();
    ASSERT_TRUE(listed(4));

    struct Row {
        std::int64_t id;
        QString name, avatar, detail, count;
    };
    // The user comes first, then the others by name without regard to case. Ada is given books 1
    // to 1235 and loses the deleted 1235, which leaves 1,234. Bert is given 1, 2 and 1236 and
    // loses the missing 1236, which leaves 2, both shared with Ada. Ada's devices run from the
    // last seen (20) to the earlier one (10), and the Scribe, which has no owner, is on nobody's
    // line.
    const std::vector<Row> expected = {{1, "You", "Y", "Mine \u00B7 nothing written yet", "0 books"},
                                       {4, "Ada", "A", "Paperwhite \u00B7 Oasis \u00B7 likes sea stories",
                                        "1,234 books \u00B7 2 shared"},
                                       {3, "anna", "A", "nothing written yet", "0 books"},
                                       {2, "Bert", "B", "nothing written yet", "2 books \u00B7 2 shared"}};
    const auto rows = pane->personRows();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name.toStdString());
        EXPECT_EQ(rows[i]->accessibleName(), expected[i].name);
        const auto* avatar = rows[i]->findChild<PersonAvatar*>();
        ASSERT_TRUE(avatar);
        EXPECT_EQ(avatar->shown(), expected[i].avatar);
        EXPECT_EQ(avatar->isSelf(), i == 0);
        // The first three filled labels of a row are name, detail and count, in that order; later
        // ones are not compared.
        EXPECT_EQ(texts(rows[i]).mid(0, 3), (QStringList{expected[i].name, expected[i].detail, expected[i].count}));
        EXPECT_EQ(rows[i]->page(), SettingsPage::person(expected[i].id));
    }
    // Books 1237 to 1240 belong to nobody; the deleted and the missing one count nowhere.
    EXPECT_EQ(pane->nobodyCount()->text(), "4 books");
    // The picker lists people in the same order as the rows, after the entry for nobody.
    EXPECT_EQ(items(pane->newBookOwner()), (QStringList{"Nobody Yet", "You", "Ada", "anna", "Bert"}));
    EXPECT_EQ(pane->newBookOwner()->currentText(), "Nobody Yet");
    EXPECT_EQ(apptest::markupLabels(pane.get()), QStringList{}) << "names, likes and devices show as typed";
    apptest::screenshot(pane.get(), "settings-people-pane");
}

TEST_F(PeoplePaneTest, LinesFollowTheLocaleAndShowTextAsItIs) {
    // These line builders are static and need neither a pane nor a catalog. One book takes the
    // singular, and a shared count of 0 is left out.
    const PersonCount one{.id = 2, .name = "Ann", .likes = "<b>bold</b>", .isSelf = false, .books = 1, .shared = 0};
    DeviceSummary device;
    device.id = 1;
    device.name = "<i>Oasis</i>";
    device.personID = 2;
    EXPECT_EQ(PeoplePane::detailLine(one, {device}), "<i>Oasis</i> \u00B7 likes <b>bold</b>");
    EXPECT_EQ(PeoplePane::countLine(one), "1 book");
    // The avatar takes the first character as a reader sees it, in upper case. An e followed by a
    // combining accent stays together, and the emoji, two UTF-16 units in a QString, is not cut in
    // half. An empty name gives an empty avatar.
    const std::vector<std::pair<QString, QString>> avatars = {{"\u00E9mile", "\u00C9"}, {"", ""},
                                                              {"e\u0301mile", "E\u0301"}, {"\U0001F600x", "\U0001F600"}};
    for (const auto& [name, text] : avatars) EXPECT_EQ(PersonAvatar::text(name, false), text) << name.toStdString();
    // For the user the letter comes from "You", whatever the name says.
    EXPECT_EQ(PersonAvatar::text("Zed", true), "Y");
    // Only the digit grouping follows the locale, 1234 becoming 1.234; the words stay as they are.
    useLocale("de_DE");
    EXPECT_EQ(PeoplePane::countLine({.id = 2, .name = "Ann", .likes = "", .isSelf = false, .books = 1234, .shared = 1000}),
              "1.234 books \u00B7 1.000 shared");
}

TEST_F(PeoplePaneTest, TheOwnerPickerStoresItsChoiceAndNamesAStrayOwner) {
    seed({"INSERT INTO people (id, name, createdAt) VALUES (7, 'Ann', 0)",
          "INSERT INTO settings (key, value) VALUES ('newBookOwner', '99')"});
    show();
    // Four entries mean that both the people and the setting have arrived: nobody, the user, Ann,
    // and the extra one for the stored id 99, which no person has.
    ASSERT_TRUE(apptest::waitUntil([&] { return pane->newBookOwner()->count() == 4; }));
    EXPECT_EQ(items(pane->newBookOwner()), (QStringList{"Nobody Yet", "You", "Ann", "Unknown (99)"}));
    EXPECT_EQ(pane->newBookOwner()->currentText(), "Unknown (99)");

    // Index 2 is Ann, but what gets stored is her id, 7. Emitting the signal does not move the box
    // itself, so the text checked below comes from the pane's own update.
    pane->newBookOwner()->activated(2);
    ASSERT_TRUE(waitForStored("newBookOwner", "7"));
    ASSERT_TRUE(apptest::waitUntil([&] { return pane->newBookOwner()->currentText() == "Ann"; }));
    // The extra entry goes once the setting names a listed person.
    EXPECT_EQ(pane->newBookOwner()->count(), 3);
    pane->newBookOwner()->activated(0);
    // Nobody is stored as 0, not by removing the setting.
    ASSERT_TRUE(waitForStored("newBookOwner", "0"));

    pane->showNobody()->click();
    ASSERT_EQ(shown.size(), 1u);
    BookFilter nobody;
    nobody.scope = BookFilter::Scope::nobody();
    EXPECT_EQ(shown[0], nobody);
}

TEST_F(PeoplePaneTest, AddingOpensTheNewPersonOrSaysWhyNot) {
    show();
    ASSERT_TRUE(listed(1));
    auto* sheet = pane->startAdding();
    EXPECT_FALSE(sheet->addButton()->isEnabled());
    sheet->nameField()->setText(" \t ");
    EXPECT_FALSE(sheet->addButton()->isEnabled());
    sheet->nameField()->setText("  Ada  ");
    EXPECT_TRUE(sheet->addButton()->isEnabled());
    QTest::keyClick(sheet->nameField(), Qt::Key_Return);
    // The route changes when the save has been answered, so the new row can be read right after
    // this.
    ASSERT_TRUE(apptest::waitUntil([&] { return SettingsRoute::shared().page().has_value(); }));
    // The columns are joined by bars: id 2, the trimmed name, empty likes, and 0 for not being the
    // user.
    EXPECT_EQ(sqlite("SELECT id, name, likes, isSelf FROM people WHERE id > 1"), "2|Ada||0");
    EXPECT_EQ(SettingsRoute::shared().page(), SettingsPage::person(2));
    // The sheet goes a little later than the route changes, so this is waited for too.
    EXPECT_TRUE(apptest::waitUntil([&] { return !pane->sheet(); }));
    ASSERT_TRUE(listed(2));

    sheet = pane->startAdding();
    EXPECT_TRUE(sheet->nameField()->text().isEmpty());
    EXPECT_FALSE(sheet->problem()->isVisible());
    // One spy serves both refusals below, so the second wait is for a count of 2.
    QSignalSpy settled(sheet, &AddPersonSheet::settled);
    sheet->nameField()->setText("ada");
    sheet->addButton()->click();
    ASSERT_TRUE(apptest::waitUntil([&] { return settled.count() == 1; }));
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(sheet->problem()->isVisible());
    // Names are compared without regard to case, so this one clashes with Ada; the message quotes
    // it as typed.
    EXPECT_EQ(sheet->problem()->text(), "someone is already called \u201Cada\u201D");
    EXPECT_EQ(sheet->nameField()->text(), "ada");
    // A name of line breaks passes the sheet and the store refuses it.
    sheet->nameField()->setText("\n");
    // Calling add() directly leaves the button's state out of it.
    sheet->add();
    ASSERT_TRUE(apptest::waitUntil([&] { return settled.count() == 2; }));
    EXPECT_EQ(sheet->problem()->text(), "a person needs a name");
    EXPECT_EQ(sqlite("SELECT count(*) FROM people"), "2");
}

// Inside the settings window the sheet's answer and the page's removal change the route that rebuilds the very
// column they live in.
TEST_F(PeoplePaneTest, InTheSettingsWindowAPersonIsAddedOpenedAndRemoved) {
    auto& w = openWindow();
    PeoplePane* people = nullptr;
    // The pane is looked up again on every poll, because the window may replace it and an older
    // pointer would then dangle.
    ASSERT_TRUE(apptest::waitUntil([&] {
        people = w.findChild<PeoplePane*>();
        return people && people->personRows().size() == 1;
    }));
    QTest::mouseClick(people->addPersonButton(), Qt::LeftButton);
    // A QPointer turns null when the sheet is destroyed, so its end can be polled for without
    // touching freed memory.
    QPointer<AddPersonSheet> sheet = people->sheet();
    ASSERT_TRUE(sheet);
    // Any space character, not only spaces and tabs, leaves nothing to add.
    sheet->nameField()->setText(QString::fromUtf8(" \u00A0\u2003\t"));
    EXPECT_FALSE(sheet->addButton()->isEnabled());
    sheet->nameField()->clear();
    QTest::keyClicks(sheet->nameField(), " Ada ");
    QTest::mouseClick(sheet->addButton(), Qt::LeftButton);
    ASSERT_TRUE(apptest::waitUntil([&] { return w.findChild<PersonPage*>() != nullptr; }));
    EXPECT_EQ(w.shownPage(), SettingsPage::person(2));
    EXPECT_TRUE(apptest::waitUntil([&] { return sheet.isNull(); }));
    EXPECT_EQ(sqlite("SELECT id, name FROM people WHERE id > 1"), "2|Ada");

    auto* page = w.findChild<PersonPage*>();
    // The page gets its person after it is built, so the button is waited for before the mouse
    // goes to it.
    ASSERT_TRUE(apptest::waitUntil([&] { return page->removeButton()->isVisible(); }));
    apptest::screenshot(&w, "settings-person-page");
    QTest::mouseClick(page->removeButton(), Qt::LeftButton);
    // The question is already there when the click returns. A dialog run in an event loop of its
    // own would hold the test at the click.
    ASSERT_TRUE(page->question());
    QAbstractButton* confirm = nullptr;
    // The button is found by its text, so a changed wording fails at the check below instead of
    // clicking another button.
    for (auto* button : page->question()->buttons())
        if (button->text() == "Remove") confirm = button;
    ASSERT_TRUE(confirm);
    QTest::mouseClick(confirm, Qt::LeftButton);
    ASSERT_TRUE(apptest::waitUntil([&] { return sqlite("SELECT count(*) FROM people") == "1"; }));
    // The page took the old pane's place, so the pane is fetched anew and has to list the user
    // alone.
    ASSERT_TRUE(apptest::waitUntil([&] {
        people = w.findChild<PeoplePane*>();
        return people && people->personRows().size() == 1;
    }));
    EXPECT_EQ(w.shownPage(), std::nullopt);
    EXPECT_EQ(w.findChild<PersonPage*>(), nullptr);
    apptest::screenshot(&w, "settings-people-pane");
}

TEST_F(PeoplePaneTest, WithoutALibraryAddingDoesNothing) {
    show(false);
    auto* sheet = pane->startAdding();
    sheet->nameField()->setText("Ada");
    sheet->add();
    QTest::qWait(200);
    // The sheet stays open and shows no problem, as nothing was tried. The count reads 0 and not
    // even the user is listed.
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_FALSE(sheet->problem()->isVisible());
    EXPECT_EQ(pane->nobodyCount()->text(), "0 books");
    EXPECT_TRUE(pane->personRows().empty());
}
