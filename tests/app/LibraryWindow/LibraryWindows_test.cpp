// The process's registry of library windows: entries made by watchers that follow their window, the front window
// by activation order, what features below ask of the windows, and the assistant bringing a window forward onto
// the test display.
#include "AppTestSupport.hpp"
#include "FixedScreens.hpp"

#include "Tomery/Assistant/AssistantScreen.hpp"
#include "Tomery/Books/ActiveUndoStack.hpp"
#include "Tomery/Common/BrowseState.hpp"
#include "Tomery/Common/FrontmostLibrary.hpp"
#include "Tomery/LibraryWindow/LibraryWindow.hpp"
#include "Tomery/LibraryWindow/LibraryWindows.hpp"
#include "Tomery/Common/TestDisplay.hpp"

#include "Platform/PreferenceStore.hpp"

#include <QApplication>
#include <QDialog>
#include <QTest>
#include <QUndoStack>

namespace {

using apptest::FixedScreens;

using tomery::app::AppAssistantScreen;
using tomery::app::BrowseState;
using tomery::app::LibraryWindow;
using tomery::app::LibraryWindows;
using tomery::app::ScreenInfo;
using tomery::app::ScreenSource;

class LibraryWindowsTest : public apptest::AppTest {
protected:
    void TearDown() override {
        windows.clear();
        AppTest::TearDown();
    }
    QWidget* makeWindow() {
        windows.push_back(std::make_unique<QWidget>());
        windows.back()->resize(400, 300);
        return windows.back().get();
    }
    std::unique_ptr<BrowseState> makeState() { return std::make_unique<BrowseState>(*preferences); }
    static LibraryWindows& registry() { return LibraryWindows::shared(); }

