#pragma once
// Labelled controls. Every labelled control gets its label as its accessible name; while the UI walk runs
// ("--script walk", exactly) the label is also registered here, so the walk can find, read and click the control.
// A control may give the value and range it stands for in the properties "walkValue" (a number) and "walkRange" (a
// QPointF of low and high), as a slider over scaled steps does; sliders and spin boxes otherwise report their own.
// The registry holds guarded pointers: a control that goes leaves it by itself. Frames and points are in the
// coordinates of the control's top-level window (y down). GUI thread only.
#include <QAbstractItemView>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tomery::app {

class WalkTargets {
public:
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

    // Worked out once from the launch options: whether the script is "walk".
    static bool isActive();
    // Whether a script option switches markers on: exactly "walk".
    static bool isWalkScript(const std::optional<std::string>& script) { return script == "walk"; }
    static void setActiveForTesting(bool active);

    static void label(QWidget* control, const QString& label);
    // While the walk runs: an empty marker over a row's cell of an item view, labelled, that lets clicks through
    // to the view. The view drops it when its model resets.
    static void markCell(QAbstractItemView* view, const QModelIndex& index, const QString& label);
    // The live control registered under the label, if any.
    static QWidget* find(const QString& label);
    // Every live registered control, in registration order, shown or not.
    static std::vector<Registered> registered();
    // The registered controls in a visible window, neither they nor an ancestor hidden, wider than 0; in
    // registration order, made afresh on every call.
    static std::vector<Target> targets();
    // Scrolls the first shown control with the label (in a window, not hidden) into its enclosing scroll area's
    // viewport; false when it has none, is already wholly in view, or nothing moved.
    static bool scrollIntoView(const QString& label);
    // Every registered control with the label, described, joined by "; "; empty without one.
    static QString markerReport(const QString& label);
    // "window=… hidden=… width=… in_view=…" (in_view: "true", "false" or "no scroll view").
    static QString describe(const QWidget* control);
};

}  // namespace tomery::app
