// The settings window's catalogue of panes and its search, the pane history, the route and deep links, and the
// window's sidebar, Back and Forward, as a person meets them.
#include "AppTestSupport.hpp"

#include "Tomery/Common/MenuPicker.hpp"
#include "Tomery/Common/SettingsForm.hpp"
#include "Tomery/Common/SettingsPane.hpp"
#include "Tomery/Settings/SettingsWindow.hpp"
#include "Tomery/Common/SettingsRoute.hpp"
#include "Tomery/Common/WalkTargetQueries.hpp"

#include "Platform/PreferenceStore.hpp"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QWheelEvent>
#include <QWindow>
#include <QTest>
#include <QTimer>

#include <memory>
#include <string>
#include <vector>

using namespace tomery::app;
using tomery::platform::PreferenceStore;

namespace {

using Listed = std::vector<std::pair<SettingsGroup, std::vector<SettingsPane>>>;

// Checks the settings window from its plain data up to its widgets: names and search first, then
// the history, then a window built on a preference store. `listedFor` puts together the sidebar a
// search should give, leaving out groups without a match, so that window tests compare with the
// catalogue itself. The current pane is a stored name in the preferences and the open page lives
// in a route shared by the process; the window shows a page while the stored pane is the one it
// belongs to. The last tests measure laid-out widgets, so they let events run first.
Listed listedFor(std::string_view search) {
    Listed listed;
    for (auto group : settingspanes::groups) {
        auto panes = settingspanes::matching(group, search);
        if (!panes.empty()) listed.emplace_back(group, std::move(panes));
    }
    return listed;
}

}  // namespace

TEST(SettingsPane, TwelvePanesInOrderWithExactRawNames) {
    std::vector<std::string> raw, titles;
    for (auto pane : settingspanes::all) {
        raw.emplace_back(settingspanes::rawValue(pane));
        titles.emplace_back(settingspanes::title(pane));
        // The name written for a pane has to lead back to the same pane, or a stored choice would
        // open another one.
        EXPECT_EQ(settingspanes::fromRawValue(settingspanes::rawValue(pane)), pane);
    }
    // The window stores these names under `settingsPane`. Changing one would make a choice stored
    // earlier read as Files.
    EXPECT_EQ(raw, (std::vector<std::string>{"files", "import", "metadata", "browsing", "people", "devices", "backups",
                                             "notifications", "text", "page", "themes", "reader"}));
    EXPECT_EQ(titles[6], "Backups & Trash");
    // Notifications and text are neighbours in the order, so these two checks stand on either side
    // of the border between the groups.
    EXPECT_EQ(settingspanes::group(SettingsPane::notifications), SettingsGroup::library);
    EXPECT_EQ(settingspanes::group(SettingsPane::text), SettingsGroup::reading);
    EXPECT_EQ(settingspanes::icon(SettingsPane::backups).symbol, "clock.arrow.circlepath");
    // Reading a name is exact: another case, a space at either end, an empty text or a title in
    // place of the name gives no pane.
    for (const char* text : {"Files", " files", "files ", "", "Backups & Trash"})
        EXPECT_FALSE(settingspanes::fromRawValue(text)) << text;
}

TEST(SettingsPane, SearchTrimsLowerCasesAndMatchesTitlesAndKeywords) {
    using P = SettingsPane;
    using G = SettingsGroup;
    // Spaces and tabs at the ends are dropped and case is ignored. What is left is looked for as
    // one piece: "a b" finds nothing, although "Backups & Trash" has both letters, while "move
    // books" is found as it stands.
    const std::vector<std::pair<std::string, Listed>> cases = {
        {" KINDLE ", {{G::library, {P::devices, P::notifications}}, {G::reading, {P::reader}}}},
        {"\tkindle\t", {{G::library, {P::devices, P::notifications}}, {G::reading, {P::reader}}}},
        {"ai", {{G::library, {P::import, P::metadata, P::devices}}}},
        {"back", {{G::library, {P::backups, P::notifications}}}},
        {"trash", {{G::library, {P::import, P::backups}}}},
        {"reader", {{G::library, {P::devices}}, {G::reading, {P::reader}}}},
        {"open", {{G::library, {P::browsing}}, {G::reading, {P::reader}}}},
        {"azw3", {{G::library, {P::import, P::devices}}}},
        {"sort", {{G::library, {P::metadata, P::browsing}}}},
        {"a b", {}},
        {"move books", {{G::library, {P::files}}}},
        {"FILES", {{G::library, {P::files}}}},
        {"\nfiles", {}},  // line breaks are not trimmed
        {"café", {}},
    };
    for (const auto& [search, expected] : cases) EXPECT_EQ(listedFor(search), expected) << "search: " << search;
    // Blanks trim down to an empty search, which matches everything: two groups with twelve panes
    // between them.
    EXPECT_EQ(listedFor("   ").size(), 2u);
    EXPECT_EQ(listedFor("   ")[0].second.size() + listedFor("   ")[1].second.size(), 12u);
}

