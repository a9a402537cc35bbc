// The library panes of the settings window over a real catalog: Files (staged layout, Move Books, the refused
// location), Backups & Trash (latest backup, Back Up Now, the Recently Deleted totals, the restore sheet), Browsing
// (UI preferences) and Metadata (examples, languages, the AI fixes row).
#include "SettingsTestSupport.hpp"
#include "TestSupport.hpp"

#include "Tomery/Settings/BackupsPane.hpp"
#include "Tomery/Settings/BrowsingPane.hpp"
#include "Tomery/Settings/FilesPane.hpp"
#include "Tomery/Settings/MetadataPane.hpp"
#include "Tomery/Common/WalkTargetQueries.hpp"

#include "Catalog/Settings/UserFolders.hpp"
#include "Catalog/Stores/BackupStore.hpp"
#include "LibraryFS/Files/MovePlan.hpp"

#include <QTest>

#include <chrono>
#include <filesystem>
#include <fstream>

using namespace tomery::app;
namespace fs = std::filesystem;

// Drives the panes through their controls and through direct edits of the catalog, then checks
// both the text a pane shows and the row a separate `sqlite3` process reads. A changed setting
// goes through an ordered queue on worker threads and reaches the pane later, so tests wait for
// the stored value or the new text before they go on. Layout choices are first staged under keys
// ending in `.pending`, and Move Books turns them into settings in effect. Browsing preferences
// sit in memory and are checked without a wait. The table tests call the static text functions and
// build no pane.
class SettingsPanesTest : public apptest::SettingsTest {
protected:
    // The walk flag is shared by the whole process, so it is cleared here and not at the end of
    // the test that sets it: a failed ASSERT leaves a test early and would otherwise pass the flag
    // on to the next one.
    void TearDown() override {
        WalkTargets::setActiveForTesting(false);
        SettingsTest::TearDown();
    }
    // The context carries raw pointers to the fixture's engine and preferences, so the pane must
    // be gone before TearDown. Holding the result in a local of the test body takes care of that.
    template <class Pane>
    std::unique_ptr<Pane> show(bool withEngine = true) {
        auto pane = std::make_unique<Pane>(context(withEngine));
        pane->resize(620, 700);
        pane->show();
        return pane;
    }
    // A deleted or kept book with a file size and file rows.
    void bookWith(std::int64_t fileSize, std::vector<std::int64_t> files, bool deleted) {
        const auto id = book("Book" + std::to_string(lastBook + 1));
        // The book's own size is set apart from the sizes of its files because the totals prefer
        // the file rows: 5000 with files of 1000 and 2000 counts as 3000, while 4000 without files
        // counts as 4000.
        seed({"UPDATE books SET fileSize = " + std::to_string(fileSize) +
              ", deletedAt = " + (deleted ? "1700000100" : "NULL") + " WHERE id = " + std::to_string(id)});
        // The path joins the book's id and the file's index, so no two rows share one: a book with
        // id 7 and two files gets `/f/7-0` and `/f/7-1`.
        for (std::size_t i = 0; i < files.size(); ++i)
            seed({"INSERT INTO bookFiles (bookID, format, path, size, modified) VALUES (" + std::to_string(id) +
                  ", 'epub', '/f/" + std::to_string(id) + "-" + std::to_string(i) + "', " +
                  std::to_string(files[i]) + ", 1)"});
    }
};

