#pragma once
// Menu texts and shortcuts written the Mac way, in this platform's words.
#include <QKeySequence>
#include <QString>

namespace tomery::app {

// A menu text as the person's platform writes it: "⌘" becomes "Ctrl+".
QString platformText(QString text);
// A shortcut written the Mac way ("Shift-Command-I", "Option-Command-I", "Command-Delete", "Command-[") on this
// platform: Command is Ctrl, Option is Alt, Control is Meta, Delete is Backspace. Empty when unreadable.
QKeySequence platformShortcut(QString macShortcut);

}  // namespace tomery::app