TEST(SettingsPane, HistoryWalksBackAndForwardAndAVisitDropsWhatIsAhead) {
    using P = SettingsPane;
    PaneHistory history;
    // `back` and `forward` are given the current pane so they can put it on the other list. With
    // nowhere to go they must not do so, or the history would no longer equal a new one.
    EXPECT_FALSE(history.back(P::files));
    EXPECT_FALSE(history.forward(P::files));
    EXPECT_EQ(history, PaneHistory{});

    history.visit(P::files, P::import);
    history.visit(P::import, P::metadata);
    history.visit(P::metadata, P::metadata);  // the same pane again adds nothing
    // The oldest pane comes first, so Back takes from the end.
    EXPECT_EQ(history.behind, (std::vector<P>{P::files, P::import}));
    // Going back from metadata gives import and then files, with metadata and import now ahead.
    // Forward from files gives import, the nearest one; the visit to browsing then drops metadata.
    EXPECT_EQ(history.back(P::metadata), P::import);
    EXPECT_EQ(history.back(P::import), P::files);
    EXPECT_FALSE(history.back(P::files));
    EXPECT_EQ(history.forward(P::files), P::import);
    history.visit(P::import, P::browsing);
    EXPECT_TRUE(history.ahead.empty());
    EXPECT_EQ(history.back(P::browsing), P::import);
}

class SettingsWindowTest : public apptest::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // The route is one object for the whole process, so a page left by another test would show
        // up in this one.
        SettingsRoute::shared().setPage(std::nullopt);
        preferences = PreferenceStore::inMemory();
    }
    void TearDown() override {
        // The window goes first because it works with a raw pointer to the preferences and follows
        // the route that is cleared next.
        window.reset();
        SettingsRoute::shared().setPage(std::nullopt);
        WalkTargets::setActiveForTesting(false);
        AppTest::TearDown();
    }
    // The returned reference is good until the next `open` or `window.reset()`. On a second call
    // the new window is built before the old one is destroyed, so for a moment both exist.
    SettingsWindow& open(PreferenceStore* store = nullptr) {
        SettingsWindow::Setup setup;
        setup.preferences = store ? store : preferences.get();
        window = std::make_unique<SettingsWindow>(std::move(setup));
        window->show();
        return *window;
    }
    std::string storedPane() const { return preferences->text("settingsPane").value_or(""); }

    std::unique_ptr<PreferenceStore> preferences;
    std::unique_ptr<SettingsWindow> window;
};

TEST_F(SettingsWindowTest, OpensOnFilesWithBackAndForwardDisabled) {
    auto& w = open();
    EXPECT_EQ(w.objectName(), "settings");
    EXPECT_EQ(w.pane(), SettingsPane::files);
    EXPECT_FALSE(w.backAction()->isEnabled());
    EXPECT_FALSE(w.forwardAction()->isEnabled());
    EXPECT_EQ(w.listed(), listedFor(""));
    const auto selected = w.sidebar()->selectedItems();
    // Has to stop the test when it fails, because `front()` on an empty list is undefined.
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected.front()->text(0), "Files");
    EXPECT_FALSE(selected.front()->icon(0).isNull());
    apptest::screenshot(&w, "settings-files");
}

TEST_F(SettingsWindowTest, AStoredNameThatIsNoPaneReadsAsFiles) {
    // The window falls back to Files for a wrong case, a trailing space and an unknown word. The
    // valid name afterwards shows that the stored text is really read.
    for (const char* text : {"Files", "backups ", "nothing"}) {
        preferences->set("settingsPane", std::string(text));
        EXPECT_EQ(open().pane(), SettingsPane::files) << text;
    }
    preferences->set("settingsPane", std::string("backups"));
    EXPECT_EQ(open().pane(), SettingsPane::backups);
}