TEST_F(SettingsPanesTest, FilesShowsTheDefaultsOfAnEmptyTable) {
    auto pane = show<FilesPane>();
    // The tooltip carries the whole path. With no stored location it is the default folder under
    // the user's documents.
    EXPECT_EQ(pane->location()->toolTip().toStdString(),
              (tomery::catalog::UserFolders::documents() / "Tomery Library").string());
    QStringList presets;
    // Four entries and no "Custom": that fifth one exists just while the pattern matches none of
    // the presets.
    for (int i = 0; i < pane->structure()->count(); ++i) presets << pane->structure()->itemText(i);
    EXPECT_EQ(presets, (QStringList{"Author / Series / Title", "Author / Title", "Series / Title", "Title"}));
    EXPECT_EQ(pane->structure()->currentText(), "Author / Series / Title");
    EXPECT_EQ(pane->pattern()->text(), "{author}/{series}/{index} - {title}");
    EXPECT_FALSE(pane->plainLetters()->isChecked());
    QStringList limits;
    for (int i = 0; i < pane->limit()->count(); ++i) limits << pane->limit()->itemText(i);
    // Later tests choose limits by position in this list, so its order matters: index 3 is "64
    // characters" and is stored as `64`.
    EXPECT_EQ(limits, (QStringList{"No limit", "150 characters", "100 characters", "64 characters"}));
    EXPECT_EQ(pane->limit()->currentText(), "No limit");
    EXPECT_TRUE(pane->keepUpdated()->isChecked());
    EXPECT_TRUE(pane->writeCovers()->isChecked());
    // Nothing is staged and no move is waiting, so the row is hidden. `isVisibleTo` asks about the
    // button relative to the pane, whatever the state of the window on screen.
    EXPECT_FALSE(pane->moveBooks()->isVisibleTo(pane.get()));
    EXPECT_EQ(pane->librarySection()->footer()->text().toStdString(),
              "Use {author} {series} {index} {title} {year} {language}, with / between folders. Example: "
              "Ansel D\u2019Varrick/Harrow\u2013Delane/01 - The Salt Lantern/The Salt Lantern.epub");
    apptest::screenshot(pane.get(), "settings-files-pane");
}

TEST_F(SettingsPanesTest, FilesExamplesFollowTheStagedLayout) {
    // The pattern names folders, and the file name `{title}.epub` is added after them, so
    // `{title}` alone gives the title twice. Plain letters turn the curly apostrophe into a
    // straight one. In the last case the whole path has 57 characters, so a limit of 64 cuts
    // nothing.
    const std::vector<std::tuple<std::string, bool, std::int64_t, std::string>> cases = {
        {"{author}/{series}/{index} - {title}", false, 0,
         "Ansel D\u2019Varrick/Harrow\u2013Delane/01 - The Salt Lantern/The Salt Lantern.epub"},
        {"{title}", false, 0, "The Salt Lantern/The Salt Lantern.epub"},
        {"{author}/{year}", true, 0, "Ansel D'Varrick/1969/The Salt Lantern.epub"},
        {"{series}/{index} - {title}", false, 64, "Harrow\u2013Delane/01 - The Salt Lantern/The Salt Lantern.epub"},
    };
    for (const auto& [pattern, plain, limit, expected] : cases)
        EXPECT_EQ(FilesPane::example(pattern, plain, limit), expected) << pattern;
}

