#pragma once
// "New Collection from Search…" (Ctrl+Alt+N) of the File menu, always enabled: opens the New Collection sheet in the
// frontmost library window for its place and search; beeps when there is no library window or a book is open in
// its reader. GUI thread only.
#include <QKeySequence>
#include <QString>

namespace tomery::app {

struct NewCollectionCommand {
    static QString title() { return QStringLiteral("New Collection from Search…"); }
    static QKeySequence shortcut() { return QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_N); }
    static void run();
};

}  // namespace tomery::app
