/*
 * Steps that act on the list's header and scroll bars, on windows by title and on e-readers.
 * clickColumn relies on columnPoint to turn a header title into window coordinates for the run's
 * input, while scrolling and closing go straight to the widgets without input events. A missing
 * column or device prints an error; a missing list or window is passed over silently.
 */
#include "WalkWindows.hpp"

#include "Tomery/Devices/DeviceMonitor.hpp"
#include "Tomery/LibraryWindow/LibraryWindow.hpp"
#include "WalkRun.hpp"
#include "WalkSearch.hpp"
#include "WalkState.hpp"

#include "Tomery/BookGrid/BookCollectionView.hpp"
#include "Tomery/BookTable/BookTableView.hpp"

#include <QApplication>
#include <QHeaderView>
#include <QScrollBar>

namespace tomery::app::walk {

std::optional<QPointF> columnPoint(const QString& title, QWidget* window) {
    auto* table = window ? tableView(contentView(window)) : nullptr;
    auto* header = table ? table->horizontalHeader() : nullptr;
    if (!header || !table->model()) return std::nullopt;
    for (int visual = 0; visual < header->count(); ++visual) {
        const int logical = header->logicalIndex(visual);
        if (table->model()->headerData(logical, Qt::Horizontal).toString() != title) continue;
        // The section position already accounts for horizontal scrolling. A section at 200, 80
        // wide in a header 24 high, gives (240, 12) before mapping to the window.
        const QPointF middle(header->sectionViewportPosition(logical) + header->sectionSize(logical) / 2.0,
                             header->height() / 2.0);
        return QPointF(header->viewport()->mapTo(window->window(), middle.toPoint()));
    }
    return std::nullopt;
}

Task<void> clickColumn(WalkRun& run, std::string title) {
    const auto point = columnPoint(QString::fromStdString(title), run.window());
    if (!point) {
        run.output().line("walk_error", "no column " + title);
        co_return;
    }
    auto clicking = run.input().click(point, run.window(), Qt::NoModifier, 1);
    co_await clicking;
}

Task<void> scrollToEnd(WalkRun& run, std::string) {
    QWidget* content = run.window() ? contentView(run.window()) : nullptr;
    QAbstractScrollArea* list = collectionView(content);
    if (!list) list = tableView(content);
    if (!list) co_return;
    // Goes back to the left edge as well, so the end position is the same whatever the earlier
    // sideways scroll.
    list->horizontalScrollBar()->setValue(0);
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
    co_return;
}

Task<void> closeWindow(WalkRun& run, std::string title) {
    (void)run;
    const QString wanted = QString::fromStdString(title);
    // The shown windows in their order, then the others.
    auto windows = visibleWindows();
    // Hidden windows come last, so a visible one wins when titles are equal.
    for (auto* widget : QApplication::topLevelWidgets())
        if (std::find(windows.begin(), windows.end(), widget) == windows.end()) windows.push_back(widget);
    for (auto* window : windows)
        if (window->windowTitle() == wanted) {
            window->close();
            co_return;
        }
}

Task<void> waitForDevice(WalkRun& run, std::string name) {
    for (int pass = 0; pass < devicePasses; ++pass) {
        // The refresh is awaited before the name is read, so each pass judges fresh devices.
        // Without a library the monitor is null and the name is "none", which satisfies a wait for
        // "none".
        auto looking = WalkRun::refreshDevices(run, {});
        co_await looking;
        QPointer<DeviceMonitor> monitor = run.setup().library ? run.setup().library->context().devices : nullptr;
        if (deviceName(monitor.data()) == name) co_return;
        co_await Sleep{devicePause};
    }
    run.output().line("walk_error", "timed out waiting for device " + name);
}

}  // namespace tomery::app::walk