TEST_F(SettingsPanesTest, FilesPatternPresetsCustomAndMoveBooks) {
    auto pane = show<FilesPane>();
    // `setFocus` takes effect once the window is active, so the test waits for that before it
    // types.
    ASSERT_TRUE(QTest::qWaitForWindowActive(pane.get()));
    pane->pattern()->setFocus();
    // With the old pattern selected, the first key replaces it; otherwise the new text would be
    // added to what is there.
    pane->pattern()->selectAll();
    QTest::keyClicks(pane->pattern(), "{author}/{year}");
    // The typed pattern lands under the `.pending` key and not in the setting in effect. Partly
    // typed text can't equal the full pattern, so the wait ends once the last key has been stored.
    ASSERT_TRUE(waitForStored("folderStructure.pending", "{author}/{year}"));
    ASSERT_TRUE(apptest::waitUntil([&] { return pane->structure()->currentText() == "Custom"; }));
    // `{author}/{year}` is no preset, so "Custom" joins the four entries. Typing `{title}` below
    // matches a preset again and takes it away.
    EXPECT_EQ(pane->structure()->count(), 5);
    EXPECT_TRUE(pane->moveBooks()->isVisibleTo(pane.get()));
    // The example in the footer is worked out from the staged pattern, before a book has moved.
    EXPECT_NE(pane->librarySection()->footer()->text().indexOf("Ansel D\u2019Varrick/1969/The Salt Lantern.epub"), -1);

    pane->pattern()->selectAll();
    QTest::keyClicks(pane->pattern(), "{title}");
    ASSERT_TRUE(apptest::waitUntil([&] { return pane->structure()->currentText() == "Title"; }));
    EXPECT_EQ(pane->structure()->count(), 4);

    // Choosing the preset that applies withdraws the change and the row goes.
    pane->structure()->activated(0);
    // Waits for the row to be gone: `stored` gives none when the query prints nothing. The first
    // preset equals the pattern in effect, so the staged row is deleted and not stored with an
    // equal value.
    ASSERT_TRUE(waitForStored("folderStructure.pending", std::nullopt));
    ASSERT_TRUE(apptest::waitUntil([&] { return !pane->moveBooks()->isVisibleTo(pane.get()); }));

    // Move Books applies what waits and moves the managed books.
    book("Managed", "\"isManaged\"", "1");
    // `activated` is the signal a person's choice sends. `setCurrentIndex` would change the shown
    // entry without sending it, and nothing would be staged.
    pane->limit()->activated(3);
    ASSERT_TRUE(waitForStored("fileNameLimit.pending", "64"));
    // The table holds the staged value before the pane has heard of it, so the test waits for the
    // button before it clicks.
    ASSERT_TRUE(apptest::waitUntil([&] { return pane->moveBooks()->isVisibleTo(pane.get()); }));
    QTest::mouseClick(pane->moveBooks(), Qt::LeftButton);
    ASSERT_TRUE(waitForStored("fileNameLimit", "64"));
    // Read once, without a wait: the new value and the removal of the staged one have to become
    // visible together.
    EXPECT_EQ(stored("fileNameLimit.pending"), std::nullopt);
    ASSERT_TRUE(apptest::waitUntil([&] { return sqlite("SELECT count(*) FROM jobs WHERE title = 'Moving your library'") == "1"; }));
    // With the staged limit applied and the move over, there is nothing left for the row to offer.
    // The pop-up then shows 64 from the setting in effect.
    ASSERT_TRUE(apptest::waitUntil([&] { return !pane->moveBooks()->isVisibleTo(pane.get()); }));
    EXPECT_EQ(pane->limit()->currentText(), "64 characters");
}

// A move left waiting (its plan on disk, its settings already in effect) shows the row; Move Books finishes it
// without changing a setting, and the row goes when the move ends.
TEST_F(SettingsPanesTest, FilesRowGoesWhenAWaitingMoveEnds) {
    book("Managed", "\"isManaged\"", "1");
    const auto plan = folder / "data" / std::string(tomery::libraryfs::MovePlan::fileName);
    // The plan names the library folder already in effect and its two other parts are empty. No
    // setting is staged either, so the plan file is the one thing that can make the row appear.
    const tomery::libraryfs::MovePlan waiting{engine->settings()->settings()->libraryFolder().string(), {}, {}};
    // `save` gives a value that tests false when it succeeds. The plan has to be on disk before
    // the pane is built, as a move left from an earlier run would be.
    ASSERT_FALSE(waiting.save(plan));
    auto pane = show<FilesPane>();
    ASSERT_TRUE(apptest::waitUntil([&] { return pane->moveBooks()->isVisibleTo(pane.get()); }));

    QTest::mouseClick(pane->moveBooks(), Qt::LeftButton);
    // The plan file disappears when the move is finished, so its absence is the sign to wait for
    // before looking at the row and the job.
    ASSERT_TRUE(apptest::waitUntil([&] { return !fs::exists(plan); }));
    EXPECT_TRUE(apptest::waitUntil([&] { return !pane->moveBooks()->isVisibleTo(pane.get()); }))
        << "the row follows the move's end, not only a change of the settings";
    EXPECT_EQ(sqlite("SELECT state FROM jobs WHERE title = 'Moving your library'"), "1");
}

