#pragma once
// Where the walk's book clicks land, in window coordinates: a book's point, found by its whole title in the list
// the window shows (canonically equivalent texts equal, the first in list order wins) — in the cover grid the
// centre of the item's frame taken before the grid scrolls it to the vertical centre, 0.25 s later; in the ledger
// 80 to the right of the row's left edge at its middle, once the row is scrolled into view, the row found
// through the list's groups (a book of a collapsed group has none) — and the empty point 8 inside the bottom right
// corner of the grid's visible area. GUI thread only.
#include "Tomery/Harness/ScriptedRunSteps.hpp"

#include <QPointF>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <vector>

namespace tomery::catalog {
struct BookGroups;
struct BookRow;
}  // namespace tomery::catalog

namespace tomery::app::walk {

inline constexpr std::chrono::milliseconds scrollPause{250};
inline constexpr double ledgerInset = 80;
inline constexpr double emptyInset = 8;

// The position of the first row with the title; none without one.
std::optional<std::int64_t> positionOf(const std::vector<catalog::BookRow>& rows, const QString& title);
// The display row of a list position: the position itself in an ungrouped list, else through the groups; none for
// a book of a collapsed group or a position outside them.
std::optional<std::int64_t> displayRow(const catalog::BookGroups& groups, std::int64_t position);

Task<std::optional<QPointF>> bookPoint(QString title, QPointer<QWidget> window);
std::optional<QPointF> emptyPoint(QWidget* window);

}  // namespace tomery::app::walk
