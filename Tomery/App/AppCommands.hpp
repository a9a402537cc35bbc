#pragma once
// The app's menu commands, one set shared by every window: File: "Add Books…" (Ctrl+O), "Import Calibre
// Library…" (Ctrl+Shift+I), "New Collection from Search…" (Ctrl+Alt+N), "Settings…" (Ctrl+,), "Quit" (Ctrl+Q); Help: "About Tomery", "Check for Updates…"
// (enabled only while the updater may check); Window: "AI Fixes", "Import History", then the open library and reader
// windows. Library windows carry them in their menu bar; other windows get their shortcuts.
#include "Tomery/Common/PlatformKeys.hpp"
#include "Tomery/Common/Scene.hpp"

#include <QAction>
#include <QMenuBar>
#include <QObject>
#include <QWidget>

#include <functional>
#include <vector>

namespace tomery::app {

class AppCommands : public QObject {
    Q_OBJECT
public:
    struct Actions {
        std::function<void(QWidget* window)> addBooks;
        std::function<void(QWidget* window)> importCalibre;
        std::function<void()> settings;
        std::function<void()> quit;
        std::function<void(QWidget* window)> about;
        std::function<void(QWidget* window)> checkForUpdates;
        // None: NewCollectionCommand::run.
        std::function<void()> newCollection;
        // The Window menu: opens (or brings forward) a single window, and lists the open library and reader windows.
        std::function<void(Scene scene)> openScene;
        std::function<std::vector<QWidget*>()> openWindows;
    };

    AppCommands(Actions actions, bool canCheckForUpdates, QObject* parent = nullptr);

    // A menu bar for a library window.
    QMenuBar* makeMenuBar(QWidget* window);
    // Gives a window without a menu bar the commands' shortcuts.
    void addShortcuts(QWidget* window);

    QAction* addBooks() const { return addBooks_; }
    QAction* importCalibre() const { return importCalibre_; }
    QAction* newCollection() const { return newCollection_; }
    QAction* settings() const { return settings_; }
    QAction* quit() const { return quit_; }
    QAction* about() const { return about_; }
    QAction* checkForUpdates() const { return checkForUpdates_; }

    // A menu text and a Mac-written shortcut in this platform's words (Common/PlatformKeys.hpp).
    static QString platformText(QString text) { return app::platformText(std::move(text)); }
    static QKeySequence shortcut(QString macShortcut) { return platformShortcut(std::move(macShortcut)); }

private:
    QAction* make(const QString& text, const QKeySequence& shortcut, std::function<void(QWidget*)> run);

    Actions actions_;
    QAction* addBooks_;
    QAction* importCalibre_;
    QAction* newCollection_;
    QAction* settings_;
    QAction* quit_;
    QAction* about_;
    QAction* checkForUpdates_;
};

}  // namespace tomery::app