TEST_F(SettingsWindowTest, SidebarHistoryBackAndForward) {
    using P = SettingsPane;
    auto& w = open();
    w.select(P::import);
    w.select(P::metadata);
    w.select(std::nullopt);  // an empty selection is ignored
    EXPECT_EQ(w.pane(), P::metadata);
    // `select` also writes the pane's raw name to the preferences, which is what a relaunch reads.
    EXPECT_EQ(storedPane(), "metadata");
    w.goBack();
    EXPECT_EQ(w.pane(), P::import);
    w.goBack();
    EXPECT_EQ(w.pane(), P::files);
    EXPECT_FALSE(w.backAction()->isEnabled());
    EXPECT_TRUE(w.forwardAction()->isEnabled());
    w.goBack();  // nothing behind: nothing changes
    EXPECT_EQ(w.pane(), P::files);
    w.goForward();
    EXPECT_EQ(w.pane(), P::import);
    w.select(P::browsing);
    // Metadata was still ahead after the step forward to import; choosing browsing drops it.
    EXPECT_FALSE(w.forwardAction()->isEnabled());
    w.select(P::browsing);  // the current pane again adds nothing
    EXPECT_EQ(w.history().behind, (std::vector<P>{P::files, P::import}));
    w.goBack();
    EXPECT_EQ(w.pane(), P::import);

    // Choosing a row in the sidebar is a select.
    auto* header = w.sidebar()->topLevelItem(0);
    // Top-level items are the group headers and panes are their children. Backups is the seventh
    // pane of the catalogue, so it is child 6 of the library group.
    w.sidebar()->setCurrentItem(header->child(6));
    EXPECT_EQ(w.pane(), P::backups);
    EXPECT_EQ(w.history().behind.back(), P::import);
}

TEST_F(SettingsWindowTest, SearchNarrowsTheSidebarButNotTheDetail) {
    using P = SettingsPane;
    using G = SettingsGroup;
    auto& w = open();
    w.select(P::metadata);
    // Kept to compare addresses: a search that rebuilt the pane would lose what a person was doing
    // there.
    auto* before = w.content();
    // Typed into the field here and set with `setSearch` below, so both ways into the search are
    // covered.
    QTest::keyClicks(w.searchField(), " KINDLE ");
    EXPECT_EQ(w.listed(), (Listed{{G::library, {P::devices, P::notifications}}, {G::reading, {P::reader}}}));
    w.setSearch("a b");
    EXPECT_TRUE(w.listed().empty());
    EXPECT_EQ(w.pane(), P::metadata);
    EXPECT_EQ(w.content(), before) << "the detail column stays as it was";
    w.setSearch("   ");
    EXPECT_EQ(w.listed(), listedFor(""));
}

TEST_F(SettingsWindowTest, DeepLinksShowThePageOpenOrClosedAndBackClosesItFirst) {
    using P = SettingsPane;
    // Closed: the link is written before the window opens.
    preferences->set("settingsPane", std::string("people"));
    // The page belongs to People, so the stored pane has to be People as well for the window to
    // show it.
    SettingsRoute::shared().setPage(SettingsPage::person(5));
    auto& w = open();
    EXPECT_EQ(w.pane(), P::people);
    EXPECT_EQ(w.shownPage(), SettingsPage::person(5));
    // Enabled although the history is empty, because there is a page to close.
    EXPECT_TRUE(w.backAction()->isEnabled());
    // The first Back closes the page and stays on the pane.
    w.goBack();
    EXPECT_EQ(w.shownPage(), std::nullopt);
    EXPECT_EQ(w.pane(), P::people);
    EXPECT_TRUE(w.history().behind.empty()) << "links leave the history alone";

    // Open: a link row switches pane and page; the window follows.
    SettingsLinkRow row(*preferences, SettingsPage::device(9), "device: Kindle", new QLabel("Kindle"));
    // The click writes both the pane and the page, and the open window follows without a wait.
    QTest::mouseClick(&row, Qt::LeftButton);
    EXPECT_EQ(w.pane(), P::devices);
    EXPECT_EQ(w.shownPage(), SettingsPage::device(9));
    EXPECT_TRUE(w.history().behind.empty());

    // A page of another pane waits in the route and comes back with its pane.
    w.select(P::files);
    EXPECT_EQ(SettingsRoute::shared().page(), std::nullopt) << "choosing a pane leaves the page";
    SettingsRoute::shared().openPage(*preferences, SettingsPage::person(5));
    EXPECT_EQ(w.shownPage(), SettingsPage::person(5));
    // Writing the preference changes the pane but leaves the route alone, so the person's page is
    // hidden here and shown again when People returns. `select` would have cleared the page.
    preferences->set("settingsPane", std::string("text"));
    EXPECT_EQ(w.shownPage(), std::nullopt);
    preferences->set("settingsPane", std::string("people"));
    EXPECT_EQ(w.shownPage(), SettingsPage::person(5));
    // Choosing the current pane again also leaves the page.
    w.select(P::people);
    EXPECT_EQ(w.shownPage(), std::nullopt);
}

