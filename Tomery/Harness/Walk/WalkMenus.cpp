/*
 * Finds menus and triggers their items in code, in place of pointer clicks. recordBookMenu and
 * recordHeaderMenu build a menu and keep it in run.opened().menu; chooseMenuItem reads it there,
 * so one of them has to run first. chooseMainMenuItem and chooseToolbarMenuItem keep nothing and
 * look their menu up afresh. Widget titles lose their mnemonics before sameTitle compares them
 * with the script's text. When no item matches, the choosing steps print a walk_error line and
 * return normally, so the run goes on.
 */
#include "WalkMenus.hpp"

#include "WalkBooks.hpp"
#include "WalkControls.hpp"
#include "WalkRun.hpp"
#include "WalkSearch.hpp"
#include "WalkState.hpp"

#include "Tomery/BookGrid/BookCollectionView.hpp"
#include "Tomery/BookGrid/BookGridCoordinator.hpp"
#include "Tomery/BookList/BookListDriver.hpp"
#include "Tomery/BookTable/BookTableCoordinator.hpp"
#include "Tomery/BookTable/BookTableModel.hpp"
#include "Tomery/BookTable/BookTableView.hpp"

#include <QComboBox>
#include <QMenuBar>
#include <QToolBar>
#include <QToolButton>