TEST_F(SettingsPanesTest, FilesRefusesAFolderTheLocationKeyRefusesAndStagesNothing) {
    auto pane = show<FilesPane>();
    const auto data = tomery::catalog::UserFolders::dataDirectory();
    // Four kinds of refusal: the data directory itself, a folder inside it, the root of the disk,
    // and a relative path.
    for (const auto& refused : {data.string(), (data / "Library").string(), std::string("/"), std::string("books")}) {
        pane->chooseFolder(QString::fromStdString(refused));
        EXPECT_TRUE(pane->refusal()->isVisibleTo(pane.get())) << refused;
        EXPECT_FALSE(pane->refusal()->text().isEmpty()) << refused;
    }
    // The relative `books` came last, so the text still shown is the one that asks for a full
    // path.
    EXPECT_NE(pane->refusal()->text().indexOf("full path"), -1);
    // Atomic because a worker thread sets it while the test thread polls it.
    std::atomic<bool> drained{false};
    // The queue runs its tasks in order, so once this marker has run, a write posted by the
    // refused choices would have run too. Without it the missing row below could just mean that
    // the write was still on its way.
    writes->post([&] { drained = true; });
    ASSERT_TRUE(apptest::waitUntil([&] { return drained.load(); }));
    EXPECT_EQ(stored("libraryLocation.pending"), std::nullopt);

    // The test doesn't create this folder: a location can be staged before it exists.
    const auto chosen = folder / "Elsewhere";
    pane->chooseFolder(QString::fromStdString(chosen.string()));
    EXPECT_FALSE(pane->refusal()->isVisibleTo(pane.get()));
    ASSERT_TRUE(waitForStored("libraryLocation.pending", chosen.string()));
    // The pane shows the staged location, although the library is still at the old one.
    ASSERT_TRUE(apptest::waitUntil([&] { return pane->location()->toolTip().toStdString() == chosen.string(); }));

    // "Choose…" opens a dialog that doesn't block.
    pane->chooseLocation();
    // Reaching this line shows that `chooseLocation` returned while the dialog was open; a dialog
    // with its own event loop would hold the test in the call.
    ASSERT_NE(pane->locationDialog(), nullptr);
    EXPECT_EQ(pane->locationDialog()->windowModality(), Qt::NonModal);
    EXPECT_EQ(pane->locationDialog()->fileMode(), QFileDialog::Directory);
    pane->locationDialog()->close();
}

TEST_F(SettingsPanesTest, FilesWriteCoversIsDisabledWhileFilesAreNotKeptUpdated) {
    auto pane = show<FilesPane>();
    QTest::mouseClick(pane->keepUpdated(), Qt::LeftButton);
    ASSERT_TRUE(waitForStored("keepFilesUpdated", "0"));
    ASSERT_TRUE(apptest::waitUntil([&] { return !pane->writeCovers()->isEnabled(); }));
    // Disabling the box leaves its check in place, so the choice isn't lost while it can't be
    // changed.
    EXPECT_TRUE(pane->writeCovers()->isChecked());
}

TEST_F(SettingsPanesTest, BackupTextsTable) {
    using tomery::catalog::BackupRecord;
    using tomery::catalog::DeletedTotals;
    // A time of zero or less means there is no backup, whatever size stands beside it: -3 with
    // 5000 bytes still reads "None yet".
    EXPECT_EQ(backuptexts::latestText(BackupRecord{0, 0}), "None yet");
    EXPECT_EQ(backuptexts::latestText(BackupRecord{0, 5000}), "None yet");
    EXPECT_EQ(backuptexts::latestText(BackupRecord{-3, 5000}), "None yet");
    // The date part is built with `dateText` itself, so the check doesn't depend on the machine's
    // time zone. Just the separator and the size are spelled out.
    const auto made = std::chrono::system_clock::from_time_t(1765000000);
    EXPECT_EQ(backuptexts::latestText(BackupRecord{1765000000, 2048}), backuptexts::dateText(made) + " \u00b7 2 KB");
    // `rfind` with position 0 can match at the start alone, so this tests for a prefix; the time
    // of day after "today" is left open.
    EXPECT_EQ(backuptexts::dateText(std::chrono::system_clock::now()).rfind("today", 0), 0u)
        << backuptexts::dateText(std::chrono::system_clock::now());
    // Count first, then bytes. No books reads "Empty", while books without bytes read "Zero KB".
    // Units go by thousands: 5,600,000 bytes are 5.6 MB, where steps of 1024 would give about 5.3.
    const std::vector<std::pair<DeletedTotals, std::string>> totals = {
        {{0, 0}, "Empty"}, {{1, 3000}, "1 book \u00b7 3 KB"}, {{2, 0}, "2 books \u00b7 Zero KB"},
        {{1234, 5'600'000}, "1,234 books \u00b7 5.6 MB"}};
    for (const auto& [value, text] : totals) EXPECT_EQ(backuptexts::totalsText(value), text);
    EXPECT_EQ(backuptexts::emptyTitle(1), "Delete 1 book for good?");
    EXPECT_EQ(backuptexts::emptyTitle(2), "Delete 2 books for good?");
    EXPECT_EQ(backuptexts::emptyTitle(1234), "Delete 1,234 books for good?");
}

