#pragma once
// What the walk's control steps press: the labelled target after any scroll has settled (a poll 0.1 s apart, at
// most 30), the paging search through the visible item tables (never the ledger; 0.15 s per row, at most 60 s),
// the control of a kind under a target (the one whose rectangle overlaps the target's frame most), the toolbar's
// view-picker pair ("Covers", "Ledger"), the pressable accessibility element and the push button by title; and the
// steps "toggle", "button" and "sidebar" built on them. "toggle" clicks the checkable button under its target
// where the button takes the click, nearest the target's trailing end, and fails when the button's state stayed
// as it was. GUI thread only.
#include "Tomery/Harness/ScriptedRunSteps.hpp"
#include "WalkInput.hpp"
#include "WalkSearch.hpp"
#include "Tomery/Common/WalkTargetQueries.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QPointF>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tomery::app {
class WalkRun;
}

namespace tomery::app::walk {

inline constexpr std::chrono::milliseconds targetPoll{100};
inline constexpr int targetPolls = 30;
inline constexpr std::chrono::milliseconds pagePause{150};
inline constexpr std::chrono::seconds pagingLimit{60};
inline constexpr std::chrono::milliseconds pressPause{150};

std::optional<WalkTargets::Target> findTarget(const QString& label);
Task<std::optional<WalkTargets::Target>> waitForTarget(QString label);
// Prints the paging note first; none when no table brought the label within the limit.
Task<std::optional<WalkTargets::Target>> pageForTarget(QString label, const Output& output);
// The item tables of the visible windows in pre-order, window after window; the ledger left out.
std::vector<QAbstractItemView*> listTables();
// The rows to visit in a table of `rows` rows showing `visible` of them.
std::vector<int> pagingRows(int rows, int visible);

// Of the widgets of `kind` in the target's window, the one whose rectangle overlaps its frame most (the first on
// a tie; none without overlap).
QWidget* controlUnder(const WalkTargets::Target& target, const std::function<bool(QWidget*)>& kind);
template <class T>
T* controlUnder(const WalkTargets::Target& target) {
    return static_cast<T*>(controlUnder(target, [](QWidget* widget) { return qobject_cast<T*>(widget) != nullptr; }));
}
// The rectangle of a widget in its window's coordinates.
QRectF windowRect(const QWidget* widget);

// The centre of the toolbar's view-picker button named so; notes the names for another label.
std::optional<QPointF> layoutSegmentPoint(const QString& label, QWidget* window, const Output& output);
std::optional<Node> pressableNode(const QString& label);
QAbstractButton* buttonTitled(const QString& label, QWidget* view);
// The title without its "&" mnemonics ("&&" stays one "&").
QString withoutMnemonics(const QString& title);

Task<void> clickToggle(WalkRun& run, std::string argument);
Task<void> pressButton(WalkRun& run, std::string label);
Task<void> pressSidebar(WalkRun& run, std::string argument);

}  // namespace tomery::app::walk

namespace tomery::app::walk {

inline constexpr std::chrono::milliseconds sliderPause{200};
inline constexpr std::chrono::milliseconds stepperPause{150};
inline constexpr int stepperClicks = 20;
inline constexpr double sliderKnob = 12;

// "label=value" with both pieces; none otherwise.
std::optional<std::pair<std::string, std::string>> splitLabelValue(const std::string& argument);
// The whole text as a C double; none with anything else in it.
std::optional<double> readNumber(const std::string& text);

Task<void> chooseSegment(WalkRun& run, std::string argument);
Task<void> choosePopUpItem(WalkRun& run, std::string argument);
Task<void> setSlider(WalkRun& run, std::string argument);
Task<void> setStepper(WalkRun& run, std::string argument);

}  // namespace tomery::app::walk
