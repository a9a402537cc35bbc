#pragma once
// The walk's menu steps, none of which shows a menu: "rclick" keeps the book list's context menu for a book (the
// grid's, else the ledger's; the selection stays), "header-menu" the ledger header's column menu, "menu-item"
// triggers an item of the kept menu, "mainmenu" an item anywhere in the window's menu bar (each top menu told it
// is about to show first, depth-first, a menu's own title before its items), and "toolbar-menu" an item of the
// toolbar's first menu button or combo box ("word:item" or "word:section:item"). Titles compare whole, without
// their "&" mnemonics. GUI thread only.
#include "Tomery/Harness/ScriptedRunSteps.hpp"

#include <QAction>
#include <QMenu>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tomery::app {
class WalkRun;
}

namespace tomery::app::walk {

// The index of the item to choose among the titles: the first with the title, or the first after the section's
// first item; with a section no item carries, the last with the title.
std::optional<int> itemIndex(const QString& item, const std::optional<QString>& section, const QStringList& titles);
// The menu and index of the first item titled so, depth-first.
std::optional<std::pair<QMenu*, int>> findMenuItem(const QString& title, QMenu* menu);
QStringList titlesOf(const QList<QAction*>& actions);

Task<std::unique_ptr<QMenu>> bookMenu(QString title, QPointer<QWidget> window);
std::unique_ptr<QMenu> tableHeaderMenu(QWidget* window);

Task<void> recordBookMenu(WalkRun& run, std::string title);
Task<void> recordHeaderMenu(WalkRun& run, std::string argument);
Task<void> chooseMenuItem(WalkRun& run, std::string title);
Task<void> chooseMainMenuItem(WalkRun& run, std::string title);
Task<void> chooseToolbarMenuItem(WalkRun& run, std::string argument);

}  // namespace tomery::app::walk