TEST_F(SettingsPanesTest, BackupsShowsSettingsAndBacksUpNow) {
    seed({"INSERT INTO settings VALUES ('backupKeep', '10')"});
    auto pane = show<BackupsPane>();
    EXPECT_EQ(pane->latest()->text(), "None yet");
    // The stored rows arrive after the pane is built. Waiting for them makes the next check one of
    // the seeded 10, shown as "Last 14 backups", and not of the defaults shown before loading.
    ASSERT_TRUE(apptest::waitUntil([&] { return !pane->library().rows().empty(); }));
    EXPECT_EQ(pane->keep()->currentText(), "Last 14 backups");
    EXPECT_TRUE(pane->daily()->isChecked());
    EXPECT_EQ(pane->destination()->currentText(), "Recently Deleted, for 30 days");

    QTest::mouseClick(pane->backUpButton(), Qt::LeftButton);
    // The day in the name comes from the store's own function, so the test follows its format.
    const auto file = folder / "data" / "Backups" /
                      ("tomery-" + tomery::catalog::BackupStore::dayText(std::chrono::system_clock::now()) + ".sqlite");
    ASSERT_TRUE(apptest::waitUntil([&] { return fs::exists(file); })) << file;
    EXPECT_EQ(sqlite("SELECT count(*) FROM jobs WHERE title = 'Backing up the catalog'"), "1");
    // The file can exist before the pane has heard of the backup, so the text needs its own wait.
    // The separator checked next shows that both a date and a size are there.
    ASSERT_TRUE(apptest::waitUntil([&] { return pane->latest()->text() != "None yet"; }));
    EXPECT_NE(pane->latest()->text().indexOf(" \u00b7 "), -1) << pane->latest()->text().toStdString();

    pane->destination()->activated(1);
    ASSERT_TRUE(waitForStored("deleteTo", "trash"));
}

TEST_F(SettingsPanesTest, BackupsTotalsFollowTheCatalog) {
    // Counts as 3000 bytes, the sum of its files and not its own 5000. The kept book on the next
    // line must add nothing, neither to the count nor to the bytes.
    bookWith(5000, {1000, 2000}, true);
    bookWith(7000, {}, false);
    auto pane = show<BackupsPane>();
    EXPECT_TRUE(pane->showsTotals());
    ASSERT_TRUE(apptest::waitUntil([&] { return pane->totals()->text() == "1 book \u00b7 3 KB"; }))
        << pane->totals()->text().toStdString();
    EXPECT_TRUE(pane->emptyButton()->isEnabled());
    // This just opens the question. It is closed again without an answer, so the deleted book is
    // still there and the next total can reach two.
    pane->confirmEmpty();
    ASSERT_NE(pane->emptyConfirmation(), nullptr);
    EXPECT_EQ(pane->emptyConfirmation()->text(), "Delete 1 book for good?");
    pane->emptyConfirmation()->close();

    // A deletion elsewhere: a book without file rows counts its own size.
    bookWith(4000, {}, true);
    // 3000 bytes from the first book's files plus 4000 of the second book's own size.
    ASSERT_TRUE(apptest::waitUntil([&] { return pane->totals()->text() == "2 books \u00b7 7 KB"; }))
        << pane->totals()->text().toStdString();
    // Taking the mark off brings the totals back to "Empty", and the button is disabled because
    // there is nothing to delete.
    seed({"UPDATE books SET deletedAt = NULL"});
    ASSERT_TRUE(apptest::waitUntil([&] { return pane->totals()->text() == "Empty"; }));
    EXPECT_FALSE(pane->emptyButton()->isEnabled());
}

