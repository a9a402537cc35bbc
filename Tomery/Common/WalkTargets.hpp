#pragma once
// Labelled controls. Every labelled control gets its label as its accessible name; while the UI walk runs
// ("--script walk", exactly) the label is also registered, so the walk can find, read and click the control
// (WalkTargetQueries.hpp). A control may give the value and range it stands for in the properties "walkValue" (a
// number) and "walkRange" (a QPointF of low and high), as a slider over scaled steps does; sliders and spin boxes
// otherwise report their own. This is the one part of the walk the app's views use. GUI thread only.
#include <QAbstractItemView>
#include <QString>
#include <QWidget>

#include <optional>
#include <string>

namespace tomery::app::WalkTargets {

// Worked out once from the launch options: whether the script is "walk".
bool isActive();
// Whether a script option switches markers on: exactly "walk".
inline bool isWalkScript(const std::optional<std::string>& script) { return script == "walk"; }
void setActiveForTesting(bool active);

void label(QWidget* control, const QString& label);
// While the walk runs: an empty marker over a row's cell of an item view, labelled, that lets clicks through
// to the view. The view drops it when its model resets.
void markCell(QAbstractItemView* view, const QModelIndex& index, const QString& label);

}  // namespace tomery::app::WalkTargets
