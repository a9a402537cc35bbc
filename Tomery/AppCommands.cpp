/*
 * Builds one shared set of menu commands and attaches it to the app's windows. The constructor
 * makes the actions through make(), which ties each trigger to a handler; makeMenuBar() and
 * addShortcuts() then hand the same action objects to a window, so disabling one disables it
 * everywhere. The two helpers at the end translate Mac shortcut notation and share no state with
 * the actions.
 */
#include "AppCommands.hpp"

#include "Collections/NewCollectionCommand.hpp"

#include <QApplication>
#include <QMenu>

namespace tomery::app {

AppCommands::AppCommands(Actions actions, bool canCheckForUpdates, QObject* parent)
    : QObject(parent), actions_(std::move(actions)) {
    addBooks_ = make("Add Books…", QKeySequence(Qt::CTRL | Qt::Key_O), actions_.addBooks);
    importCalibre_ = make("Import Calibre Library…", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_I),
                          actions_.importCalibre);
    // The handler is looked up when the command is triggered; with none set, the command's own
    // run() takes over.
    newCollection_ = make(NewCollectionCommand::title(), NewCollectionCommand::shortcut(), [this](QWidget*) {
        if (actions_.newCollection) actions_.newCollection();
        else NewCollectionCommand::run();
    });
    settings_ = make("Settings…", QKeySequence(Qt::CTRL | Qt::Key_Comma), [this](QWidget*) {
        if (actions_.settings) actions_.settings();
    });
    settings_->setMenuRole(QAction::PreferencesRole);
    quit_ = make("Quit", QKeySequence(Qt::CTRL | Qt::Key_Q), [this](QWidget*) {
        if (actions_.quit) actions_.quit();
    });
    quit_->setMenuRole(QAction::QuitRole);
    about_ = make("About Tomery", {}, actions_.about);
    about_->setMenuRole(QAction::AboutRole);
    checkForUpdates_ = make("Check for Updates…", {}, actions_.checkForUpdates);
    checkForUpdates_->setEnabled(canCheckForUpdates);
}

QAction* AppCommands::make(const QString& text, const QKeySequence& shortcut, std::function<void(QWidget*)> run) {
    auto* action = new QAction(text, this);
    if (!shortcut.isEmpty()) action->setShortcut(shortcut);
    // A window shortcut fires only in windows that hold the action, so each new window must be
    // given the actions as well.
    action->setShortcutContext(Qt::WindowShortcut);
    connect(action, &QAction::triggered, this, [action, run = std::move(run)] {
        if (!run) return;
        // The window whose menu or shortcut it was.
        QWidget* window = QApplication::activeWindow();
        // One action sits in several windows, so the loop picks the associated widget whose window
        // is active. With no match the value from activeWindow() stands, which may be null, so
        // handlers must accept null.
        for (auto* widget : action->associatedObjects())
            if (auto* w = qobject_cast<QWidget*>(widget); w && w->window()->isActiveWindow()) window = w->window();
        run(window);
    });
    return action;
}

QMenuBar* AppCommands::makeMenuBar(QWidget* window) {
    auto* bar = new QMenuBar(window);
    auto* file = bar->addMenu("&File");
    file->addAction(addBooks_);
    file->addAction(importCalibre_);
    file->addSeparator();
    file->addAction(newCollection_);
    file->addSeparator();
    file->addAction(settings_);
    file->addSeparator();
    file->addAction(quit_);
    // Neither Help command has a shortcut, so they are left out of the actions added to the window
    // itself.
    auto* help = bar->addMenu("&Help");
    help->addAction(about_);
    help->addAction(checkForUpdates_);
    // The shortcuts work while the window has the focus, menus open or not.
    window->addActions({addBooks_, importCalibre_, newCollection_, settings_, quit_});
    return bar;
}

// New Collection is left out here, so this call doesn't give the window its shortcut.
void AppCommands::addShortcuts(QWidget* window) { window->addActions({addBooks_, importCalibre_, settings_, quit_}); }

QString AppCommands::platformText(QString text) {
    text.replace(QStringLiteral("⌘"), QStringLiteral("Ctrl+"));
    return text;
}

}  // namespace tomery::app

namespace tomery::app {

QKeySequence AppCommands::shortcut(QString macShortcut) {
    // The key is the last piece; "Command--" would be the minus key.
    QString key;
    // "Command--" gives the key "-" and leaves "Command", which ends as "Ctrl+-".
    if (macShortcut.endsWith(QStringLiteral("--"))) {
        key = QStringLiteral("-");
        macShortcut.chop(2);
    } else {
        // "Command-Shift-D" splits into the key "D" and "Command-Shift". Without a dash the index
        // is -1, so the whole text is the key and no modifiers remain.
        const auto dash = macShortcut.lastIndexOf('-');
        key = macShortcut.mid(dash + 1);
        macShortcut = dash < 0 ? QString() : macShortcut.left(dash);
    }
    QStringList parts;
    // An unknown modifier gives an empty sequence, not a shortcut with that modifier dropped.
    for (const auto& modifier : macShortcut.split('-', Qt::SkipEmptyParts)) {
        if (modifier == QLatin1String("Command")) parts << QStringLiteral("Ctrl");
        else if (modifier == QLatin1String("Option")) parts << QStringLiteral("Alt");
        else if (modifier == QLatin1String("Control")) parts << QStringLiteral("Meta");
        else if (modifier == QLatin1String("Shift")) parts << QStringLiteral("Shift");
        else return {};
    }
    // Delete on a Mac keyboard erases backwards, which Qt calls Backspace.
    if (key == QLatin1String("Delete")) key = QStringLiteral("Backspace");
    if (key.isEmpty()) return {};
    parts << key;
    const QKeySequence sequence(parts.join('+'), QKeySequence::PortableText);
    return sequence[0].key() == Qt::Key_unknown ? QKeySequence() : sequence;
}

}  // namespace tomery::app