TEST_F(SettingsPanesTest, RestoreSheetListsNewestFirstAndQuitsAfterWritingTheRequest) {
    const auto backups = folder / "data" / "Backups";
    fs::create_directories(backups);
    book("Kept");
    // `.backup` is a command of the `sqlite3` shell that copies the whole database. It prints
    // nothing when it works, hence the comparison with an empty text.
    ASSERT_EQ(sqlite(".backup '" + (backups / "tomery-2026-12-01.sqlite").string() + "'"), "");
    {
        const auto whole = testsupport::readFile(backups / "tomery-2026-12-01.sqlite");
        // The first 100 bytes are just the header of an SQLite file, so this copy has a proper
        // name and the later date but no content that can be read.
        testsupport::writeFile(backups / "tomery-2026-12-02.sqlite", whole.substr(0, 100));
    }
    int quits = 0;
    auto made = context();
    // Quitting is replaced by a counter, so the test outlives it. The counter is declared before
    // the pane and captured by reference, so it is still there when the pane is destroyed.
    made.quit = [&] { ++quits; };
    BackupsPane pane(made);
    pane.show();
    auto* sheet = pane.openRestoreSheet();
    // The list is filled after the sheet opens, so its rows may be looked at once loading is done.
    ASSERT_TRUE(apptest::waitUntil([&] { return sheet->isLoaded(); }));
    ASSERT_EQ(sheet->list()->topLevelItemCount(), 2);
    EXPECT_EQ(sheet->chosen(), backups / "tomery-2026-12-02.sqlite") << "the newest is chosen";
    EXPECT_EQ(sheet->list()->topLevelItem(0)->text(1), "Unreadable");
    EXPECT_EQ(sheet->list()->topLevelItem(1)->text(1), "1 books");
    EXPECT_TRUE(sheet->restore()->isEnabled());
    // Restore needs a chosen row: with the selection cleared the button is off, although the list
    // isn't empty.
    sheet->list()->clearSelection();
    EXPECT_FALSE(sheet->restore()->isEnabled());

    // A request the store refuses (the file went away) is shown, and the app stays.
    sheet->list()->setCurrentItem(sheet->list()->topLevelItem(1));
    // The file goes away after the list was loaded, so its row can still be chosen and the refusal
    // has to come from writing the request.
    fs::rename(backups / "tomery-2026-12-01.sqlite", folder / "aside.sqlite");
    sheet->quitAndRestore();
    ASSERT_TRUE(apptest::waitUntil([&] { return sheet->problem()->isVisibleTo(sheet); }));
    // Checked after the problem is shown, when the attempt is over: a refused request neither
    // quits nor leaves a request file behind.
    EXPECT_EQ(quits, 0);
    EXPECT_FALSE(fs::exists(folder / "data" / "Restore Pending"));

    // The file returns under its old name, so the row that is still chosen is valid again for the
    // second attempt.
    fs::rename(folder / "aside.sqlite", backups / "tomery-2026-12-01.sqlite");
    // `confirm` just asks. The test closes the question and calls `quitAndRestore` itself.
    sheet->confirm();
    ASSERT_NE(sheet->confirmation(), nullptr);
    EXPECT_NE(sheet->confirmation()->informativeText().indexOf("Changes made since "), -1);
    sheet->confirmation()->close();
    sheet->quitAndRestore();
    ASSERT_TRUE(apptest::waitUntil([&] { return quits == 1; }));
    // Looked at without a wait as soon as the quit is counted, so the request has to be on disk
    // before quit is called.
    EXPECT_TRUE(fs::exists(folder / "data" / "Restore Pending"));
}