TEST_F(SettingsWindowTest, ThePaneSurvivesARelaunchTheHistoryAndSearchDoNot) {
    const auto file = folder / "preferences.json";
    {
        auto store = PreferenceStore::atFile(file, false);
        ASSERT_TRUE(store);
        auto& w = open(store->get());
        w.select(SettingsPane::import);
        w.select(SettingsPane::backups);
        w.setSearch("back");
        // The window has a raw pointer to a store that ends with this block, so it must go first.
        window.reset();
    }
    // A second store on the same file, so the pane found below comes from disk and not from the
    // first store's memory.
    auto store = PreferenceStore::atFile(file, false);
    ASSERT_TRUE(store);
    auto& w = open(store->get());
    EXPECT_EQ(w.pane(), SettingsPane::backups);
    EXPECT_TRUE(w.history().behind.empty());
    EXPECT_TRUE(w.searchField()->text().isEmpty());
    EXPECT_FALSE(w.backAction()->isEnabled());
    // This store is a local too and ends before TearDown would drop the window.
    window.reset();
}

TEST_F(SettingsWindowTest, RowsCarryWalkMarkersOnlyInWalkRuns) {
    WalkTargets::setActiveForTesting(false);
    open();
    EXPECT_EQ(WalkTargets::find("settings: Backups & Trash"), nullptr);
    // The window is built again after the switch, because markers are set while the rows are made.
    window.reset();
    WalkTargets::setActiveForTesting(true);
    open();
    EXPECT_NE(WalkTargets::find("settings: Backups & Trash"), nullptr);
    EXPECT_NE(WalkTargets::find("settings: Back"), nullptr);
}

TEST_F(SettingsWindowTest, EveryPaneBuildsAFreshViewEachTime) {
    auto& w = open();
    for (auto pane : settingspanes::all) {
        w.select(pane);
        ASSERT_NE(w.content(), nullptr) << settingspanes::rawValue(pane);
    }
    // The old view goes (a new one may take its address, so compare lives, not pointers).
    QPointer<QWidget> first = w.content();
    w.select(SettingsPane::files);
    w.select(SettingsPane::reader);
    // The old view may be deleted later, from the event loop, so its end is waited for. The
    // QPointer turns null when the widget is destroyed.
    EXPECT_TRUE(apptest::waitUntil([&] { return first.isNull(); }));
    EXPECT_NE(w.content(), nullptr);
}

TEST_F(SettingsWindowTest, EveryPaneFitsTheWindowsWidthWithoutScrollingSideways) {
    auto& w = open();
    QTest::qWait(50);
    // Finds the pane's column: the sidebar is a tree, which scrolls too but isn't a QScrollArea.
    auto* detail = w.findChild<QScrollArea*>();
    ASSERT_TRUE(detail);
    for (auto pane : settingspanes::all) {
        w.select(pane);
        QApplication::processEvents();
        ASSERT_TRUE(detail->widget()) << settingspanes::rawValue(pane);
        // The least width a pane can shrink to has to fit the visible part; a wider one would need
        // scrolling sideways.
        EXPECT_LE(detail->widget()->minimumSizeHint().width(), detail->viewport()->width())
            << settingspanes::rawValue(pane);
    }
}

