/*
 * Maps each book command to its menu title and key through two independent switches. Both can be
 * called at any time, as they keep no state.
 */
#include "BookCommandTitles.hpp"

namespace tomery::app {

using Command = BookCommands::Command;

// Without a default label, compilers that check enum switches can point out a command that has no
// title.
QString commandTitle(Command command) {
    switch (command) {
    case Command::open: return QStringLiteral("Open");
    case Command::showInFinder: return QStringLiteral("Show in Folder");
    case Command::quickLook: return QStringLiteral("Quick Look");
    case Command::editDetails: return QStringLiteral("Edit Details…");
    case Command::markRead: return QStringLiteral("Mark as Read");
    case Command::markReading: return QStringLiteral("Mark as Reading");
    case Command::markUnread: return QStringLiteral("Mark as Unread");
    case Command::followDevices: return QStringLiteral("Let Devices Decide");
    case Command::copyToDevice: return QStringLiteral("Copy to Device…");
    case Command::sendToKindle: return QStringLiteral("Send to Kindle");
    case Command::fixMetadata: return QStringLiteral("Fix Metadata with AI…");
    case Command::deleteBooks: return QStringLiteral("Delete");
    case Command::putBack: return QStringLiteral("Put Back");
    }
    // A value matching no case gets a null string.
    return {};
}

// Qt::CTRL stands for the Command key on macOS, so markRead is Shift+Ctrl+R elsewhere and
// Shift+Command+R there.
QKeySequence commandShortcut(Command command) {
    switch (command) {
    case Command::quickLook: return QKeySequence(Qt::CTRL | Qt::Key_Y);
    case Command::editDetails: return QKeySequence(Qt::CTRL | Qt::Key_I);
    case Command::markRead: return QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_R);
    case Command::markReading: return QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_E);
    case Command::markUnread: return QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_U);
    case Command::sendToKindle: return QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_K);
    case Command::deleteBooks: return QKeySequence(Qt::Key_Delete);
    // An empty sequence leaves a menu action without a key, as for followDevices.
    default: return {};
    }
}

}  // namespace tomery::app
