/*
 * Supplies the browsing scripts with text and number helpers and with functions that read or
 * scroll live widgets. Functions taking a scroll area answer zero or do nothing on null, and the
 * header count tells grid from table by Qt type, so a script can pass whatever view is widest
 * after a layout switch. The toolbar report first flattens nested toolbars into one list of items,
 * then sorts them into shown and hidden. Both typing helpers share one grapheme splitter, so they
 * agree on what one key is.
 */
#include "BrowsingRounds.hpp"

#include "ScriptBridge.hpp"
#include "Tomery/BookGrid/BookCollectionView.hpp"
#include "Tomery/BookGrid/BookGridCoordinator.hpp"
#include "Tomery/BookTable/BookTableCoordinator.hpp"
#include "Tomery/BookTable/BookTableModel.hpp"
#include "Tomery/BookTable/BookTableView.hpp"

#include <QAbstractScrollArea>
#include <QAction>
#include <QLineEdit>
#include <QMainWindow>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QToolBar>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tomery::app {

namespace {

// The finder's positions are UTF-16 offsets into the QString, not bytes of the query, so the cut
// is made there and converted back to UTF-8. A letter with a combining accent gives one prefix,
// and an empty query gives none.
std::vector<std::string> graphemePrefixes(std::string_view query) {
    const auto text = QString::fromUtf8(query.data(), static_cast<qsizetype>(query.size()));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    std::vector<std::string> prefixes;
    while (finder.toNextBoundary() > 0) prefixes.push_back(text.left(finder.position()).toStdString());
    return prefixes;
}

bool holdsSearchBox(const QWidget* view) {
    if (!view) return false;
    if (qobject_cast<const QLineEdit*>(view) && view->objectName() == "searchBox") return true;
    return view->findChild<QLineEdit*>("searchBox") != nullptr;
}

// The pointers are borrowed from the toolbar and serve within one report only. An action without a
// widget has a null view and counts as not visible.
struct ToolbarItem {
    QAction* action = nullptr;  // none: a plain widget of a toolbar's container
    QWidget* view = nullptr;
    bool visible = false;
};

// The exact class name matters: a QWidget subclass with its own meta-object is a real item, while
// a bare, childless, expanding QWidget is only filler and must not be listed as overflow.
bool isFlexibleSpace(const QWidget* view) {
    return view && std::string_view(view->metaObject()->className()) == "QWidget" && view->children().isEmpty() &&
           view->sizePolicy().horizontalPolicy() == QSizePolicy::Expanding;
}

// The items of a toolbar in order; a container of nested toolbars gives their items and its other widgets.
void collectItems(QToolBar* toolbar, std::vector<ToolbarItem>& items) {
    for (auto* action : toolbar->actions()) {
        if (!action->isVisible() || action->isSeparator()) continue;
        auto* view = toolbar->widgetForAction(action);
        // Only direct children are taken, since deeper toolbars are reached by the recursion;
        // taking them here as well would list their items twice.
        const auto nested = view ? view->findChildren<QToolBar*>(Qt::FindDirectChildrenOnly) : QList<QToolBar*>();
        if (nested.isEmpty()) {
            // A widget the toolbar hid for lack of room reads as not visible, which is how
            // toolbarFields finds the overflow.
            items.push_back({action, view, view && view->isVisible()});
            continue;
        }
        for (auto* child : view->children()) {
            auto* widget = qobject_cast<QWidget*>(child);
            if (!widget || widget->isWindow()) continue;
            if (auto* inner = qobject_cast<QToolBar*>(widget)) collectItems(inner, items);
            else items.push_back({nullptr, widget, widget->isVisible()});
        }
    }
}

}  // namespace

std::vector<std::string> keySequence(std::string_view query) {
    auto texts = graphemePrefixes(query);
    if (texts.empty()) return {};
    // For "ab" the list becomes "a", "ab", "a" and an empty text. The index is signed because a
    // one-character query starts it at -1, which skips the loop.
    for (auto i = static_cast<std::ptrdiff_t>(texts.size()) - 2; i >= 0; --i) texts.push_back(texts[i]);
    texts.emplace_back();
    return texts;
}

std::vector<std::string> typedPrefixes(std::string_view query) {
    return graphemePrefixes(query);
}

// The list is taken by value, so sorting leaves the caller's order alone. The results are entries
// of the list, not interpolated: with 40 times they are those at index 20, 38 and 39.
KeyTimes summarize(std::vector<double> times) {
    if (times.empty()) return {};
    std::sort(times.begin(), times.end());
    const auto n = times.size();
    return {times[n / 2], times[std::min(n - 1, 95 * n / 100)], times.back()};
}

double scrollPosition(const QAbstractScrollArea* view) {
    return view && view->verticalScrollBar() ? view->verticalScrollBar()->value() : 0;
}

void scrollTo(QAbstractScrollArea* view, double y) {
    if (!view || !view->verticalScrollBar()) return;
    // The scroll bar clamps to its range, so a position past the end lands at the end;
    // measureScrollFrames relies on this when it keeps going at the bottom.
    view->verticalScrollBar()->setValue(static_cast<int>(std::lround(y)));
}

double documentHeight(const QAbstractScrollArea* view) {
    if (!view || !view->viewport()) return 0;
    return view->viewport()->height() + maxScrollOffset(view);
}

