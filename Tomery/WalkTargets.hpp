#pragma once
// Labelled controls. Every labelled control gets its label as its accessible name; while the UI walk runs
// ("--script walk") the label is also registered here, so the walk can find, read and click the control.
// A control may give the value and range it stands for in the properties "walkValue" (a number) and "walkRange" (a
// QPointF of low and high), as a slider over scaled steps does; sliders and spin boxes otherwise report their own.
// GUI thread only.
#include <QAbstractItemView>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>
#include <utility>
#include <vector>

namespace tomery::app {

class WalkTargets {
public:
    struct Target {
        QString label;
        bool enabled = false;
        std::optional<double> value;
        std::optional<std::pair<double, double>> range;
    };

    // Worked out once from the launch options: whether the script is "walk".
    static bool isActive();
    static void setActiveForTesting(bool active);

    static void label(QWidget* control, const QString& label);
    // While the walk runs: an empty marker over a row's cell of an item view, labelled, that lets clicks through
    // to the view. The view drops it when its model resets.
    static void markCell(QAbstractItemView* view, const QModelIndex& index, const QString& label);
    // The live control registered under the label, if any.
    static QWidget* find(const QString& label);
    // Every live registered control, in registration order.
    static std::vector<Target> targets();
};

}  // namespace tomery::app
