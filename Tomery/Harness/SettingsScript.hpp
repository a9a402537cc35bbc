#pragma once
// The "settings" script's parts: the pages it shows (every pane, then each person's and each device's page), where
// it puts the settings window (centred on the first secondary screen, grown to at most 920 high with its top at
// the top of the visible area), its "settings_pane" fields, and the cover grid check that ends it (how many image
// pixels each shown cover has per device pixel of its jacket's height). GUI thread only for the widget parts.
#include "Tomery/Common/SettingsRoute.hpp"
#include "Tomery/Common/TestDisplay.hpp"

#include "Catalog/Records/Device.hpp"
#include "Catalog/Records/Person.hpp"

#include <QRect>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace tomery::app {

class BookCellView;

struct SettingsStop {
    std::string name;  // "files" … "reader", "person-<id>", "device-<id>"
    SettingsPane pane;
    std::optional<SettingsPage> page;
    bool operator==(const SettingsStop&) const = default;
};

// The twelve panes in order, then a page per person other than the self person (who is always there), then one per
// device, in the order given.
std::vector<SettingsStop> settingsStops(const std::vector<catalog::Person>& people,
                                        const std::vector<catalog::Device>& devices);

// The frame that centres the window on the first secondary screen, keeping its size; none without one or when that
// screen already shows most of the window.
std::optional<QRect> secondaryScreenFrame(const QRect& frame, const ScreenSource& screens);
// The frame grown to min(920, the visible height) with its top at the visible area's top; none when the window
// is at least that tall.
std::optional<QRect> tallerFrame(const QRect& frame, const QRect& visible);
// 1 when the screen showing most of the frame is the first screen (also without screens), else 0.
bool onPrimaryScreen(const QRect& frame, const ScreenSource& screens);
// "pane=… window=… width=… height=… primary=… screens=…".
std::string settingsPaneFields(const std::string& name, std::int64_t window, const QRect& frame,
                               const ScreenSource& screens);

// Image pixels per device pixel of the jacket's height; none for a jacket without height.
std::optional<double> coverSharpness(double imagePixelHeight, double jacketHeight, double scale);
// Ascending, "%.2f" each, joined by ",".
std::string sharpnessList(std::vector<double> values);
// The shortest text that reads back as the same number, with ".0" after a whole number ("1.0", "1.25").
std::string shortestDecimal(double value);
// The cover cells under the view, depth-first; a cell's own children are not searched; hidden (reused) cells are
// left out.
std::vector<BookCellView*> bookCells(QWidget* view);

}  // namespace tomery::app
