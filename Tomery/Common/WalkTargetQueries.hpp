#pragma once
// What the walk reads of the labelled controls (WalkTargets.hpp). The registry holds guarded pointers: a
// control that goes leaves it by itself. Frames and points are in the coordinates of the control's top-level
// window (y down). GUI thread only.
#include "Tomery/Common/WalkTargets.hpp"

#include <QPointF>
#include <QPointer>
#include <QRectF>

#include <utility>
#include <vector>

namespace tomery::app::WalkTargets {

struct Registered {
    QString label;
    bool enabled = false;
    std::optional<double> value;
    std::optional<std::pair<double, double>> range;
};

// One labelled control on screen at one moment.
struct Target {
    QString label;
    bool enabled = false;
    QPointF point;     // the frame's centre
    QPointF trailing;  // 18 inside the frame's right edge, at its vertical middle
    QPointer<QWidget> window;
    QRectF frame;
    std::optional<double> value;
    std::optional<std::pair<double, double>> range;
};

// The live control registered under the label, if any.
QWidget* find(const QString& label);
// Every live registered control, in registration order, shown or not.
std::vector<Registered> registered();
// The registered controls in a visible window, neither they nor an ancestor hidden, wider than 0; in
// registration order, made afresh on every call.
std::vector<Target> targets();
// Scrolls the first shown control with the label (in a window, not hidden) into its enclosing scroll area's
// viewport; false when it has none, is already wholly in view, or nothing moved.
bool scrollIntoView(const QString& label);
// Every registered control with the label, described, joined by "; "; empty without one.
QString markerReport(const QString& label);
// "window=… hidden=… width=… in_view=…" (in_view: "true", "false" or "no scroll view").
QString describe(const QWidget* control);

}  // namespace tomery::app::WalkTargets
