/*
 * Checks the menu code without an engine or a launched app: how Mac key names turn into Qt key
 * sequences, and what the Window menu lists and opens. The menu test passes in its own callbacks,
 * one recording the scenes asked for and one returning two plain widgets as the open windows.
 */
#include "AppTestSupport.hpp"

#include "Tomery/App/AppCommands.hpp"

#include <QMenu>
#include <QMenuBar>

using namespace tomery::app;

namespace {

TEST(AppCommands, MacShortcutsBecomeTheirLinuxKeys) {
    apptest::ensureApplication();
    // Command becomes Ctrl, Option becomes Alt and Control becomes Meta. An unknown modifier such
    // as Hyper gives an empty sequence, as does empty text.
    const std::vector<std::pair<QString, QString>> cases = {
        {"Command-O", "Ctrl+O"},
        {"Shift-Command-I", "Shift+Ctrl+I"},
        {"Option-Command-I", "Alt+Ctrl+I"},
        {"Control-Command-F", "Meta+Ctrl+F"},
        {"Command-Delete", "Ctrl+Backspace"},
        {"Command-[", "Ctrl+["},
        {"Command-]", "Ctrl+]"},
        {"Command-,", "Ctrl+,"},
        {"Command-1", "Ctrl+1"},
        {"Hyper-X", ""},
        {"", ""},
    };
    for (const auto& [mac, keys] : cases)
        EXPECT_EQ(AppCommands::shortcut(mac), QKeySequence(keys, QKeySequence::PortableText)) << mac.toStdString();
    EXPECT_EQ(AppCommands::platformText("Press ⌘O to add books"), "Press Ctrl+O to add books");
}

TEST(AppCommands, TheWindowMenuReachesTheSingleWindowsAndListsTheOpenOnes) {
    apptest::ensureApplication();
    std::vector<Scene> opened;
    QWidget library, reader;
    library.setWindowTitle("Tomery");
    // Qt reads [*] in a window title as the modified marker and [*][*] as a literal [*]. The menu
    // text therefore keeps one and drops the marker at the end.
    reader.setWindowTitle("Moby-Dick [*][*] notes[*]");
    AppCommands::Actions actions;
    actions.openScene = [&](Scene scene) { opened.push_back(scene); };
    actions.openWindows = [&] { return std::vector<QWidget*>{&library, &reader}; };
    AppCommands commands(std::move(actions), false);
    QWidget window;
    auto* bar = commands.makeMenuBar(&window);
    QMenu* menu = window.findChild<QMenu*>("windowMenu");
    ASSERT_TRUE(menu);
    QStringList titles;
    for (auto* action : bar->actions()) titles << action->text();
    EXPECT_EQ(titles, (QStringList{"&File", "&Window", "&Help"}));

    // Closed, AI Fixes and Import History can still be reached.
    const auto items = [&] {
        // The menu is filled when it is about to show, so the test emits the signal instead of
        // opening it.
        emit menu->aboutToShow();
        QStringList texts;
        for (auto* action : menu->actions()) texts << (action->isSeparator() ? QString("—") : action->text());
        return texts;
    };
    EXPECT_EQ(items(), (QStringList{"AI Fixes", "Import History", "—", "Tomery", "Moby-Dick [*] notes"}));
    EXPECT_EQ(items().size(), 5) << "listed afresh, not added again";
    menu->actions().at(0)->trigger();
    menu->actions().at(1)->trigger();
    EXPECT_EQ(opened, (std::vector<Scene>{Scene::aiFixes, Scene::importHistory}));
}

}  // namespace