// Every text of a pane gets the width and height its lines need, and stays inside its section's frame.
TEST_F(SettingsWindowTest, NoTextOfAPaneIsCutOff) {
    auto& w = open();
    w.resize(860, 700);
    QTest::qWait(50);
    for (auto pane : settingspanes::all) {
        w.select(pane);
        QTest::qWait(20);
        auto* detail = w.findChild<QScrollArea*>();
        ASSERT_TRUE(detail && detail->widget());
        for (auto* label : detail->widget()->findChildren<QLabel*>()) {
            // Hidden and empty labels have no laid-out size worth measuring.
            if (!label->isVisibleTo(detail->widget()) || label->text().isEmpty()) continue;
            const auto where = std::string(settingspanes::rawValue(pane)) + ": " + label->text().toStdString();
            // The height a wrapping label needs depends on the width it was given, so it is asked
            // for at that width. A single line is measured against its size hint both ways.
            if (label->wordWrap()) {
                EXPECT_GE(label->height(), label->heightForWidth(label->width())) << where;
            } else {
                EXPECT_GE(label->height(), label->sizeHint().height()) << where;
                EXPECT_GE(label->width(), label->sizeHint().width()) << where;
            }
            // Walks up through the frames around the label. It starts at the parent because a
            // QLabel is itself a QFrame and would contain itself.
            for (auto* frame = label->parentWidget(); frame && frame != detail->widget(); frame = frame->parentWidget()) {
                if (!qobject_cast<QFrame*>(frame)) continue;
                // The label's place is turned into the frame's coordinates, since a label can be
                // several widgets deep and its own position refers to its direct parent.
                const QRect inFrame(label->mapTo(frame, QPoint(0, 0)), label->size());
                EXPECT_TRUE(frame->rect().contains(inFrame)) << where;
            }
        }
    }
}