    std::unique_ptr<tomery::platform::PreferenceStore> preferences = tomery::platform::PreferenceStore::inMemory();
    std::vector<std::unique_ptr<QWidget>> windows;
};

TEST_F(LibraryWindowsTest, EntriesFollowTheirWindowAndStateAndNeverKeepThemAlive) {
    auto* one = makeWindow();
    auto* two = makeWindow();
    auto a = makeState(), b = makeState();
    registry().registerWindow(one, *a);
    registry().registerWindow(two, *b);
    EXPECT_EQ(registry().window(*a), one);
    EXPECT_EQ(registry().state(two), b.get());

    // A state that moves keeps one entry, now for its new window, which loses its old state.
    registry().registerWindow(two, *a);
    EXPECT_EQ(registry().window(*a), two);
    EXPECT_EQ(registry().state(two), a.get());
    EXPECT_EQ(registry().state(one), nullptr);
    EXPECT_EQ(registry().window(*b), nullptr);

    // Without a window the state leaves.
    registry().registerWindow(nullptr, *a);
    EXPECT_EQ(registry().window(*a), nullptr);
    EXPECT_EQ(registry().state(two), nullptr);

    // A state that goes takes its entry with it.
    registry().registerWindow(one, *b);
    b.reset();
    EXPECT_EQ(registry().state(one), nullptr);
    EXPECT_FALSE(registry().front());
}

TEST_F(LibraryWindowsTest, AWatcherEntersTheWindowItMovesIntoAndLeavesWithIt) {
    auto* one = makeWindow();
    auto* two = makeWindow();
    auto state = makeState();
    auto* watcher = new LibraryWindows::Watcher(*state, one);
    EXPECT_EQ(watcher->size(), QSize(0, 0));
    EXPECT_EQ(registry().window(*state), one);

    watcher->setParent(two);
    EXPECT_EQ(registry().window(*state), two);
    EXPECT_EQ(registry().state(one), nullptr);

    // Another state taking the window's place is undone when the window is shown: its watcher registers again.
    auto other = makeState();
    registry().registerWindow(two, *other);
    EXPECT_EQ(registry().state(two), other.get());
    watcher->show();
    two->show();
    EXPECT_EQ(registry().state(two), state.get());

    watcher->setParent(nullptr);
    EXPECT_EQ(registry().window(*state), nullptr);
    delete watcher;

    // A library window registers itself, and its state leaves with it.
    auto library = std::make_unique<LibraryWindow>(LibraryWindow::Context{});
    BrowseState* libraryState = &library->state();
    EXPECT_EQ(registry().state(library.get()), libraryState);
    EXPECT_EQ(registry().frontmost(), library.get());
    library.reset();
    EXPECT_EQ(registry().frontmost(), nullptr);
    EXPECT_FALSE(registry().front());
}

TEST_F(LibraryWindowsTest, TheFrontWindowIsTheOneActivatedLastElseTheOneRegisteredLast) {
    auto first = std::make_unique<LibraryWindow>(LibraryWindow::Context{});
    auto second = std::make_unique<LibraryWindow>(LibraryWindow::Context{});
    // Neither was ever in front: the one registered last.
    EXPECT_EQ(registry().frontmost(), second.get());
    EXPECT_EQ(registry().all(), (std::vector<LibraryWindow*>{first.get(), second.get()}));

    // The first brought forward, though registered first.
    registry().activated(first.get());
    EXPECT_EQ(registry().frontmost(), first.get());
    EXPECT_EQ(registry().front()->state, &first->state());
    EXPECT_EQ(registry().all(), (std::vector<LibraryWindow*>{second.get(), first.get()}));

    // Windows that aren't library windows come in the order but never answer.
    auto* other = makeWindow();
    registry().activated(other);
    EXPECT_EQ(registry().frontmost(), first.get());
    EXPECT_EQ(registry().orderedWindows().front(), other);

    // The application's focus sets the order.
    first->show();
    second->show();
    second->activateWindow();
    ASSERT_TRUE(apptest::waitUntil([&] { return registry().frontmost() == second.get(); }));
    first->activateWindow();
    ASSERT_TRUE(apptest::waitUntil([&] { return registry().frontmost() == first.get(); }));
    first.reset();
    EXPECT_EQ(registry().frontmost(), second.get());
}

TEST_F(LibraryWindowsTest, FeaturesBelowGetALibraryWindowsStateAndUndoStackAndNothingOfOtherWindows) {
    using namespace tomery::app;
    EXPECT_EQ(frontmostLibraryWindow(), nullptr);
    EXPECT_EQ(frontmostLibraryState(), nullptr);
    EXPECT_EQ(libraryUndoStack(nullptr), nullptr);

    auto library = std::make_unique<LibraryWindow>(LibraryWindow::Context{});
    auto* plain = makeWindow();
    EXPECT_EQ(frontmostLibraryWindow(), library.get());
    EXPECT_EQ(frontmostLibraryState(), &library->state());
    ASSERT_TRUE(library->undoStack());
    EXPECT_EQ(libraryUndoStack(library.get()), library->undoStack());
    EXPECT_EQ(libraryUndoStack(plain), nullptr);
    EXPECT_EQ(libraryQueries(plain), nullptr);

    // A book step goes on the active library window's stack, also from a sheet or a dialog over it.
    auto* sheet = new QDialog(library.get());
    auto* overSheet = new QDialog(sheet);
    auto* overPlain = new QDialog(plain);
    const struct {
        const char* name;
        QWidget* active;
        QUndoStack* stack;
    } cases[] = {
        {"the library window", library.get(), library->undoStack()},
        {"a sheet over it", sheet, library->undoStack()},
        {"a dialog over the sheet", overSheet, library->undoStack()},
        {"another window", plain, nullptr},
        {"a dialog over another window", overPlain, nullptr},
    };
    for (const auto& c : cases) {
        c.active->show();
        c.active->activateWindow();
        ASSERT_TRUE(apptest::waitUntil([&] { return QApplication::activeWindow() == c.active; })) << c.name;
        EXPECT_EQ(activeUndoStack(), c.stack) << c.name;
    }
}

TEST_F(LibraryWindowsTest, PresentingInAHarnessLaunchMovesTheWindowToTheTestDisplayWithoutActivatingIt) {
    const ScreenInfo primary{{0, 0, 1920, 1080}, {0, 0, 1920, 1050}, 60};
    const ScreenInfo slow{{1920, 0, 1920, 1080}, {1920, 0, 1920, 1080}, 60};
    const ScreenInfo fast{{3840, 0, 2560, 1440}, {3840, 0, 2560, 1400}, 120};
    const QRect onPrimary(100, 100, 800, 600), onFast(4000, 100, 800, 600);
    const struct {
        const char* name;
        std::vector<ScreenInfo> screens;
        QRect frame;
        QRect placed;
    } cases[] = {
        {"on the primary: to the fastest other screen", {primary, slow, fast}, onPrimary,
         tomery::app::testDisplayFrame(fast.available)},
        {"already on it: left alone", {primary, slow, fast}, onFast, onFast},
        {"one screen: left alone", {primary}, onPrimary, onPrimary},
        {"no screens: left alone", {}, onPrimary, onPrimary},
    };
    auto* focused = makeWindow();
    focused->show();
    focused->activateWindow();
    ASSERT_TRUE(apptest::waitUntil([&] { return QApplication::activeWindow() == focused; }));
    for (const auto& c : cases) {
        auto* window = makeWindow();
        window->setGeometry(c.frame);
        window->show();
        focused->activateWindow();
        ASSERT_TRUE(apptest::waitUntil([&] { return QApplication::activeWindow() == focused; })) << c.name;
        AppAssistantScreen::present(window, true, FixedScreens(c.screens));
        EXPECT_EQ(window->geometry(), c.placed) << c.name;
        EXPECT_EQ(LibraryWindows::shared().orderedWindows().front(), window) << c.name;
        QTest::qWait(50);
        EXPECT_EQ(QApplication::activeWindow(), focused) << c.name;
    }

    // An ordinary launch activates the window where it is.
    auto* window = makeWindow();
    window->setGeometry(onPrimary);
    window->show();
    AppAssistantScreen::present(window, false, FixedScreens({primary, fast}));
    EXPECT_TRUE(apptest::waitUntil([&] { return QApplication::activeWindow() == window; }));
    EXPECT_EQ(window->geometry(), onPrimary);

    // A minimized window comes back as it was: maximized stays maximized.
    window->showMaximized();
    window->showMinimized();
    ASSERT_TRUE(window->isMinimized());
    AppAssistantScreen::present(window, false, FixedScreens({primary}));
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(window->isMaximized());
    auto* plain = makeWindow();
    plain->show();
    plain->showMinimized();
    AppAssistantScreen::present(plain, true, FixedScreens({primary}));
    EXPECT_FALSE(plain->isMinimized());
    EXPECT_FALSE(plain->isMaximized());
}

}  // namespace