namespace tomery::app::walk {

namespace {

// Composes both sides first, because the same accented letter can arrive as one code point or as a
// base letter plus a combining accent. Case and spaces still count.
bool sameTitle(const QString& a, const QString& b) {
    return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

std::vector<std::string> plain(const QStringList& titles) {
    std::vector<std::string> list;
    for (const auto& title : titles) list.push_back(title.toStdString());
    return list;
}

// The toolbar's first menu button or combo box, in the order of the toolbars and their widgets.
QWidget* toolbarPopUp(QWidget* window) {
    QWidget* found = nullptr;
    for (auto* toolbar : collectViews<QToolBar>(window)) {
        // visitViews can't be stopped early, so once something is found the remaining visits
        // return at once and the first match stays.
        visitViews(toolbar, [&found](QWidget* widget) {
            // Qt's own buttons (the overflow arrow) are not the toolbar's items.
            if (found || widget->objectName().startsWith("qt_")) return;
            if (auto* button = qobject_cast<QToolButton*>(widget); button && button->menu()) found = button;
            else if (qobject_cast<QComboBox*>(widget)) found = widget;
        });
        if (found) break;
    }
    return found;
}

}  // namespace

QStringList titlesOf(const QList<QAction*>& actions) {
    QStringList titles;
    for (auto* action : actions) titles << withoutMnemonics(action->text());
    return titles;
}

// With the titles Sort, Title, Group, Title, the item "Title" gives 1 without a section, 3 with
// the section "Group" (found at 2, searched from 3), and 3 with an unknown section, from the
// backward search.
std::optional<int> itemIndex(const QString& item, const std::optional<QString>& section, const QStringList& titles) {
    const auto first = [&titles](const QString& title, int from) -> std::optional<int> {
        for (int i = from; i < titles.size(); ++i)
            if (sameTitle(titles[i], title)) return i;
        return std::nullopt;
    };
    if (!section) return first(item, 0);
    // A section that exists decides alone: if the item doesn't follow it, the result is empty and
    // the backward search below is not tried.
    if (const auto start = first(*section, 0)) return first(item, *start + 1);
    for (int i = static_cast<int>(titles.size()) - 1; i >= 0; --i)
        if (sameTitle(titles[i], item)) return i;
    return std::nullopt;
}

// The returned menu is the one that directly holds the item, which may be a submenu, and the index
// counts in that menu's actions. An action without a submenu passes null here, which ends the
// recursion.
std::optional<std::pair<QMenu*, int>> findMenuItem(const QString& title, QMenu* menu) {
    if (!menu) return std::nullopt;
    const auto actions = menu->actions();
    for (int i = 0; i < actions.size(); ++i) {
        if (sameTitle(withoutMnemonics(actions[i]->text()), title)) return std::pair(menu, i);
        if (auto found = findMenuItem(title, actions[i]->menu())) return found;
    }
    return std::nullopt;
}

Task<std::unique_ptr<QMenu>> bookMenu(QString title, QPointer<QWidget> window) {
    auto finding = bookPoint(title, window);
    const auto point = co_await finding;
    // The window can be destroyed while the point is being looked up, so both are checked after
    // the wait.
    if (!point || !window) co_return nullptr;
    // The event a right click would make there; never posted.
    (void)Input::newTimestamp();
    QWidget* content = contentView(window);
    if (auto* grid = collectionView(content); grid && grid->coordinator()) {
        // The point is in the window's coordinates, while itemAt and rowAt work in the viewport's.
        const QPoint at = grid->viewport()->mapFrom(window->window(), point->toPoint());
        if (const auto index = grid->itemAt(at))
            if (auto menu = grid->coordinator()->list().contextMenu(*index)) co_return menu;
    }
    if (auto* table = tableView(content); table && table->coordinator()) {
        const QPoint at = table->viewport()->mapFrom(window->window(), point->toPoint());
        const int row = table->rowAt(at.y());
        auto& model = table->coordinator()->model();
        // Group rows are asked about first; any other row gets a menu if the model has a book for
        // it.
        if (const auto group = model.groupAt(row)) co_return table->coordinator()->list().groupMenu(*group);
        if (const auto book = model.bookIndex(row)) co_return table->coordinator()->list().contextMenu(*book);
    }
    co_return nullptr;
}

std::unique_ptr<QMenu> tableHeaderMenu(QWidget* window) {
    auto* table = tableView(contentView(window));
    if (!table || !table->coordinator() || !table->horizontalHeader()) return nullptr;
    (void)Input::newTimestamp();
    auto menu = table->coordinator()->headerMenu();
    // The menu isn't shown, so the signal is sent by hand for slots that prepare its items on it.
    if (menu) emit menu->aboutToShow();
    return menu;
}

Task<void> recordBookMenu(WalkRun& run, std::string title) {
    auto finding = bookMenu(QString::fromStdString(title), run.window());
    auto menu = co_await finding;
    // A null result replaces the kept menu too, so a later chooseMenuItem reports an error instead
    // of using an older book's menu.
    run.opened().menu = std::move(menu);
}

Task<void> recordHeaderMenu(WalkRun& run, std::string) {
    run.opened().menu = tableHeaderMenu(run.window());
    co_return;
}

Task<void> chooseMenuItem(WalkRun& run, std::string title) {
    if (auto* menu = run.opened().menu.get()) {
        const auto actions = menu->actions();
        // The titles come from the same list of actions that the index is used on, so the two
        // can't get out of step.
        if (const auto index = itemIndex(QString::fromStdString(title), std::nullopt, titlesOf(actions))) {
            actions[*index]->trigger();
            co_return;
        }
    }
    run.output().line("walk_error", "no menu item " + title);
}

Task<void> chooseMainMenuItem(WalkRun& run, std::string title) {
    QMenuBar* bar = run.window() ? run.window()->findChild<QMenuBar*>() : nullptr;
    if (bar) {
        // This finishes for the whole bar before the search starts, so items that slots add on the
        // signal can be found. Submenus get no signal here.
        for (auto* top : bar->actions())
            if (auto* menu = top->menu()) emit menu->aboutToShow();
        for (auto* top : bar->actions()) {
            const QString text = QString::fromStdString(title);
            std::optional<std::pair<QMenu*, int>> found;
            if (sameTitle(withoutMnemonics(top->text()), text)) {
                top->trigger();
                co_return;
            }
            if ((found = findMenuItem(text, top->menu()))) {
                found->first->actions()[found->second]->trigger();
                co_return;
            }
        }
    }
    run.output().line("walk_error", "no main menu item " + title);
}

Task<void> chooseToolbarMenuItem(WalkRun& run, std::string argument) {
    // "view:Title" gives two pieces and no section; "view:Sort:Title" makes "Sort" the section.
    // Empty pieces are dropped before the count, and the first piece is not compared with
    // anything.
    QStringList pieces = QString::fromStdString(argument).split(u':', Qt::SkipEmptyParts);
    QWidget* popUp = pieces.size() == 2 || pieces.size() == 3 ? toolbarPopUp(run.window()) : nullptr;
    if (!popUp) {
        run.output().line("walk_error", "no toolbar menu " + argument);
        co_return;
    }
    const QString item = pieces.back();
    const auto section = pieces.size() == 3 ? std::optional(pieces[1]) : std::nullopt;
    if (auto* combo = qobject_cast<QComboBox*>(popUp)) {
        QStringList titles;
        for (int i = 0; i < combo->count(); ++i) titles << withoutMnemonics(combo->itemText(i));
        if (const auto index = itemIndex(item, section, titles)) {
            combo->setCurrentIndex(*index);
            // Qt sends activated for a user's choice, not for setCurrentIndex, so it is emitted by
            // hand. It goes out even if the item was already current.
            emit combo->activated(*index);
        } else {
            run.output().line("walk_error", "no item " + argument + " in " + quoteList(plain(titles)));
        }
        co_return;
    }
    // A triggered action may destroy the menu, so it is held weakly and checked again before
    // aboutToHide. The actions are read after aboutToShow, so that changes made on that signal are
    // seen.
    QPointer<QMenu> menu = static_cast<QToolButton*>(popUp)->menu();
    emit menu->aboutToShow();
    const auto actions = menu->actions();
    if (const auto index = itemIndex(item, section, titlesOf(actions))) actions[*index]->trigger();
    else run.output().line("walk_error", "no item " + argument + " in " + quoteList(plain(titlesOf(actions))));
    if (menu) emit menu->aboutToHide();
}

}  // namespace tomery::app::walk