TEST_F(SettingsPanesTest, RestoreSheetWithoutBackups) {
    BackupsPane pane(context());
    pane.show();
    auto* sheet = pane.openRestoreSheet();
    // Loading has to finish even though the test made no backup; until then an empty list would
    // say nothing.
    ASSERT_TRUE(apptest::waitUntil([&] { return sheet->isLoaded(); }));
    EXPECT_TRUE(sheet->empty()->isVisibleTo(sheet));
    EXPECT_EQ(sheet->empty()->text(), "No Backups Yet");
    EXPECT_FALSE(sheet->restore()->isEnabled());
}

TEST_F(SettingsPanesTest, BrowsingShowsDefaultsAndStoresColumnsAsDifferences) {
    auto pane = show<BrowsingPane>();
    EXPECT_EQ(pane->openIn()->currentText(), "The view you used last");
    EXPECT_EQ(pane->sortBy()->currentText(), "Title");
    EXPECT_EQ(pane->coverSize()->shownValue(), 3);
    EXPECT_TRUE(pane->captions()->isChecked());
    EXPECT_TRUE(pane->badges()->isChecked());
    for (auto column : ledger::allColumns) {
        // Every other column is expected to be shown, so a new column that starts hidden has to be
        // added here.
        const bool hiddenByDefault =
            column == LedgerColumn::owners || column == LedgerColumn::device || column == LedgerColumn::progress;
        EXPECT_EQ(pane->column(column)->isChecked(), !hiddenByDefault) << BrowsingPane::columnTitle(column).toStdString();
    }
    EXPECT_EQ(pane->column(LedgerColumn::added)->text(), "Date Added");
    EXPECT_EQ(pane->dates()->currentIndex(), 0);
    EXPECT_EQ(pane->dates()->itemText(0).toStdString(), BrowsingPane::dateExamples()[0]);

    QTest::mouseClick(pane->column(LedgerColumn::progress), Qt::LeftButton);
    QTest::mouseClick(pane->column(LedgerColumn::tags), Qt::LeftButton);
    // The text lists differences from the defaults: a bare name is a column hidden by choice, a
    // plus sign marks one shown by choice. Progress was clicked first but stands last, so the
    // order isn't that of the clicks.
    EXPECT_EQ(preferences->text("ledgerColumns"), "tags,+progress");
    EXPECT_TRUE(pane->column(LedgerColumn::title)->isChecked());
    EXPECT_FALSE(pane->column(LedgerColumn::title)->isEnabled());
    // Two clicks bring the column back to its default, so it leaves no entry and the stored text
    // is as before.
    QTest::mouseClick(pane->column(LedgerColumn::owners), Qt::LeftButton);
    QTest::mouseClick(pane->column(LedgerColumn::owners), Qt::LeftButton);
    EXPECT_EQ(preferences->text("ledgerColumns"), "tags,+progress");

    pane->coverSize()->setValue(3);  // the fourth of five places
    // The control counts its places from 0 and the preference from 1, so 3 is stored as 4.
    EXPECT_EQ(preferences->integer("coverSize"), 4);
    pane->sortBy()->activated(3);
    EXPECT_EQ(preferences->text("newWindowSort"), "recent");
    // `list` is the stored name of the layout the pop-up calls "Ledger".
    preferences->set("newWindowLayout", std::string("list"));
    EXPECT_EQ(pane->openIn()->currentText(), "Ledger") << "follows writes made elsewhere";
}

TEST_F(SettingsPanesTest, BrowsingMarksColumnsInWalkRuns) {
    // Set before the pane is built, so that the columns are marked as the pane makes them.
    WalkTargets::setActiveForTesting(true);
    auto pane = show<BrowsingPane>();
    EXPECT_EQ(WalkTargets::find("Ledger column Date Added"), pane->column(LedgerColumn::added));
    bool titleFound = false;
    // Goes through the targets because the enabled flag is needed, not just the widget.
    // `titleFound` keeps the test from passing when no target has the label.
    for (const auto& target : WalkTargets::targets())
        if (target.label == "Ledger column Title") {
            titleFound = true;
            EXPECT_FALSE(target.enabled);
        }
    EXPECT_TRUE(titleFound);
}

