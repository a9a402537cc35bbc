// The inspector's owners, reading and devices sections of one book in a library window over a real catalog: the
// note, detail and progress lines, the people menu and the owner batch's undo, the copy queue's "Don’t Copy", the
// read-state segments through the undoable commands, and failures shown under their section.
#include "InspectorTestSupport.hpp"

#include "Tomery/Books/BookReadState.hpp"
#include "Tomery/Inspector/BookInspector.hpp"
#include "Tomery/Inspector/BookPeopleSections.hpp"
#include "Tomery/Inspector/ProgressLine.hpp"
#include "Tomery/Books/LibraryBookCommands.hpp"
#include "Tomery/Common/SettingsForm.hpp"

#include "Metadata/RelativeDates.hpp"

#include <QMenu>
#include <QToolButton>

using namespace tomery::app;
using tomery::catalog::BookDevice;
using tomery::catalog::BookOwnerChip;
using tomery::catalog::OwnerChange;
using tomery::catalog::OwnerSource;
using tomery::catalog::ReadState;

namespace {

// The import entry points do nothing, so no dialog opens and no import starts. The request to copy
// books isn't overridden, and a test reads it back through copying().
class QuietFlows final : public BookFlows {
public:
    void addBooks(const tomery::libraryfs::Engine&, std::vector<std::filesystem::path>) override {}
    void chooseBooksToImport(const tomery::libraryfs::Engine*, QWidget*) override {}
    void chooseCalibreLibrary(const tomery::libraryfs::Engine*, QWidget*) override {}
};

constexpr double march5 = 1709640000;  // 2024-03-05 12:00 UTC

TEST(BelongsToSectionNote, NamesTheLatestAutomaticChangeAndSharing) {
    // The expected texts take their date from the helper rather than from a fixed string, because
    // the wording of a relative date can depend on the day the test runs.
    const auto date = QString::fromStdString(tomery::metadata::text::shortRelativeDate(march5));
    const BookOwnerChip you{1, "Me", true, "user", 10, std::nullopt};
    const BookOwnerChip annByDevice{2, "Ann", false, "device", march5, 7};
    const BookOwnerChip bobByAssistant{3, "Bob", false, "assistant", march5, 8};
    // Assigned 99 seconds after Ann's change but with no batch. It has to be passed over before
    // times are compared, otherwise it would win as the latest.
    const BookOwnerChip youByDeviceNoBatch{1, "Me", true, "device", march5 + 99, std::nullopt};
    const BookOwnerChip youByDevice{1, "Me", true, "device", march5, 9};
    // The owners of one book, the note they should give, and the batch of the change which that
    // note names.
    struct Case {
        std::vector<BookOwnerChip> owners;
        std::optional<QString> note;
        std::optional<std::int64_t> batch;
    };
    // Two things make a change automatic: a source other than the user, and a batch. The third row
    // has a batch but was assigned by the user, so it says only "Shared.", which comes from there
    // being two owners. The name "Me" is replaced by "You" for the person marked as self.
    const Case cases[] = {
        {{}, std::nullopt, std::nullopt},
        {{you}, std::nullopt, std::nullopt},
        {{you, BookOwnerChip{2, "Ann", false, "user", 20, 3}}, "Shared.", std::nullopt},
        {{youByDevice}, "You added by a device on " + date + " ·", 9},
        {{you, annByDevice}, "Shared. Ann added by a device on " + date + " ·", 7},
        {{bobByAssistant}, "Bob added by your assistant on " + date + " ·", 8},
        // Without a batch it is no automatic change; with equal times the first listed is named.
        {{youByDeviceNoBatch}, std::nullopt, std::nullopt},
        {{youByDeviceNoBatch, annByDevice}, "Shared. Ann added by a device on " + date + " ·", 7},
        {{annByDevice, bobByAssistant}, "Shared. Ann added by a device on " + date + " ·", 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BelongsToSection::ownerNote(c.owners), c.note) << c.owners.size();
        const auto latest = BelongsToSection::latestAutomaticChange(c.owners);
        // No automatic change is expected as an empty batch, so one comparison covers both kinds
        // of row.
        EXPECT_EQ(latest ? latest->batchID : std::nullopt, c.batch);
    }
}

TEST(BookDevicesSectionDetail, SaysWhoseAndWhetherItWaits) {
    const auto date = QString::fromStdString(tomery::metadata::text::shortRelativeDate(march5));
    struct Case {
        BookDevice device;
        QString line;
    };
    // The last flag decides the wording: the first three rows have it set and say they are
    // waiting, and the fourth doesn't and gives the date. The flag before it is set in rows three
    // and four and makes no difference to that choice.
    const Case cases[] = {
        {{1, "Kindle", std::nullopt, false, false, true, march5}, "No owner yet · waiting to copy"},
        {{1, "Kindle", "Me", true, false, true, march5}, "Yours · waiting to copy"},
        {{1, "Kindle", "Ann & Co", false, true, true, march5}, "Ann & Co’s · waiting to copy"},
        {{1, "Kindle", "Ann", false, true, false, march5}, "On it at last connection, " + date},
    };
    for (const auto& c : cases) EXPECT_EQ(BookDevicesSection::detailLine(c.device), c.line);
}

TEST(ProgressLineText, ShowsTheWholeShareButCapsTheBar) {
    struct Case {
        double fraction;
        QString percent;
        int bar;
    };
    // The bar counts in thousandths, so 0.42 becomes 420. The text shows the share as it is, while
    // the bar is held between 0 and 1000: 1.3 reads "130%" over a full bar, and -0.2 reads "-20%"
    // over an empty one.
    const Case cases[] = {{0, "0%", 0}, {0.42, "42%", 420}, {1, "100%", 1000}, {1.3, "130%", 1000}, {-0.2, "-20%", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(ProgressLine::percentText(c.fraction), c.percent) << c.fraction;
        EXPECT_EQ(ProgressLine::barValue(c.fraction), c.bar) << c.fraction;
    }
}

TEST(ReadingSectionLines, ListAmazonPeopleAndTomeryWithTheNoteWhenThereIsMoreThanOne) {
    using tomery::catalog::AmazonTitle;
    using tomery::catalog::PersonProgress;
    using tomery::catalog::ReadingPosition;
    const auto when = "Read " + QString::fromStdString(tomery::metadata::text::shortRelativeDateTime(march5));
    AmazonTitle read;
    read.fraction = 0.5;
    read.readAt = march5;
    read.deviceName = "Kindle Oasis";
    // Copied from the complete title and then stripped of its device, so the two differ in that
    // one field and the second line loses only the device part.
    AmazonTitle readNoDevice = read;
    readNoDevice.deviceName.reset();
    AmazonTitle bare;
    bare.fraction = 0.2;
    // A title with no share at all, and next to it one with a share of zero. Neither gets a line,
    // so five titles give three lines.
    AmazonTitle none;
    AmazonTitle zero;
    zero.fraction = 0;
    const PersonProgress you{1, "Me", true, 0.3, march5, "Kindle"};
    const PersonProgress ann{2, "Ann", false, 0.7, std::nullopt, "Paperwhite"};
    ReadingPosition chapter;
    chapter.fraction = 0.1;
    chapter.chapter = "Two";
    chapter.updatedAt = march5;
    ReadingPosition plain = chapter;
    plain.chapter.reset();

    auto lines = ReadingSection::lines({read, readNoDevice, bare, none, zero}, {}, std::nullopt);
    ASSERT_EQ(lines.amazon.size(), 3u);
    EXPECT_EQ(lines.amazon[0], (ReadingSection::Line{"You, on Amazon", when + " · on Kindle Oasis", 0.5}));
    EXPECT_EQ(lines.amazon[1].when, when);
    // With no reading time there is no second line of text at all, rather than one with an empty
    // date.
    EXPECT_EQ(lines.amazon[2].when, std::nullopt);
    EXPECT_TRUE(lines.note);

    lines = ReadingSection::lines({}, {you, ann}, chapter);
    ASSERT_EQ(lines.people.size(), 2u);
    // For people the device goes into the first text, as in "You, on Kindle". For Amazon it
    // follows the time instead.
    EXPECT_EQ(lines.people[0], (ReadingSection::Line{"You, on Kindle", when, 0.3}));
    // Ann's progress has no time, and her line still appears with its share.
    EXPECT_EQ(lines.people[1], (ReadingSection::Line{"Ann, on Paperwhite", std::nullopt, 0.7}));
    EXPECT_EQ(lines.tomery, (ReadingSection::Line{"You, in Tomery · Two", when, 0.1}));
    EXPECT_TRUE(lines.note);

    struct Case {
        std::vector<AmazonTitle> amazon;
        std::vector<PersonProgress> people;
        std::optional<ReadingPosition> position;
        bool note;
    };
    // The note doesn't simply count lines. One Amazon line beside Tomery's own position gives
    // none, while one person's line beside either of them does. A person's line alone gives none,
    // and two people give one.
    const Case cases[] = {
        {{}, {}, std::nullopt, false}, {{read}, {}, plain, false}, {{}, {you}, plain, true},
        {{}, {you, ann}, std::nullopt, true}, {{}, {you}, std::nullopt, false}, {{read}, {you}, std::nullopt, true},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadingSection::lines(c.amazon, c.people, c.position).note, c.note);
    // Without a chapter the separator goes too, so the text ends at "Tomery".
    EXPECT_EQ(ReadingSection::lines({}, {}, plain).tomery->who, "You, in Tomery");
}

class BookPeopleSectionsTest : public apptest::InspectorTest {
protected:
    // The window goes first because the commands it was given hold a plain pointer to the read
    // state. Dropped in the other order, the window would for a moment hold commands that point at
    // a destroyed object.
    void destroyViews() override {
        window.reset();
        readState.reset();
    }

    // Opens a library window on the test's catalog with the undoable book commands attached. The
    // window belongs to the fixture, so the returned pointer is only for use. The argument sets
    // how many devices the monitor remembers, and a test can change that later.
    LibraryWindow* openWithSections(int remembered) {
        readState = std::make_unique<BookReadState>(engine->readStates(), engine->settings(), workers,
                                                    std::make_shared<tomery::platform::GuiExecutor>());
        auto actions = std::make_shared<BookActions>();
        actions->engine = &*engine;
        // A plain pointer, unlike the workers and the executor beside it, which are shared. The
        // fixture keeps the read state alive for as long as the window is.
        actions->readState = readState.get();
        actions->workers = workers;
        actions->gui = std::make_shared<tomery::platform::GuiExecutor>();
        // Built from an empty setup, with the remembered count put in by hand on the next line.
        monitor = std::make_unique<DeviceMonitor>(DeviceMonitor::Setup{});
        monitor->setRemembered(remembered);
        LibraryWindow::Context context;
        context.options = apptest::options({});
        context.engine = &*engine;
        context.preferences = preferences.get();
        context.workers = workers;
        context.flows = &flows;
        context.table.commands = std::make_shared<LibraryBookCommands>(actions);
        context.devices = monitor.get();
        context.connectedDevices = &connected;
        window = std::make_unique<LibraryWindow>(std::move(context));
        window->show();
        // The tests check whether labels and buttons are visible, and a child widget counts as
        // visible only once its window has been shown.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        QApplication::setActiveWindow(window.get());
        return window.get();
    }
    // Selects the book and waits until its inspector shows the sections. The search is repeated on
    // each poll because the inspector fills in after the selection, not during it. The widgets
    // belong to the window.
    BookPeopleSections* sectionsFor(std::int64_t id) {
        window->state().setSelection({id});
        auto* inspector = waitForInspector<BookInspector>();
        BookPeopleSections* sections = nullptr;
        EXPECT_TRUE(apptest::waitUntil([&] {
            sections = inspector ? inspector->findChild<BookPeopleSections*>() : nullptr;
            return sections && sections->isVisible();
        }));
        return sections;
    }
    std::int64_t self() {
        // Taken into a local before the loop. Looping over a value reached through a temporary
        // result could leave the loop reading a list that has already been destroyed.
        const auto people = engine->people()->allPeople().value();
        for (const auto& p : people)
            if (p.isSelf) return p.id;
        // Zero means the catalog marks nobody as self.
        return 0;
    }
    std::int64_t person(const std::string& name) { return engine->people()->addPerson(name, "", 1).value().id; }
    // Reads the owners from the catalog and not from the section, so a test can tell what was
    // stored, and by whom it was assigned, from what is displayed.
    std::vector<std::pair<std::int64_t, std::string>> ownerRows(std::int64_t book) {
        std::vector<std::pair<std::int64_t, std::string>> rows;
        const auto owners = engine->queries()->owners(book).value();
        for (const auto& o : owners) rows.emplace_back(o.id, o.assignedBy);
        return rows;
    }

    std::unique_ptr<BookReadState> readState;
    std::unique_ptr<DeviceMonitor> monitor;
    // The window's context points at this object and at the flows below, so both are members of
    // the fixture and not locals of the function that opens the window.
    ConnectedDevices connected;
    QuietFlows flows;
};

TEST_F(BookPeopleSectionsTest, OwnersComeAndGoThroughTheMenuAndADevicesBatchUndoes) {
    const auto id = addBooks({details("Emma")}).front();
    const auto ann = person("Ann & Co");
    openWithSections(0);
    auto* belongs = sectionsFor(id)->belongsTo();
    EXPECT_TRUE(belongs->emptyLabel()->isVisible());
    EXPECT_EQ(belongs->emptyLabel()->text(), "Nobody yet. Never copied to a device automatically.");
    EXPECT_FALSE(belongs->noteLabel()->isVisible());
    EXPECT_EQ(belongs->peopleButton()->toolTip(), "Change whose this book is");

    // The people are loaded separately from the sections. The menu is built from that list, so
    // asking for it earlier could leave someone out.
    ASSERT_TRUE(apptest::waitUntil([&] { return belongs->people().size() == 2; }));
    auto* menu = belongs->peopleMenu();
    QStringList titles;
    for (auto* action : menu->actions()) titles << action->text() + (action->isChecked() ? "✓" : "");
    // The doubled ampersand is how Qt shows a plain one in a menu; a single one would mark the
    // next letter as a shortcut. The chips further down carry the name undoubled. There is no
    // check mark yet because the book has no owner.
    EXPECT_EQ(titles, (QStringList{"You", "Ann && Co"}));
    for (auto* action : menu->actions()) action->trigger();
    ASSERT_TRUE(apptest::waitUntil([&] { return belongs->owners().size() == 2; }));
    // The order here is you and then Ann, and both are stored as assigned by the user. That is why
    // the note below says only "Shared." and offers no undo.
    EXPECT_EQ(ownerRows(id), (std::vector<std::pair<std::int64_t, std::string>>{{self(), "user"}, {ann, "user"}}));
    EXPECT_EQ(belongs->chipTitles(), (QStringList{"You", "Ann & Co"}));
    EXPECT_EQ(belongs->noteLabel()->text(), "Shared.");
    EXPECT_FALSE(belongs->undoButton()->isVisible());

    // The checked person is taken off again.
    menu = belongs->peopleMenu();
    // The menu was asked for again, since the check marks show the owners at the time it is built.
    // Triggering a checked person removes them.
    EXPECT_TRUE(menu->actions().at(1)->isChecked());
    menu->actions().at(1)->trigger();
    ASSERT_TRUE(apptest::waitUntil([&] { return belongs->owners().size() == 1; }));

    // A device gives the book to Ann in a batch: the note names it and "Undo" undoes that batch.
    auto batch = engine->people()->recordOwnerBatch({id}, {ann}, OwnerChange::add, OwnerSource::device, std::nullopt,
                                                    march5);
    // Two checks in one: the call has to succeed, and it has to have produced a batch.
    ASSERT_TRUE(batch && *batch);
    // The batch went straight into the catalog, past the window, so the second owner can appear
    // only because the section follows changes in the catalog.
    ASSERT_TRUE(apptest::waitUntil([&] { return belongs->owners().size() == 2; }));
    const auto date = QString::fromStdString(tomery::metadata::text::shortRelativeDate(march5));
    EXPECT_EQ(belongs->noteLabel()->text(), "Shared. Ann & Co added by a device on " + date + " ·");
    EXPECT_TRUE(belongs->undoButton()->isVisible());
    apptest::screenshot(window.get(), "inspector-people-sections");
    belongs->undoButton()->click();
    // Undo takes away what the batch added, Ann, and leaves the owner who was set by hand.
    ASSERT_TRUE(apptest::waitUntil([&] { return belongs->owners().size() == 1; }));
    EXPECT_TRUE(engine->people()->lastOwnerBatch(OwnerSource::device).value() == std::nullopt);
}

TEST_F(BookPeopleSectionsTest, AFailedOwnerChangeShowsUnderTheSectionUntilTheNextSuccess) {
    const auto id = addBooks({details("Emma")}).front();
    openWithSections(0);
    auto* belongs = sectionsFor(id)->belongsTo();
    // The trigger makes the database refuse each new owner with a known message, so the failure
    // comes from a real write and its text can be looked for in the label.
    seed({"CREATE TRIGGER \"refuse\" BEFORE INSERT ON \"bookOwners\" BEGIN SELECT RAISE(ABORT, 'owners refused'); END"});
    // Passing false says the person isn't an owner yet, so the toggle adds them.
    belongs->toggleOwner(self(), false);
    ASSERT_TRUE(apptest::waitUntil([&] { return belongs->errorLabel()->isVisible(); }));
    EXPECT_TRUE(belongs->errorLabel()->text().contains("owners refused"));
    seed({"DROP TRIGGER \"refuse\""});
    belongs->toggleOwner(self(), false);
    ASSERT_TRUE(apptest::waitUntil([&] { return belongs->owners().size() == 1; }));
    // Waited for separately, because the owner may appear before the old message is cleared.
    EXPECT_TRUE(apptest::waitUntil([&] { return !belongs->errorLabel()->isVisible(); }));
}

TEST_F(BookPeopleSectionsTest, WithoutARememberedDeviceItSaysHowToGetOne) {
    const auto id = addBooks({details("Emma")}).front();
    openWithSections(0);
    auto* devices = sectionsFor(id)->devices();
    EXPECT_TRUE(devices->noDeviceLabel()->isVisible());
    EXPECT_EQ(devices->noDeviceLabel()->text(), "No device yet. Connect one with its USB cable and Tomery remembers it.");
    EXPECT_FALSE(devices->copyButton()->isVisible());
    EXPECT_TRUE(devices->sendButton()->isVisible());
    EXPECT_TRUE(devices->rows().empty());
    // The monitor's new count reaches the section at once, so the checks that follow need no
    // waiting.
    monitor->setRemembered(1);
    EXPECT_FALSE(devices->noDeviceLabel()->isVisible());
    EXPECT_TRUE(devices->copyButton()->isVisible());
    devices->copyButton()->click();
    ASSERT_TRUE(flows.copying());
    // The button only hands over a request. Nothing is copied here, and the request names the one
    // book shown.
    EXPECT_EQ(flows.copying()->ids, std::vector<std::int64_t>{id});
}

TEST_F(BookPeopleSectionsTest, AWaitingCopyStopsWithDontCopyAndAHeldBookSaysWhereItIs) {
    const auto id = addBooks({details("Emma")}).front();
    auto& store = *engine->devices();
    const auto kindle = store.recordConnection("K1", "kindle", "Kindle", march5).value().device;
    // Last connected 100 seconds before the Kindle, so the two devices have different times and
    // the date in the Oasis row has to be its own.
    const auto oasis = store.recordConnection("K2", "kindle", "Oasis", march5 - 100).value().device;
    ASSERT_TRUE(store.assignPerson(kindle.id, self(), false, march5));
    // Queued for the Kindle only. The Oasis gets the book on the next lines as a file it already
    // holds, so one device waits and the other has it.
    ASSERT_TRUE(store.queueBooks({id}, kindle.id, std::nullopt, march5));
    seed({"INSERT INTO \"deviceBooks\" (\"deviceID\", \"path\", \"bookID\", \"title\", \"author\") VALUES (" +
          std::to_string(oasis.id) + ", 'documents/Emma.azw3', " + std::to_string(id) + ", 'Emma', 'Ann')"});
    // The section lists two devices although the monitor is told of one: the rows come from the
    // catalog, not from this count.
    openWithSections(1);
    auto* devices = sectionsFor(id)->devices();
    ASSERT_TRUE(apptest::waitUntil([&] { return devices->rows().size() == 2; }));
    const auto date = QString::fromStdString(tomery::metadata::text::shortRelativeDate(march5 - 100));
    EXPECT_EQ(devices->rows(), (std::vector<BookDevicesSection::RowTexts>{
                                   {"Kindle", "Yours · waiting to copy", "Don’t Copy"},
                                   {"Oasis", "On it at last connection, " + date, "Away"}}));
    // Only the word at the end of the Oasis row depends on which devices are connected. It goes
    // from "Away" to "Connected" as soon as the set changes.
    connected.setIDs({oasis.id});
    EXPECT_EQ(devices->rows().at(1).trailing, "Connected");

    // A refused unqueue shows under the section until one succeeds.
    seed({"CREATE TRIGGER \"refuse\" BEFORE DELETE ON \"deviceQueue\" BEGIN SELECT RAISE(ABORT, 'queue refused'); END"});
    devices->dontCopyButton(kindle.id)->click();
    ASSERT_TRUE(apptest::waitUntil([&] { return devices->errorLabel()->isVisible(); }));
    EXPECT_TRUE(devices->errorLabel()->text().contains("queue refused"));
    seed({"DROP TRIGGER \"refuse\""});
    devices->dontCopyButton(kindle.id)->click();
    // Once it is off the queue, the Kindle neither waits for the book nor holds it, so its row
    // disappears and only the Oasis is left.
    ASSERT_TRUE(apptest::waitUntil([&] { return devices->rows().size() == 1; }));
    EXPECT_TRUE(apptest::waitUntil([&] { return !devices->errorLabel()->isVisible(); }));
    EXPECT_TRUE(store.queuedBookIDs(kindle.id).value().empty());
}

TEST_F(BookPeopleSectionsTest, TheSegmentsRunTheUndoableCommandsAndAHandSetStateCanGoBackToDevices) {
    const auto id = addBooks({details("Emma")}).front();
    // Progress for the person marked as self: a share above one, to show that the text isn't
    // capped, and no reading time, so the line should have no time label.
    seed({"INSERT INTO \"readingProgress\" (\"bookID\", \"personID\", \"fraction\", \"readAt\", \"deviceName\") "
          "SELECT " + std::to_string(id) + ", \"id\", 1.3, NULL, 'Kindle' FROM \"people\" WHERE \"isSelf\""});
    openWithSections(0);
    auto* reading = sectionsFor(id)->reading();
    auto* control = reading->control();
    // The progress stored directly doesn't change the read state: the book still counts as unread
    // with "130%" beside it.
    EXPECT_EQ(control->picker()->current(), static_cast<int>(ReadState::unread));
    EXPECT_TRUE(control->dates().isEmpty());
    EXPECT_FALSE(control->letDevicesDecide());
    ASSERT_TRUE(apptest::waitUntil([&] { return reading->progressLines().size() == 1; }));
    auto* line = reading->progressLines().front();
    EXPECT_EQ(line->whoLabel()->text(), "You, on Kindle");
    EXPECT_EQ(line->percentLabel()->text(), "130%");
    EXPECT_EQ(line->bar()->value(), line->bar()->maximum());
    EXPECT_FALSE(line->whenLabel());

    // Choosing the shown segment runs nothing.
    control->choose(ReadState::unread);
    // An empty undo stack shows that no command was run, not merely that the state looks the same.
    EXPECT_EQ(undo()->count(), 0);
    control->picker()->segment(static_cast<int>(ReadState::read))->click();
    EXPECT_EQ(undo()->undoText(), "Mark as Read");
    ASSERT_TRUE(apptest::waitUntil([&] { return control->readState().state == ReadState::read; }));
    EXPECT_EQ(control->picker()->current(), static_cast<int>(ReadState::read));
    // The book goes straight from unread to read, so it starts and finishes on the same day, and
    // one date serves for both entries.
    const auto started = QString::fromStdString(tomery::metadata::text::shortRelativeDate(*stored(id).readStartedAt));
    EXPECT_EQ(control->dates(), (QStringList{"Started", started, "Finished", started}));
    ASSERT_TRUE(control->letDevicesDecide());
    QStringList notes;
    for (auto* label : control->findChildren<QLabel*>())
        if (label->isVisibleTo(control)) notes << label->text();
    EXPECT_TRUE(notes.contains("Set by hand. Devices and Amazon leave it alone.")) << notes.join('|').toStdString();
    apptest::screenshot(reading, "inspector-reading-by-hand");

    undo()->undo();
    ASSERT_TRUE(apptest::waitUntil([&] { return control->readState().state == ReadState::unread; }));
    undo()->redo();
    // Undo took the state back to unread, and redo has to restore the mark that it was set by hand
    // as well as the state, because the button clicked next exists only with that mark.
    ASSERT_TRUE(apptest::waitUntil([&] { return control->readState().byHand; }));
    control->letDevicesDecide()->click();
    // Handing the state back to the devices is an undoable step of its own, so it is now the one
    // that undo names.
    EXPECT_EQ(undo()->undoText(), "Let Devices Decide");
    ASSERT_TRUE(apptest::waitUntil([&] { return !control->readState().byHand; }));
    EXPECT_FALSE(control->letDevicesDecide());
}

}  // namespace
