// The Copy to Device sheet: its sentences as tables, then the sheet of a real launch: the counter that offers the
// command, the empty sheet, a copy to a plugged-in Kindle, the ownership question, and copies that come back after
// the sheet closed.
#include "AppTestSupport.hpp"

#include "../devices/KindleVolumes.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "Metadata/RelativeDates.hpp"
#include "Tomery/Devices/DeviceMonitor.hpp"
#include "Tomery/Devices/CopySheetPresenter.hpp"
#include "Tomery/Books/LibraryBookCommands.hpp"
#include "Tomery/Devices/CopySheetTexts.hpp"
#include "Tomery/LibraryWindow/LibraryWindow.hpp"
#include "Tomery/App/TomeryApp.hpp"

#include "TestSupport.hpp"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <sstream>

using namespace tomery::app;
using tomery::catalog::BookRow;
using tomery::catalog::DeviceSummary;
namespace fs = std::filesystem;

namespace {

DeviceSummary device(std::int64_t id, std::string name, std::optional<std::int64_t> person = {},
                     std::optional<std::string> personName = {}, bool self = false, std::int64_t books = 0) {
    DeviceSummary d;
    d.id = id;
    d.name = std::move(name);
    d.personID = person;
    d.personName = std::move(personName);
    d.personIsSelf = self;
    d.books = books;
    return d;
}

BookRow book(std::int64_t id, std::string title) {
    BookRow b;
    b.id = id;
    b.title = std::move(title);
    return b;
}

TEST(CopySheetTexts, TitlesHintsAndTheMainButton) {
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const auto ann = device(1, "Paperwhite", 7, "Ann");
    const auto mine = device(2, "Oasis", 1, "You", true);
    const auto nobody = device(3, "Kobo");
    struct Case {
        std::string name;
        // Filled by position in the rows below: the ids asked for, the book rows loaded so far,
        // the remembered devices, the ids of those plugged in, the picked device, and the ids of
        // books that aren't the picked owner's.
        CopySheetState state;
        QString title, hint, button;
    };
    // The title names a book when there is a single id and its row is loaded; with {5} and no row
    // it falls back to the count. The button gets "When Connected" when the picked id isn't among
    // the plugged-in ones, and an ellipsis when some books are someone else's. Device 9 shows that
    // the two texts decide separately: the hint finds no such device and speaks as if none were
    // chosen, while the button sees a picked id that isn't plugged in. In the 1,500-book row the
    // lengths of the lists matter, not the ids.
    const std::vector<Case> cases{
        {"no devices", {{5}, {}, {}, {}, {}, {}}, "Copy 1 Books to a Device",
         "You can still send books to a Kindle by email: Book › Send to Kindle (Ctrl+Shift+K).", "Copy"},
        {"one book loaded, plugged in", {{5}, {book(5, "Emma")}, {ann, mine}, {1}, 1, {}},
         "Copy “Emma” to a Device", "Copies now. EPUBs are converted on the way.", "Copy"},
        {"one book of someone else", {{5}, {book(5, "Emma")}, {ann}, {}, 1, {5}}, "Copy “Emma” to a Device",
         "This book isn’t Ann’s. Tomery asks before copying it.", "Copy When Connected…"},
        {"one of three is someone else's", {{5, 6, 8}, {}, {ann}, {1}, 1, {6}}, "Copy 3 Books to a Device",
         "1 of these books aren’t Ann’s. Tomery asks before copying them.", "Copy…"},
        {"1,204 books of others, yours", {std::vector<std::int64_t>(1500, 1), {}, {mine}, {}, 2,
                                          std::vector<std::int64_t>(1204, 1)},
         "Copy 1,500 Books to a Device", "1,204 of these books aren’t yours. Tomery asks before copying them.",
         "Copy When Connected…"},
        {"away, with an owner", {{5, 6}, {}, {ann}, {}, 1, {}}, "Copy 2 Books to a Device",
         "Copies the next time Paperwhite is connected while Tomery is open, even behind other apps.",
         "Copy When Connected"},
        {"without an owner", {{5, 6}, {}, {nobody}, {}, 3, {}}, "Copy 2 Books to a Device",
         "Kobo belongs to nobody yet. The books copy once you say whose it is, the next time it is connected.",
         "Copy When Connected"},
        {"none chosen, one plugged in", {{5, 6}, {}, {ann, mine}, {2}, {}, {}}, "Copy 2 Books to a Device",
         "Choose the device to copy to.", "Copy"},
        {"none chosen, none plugged in", {{5, 6}, {}, {ann}, {}, {}, {}}, "Copy 2 Books to a Device",
         "No device is connected. Choose one, and Tomery copies the books the next time it is connected while Tomery "
         "is open.",
         "Copy"},
        {"a chosen device that left the list", {{5}, {}, {ann}, {}, 9, {}}, "Copy 1 Books to a Device",
         "No device is connected. Choose one, and Tomery copies the books the next time it is connected while Tomery "
         "is open.",
         "Copy When Connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CopySheetTexts::title(c.state, english), c.title);
        // Books of others take precedence in the hint: device 1 is plugged in in the three-book
        // row, yet the text is about the question and not "Copies now."
        EXPECT_EQ(CopySheetTexts::hint(c.state, english, "Ctrl+Shift+K"), c.hint);
        EXPECT_EQ(CopySheetTexts::mainButton(c.state), c.button);
    }
}

TEST(CopySheetTexts, DeviceRows) {
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    // The second argument says whether the device is plugged in. When it is true the date text is
    // dropped, so the "x" doesn't appear.
    EXPECT_EQ(CopySheetTexts::rowStatus(device(1, "P", 7, "Ann"), true, "x"), "Ann’s · Connected now");
    // The self flag outranks the name: "You" becomes "Yours" and gets no possessive of its own.
    EXPECT_EQ(CopySheetTexts::rowStatus(device(1, "P", 1, "You", true), false, "Mar 5"), "Yours · Last connected Mar 5");
    EXPECT_EQ(CopySheetTexts::rowStatus(device(1, "P"), false, "today"), "No owner · Last connected today");
    EXPECT_EQ(CopySheetTexts::rowBooks(device(1, "P", {}, {}, false, 1), english), "1 book");
    EXPECT_EQ(CopySheetTexts::rowBooks(device(1, "P", {}, {}, false, 0), english), "0 books");
    EXPECT_EQ(CopySheetTexts::rowBooks(device(1, "P", {}, {}, false, 1234), english), "1,234 books");
}

TEST(CopySheetTexts, TheOwnershipQuestion) {
    const auto ann = device(1, "Paperwhite", 7, "Ann");
    const auto mine = device(2, "Oasis", 1, "You", true);
    const std::vector<BookRow> three{book(5, "Emma"), book(6, "Persuasion"), book(8, "Sanditon")};
    {
        SCOPED_TRACE("one of three, Ann's device");
        // Book 6 is the one that isn't Ann's, so rest is what remains of 5, 6, 8 in the same
        // order: 5 and 8. Those copy whichever answer is given, and their number goes into "the
        // other 2".
        const auto c = CopySheetTexts::confirmation({{5, 6, 8}, three, {ann}, {}, 1, {6}}, ann);
        EXPECT_EQ(c.title, "Copy “Persuasion” to Ann’s Device?");
        EXPECT_EQ(c.text, "“Persuasion” doesn’t belong to Ann, and Paperwhite is Ann’s. The other 2 copy either way.");
        EXPECT_EQ(c.share, std::optional<QString>("Also share “Persuasion” with Ann"));
        EXPECT_EQ(c.copyOnly, std::optional<QString>("Copy Only the Other 2"));
        EXPECT_EQ(c.rest, (std::vector<std::int64_t>{5, 8}));
    }
    {
        SCOPED_TRACE("two of three, your device");
        // Two books are foreign here and one remains, so the wording swaps: the foreign ones are
        // counted and the remaining one is named. Sharing isn't offered on a device of one's own.
        const auto c = CopySheetTexts::confirmation({{5, 6, 8}, three, {mine}, {}, 2, {5, 8}}, mine);
        EXPECT_EQ(c.title, "Copy 2 Books to Your Device?");
        EXPECT_EQ(c.text, "2 of these books don’t belong to you, and Oasis is yours. “Persuasion” copies either way.");
        EXPECT_FALSE(c.share);
        EXPECT_EQ(c.copyOnly, std::optional<QString>("Copy Only “Persuasion”"));
    }
    {
        SCOPED_TRACE("all of them");
        // With nothing left over there is no "copy only" choice, and the sentence about the
        // remaining books is dropped.
        const auto c = CopySheetTexts::confirmation({{5, 6}, {three[0], three[1]}, {ann}, {}, 1, {5, 6}}, ann);
        EXPECT_EQ(c.title, "Copy 2 Books to Ann’s Device?");
        EXPECT_EQ(c.text, "2 of these books don’t belong to Ann, and Paperwhite is Ann’s.");
        EXPECT_EQ(c.share, std::optional<QString>("Also share these books with Ann"));
        EXPECT_FALSE(c.copyOnly);
    }
}

// A real launch with a volumes folder; books and people go straight into the catalog.
class CopyToDeviceSheetTest : public apptest::AppTest {
protected:
    void launch() {
        volumes = folder / "volumes";
        // The volumes folder is made before the app starts and handed over as a switch; a Kindle
        // folder moved into it later counts as a plugged-in device.
        fs::create_directories(volumes);
        TomeryApp::Environment environment;
        environment.out = &out;
        app = makeApp({"--data-dir", (folder / "D").string(), "--device-volumes", volumes.string()},
                      std::move(environment));
        ASSERT_TRUE(app->engine());
        window = app->showFirstWindow();
        ASSERT_TRUE(window);
    }
    void seed(const std::vector<std::string>& statements) {
        // Stops at the first statement that fails and passes its error out through the write. The
        // description is read only if the assertion fails, when there is an error to read.
        const auto done = app->engine()->database()->write(
            [&](tomery::catalog::Connection& c) -> tomery::catalog::DbResult<void> {
                for (const auto& sql : statements)
                    if (auto s = c.execute(sql); !s) return std::unexpected(s.error());
                return {};
            });
        ASSERT_TRUE(done) << done.error().description();
    }
    // A book whose file is a copy of a sample EPUB (or that book built as AZW3 by the converter); its id.
    std::int64_t addEPUB(const std::string& title, bool asKindleBook = false) {
        // The file is named after the title, so two books in a test need different titles:
        // copy_file() refuses to overwrite.
        const fs::path file = folder / "books" / (title + (asKindleBook ? ".azw3" : ".epub"));
        fs::create_directories(file.parent_path());
        const fs::path sample = testsupport::fixturesDir() / "books" / "hefty-water.epub";
        if (asKindleBook) {
            const auto built = apptest::runProgram(apptest::programPath().parent_path() / "flintmoor",
                                                   {"build", sample.string(), "--no-validate", "-o", file.string()},
                                                   std::chrono::seconds(60));
            EXPECT_EQ(built.exitCode, 0) << built.err;
        } else {
            fs::copy_file(sample, file);
        }
        seed({"INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", \"author\", "
              "\"authorSort\", \"authorLastNameSort\", \"addedAt\") VALUES ('" + file.string() + "', " +
              std::to_string(fs::file_size(file)) + ", 1, '" + title + "', '" + title +
              "', 'Jane Austen', 'Austen, Jane', 'Austen', 1)"});
        const auto id = app->engine()->database()->read([&](tomery::catalog::Connection& c) {
            return c.fetchValue<std::int64_t>("SELECT max(\"id\") FROM \"books\"");
        });
        // Two things can be missing: the read may fail, and max() over an empty table is null.
        // Both give -1, which matches no row the tests add.
        return id && *id ? **id : -1;
    }
    std::int64_t count(const std::string& sql) {
        const auto n = app->engine()->database()->read(
            [&](tomery::catalog::Connection& c) { return c.fetchValue<std::int64_t>(sql); });
        // A failed read gives -1, so a query error can't pass for a count of 0.
        return n && *n ? **n : -1;
    }
    // Asks for the sheet as the book commands do and waits until it shows its devices.
    CopyToDeviceSheet* request(std::vector<std::int64_t> ids) {
        app->flows().requestCopy(std::move(ids));
        CopyToDeviceSheet* sheet = nullptr;
        // Title, hint and button depend on the books, the devices and the ownership check, so
        // reading them before all three are in could catch passing texts. The pointer is fetched
        // again at each poll. After a time-out whatever was found last is returned, possibly null,
        // which is why callers assert on it.
        apptest::waitUntil([&] {
            sheet = app->copySheets()->sheet();
            return sheet && sheet->isVisible() && sheet->devicesLoaded() && sheet->booksLoaded() &&
                   !sheet->isChecking();
        });
        return sheet;
    }

    // Members are destroyed from the bottom up, so the app goes before the stream its environment
    // points to.
    fs::path volumes;
    std::ostringstream out;
    std::unique_ptr<TomeryApp> app;
    LibraryWindow* window = nullptr;
};

TEST_F(CopyToDeviceSheetTest, TheCommandIsOfferedOnceADeviceIsRememberedAndTheEmptySheetOnlySaysOK) {
    launch();
    const auto emma = addEPUB("Emma");
    EXPECT_EQ(app->deviceMonitor()->remembered(), 0);
    // One commands object serves the whole test, so its changed answer after the device is added
    // shows that availability isn't fixed when the object is made.
    const LibraryBookCommands commands(app->bookActions());
    EXPECT_FALSE(commands.isAvailable(BookCommands::Command::copyToDevice, {emma})) << "no device is remembered";

    // Asked for directly, past the command that isn't offered yet; the sheet still has to open and
    // cope with an empty device list.
    auto* sheet = request({emma});
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->titleLabel()->text(), "Copy “Emma” to a Device");
    EXPECT_EQ(sheet->hintLabel()->text(),
              "You can still send books to a Kindle by email: Book › Send to Kindle (Ctrl+Shift+K).");
    ASSERT_TRUE(sheet->okButton());
    // The accessors return null for buttons the present form doesn't have; of these three, the
    // empty sheet has OK alone.
    EXPECT_FALSE(sheet->mainButton());
    EXPECT_FALSE(sheet->cancelButton());
    apptest::screenshot(sheet, "copy-to-device-no-device");
    sheet->okButton()->click();
    EXPECT_TRUE(apptest::waitUntil([&] { return !app->flows().copying(); })) << "closing clears the request";

    seed({"INSERT INTO \"devices\" (\"id\", \"serial\", \"name\", \"model\", \"kind\", \"firstSeenAt\", "
          "\"lastSeenAt\") VALUES (4, 'A1', 'Paperwhite', 'Kindle Paperwhite', 'kindle', 1, 1)"});
    // A row in the table is enough to be remembered. Nothing is plugged in here, so the count
    // can't have come from the volumes folder.
    EXPECT_TRUE(apptest::waitUntil([&] { return app->deviceMonitor()->remembered() == 1; }))
        << "the open window's counter follows the catalog";
    EXPECT_TRUE(commands.isAvailable(BookCommands::Command::copyToDevice, {emma})) << "offered without reopening";
}

TEST_F(CopyToDeviceSheetTest, APluggedInKindleIsChosenAndTheBookIsCopiedAfterTheSheetCloses) {
    launch();
    const auto emma = addEPUB("Emma", true);
    // Oasis is remembered but its volume isn't there. Person 1 is not seeded: the "Yours" below
    // shows that the catalog already has that person as its user.
    seed({"INSERT INTO \"devices\" (\"id\", \"serial\", \"name\", \"model\", \"kind\", \"firstSeenAt\", "
          "\"lastSeenAt\", \"personID\") VALUES (4, 'OLD', 'Oasis', 'Kindle Oasis', 'kindle', 1, 1, 1)"});
    // Put together in a staging folder and then renamed into place, so the monitor meets a
    // complete volume with its serial file, not a half-made one. Both places are under the test's
    // folder, as a rename has to stay on one file system.
    const fs::path kindle = devicetests::makeKindle(folder / "staging", "Kindle");
    devicetests::put(kindle / ".tomery-serial", "K1");
    fs::rename(kindle, volumes / "Kindle");
    ASSERT_TRUE(apptest::waitUntil([&] { return app->deviceMonitor()->connectedDeviceIDs().size() == 1; },
                                   std::chrono::seconds(30)));
    // The app gives a newly seen device its id, so it is read from the monitor. Dereferencing
    // begin() relies on the wait above for exactly one.
    const auto kindleID = *app->deviceMonitor()->connectedDeviceIDs().begin();
    // Without an owner the hint would say the device belongs to nobody yet; the texts expected
    // below are those of an owned one.
    seed({"UPDATE \"devices\" SET \"personID\" = 1 WHERE \"id\" = " + std::to_string(kindleID)});

    auto* sheet = request({emma});
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(apptest::waitUntil([&] { return sheet->rows().size() == 2; }));
    EXPECT_EQ(sheet->state().picked, std::optional<std::int64_t>(kindleID)) << "the only plugged-in device";
    EXPECT_TRUE(sheet->rows().front()->isChecked()) << "the device seen last comes first";
    EXPECT_EQ(sheet->rows().front()->accessibleDescription(), "Yours · Connected now");
    EXPECT_EQ(sheet->rows().back()->accessibleDescription(),
              "Yours · Last connected " + QString::fromStdString(tomery::metadata::text::shortRelativeDateTime(1)));
    EXPECT_EQ(sheet->hintLabel()->text(), "Copies now. EPUBs are converted on the way.");
    EXPECT_EQ(sheet->mainButton()->text(), "Copy");
    EXPECT_TRUE(sheet->mainButton()->isEnabled());
    apptest::screenshot(sheet, "copy-to-device-connected");

    sheet->rows().back()->click();
    EXPECT_EQ(sheet->mainButton()->text(), "Copy When Connected");
    sheet->rows().front()->click();
    sheet->mainButton()->click();
    EXPECT_TRUE(apptest::waitUntil([&] { return !app->copySheets()->sheet(); })) << "the sheet closes at once";
    // The copy outlives its sheet, so the evidence is looked for on the volume: the book was built
    // as AZW3, and a file with that extension has to turn up in documents.
    EXPECT_TRUE(apptest::waitUntil(
        [&] {
            for (const auto& entry : fs::directory_iterator(volumes / "Kindle" / "documents"))
                if (entry.path().extension() == ".azw3") return true;
            return false;
        },
        std::chrono::seconds(60)))
        << "converted on the way; " << [&] {
               std::string found;
               for (const auto& entry : fs::recursive_directory_iterator(volumes / "Kindle"))
                   found += entry.path().string() + " ";
               return found;
           }();

    // With a second one plugged in, the sheet chooses neither.
    const fs::path second = devicetests::makeKindle(folder / "staging", "Scribe");
    devicetests::put(second / ".tomery-serial", "K2");
    fs::rename(second, volumes / "Scribe");
    ASSERT_TRUE(apptest::waitUntil([&] { return app->deviceMonitor()->connectedDeviceIDs().size() == 2; },
                                   std::chrono::seconds(30)));
    sheet = request({emma});
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(apptest::waitUntil([&] { return sheet->rows().size() == 3; }));
    // The three rows are the absent Oasis and the two plugged in. Choosing for the user works with
    // a single plugged-in device, and without a pick the main button stays off.
    EXPECT_FALSE(sheet->state().picked);
    EXPECT_EQ(sheet->hintLabel()->text(), "Choose the device to copy to.");
    EXPECT_EQ(sheet->mainButton()->text(), "Copy");
    EXPECT_FALSE(sheet->mainButton()->isEnabled());
}

TEST_F(CopyToDeviceSheetTest, OthersBooksAreCopiedOnlyAfterTheQuestionWhichCanShareThem) {
    launch();
    const auto emma = addEPUB("Emma");
    const auto persuasion = addEPUB("Persuasion");
    const auto sanditon = addEPUB("Sanditon");
    // Persuasion is Bert's and the device is Ann's. Emma and Sanditon have no owner row at all,
    // and the hint's count of 1 shows that such books raise no question.
    seed({"INSERT INTO \"people\" (\"id\", \"name\", \"isSelf\", \"createdAt\") VALUES (7, 'Ann', 0, 1), "
          "(8, 'Bert', 0, 1)",
          "INSERT INTO \"bookOwners\" (\"bookID\", \"personID\", \"assignedBy\", \"assignedAt\") VALUES (" +
              std::to_string(persuasion) + ", 8, 'user', 1)",
          "INSERT INTO \"devices\" (\"id\", \"serial\", \"name\", \"model\", \"kind\", \"firstSeenAt\", "
          "\"lastSeenAt\", \"personID\") VALUES (4, 'A1', 'Paperwhite', 'Kindle Paperwhite', 'kindle', 1, 1, 7)"});

    auto* sheet = request({emma, persuasion, sanditon});
    ASSERT_TRUE(sheet);
    EXPECT_FALSE(sheet->state().picked) << "nothing is plugged in";
    EXPECT_FALSE(sheet->mainButton()->isEnabled());
    sheet->rows().front()->click();
    // Whether books are someone else's depends on whose device is picked, so a pick starts a check
    // and the texts are read after it ends.
    ASSERT_TRUE(apptest::waitUntil([&] { return !sheet->isChecking(); }));
    EXPECT_EQ(sheet->mainButton()->text(), "Copy When Connected…");
    EXPECT_EQ(sheet->hintLabel()->text(), "1 of these books aren’t Ann’s. Tomery asks before copying them.");

    sheet->mainButton()->click();
    // The button copies nothing yet: the same sheet turns into the question, with its own title
    // and buttons.
    ASSERT_TRUE(apptest::waitUntil([&] { return sheet->isConfirming(); }));
    EXPECT_EQ(sheet->titleLabel()->text(), "Copy “Persuasion” to Ann’s Device?");
    ASSERT_TRUE(sheet->shareToggle() && sheet->copyOnlyButton());
    EXPECT_EQ(sheet->shareToggle()->text(), "Also share “Persuasion” with Ann");
    EXPECT_EQ(sheet->copyOnlyButton()->text(), "Copy Only the Other 2");
    EXPECT_EQ(apptest::markupLabels(sheet), QStringList{}) << "titles, names and devices show as typed";
    apptest::screenshot(sheet, "copy-to-device-question");
    sheet->shareToggle()->click();
    sheet->copyAnywayButton()->click();

    EXPECT_TRUE(apptest::waitUntil([&] { return count("SELECT count(*) FROM \"deviceQueue\"") == 3; }))
        << "all three wait for Paperwhite";
    EXPECT_EQ(count("SELECT count(*) FROM \"bookOwners\" WHERE \"personID\" = 7 AND \"bookID\" = " +
                    std::to_string(persuasion)),
              1)
        << "shared with Ann";
    EXPECT_EQ(count("SELECT count(*) FROM \"ownerBatches\""), 1);
}

TEST_F(CopyToDeviceSheetTest, ACopyThatComesBackForAQuestionReopensTheSheetAndAFailedOneIsANotice) {
    launch();
    const auto emma = addEPUB("Emma");
    // Emma is Bert's and the device is person 1's, so a copy needs a yes from the user.
    seed({"INSERT INTO \"people\" (\"id\", \"name\", \"isSelf\", \"createdAt\") VALUES (8, 'Bert', 0, 1)",
          "INSERT INTO \"bookOwners\" (\"bookID\", \"personID\", \"assignedBy\", \"assignedAt\") VALUES (" +
              std::to_string(emma) + ", 8, 'user', 1)",
          "INSERT INTO \"devices\" (\"id\", \"serial\", \"name\", \"model\", \"kind\", \"firstSeenAt\", "
          "\"lastSeenAt\", \"personID\") VALUES (4, 'A1', 'Paperwhite', 'Kindle Paperwhite', 'kindle', 1, 1, 1)"});

    // The ownership changed after the sheet's check: the copy refuses and the sheet comes back with the device.
    auto* sheet = request({emma});
    ASSERT_TRUE(sheet);
    // The id tells the new sheet from the old one; comparing pointers wouldn't do, as a freed
    // address can be used again.
    const auto first = sheet->selection().id;
    sheet->pick(4);
    // Calls the copy itself, past the main button, which would ask first. With the first flag
    // false the ownership question is still open and the copy comes back; the later call passes
    // true and gets as far as the missing device.
    sheet->copy({emma}, false, false);
    CopyToDeviceSheet* again = nullptr;
    ASSERT_TRUE(apptest::waitUntil([&] {
        again = app->copySheets()->sheet();
        return again && again->selection().id != first && again->isVisible() && !again->isChecking() &&
               again->devicesLoaded();
    }));
    // The pick is carried over, so the user needn't choose the device again before answering.
    EXPECT_EQ(again->state().picked, std::optional<std::int64_t>(4));
    EXPECT_EQ(again->selection().ids, std::vector<std::int64_t>{emma});
    EXPECT_EQ(again->hintLabel()->text(), "This book isn’t yours. Tomery asks before copying it.");
    // A copy that comes back must not leave books waiting in the queue.
    EXPECT_EQ(count("SELECT count(*) FROM \"deviceQueue\""), 0);

    // The device is forgotten while the sheet is up: the copy fails after the sheet went, as a notice.
    seed({"DELETE FROM \"devices\" WHERE \"id\" = 4"});
    again->copy({emma}, true, false);
    EXPECT_TRUE(apptest::waitUntil([&] {
        const auto& posted = app->notifier().posted();
        return std::ranges::find(posted, "device: there is no device 4") != posted.end();
    })) << "a failed copy is said";
}

}  // namespace
