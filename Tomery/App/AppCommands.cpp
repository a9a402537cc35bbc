/*
 * Builds one QAction per command in the constructor and hands the same objects to every window, so
 * a change to a command shows everywhere at once. The handlers come from the caller's Actions; an
 * empty one leaves its command without effect, except for the new collection, which has a
 * fallback. makeMenuBar adds a Window menu of the bar's own, whose list of open windows is rebuilt
 * from the openWindows callback on each opening. addShortcuts serves windows that get no bar.
 */
#include "AppCommands.hpp"

#include "Tomery/Collections/NewCollectionCommand.hpp"

#include <QApplication>
#include <QMenu>
#include <QPointer>

namespace tomery::app {

AppCommands::AppCommands(Actions actions, bool canCheckForUpdates, QObject* parent)
    : QObject(parent), actions_(std::move(actions)) {
    // Handlers that take a window go straight to make, which tests them for being empty; those
    // without one are wrapped in a lambda that does its own test when triggered.
    addBooks_ = make("Add Books…", QKeySequence(Qt::CTRL | Qt::Key_O), actions_.addBooks);
    importCalibre_ = make("Import Calibre Library…", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_I),
                          actions_.importCalibre);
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
    // The same action sits in several windows, so its key must count only in the active one.
    action->setShortcutContext(Qt::WindowShortcut);
    connect(action, &QAction::triggered, this, [action, run = std::move(run)] {
        if (!run) return;
        // The window whose menu or shortcut it was.
        QWidget* window = QApplication::activeWindow();
        // Among the widgets the action was added to, one in the active window decides; otherwise
        // the application's active window stands, which is null when none is active.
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
    auto* windows = bar->addMenu("&Window");
    windows->setObjectName("windowMenu");
    for (const auto scene : {Scene::aiFixes, Scene::importHistory}) {
        const auto title = sceneInfo(scene).title;
        auto* item = windows->addAction(QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())));
        connect(item, &QAction::triggered, this, [this, scene] {
            if (actions_.openScene) actions_.openScene(scene);
        });
    }
    windows->addSeparator();
    // The open windows, listed afresh each time the menu opens.
    connect(windows, &QMenu::aboutToShow, this, [this, windows] {
        // The two single windows and the separator stay.
        const auto actions = windows->actions();
        // The fixed entries take indexes 0 to 2, so another one above the list must raise this
        // start. The loop walks a copy of the action list, so removals don't shift the indexes.
        for (qsizetype i = 3; i < actions.size(); ++i) {
            windows->removeAction(actions[i]);
            // removeAction only detaches the entry; without the deletion, old entries would pile
            // up under the menu.
            actions[i]->deleteLater();
        }
        if (!actions_.openWindows) return;
        for (QWidget* open : actions_.openWindows()) {
            QString title = open->windowTitle();
            // Qt titles use "[*]" as the place of the modified mark and "[*][*]" for a literal
            // "[*]". The literal is parked as character 1 while the marks go: "A[*][*]B[*]"
            // becomes "A[*]B".
            title.replace(QStringLiteral("[*][*]"), QStringLiteral("\x01")).remove(QStringLiteral("[*]"));
            title.replace(QChar(1), QStringLiteral("[*]"));
            auto* item = windows->addAction(title.isEmpty() ? QStringLiteral("Tomery") : title);
            item->setCheckable(true);
            item->setChecked(open->isActiveWindow());
            // The window may be destroyed while its entry still exists; the guarded pointer is
            // then null.
            QPointer<QWidget> target(open);
            connect(item, &QAction::triggered, windows, [target] {
                if (!target) return;
                if (target->isMinimized()) target->showNormal();
                target->show();
                target->raise();
                target->activateWindow();
            });
        }
    });
    auto* help = bar->addMenu("&Help");
    help->addAction(about_);
    help->addAction(checkForUpdates_);
    // The shortcuts work while the window has the focus, menus open or not.
    window->addActions({addBooks_, importCalibre_, newCollection_, settings_, quit_});
    return bar;
}

// The new collection command is left out, so its shortcut works only in windows with the menu bar.
void AppCommands::addShortcuts(QWidget* window) { window->addActions({addBooks_, importCalibre_, settings_, quit_}); }

}  // namespace tomery::app