// The wheel over a pop-up, slider or stepper that the pane scrolls past moves the pane and leaves the control as it
// was; once the control has the focus, the wheel is its own.
TEST_F(SettingsWindowTest, TheWheelOverAControlWithoutTheFocusScrollsThePane) {
    preferences->set("readerParagraphs", std::string("indented"));  // the indent's stepper is enabled
    auto& w = open();
    w.resize(860, 600);
    w.select(SettingsPane::text);
    // A control can take the focus just in the active window, and the second half of the loop
    // needs it.
    QApplication::setActiveWindow(&w);
    QTest::qWait(50);
    auto* detail = w.findChild<QScrollArea*>();
    ASSERT_TRUE(detail && detail->widget());
    // On a pane that fits, the scroll bar couldn't move and the checks below would mean nothing.
    ASSERT_GT(detail->verticalScrollBar()->maximum(), 0) << "the pane scrolls";
    // Reads the three kinds of control as text for comparison. The last line relies on the control
    // being a slider, so a new kind in the list below needs a branch here.
    const auto value = [](QWidget* control) -> QString {
        if (auto* combo = qobject_cast<QComboBox*>(control)) return combo->currentText();
        if (auto* spin = qobject_cast<QAbstractSpinBox*>(control)) return spin->text();
        return QString::number(qobject_cast<QAbstractSlider*>(control)->value());
    };
    std::vector<QWidget*> controls;
    for (auto* combo : detail->widget()->findChildren<QComboBox*>()) controls.push_back(combo);
    for (auto* spin : detail->widget()->findChildren<QAbstractSpinBox*>()) controls.push_back(spin);
    // Asks for QSlider and not QAbstractSlider, because scroll bars are abstract sliders as well.
    for (auto* slider : detail->widget()->findChildren<QSlider*>()) controls.push_back(slider);
    int kinds[3] = {};
    for (auto* control : controls) {
        if (!control->isVisibleTo(detail->widget()) || !control->isEnabled()) continue;
        const auto name = control->metaObject()->className() + std::string(" ") + control->accessibleName().toStdString();
        detail->ensureWidgetVisible(control, 0, 0);
        auto* bar = detail->verticalScrollBar();
        const int scrolled = bar->value();
        // At the bottom there is no room to scroll further, so the wheel is turned up instead;
        // otherwise a still pane would look like a failure.
        const bool down = scrolled < bar->maximum();
        const auto wheel = [&] {
            const QPointF at = control->mapTo(&w, control->rect().center());
            // 120 is one notch of a usual wheel; a negative value scrolls down.
            QWheelEvent event(at, w.mapToGlobal(at), QPoint(), QPoint(0, down ? -120 : 120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            // Sent to the window and not to the control, so that Qt finds the widget under the
            // point and offers the event to its parents when the control ignores it.
            QCoreApplication::sendEvent(w.windowHandle(), &event);
            QApplication::processEvents();
        };
        const auto before = value(control);
        control->clearFocus();
        wheel();
        EXPECT_EQ(value(control), before) << name;
        EXPECT_NE(bar->value(), scrolled) << name << ": the pane scrolled";
        EXPECT_FALSE(control->hasFocus()) << name;

        // The first turn may have moved the control out of sight, and the second one has to hit it
        // again.
        detail->ensureWidgetVisible(control, 0, 0);
        control->setFocus(Qt::TabFocusReason);
        // A control that doesn't take the focus can't be tested for the second half and isn't
        // counted.
        if (!control->hasFocus()) continue;
        const int kept = bar->value();
        wheel();
        EXPECT_EQ(bar->value(), kept) << name;
        ++kinds[qobject_cast<QComboBox*>(control) ? 0 : qobject_cast<QAbstractSpinBox*>(control) ? 1 : 2];
    }
    // Controls can be skipped above, so this makes sure that at least one pop-up, one stepper and
    // one slider went through both halves.
    EXPECT_GT(kinds[0], 0);
    EXPECT_GT(kinds[1], 0);
    EXPECT_GT(kinds[2], 0);
}

// A menu picker fills its row beside combo boxes, keeps its text clear of the arrow, and a click opens its menu.
TEST_F(SettingsWindowTest, AMenuPickerSitsLikeTheComboBoxesAndOpensItsMenu) {
    SettingsSection section("While Reading");
    auto* combo = new QComboBox;
    combo->addItem("In the library window");
    auto* picker = new MenuPicker;
    picker->setText("Time left in chapter");
    auto* menu = new QMenu(picker);
    menu->addAction("Page in chapter");
    picker->setMenu(menu);
    section.addRow("Show books", combo);
    section.addRow("Show progress as", picker);
    section.resize(600, 120);
    section.show();
    QApplication::processEvents();
    EXPECT_EQ(picker->height(), combo->height());
    // The 20 pixels allow for a small difference in how the two widgets fill the row.
    EXPECT_GE(picker->width(), combo->width() - 20) << "as wide as the row, not sized to its text";
    EXPECT_GT(picker->sizeHint().width(), picker->fontMetrics().horizontalAdvance(picker->text()) + 16)
        << "room for the arrow";

    bool opened = false;
    // Set before the click because an open menu may run its own event loop and keep `mouseClick`
    // from returning. The timer looks at the menu from inside that loop and closes it, so the test
    // can go on.
    QTimer::singleShot(100, [&] {
        opened = QApplication::activePopupWidget() == menu;
        menu->close();
    });
    QTest::mouseClick(picker, Qt::LeftButton);
    EXPECT_TRUE(opened);
}

TEST_F(SettingsWindowTest, APickersSegmentsSitSideBySideInAWideRow) {
    SettingsSection section("Layout");
    auto* picker = new SegmentedPicker;
    for (int tag = 0; tag < 3; ++tag) picker->addSegment(QStringList{"Narrow", "Normal", "Wide"}[tag], tag);
    section.addRow("Margins", picker);
    section.resize(600, 120);
    section.show();
    QApplication::processEvents();
    // Without spare width the segments would touch anyway, and the checks below would pass for a
    // picker that spreads them out.
    ASSERT_GT(picker->width(), picker->sizeHint().width() + 100) << "the row is wider than the segments";
    EXPECT_EQ(picker->segment(0)->x(), 0);
    // `right()` of a QRect is the last pixel inside it, so the next segment starts one further:
    // one at 0 that is 60 wide ends at 59 and its neighbour starts at 60.
    for (int tag = 1; tag < 3; ++tag)
        EXPECT_EQ(picker->segment(tag)->x(), picker->segment(tag - 1)->geometry().right() + 1) << tag;
}