TEST_F(SettingsPanesTest, MetadataShowsDefaultsExamplesAndTheStoredThreshold) {
    auto pane = show<MetadataPane>();
    EXPECT_EQ(pane->authorSort()->currentText(), "Last name: Varrick, Ansel D.");
    EXPECT_EQ(pane->authorSort()->itemText(1), "As written: Ansel D. Varrick");
    EXPECT_TRUE(pane->articles()->isChecked());
    QStringList series;
    for (int i = 0; i < pane->seriesStyle()->count(); ++i) series << pane->seriesStyle()->itemText(i);
    EXPECT_EQ(series, (QStringList{"Harrow\u2013Delane \u00b7 Book 3", "Harrow\u2013Delane #3",
                                   "Harrow\u2013Delane, Book 3", "3", "Harrow\u2013Delane"}));
    EXPECT_EQ(pane->seriesStyle()->currentIndex(), 0);
    EXPECT_EQ(pane->language()->currentText(), "Leave empty");
    EXPECT_EQ(pane->fixChoice()->current(), static_cast<int>(tomery::catalog::FixMode::automatic));
    EXPECT_EQ(pane->thresholdLabel()->text(), "80%");
    EXPECT_TRUE(pane->confidenceRow()->isEnabled());

    // 82.5 has a fraction and `eo` isn't among the offered languages, so both rows test values the
    // controls can't offer as they stand.
    seed({"INSERT INTO settings VALUES ('fixThreshold', '82.5')", "INSERT INTO settings VALUES ('defaultLanguage', 'eo')"});
    ASSERT_TRUE(apptest::waitUntil([&] { return pane->thresholdLabel()->text() == "82%"; }));
    EXPECT_EQ(pane->language()->currentText(), "eo");
    // A stored language outside the list is added as the last entry, shown by its code, so the
    // pop-up can display it. It goes again once another language is stored.
    EXPECT_EQ(pane->language()->itemData(pane->language()->count() - 1).toString(), "eo");
    const int german = pane->language()->findData("de");
    // `findData` gives -1 when nothing matches, and that index must not reach `activated`.
    ASSERT_GE(german, 0);
    pane->language()->activated(german);
    ASSERT_TRUE(waitForStored("defaultLanguage", "de"));
    ASSERT_TRUE(apptest::waitUntil([&] { return pane->language()->findData("eo") < 0; }));

    pane->fixChoice()->segment(static_cast<int>(tomery::catalog::FixMode::review))->click();
    ASSERT_TRUE(waitForStored("fixChoice", "review"));
    ASSERT_TRUE(apptest::waitUntil([&] { return !pane->confidenceRow()->isEnabled(); }));
    EXPECT_EQ(pane->thresholdLabel()->text(), "82%") << "the row keeps its value";

    // The fraction is cut off, not rounded: 99.99 reads 99%, so 100% appears for a full 100.
    const std::vector<std::pair<double, QString>> thresholds = {{80, "80%"}, {82.5, "82%"}, {99.99, "99%"}, {100, "100%"}};
    for (const auto& [value, text] : thresholds) EXPECT_EQ(MetadataPane::thresholdText(value), text);
}

TEST_F(SettingsPanesTest, MetadataLanguagesComeInTheLocalesOrder) {
    useLocale("de_DE");
    const auto list = MetadataPane::languageList();
    std::vector<std::string> codes;
    for (const auto& entry : list) codes.push_back(entry.first);
    // English and Spanish come first; the rest follow their German names, so `ca` (Katalanisch)
    // stands between Japanisch and Koreanisch. Dänisch comes before Deutsch because the locale
    // sorts ä like a, where a comparison of bytes would put it after.
    EXPECT_EQ(codes, (std::vector<std::string>{"en", "es", "ar", "zh", "da", "de", "fi", "fr", "el", "he", "hi",
                                               "it", "ja", "ca", "ko", "la", "nl", "nb", "pl", "pt", "ro", "ru",
                                               "sv", "cs", "tr", "uk", "hu"}));
    EXPECT_EQ(list[0].second, "Englisch");
    EXPECT_EQ(list[4].second, "D\u00e4nisch");
}
