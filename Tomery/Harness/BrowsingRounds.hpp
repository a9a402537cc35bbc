#pragma once
// What the browsing scripts share: the key sequence of a typed query, the summary of a list of key times,
// scrolling a scroll area per pixel, the group headers a list shows, the cover grid's first two cells, the toolbar
// report and the split of a "ui" case text. GUI thread only (the text helpers anywhere).
#include "LibraryFS/Files/DeviceSender.hpp"

#include <QRectF>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QAbstractScrollArea;
class QWidget;

namespace tomery::app {

// The 2n texts of typing an n-character query and deleting it again (characters as the user sees them).
std::vector<std::string> keySequence(std::string_view query);
// The growing prefixes only: n texts.
std::vector<std::string> typedPrefixes(std::string_view query);

struct KeyTimes {
    double p50 = 0;
    double p95 = 0;
    double max = 0;
};
// Sorted: p50 the entry at n/2, p95 at 95·n/100, max the last; zeros for an empty list.
KeyTimes summarize(std::vector<double> times);

// The scroll position of the area in pixels and a scroll to one (the scroll bar follows).
double scrollPosition(const QAbstractScrollArea* view);
void scrollTo(QAbstractScrollArea* view, double y);
// The height of what the area shows: the viewport's height plus how far it can scroll.
double documentHeight(const QAbstractScrollArea* view);
// The group headers the list shows now: the grid's visible header widgets, the table's visible group rows.
std::int64_t visibleGroupHeaderCount(const QAbstractScrollArea* view);
// x and width of the cover grid's first two cells (0, 2 or 4 values); empty when the widest scrollable view is
// not the grid.
std::vector<double> leadingCoverFrames(QWidget* window);
// The "ui_toolbar" fields of the window's toolbar; none without a toolbar.
std::optional<std::string> toolbarFields(QWidget* window, std::string_view label);
// A whole number as the ui cases read it: an optional sign and decimal digits in the signed 64-bit range.
std::optional<std::int64_t> wholeNumber(std::string_view text);

// A copy request's answer as one line value: the case name and its values in parentheses, "queued([7])",
// "needsConfirmation(othersBooks: [3, 4])", "copied([Optional(copied(location: /v/documents/A.azw3)), nil])", with
// every space made "_".
std::string sentDescription(const libraryfs::DeviceSender::Sent& sent);

struct UiCase {
    std::optional<std::string> name;  // none: an empty text or only ":"
    std::string argument;
};
UiCase splitCase(std::string_view text);

}  // namespace tomery::app
