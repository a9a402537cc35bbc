/*
 * Checks how shortcuts and texts written for the Mac are turned into Linux ones: each pair goes
 * through AppCommands::shortcut and is compared with a key sequence in Qt's portable form.
 */
#include "AppTestSupport.hpp"

#include "Tomery/AppCommands.hpp"

using namespace tomery::app;

namespace {

TEST(AppCommands, MacShortcutsBecomeTheirLinuxKeys) {
    apptest::ensureApplication();
    // An unknown modifier such as Hyper gives an empty sequence, just as empty text does, not a
    // shortcut on the bare X.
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

}  // namespace