std::int64_t visibleGroupHeaderCount(const QAbstractScrollArea* view) {
    if (auto* grid = qobject_cast<const BookCollectionView*>(view)) {
        // A header widget can exist outside the shown area, so only those touching the viewport
        // count. The test needs header geometry in viewport coordinates.
        const QRect shown = grid->viewport()->rect();
        std::int64_t count = 0;
        for (const auto& [group, header] : grid->visibleHeaders())
            if (header && header->isVisible() && header->geometry().intersects(shown)) ++count;
        return count;
    }
    if (auto* table = qobject_cast<const BookTableView*>(view); table && table->model()) {
        const int height = table->viewport()->height();
        const int first = table->rowAt(0);
        if (first < 0) return 0;
        // Gives -1 when the rows end above the bottom edge; the table's last row then closes the
        // range.
        int last = table->rowAt(height - 1);
        if (last < 0) last = table->model()->rowCount() - 1;
        std::int64_t count = 0;
        for (int row = first; row <= last; ++row)
            if (table->model()->index(row, 0).data(BookTableModel::groupRole).toBool()) ++count;
        return count;
    }
    return 0;
}

std::vector<double> leadingCoverFrames(QWidget* window) {
    auto* grid = qobject_cast<BookCollectionView*>(widestScrollView(window));
    if (!grid) return {};
    std::vector<double> frames;
    // A cell that isn't there adds nothing, so the list's length can change too;
    // measurePanelFrames compares whole lists and takes that as a move.
    for (std::int64_t item : {0, 1}) {
        const auto& cells = grid->visibleCells();
        if (const auto found = cells.find(item); found != cells.end() && found->second) {
            const QRect frame = found->second->geometry();
            frames.push_back(frame.x());
            frames.push_back(frame.width());
        }
    }
    return frames;
}

std::optional<std::string> toolbarFields(QWidget* window, std::string_view label) {
    QToolBar* toolbar = nullptr;
    if (auto* main = qobject_cast<QMainWindow*>(window)) {
        const auto bars = main->findChildren<QToolBar*>(Qt::FindDirectChildrenOnly);
        if (!bars.isEmpty()) toolbar = bars.front();
    }
    if (!toolbar) return std::nullopt;
    std::vector<ToolbarItem> items;
    collectItems(toolbar, items);
    const ToolbarItem* search = nullptr;
    int visible = 0;
    for (const auto& item : items) {
        if (!item.visible) continue;
        ++visible;
        if (!search && holdsSearchBox(item.view)) search = &item;
    }
    const bool searchShown = search && search->view && search->view->window() && search->view->width() > 0;
    const int searchWidth = search && search->view ? search->view->width() : 0;
    std::string overflow;
    for (const auto& item : items) {
        // Whatever is hidden and not filler is reported. The name falls back from the action's
        // text to the widget's class name, then to "nil", as in "Sort[menu=true],nil[menu=false]".
        if (item.visible || isFlexibleSpace(item.view)) continue;
        std::string name = item.action ? item.action->text().toStdString() : std::string();
        if (name.empty()) name = item.view ? item.view->metaObject()->className() : "nil";
        name += std::string("[menu=") + (item.action && item.action->menu() ? "true" : "false") + "]";
        if (!overflow.empty()) overflow += ",";
        overflow += name;
    }
    return "width=" + std::string(label) + " search_visible=" + (searchShown ? "1" : "0") +
           " search_w=" + std::to_string(searchWidth) + " visible=" + std::to_string(visible) +
           " overflow=" + lineText(overflow);
}

std::optional<std::int64_t> wholeNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view digits = text;
    // from_chars accepts a minus sign but no plus, so the plus is taken off by hand. "+5" gives 5,
    // "12x" fails because the end isn't reached, and "+-5" is turned down by the last test.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || (digits.front() == '-' && digits.size() == 1)) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (text.front() == '+' && digits.front() == '-') return std::nullopt;
    return value;
}

std::string sentDescription(const libraryfs::DeviceSender::Sent& sent) {
    using Sent = libraryfs::DeviceSender::Sent;
    using Kind = libraryfs::KindleCopier::Outcome::Kind;
    const auto ids = [](const std::vector<std::int64_t>& books) {
        std::string list = "[";
        for (std::size_t i = 0; i < books.size(); ++i) list += (i ? ", " : "") + std::to_string(books[i]);
        return list + "]";
    };
    std::string text;
    switch (sent.kind) {
        case Sent::Kind::queued: text = "queued(" + ids(sent.books) + ")"; break;
        case Sent::Kind::needsConfirmation: text = "needsConfirmation(othersBooks: " + ids(sent.books) + ")"; break;
        case Sent::Kind::copied: {
            text = "copied([";
            for (std::size_t i = 0; i < sent.outcomes.size(); ++i) {
                if (i) text += ", ";
                const auto& outcome = sent.outcomes[i];
                if (!outcome) {
                    text += "nil";
                    continue;
                }
                // Any kind other than the first two reads "alreadyThere", so a new kind needs a
                // branch of its own here.
                const char* kind = outcome->kind == Kind::copied                  ? "copied"
                                   : outcome->kind == Kind::copiedWithFileDetails ? "copiedWithFileDetails"
                                                                                  : "alreadyThere";
                text += std::string("Optional(") + kind + "(location: " + outcome->location.string() + "))";
            }
            text += "])";
            break;
        }
    }
    return lineText(text);
}

UiCase splitCase(std::string_view text) {
    while (!text.empty() && text.front() == ':') text.remove_prefix(1);
    if (text.empty()) return {};
    // Only the first colon splits, so "search:title:vorn" gives the name "search" and the argument
    // "title:vorn".
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return {std::string(text), {}};
    return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

}  // namespace tomery::app
