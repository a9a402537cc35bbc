#pragma once
// What the walk looks for in the app's windows: the visible top-level windows in the system's order (the walk
// window among them), views by class in a view tree (the view itself first, then its child widgets depth-first in
// pre-order), the book list driver behind a window's cover grid or ledger, and the labelled elements of the
// windows' accessibility trees (label: the first non-empty of description, name and value; to depth 39; a window
// itself is never a node). Snapshots taken at the call; nothing waits. GUI thread only.
#include <QAccessible>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

namespace tomery::app {
class BookCollectionView;
class BookListDriver;
class BookTableView;
}  // namespace tomery::app

namespace tomery::app::walk {

// One labelled element of an accessibility tree.
struct Node {
    std::optional<QAccessible::Role> role;
    QString label;
    bool enabled = true;
    QPointer<QObject> object;              // the element's object, gone with it
    QAccessibleInterface* element = nullptr;  // valid while `object` lives
};

inline constexpr int deepestNode = 39;

// Every visible top-level window, in the order the windows were made.
std::vector<QWidget*> visibleWindows();
// The first visible top-level window wider than 300; none without one.
QWidget* usableWindow();

// Depth-first in pre-order from the view (included): every widget for which `match` holds.
void visitViews(QWidget* view, const std::function<void(QWidget*)>& visit);
template <class T>
T* firstView(QWidget* view) {
    if (!view) return nullptr;
    if (auto* self = qobject_cast<T*>(view)) return self;
    for (auto* child : view->children())
        if (auto* widget = qobject_cast<QWidget*>(child))
            if (auto* found = firstView<T>(widget)) return found;
    return nullptr;
}
template <class T>
std::vector<T*> collectViews(QWidget* view) {
    std::vector<T*> found;
    visitViews(view, [&found](QWidget* widget) {
        if (auto* match = qobject_cast<T*>(widget)) found.push_back(match);
    });
    return found;
}
// Every control (an abstract button, slider, spin box, combo box or line edit) in the tree but `leftOut`, which is
// still descended into.
std::vector<QWidget*> collectControls(QWidget* view, const QWidget* leftOut);

// The window's list view content: its central widget, or the window itself when it has none.
QWidget* contentView(QWidget* window);
BookCollectionView* collectionView(QWidget* view);
BookTableView* tableView(QWidget* view);
// The driver behind the window's cover grid (with a live coordinator), else behind its ledger; none without.
BookListDriver* listDriver(QWidget* window);

// The labelled elements of one element's tree at the depth given, in pre-order.
std::vector<Node> nodes(QAccessibleInterface* element, int depth);
std::vector<Node> nodes(QWidget* window);
// The nodes of every visible window, sheets (window-modal dialogs) and the active window first.
std::vector<Node> accessibilityNodes();
bool isButtonRole(std::optional<QAccessible::Role> role);
// A visible window-modal dialog.
bool isSheet(const QWidget* window);

}  // namespace tomery::app::walk
