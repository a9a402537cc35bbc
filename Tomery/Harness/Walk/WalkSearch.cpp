/*
 * Finds windows, views, controls and accessibility nodes for the walk's steps. Searches of the
 * widget tree go through visitViews, which stays inside one window; searches across windows start
 * from visibleWindows. The nodes functions walk Qt's accessibility tree instead, which also covers
 * elements that aren't widgets. Nothing is cached, and the returned pointers are borrowed, so they
 * shouldn't be kept across a wait.
 */
#include "WalkSearch.hpp"

#include "Tomery/BookGrid/BookCollectionView.hpp"
#include "Tomery/BookGrid/BookGridCoordinator.hpp"
#include "Tomery/BookTable/BookTableCoordinator.hpp"
#include "Tomery/BookTable/BookTableView.hpp"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QWindow>

#include <map>

namespace tomery::app::walk {

// The order of the result is that of QGuiApplication's window list; the map only leads from a
// handle back to its widget. Widgets without a native window and windows without a widget are left
// out.
std::vector<QWidget*> visibleWindows() {
    std::map<QWindow*, QWidget*> byHandle;
    for (auto* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->windowHandle()) byHandle[widget->windowHandle()] = widget;
    std::vector<QWidget*> windows;
    for (auto* handle : QGuiApplication::topLevelWindows())
        if (const auto found = byHandle.find(handle); found != byHandle.end()) windows.push_back(found->second);
    return windows;
}

QWidget* usableWindow() {
    for (auto* window : visibleWindows())
        if (window->frameGeometry().width() > 300) return window;
    return nullptr;
}

// Visits a parent before its children. Dialogs and other windows parented to a widget are skipped,
// though the view passed in is visited even if it is a window. The visitor must not delete or
// reparent widgets, as the list of children is being iterated.
void visitViews(QWidget* view, const std::function<void(QWidget*)>& visit) {
    if (!view) return;
    visit(view);
    for (auto* child : view->children())
        if (auto* widget = qobject_cast<QWidget*>(child); widget && !widget->isWindow()) visitViews(widget, visit);
}

// Leaves out leftOut itself but still searches its children. A spin box is found together with the
// line edit inside it.
std::vector<QWidget*> collectControls(QWidget* view, const QWidget* leftOut) {
    std::vector<QWidget*> found;
    visitViews(view, [&](QWidget* widget) {
        if (widget == leftOut) return;
        if (qobject_cast<QAbstractButton*>(widget) || qobject_cast<QAbstractSlider*>(widget) ||
            qobject_cast<QAbstractSpinBox*>(widget) || qobject_cast<QComboBox*>(widget) ||
            qobject_cast<QLineEdit*>(widget))
            found.push_back(widget);
    });
    return found;
}

QWidget* contentView(QWidget* window) {
    if (auto* main = qobject_cast<QMainWindow*>(window); main && main->centralWidget()) return main->centralWidget();
    return window;
}

BookCollectionView* collectionView(QWidget* view) { return firstView<BookCollectionView>(view); }

BookTableView* tableView(QWidget* view) { return firstView<BookTableView>(view); }

BookListDriver* listDriver(QWidget* window) {
    QWidget* content = contentView(window);
    if (!content) return nullptr;
    // The grid is asked before the table, the same order as in bookMenu. A view without a
    // coordinator is passed over.
    if (auto* grid = collectionView(content); grid && grid->coordinator()) return &grid->coordinator()->list();
    if (auto* table = tableView(content); table && table->coordinator()) return &table->coordinator()->list();
    return nullptr;
}

// The tree reaches into the web engine's pages, whose accessible objects come from libQt6WebEngineCore, built
// without run-time type information: the undefined-behaviour sanitizer can't tell their type and would report every
// call on them, so its type check is off here.
__attribute__((no_sanitize("vptr"))) std::vector<Node> nodes(QAccessibleInterface* element, int depth) {
    std::vector<Node> found;
    // What is not on screen (a hidden view and everything in it) is not in the tree.
    if (depth > deepestNode || !element || !element->isValid() || element->state().invisible) return found;
    QString label;
    // The first non-empty text wins: description, then name, then value.
    for (const auto kind : {QAccessible::Description, QAccessible::Name, QAccessible::Value}) {
        label = element->text(kind);
        if (!label.isEmpty()) break;
    }
    auto* widget = qobject_cast<QWidget*>(element->object());
    // A window's own label would repeat its title as a node, so it is left out; its children are
    // still walked.
    const bool window = depth == 0 || (widget && widget->isWindow());
    if (!label.isEmpty() && !window)
        found.push_back(Node{element->role(), label, !element->state().disabled, element->object(), element});
    const int children = element->childCount();
    for (int i = 0; i < children; ++i) {
        auto below = nodes(element->child(i), depth + 1);
        found.insert(found.end(), below.begin(), below.end());
    }
    return found;
}

std::vector<Node> nodes(QWidget* window) {
    if (!window) return {};
    return nodes(QAccessible::queryAccessibleInterface(window), 0);
}

// A dialog that is modal to the whole application, or not modal, doesn't count.
bool isSheet(const QWidget* window) {
    return window && qobject_cast<const QDialog*>(window) && window->isVisible() &&
           window->windowModality() == Qt::WindowModal;
}

// Sheets and the active window come first, so a caller that takes the first match prefers them.
// Within both groups the order of visibleWindows is kept.
std::vector<Node> accessibilityNodes() {
    std::vector<QWidget*> first, rest;
    for (auto* window : visibleWindows())
        (isSheet(window) || window == QApplication::activeWindow() ? first : rest).push_back(window);
    first.insert(first.end(), rest.begin(), rest.end());
    std::vector<Node> all;
    for (auto* window : first) {
        auto found = nodes(window);
        all.insert(all.end(), found.begin(), found.end());
    }
    return all;
}

// Check boxes and other roles give false, as does a missing role.
bool isButtonRole(std::optional<QAccessible::Role> role) {
    return role && (*role == QAccessible::Button || *role == QAccessible::RadioButton);
}

}  // namespace tomery::app::walk
