/*
 * Keeps one process-wide list of labelled widgets and answers a walk script's questions about
 * them. label adds entries, and only while isActive holds; the queries work from that list, pass
 * over widgets that have been destroyed, and measure positions afresh on each call, so a result is
 * out of date once the layout changes or something scrolls. readControl supplies the state that
 * registered and targets report, while scrollIntoView and describe share the helpers that place a
 * control within its scroll area.
 */
#include "Tomery/Common/WalkTargetQueries.hpp"

#include "Tomery/Common/LaunchOptions.hpp"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QPointF>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QVariant>

namespace tomery::app {

namespace {

struct Registry {
    // Unset until first asked for or set by a test; after that the answer is kept.
    std::optional<bool> active;
    std::vector<std::pair<QString, QPointer<QWidget>>> controls;
};

Registry& registry() {
    static Registry r;
    return r;
}

WalkTargets::Registered readControl(const QString& name, QWidget* control) {
    WalkTargets::Registered entry{name, control->isEnabled(), {}, {}};
    // Matches any QAbstractSlider, so scroll bars and dials as well. A control of another kind, a
    // QDoubleSpinBox for one, reports a value only through the properties below.
    if (auto* slider = qobject_cast<QAbstractSlider*>(control)) {
        entry.value = slider->value();
        entry.range = std::pair<double, double>(slider->minimum(), slider->maximum());
    } else if (auto* spin = qobject_cast<QSpinBox*>(control)) {
        entry.value = spin->value();
        entry.range = std::pair<double, double>(spin->minimum(), spin->maximum());
    }
    // The properties are read after the widget's own numbers so that they override them.
    if (const auto value = control->property("walkValue"); value.isValid()) entry.value = value.toDouble();
    if (const auto range = control->property("walkRange"); range.isValid()) {
        // The range travels as a point, its minimum in x and its maximum in y: QPointF(0, 5) means
        // 0 to 5.
        const QPointF ends = range.toPointF();
        entry.range = std::pair<double, double>(ends.x(), ends.y());
    }
    return entry;
}

// Whether the control's top-level window is on screen.
bool inWindow(const QWidget* control) {
    // Asks about the window only. A control hidden inside a shown window passes here, so callers
    // test hidden as well.
    const QWidget* top = control->window();
    return top && top->isVisible();
}

// The control itself or an ancestor up to its window is hidden.
bool hidden(const QWidget* control) { return !control->isVisibleTo(control->window()); }

// The scroll area whose viewport holds the control; none outside one.
QAbstractScrollArea* enclosingScrollArea(const QWidget* control) {
    // Being inside the scroll area is not enough: its scroll bars are its descendants too but do
    // not scroll with the content, so the viewport itself must hold the control. If it does not,
    // the search goes on outwards.
    for (QWidget* up = control->parentWidget(); up; up = up->parentWidget())
        if (auto* area = qobject_cast<QAbstractScrollArea*>(up); area && area->viewport()->isAncestorOf(control))
            return area;
    return nullptr;
}

// The control's rectangle in its scroll area's viewport.
QRect inViewport(const QWidget* control, const QAbstractScrollArea* area) {
    // Negative coordinates mean the control starts above or left of what the viewport shows.
    return QRect(control->mapTo(area->viewport(), QPoint(0, 0)), control->size());
}

using Controls = std::vector<std::pair<QString, QPointer<QWidget>>>;
// Returns a copy, so a control labelled or relabelled while a caller loops does not invalidate
// that loop.
Controls liveControls() {
    Controls live;
    for (const auto& entry : registry().controls)
        if (entry.second) live.push_back(entry);
    return live;
}

}  // namespace

bool WalkTargets::isActive() {
    auto& r = registry();
    // The launch script is looked at once. A value from setActiveForTesting made earlier is kept,
    // and one made later replaces it.
    if (!r.active) r.active = isWalkScript(LaunchOptions::current().script);
    return *r.active;
}

// Entries already registered stay in the list when this turns labelling off, and the queries still
// return them.
void WalkTargets::setActiveForTesting(bool active) { registry().active = active; }

void WalkTargets::label(QWidget* control, const QString& label) {
    if (!control) return;
    // Set before the active test, so the accessible name is there in ordinary launches too.
    control->setAccessibleName(label);
    if (!isActive()) return;
    auto& controls = registry().controls;
    // A control labelled again (a text that changed) keeps only its latest label.
    std::erase_if(controls, [control](const auto& entry) { return entry.second.isNull() || entry.second == control; });
    // A relabelled control goes to the end of the list, which matters where several share a label
    // and the first one is taken.
    controls.emplace_back(label, control);
}

void WalkTargets::markCell(QAbstractItemView* view, const QModelIndex& index, const QString& label) {
    if (!view || !index.isValid() || !isActive()) return;
    // A cell is not a widget, so an empty one is laid over it to carry the label. The view takes
    // ownership and deletes the marker it replaces, whose entry then counts as gone.
    auto* marker = new QWidget;
    // Lets clicks pass through to the cell beneath.
    marker->setAttribute(Qt::WA_TransparentForMouseEvents);
    view->setIndexWidget(index, marker);
    // Qualified because the parameter `label` hides the function of that name.
    WalkTargets::label(marker, label);
}

QWidget* WalkTargets::find(const QString& label) {
    // With duplicate labels the first live one is returned, even if it is hidden.
    for (const auto& [name, control] : registry().controls)
        if (name == label && control) return control;
    return nullptr;
}

std::vector<WalkTargets::Registered> WalkTargets::registered() {
    std::vector<Registered> result;
    for (const auto& [name, control] : liveControls()) result.push_back(readControl(name, control));
    return result;
}

std::vector<WalkTargets::Target> WalkTargets::targets() {
    std::vector<Target> result;
    for (const auto& [name, control] : liveControls()) {
        if (!inWindow(control) || hidden(control) || control->width() <= 0) continue;
        QWidget* window = control->window();
        // Mapped to the top-level window, so the frame does not depend on where the window is on
        // screen. A control 100 wide at x 20 has its right edge at 120, its `point` at x 70 and
        // its `trailing` at x 102.
        const QRectF frame(QPointF(control->mapTo(window, QPoint(0, 0))), QSizeF(control->size()));
        const auto read = readControl(name, control);
        result.push_back(Target{read.label, read.enabled, frame.center(),
                                QPointF(frame.right() - 18, frame.center().y()), window, frame, read.value,
                                read.range});
    }
    return result;
}

bool WalkTargets::scrollIntoView(const QString& label) {
    for (const auto& [name, control] : liveControls()) {
        // Hidden duplicates are passed over, but the first shown control settles the answer; later
        // ones with the label are not tried.
        if (name != label || !inWindow(control) || hidden(control)) continue;
        auto* area = enclosingScrollArea(control);
        if (!area) return false;
        const QRect rect = inViewport(control, area);
        if (area->viewport()->rect().contains(rect)) return false;
        if (auto* scroll = qobject_cast<QScrollArea*>(area)) {
            // ensureWidgetVisible returns nothing, so comparing the bars before and after tells
            // whether it moved.
            const int x = scroll->horizontalScrollBar()->value(), y = scroll->verticalScrollBar()->value();
            scroll->ensureWidgetVisible(control, 0, 0);
            return x != scroll->horizontalScrollBar()->value() || y != scroll->verticalScrollBar()->value();
        }
        // Other scroll areas scroll by their bars, in pixels.
        const auto bring = [](QScrollBar* bar, int low, int high, int extent) {
            const int before = bar->value();
            // A control that starts before the viewport is brought to its start. One that ends
            // past it moves just far enough, but never so far that its own start leaves view: in
            // an extent of 300, a control from 250 to 330 moves by min(30, 250) = 30, and one from
            // 100 to 500 by min(200, 100) = 100.
            if (low < 0) bar->setValue(before + low);
            else if (high > extent) bar->setValue(before + std::min(high - extent, low));
            // setValue keeps to the bar's range, so a bar already at its end may not move at all.
            return bar->value() != before;
        };
        const QSize size = area->viewport()->size();
        // QRect's bottom is its last pixel, one less than top plus height, so 1 is added to get
        // the end. Both directions run before the results are joined, as `||` would skip the
        // second after a success.
        const bool down = bring(area->verticalScrollBar(), rect.top(), rect.bottom() + 1, size.height());
        const bool across = bring(area->horizontalScrollBar(), rect.left(), rect.right() + 1, size.width());
        return down || across;
    }
    return false;
}

QString WalkTargets::markerReport(const QString& label) {
    QStringList parts;
    for (const auto& [name, control] : liveControls())
        if (name == label) parts << describe(control);
    return parts.join("; ");
}

// The control must not be null. in_view speaks only of the nearest enclosing scroll area and
// ignores visibility, so a hidden control can still report "true".
QString WalkTargets::describe(const QWidget* control) {
    QString inView = "no scroll view";
    if (const auto* area = enclosingScrollArea(control))
        inView = area->viewport()->rect().contains(inViewport(control, area)) ? "true" : "false";
    return QString("window=%1 hidden=%2 width=%3 in_view=%4")
        .arg(inWindow(control) ? "true" : "false", hidden(control) ? "true" : "false")
        .arg(control->width())
        .arg(inView);
}

}  // namespace tomery::app
