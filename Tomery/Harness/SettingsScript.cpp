// The "settings" script: opens the settings window from the menu, shows every pane and every person's and device's
// page in turn, each on the test display and as tall as the screen allows, prints a line per page, then checks how
// sharp the cover grid shows its covers at the largest size.
#include "SettingsScript.hpp"

#include "ReaderChecks.hpp"
#include "ScriptedRun.hpp"
#include "Tomery/BookGrid/BookCellView.hpp"

#include "LibraryFS/Covers/CoverImage.hpp"

#include <QApplication>
#include <QMainWindow>

#include <algorithm>
#include <charconv>

namespace tomery::app {

namespace {

using namespace std::chrono_literals;

// Counts the whole frame, title bar included, because tallerFrame compares it with frameGeometry
// heights.
constexpr int heightLimit = 920;

// Keeps the window's frame at `frame` (the window system adds its decorations around the geometry).
void setFrame(QWidget* window, const QRect& frame) {
    // setGeometry takes the inner rectangle, so each edge shifts by the decoration measured on the
    // window as it is now. With a title bar of 30, inner.top() - outer.top() is 30, and a wanted
    // frame top of 0 becomes a geometry top of 30.
    const QRect inner = window->geometry();
    const QRect outer = window->frameGeometry();
    window->setGeometry(frame.adjusted(inner.left() - outer.left(), inner.top() - outer.top(),
                                       inner.right() - outer.right(), inner.bottom() - outer.bottom()));
}

// Picks the library window by exclusion: the first visible top-level widget in Qt's list that
// isn't named "settings…" and whose frame is wider than 300, which passes over small pop-ups. Null
// when none qualifies.
QWidget* gridWindow() {
    for (auto* window : QApplication::topLevelWidgets())
        if (window->isVisible() && !window->objectName().startsWith(QStringLiteral("settings")) &&
            window->frameGeometry().width() > 300)
            return window;
    return nullptr;
}

}  // namespace

std::vector<SettingsStop> settingsStops(const std::vector<catalog::Person>& people,
                                        const std::vector<catalog::Device>& devices) {
    std::vector<SettingsStop> stops;
    // The empty page matters: settings() hands it to setPage, so a pane stop replaces whatever
    // page was set before it. With people 1 (self) and 7 and device 3, the stops after the panes
    // are "person-7" and "device-3".
    for (const auto pane : settingspanes::all) stops.push_back({std::string(settingspanes::rawValue(pane)), pane, {}});
    for (const auto& person : people)
        if (!person.isSelf)
            stops.push_back({"person-" + std::to_string(person.id), SettingsPane::people, SettingsPage::person(person.id)});
    for (const auto& device : devices)
        stops.push_back({"device-" + std::to_string(device.id), SettingsPane::devices, SettingsPage::device(device.id)});
    return stops;
}

std::optional<QRect> secondaryScreenFrame(const QRect& frame, const ScreenSource& screens) {
    const auto secondary = secondaryScreens(screens);
    // The emptiness test has to come first, since front() on an empty list is undefined. A window
    // already on that screen gives none, which also spares settings() the move and its pause.
    if (secondary.empty() || screenShowingMost(screens, frame) == secondary.front()) return std::nullopt;
    const QRect& visible = secondary.front().available;
    // The middle of the visible area, as a frame's centre (Qt's center() rounds towards the top left).
    const int x = visible.x() + visible.width() / 2 - frame.width() / 2;
    // For a visible area at (1000, 0) of 1920x1080 and a frame of 800x600 this gives x = 1000 +
    // 960 - 400 = 1560 and y = 540 - 300 = 240. A frame larger than the area starts outside it.
    const int y = visible.y() + visible.height() / 2 - frame.height() / 2;
    return QRect(x, y, frame.width(), frame.height());
}

std::optional<QRect> tallerFrame(const QRect& frame, const QRect& visible) {
    // A visible height of 1055 gives 920 and one of 800 gives 800. A frame that is already higher
    // is left alone, never shrunk; otherwise x and width stay and only top and height change.
    const int limit = std::min(heightLimit, visible.height());
    if (frame.height() >= limit) return std::nullopt;
    return QRect(frame.x(), visible.y(), frame.width(), limit);
}

bool onPrimaryScreen(const QRect& frame, const ScreenSource& screens) {
    const auto list = screens.screens();
    // Screens are matched by geometry. No answer from screenShowingMost counts as primary only
    // when there are no screens at all.
    const auto most = screenShowingMost(screens, frame);
    return most ? (!list.empty() && most->geometry == list.front().geometry) : list.empty();
}

std::string settingsPaneFields(const std::string& name, std::int64_t window, const QRect& frame,
                               const ScreenSource& screens) {
    return "pane=" + name + " window=" + std::to_string(window) + " width=" + std::to_string(frame.width()) +
           " height=" + std::to_string(frame.height()) + " primary=" + (onPrimaryScreen(frame, screens) ? "1" : "0") +
           " screens=" + std::to_string(screens.screens().size());
}

std::optional<double> coverSharpness(double imagePixelHeight, double jacketHeight, double scale) {
    const double shown = jacketHeight * scale;
    // The negated comparison turns away NaN as well as zero and negative heights. An image 600
    // pixels high in a jacket of 200 at scale 2 gives 600 / 400 = 1.5; below 1 the cover is
    // stretched.
    if (!(shown > 0)) return std::nullopt;
    return imagePixelHeight / shown;
}

std::string sharpnessList(std::vector<double> values) {
    // Sorts its own copy, so the caller's order stays; no values give an empty text.
    std::sort(values.begin(), values.end());
    std::string text;
    for (const double value : values) {
        if (!text.empty()) text += ',';
        text += twoDecimals(value);
    }
    return text;
}

std::string shortestDecimal(double value) {
    char text[64];
    // to_chars ignores the locale and writes no terminating zero, so the text's end comes from
    // written.ptr.
    const auto written = std::to_chars(text, text + sizeof text, value);
    std::string result(text, written.ptr);
    // The 'n' catches "inf" and "nan" and the 'e' an exponent: 2 becomes "2.0", while "1e+20"
    // stays as it is.
    if (result.find_first_of(".eEn") == std::string::npos) result += ".0";
    return result;
}

std::vector<BookCellView*> bookCells(QWidget* view) {
    std::vector<BookCellView*> cells;
    if (!view) return cells;
    if (auto* cell = qobject_cast<BookCellView*>(view)) {
        // isHidden() asks about the cell's own hidden state, not whether its ancestors are
        // showing.
        if (!cell->isHidden()) cells.push_back(cell);
        return cells;
    }
    // children() also holds layouts and other plain objects, which the cast drops; child widgets
    // that are windows of their own are not part of this view.
    for (auto* child : view->children())
        if (auto* widget = qobject_cast<QWidget*>(child); widget && !widget->isWindow()) {
            auto found = bookCells(widget);
            cells.insert(cells.end(), found.begin(), found.end());
        }
    return cells;
}

// Suspends at each co_await, and meanwhile windows can close and the run can end. That is why the
// windows sit in QPointers and `ended` is tested again.
Task<void> ScriptedRun::settings(QWidget* window) {
    openSettingsFromMenu(window);
    std::vector<catalog::Person> people;
    std::vector<catalog::Device> devices;
    if (engine) {
        // The store is fetched here and only the query runs on the worker. A missing store or a
        // failed query gives an empty list, so the script still shows the panes.
        auto readingPeople = onWorker(workers, [store = engine->people()] {
            auto all = store ? store->allPeople() : catalog::DbResult<std::vector<catalog::Person>>{};
            return all ? *all : std::vector<catalog::Person>{};
        });
        people = co_await readingPeople;
        auto readingDevices = onWorker(workers, [store = engine->devices()] {
            auto all = store ? store->allDevices() : catalog::DbResult<std::vector<catalog::Device>>{};
            return all ? *all : std::vector<catalog::Device>{};
        });
        devices = co_await readingDevices;
    }
    const auto stops = settingsStops(people, devices);
    for (const auto& stop : stops) {
        if (ended) co_return;
        // The pane goes through the stored preference and the page through the shared route, so
        // each stop sets both.
        if (preferences) preferences->set(settingspanes::preferenceKey, std::string(settingspanes::rawValue(stop.pane)));
        SettingsRoute::shared().setPage(stop.page);
        co_await Sleep{paced(1000ms)};
        QPointer<QWidget> shown(visibleSettingsWindow());
        if (!shown) {
            print("settings_failed", "reason=no_window");
            co_return;
        }
        // Moving comes before growing, because the height limit is taken from the screen that
        // shows the window after the move.
        if (const auto moved = secondaryScreenFrame(shown->frameGeometry(), *screens)) {
            shown->move(moved->topLeft());
            co_await Sleep{paced(300ms)};
            if (!shown) continue;
        }
        if (const auto screen = screenShowingMost(*screens, shown->frameGeometry()))
            if (const auto taller = tallerFrame(shown->frameGeometry(), screen->available)) {
                setFrame(shown, *taller);
                shown->repaint();
                co_await Sleep{paced(300ms)};
                if (!shown) continue;
            }
        // The geometry is read back from the window, so the line reports what the window system
        // granted, not what was asked for.
        print("settings_pane", settingsPaneFields(stop.name, windowNumber(shown), shown->frameGeometry(), *screens));
        co_await Sleep{paced(2000ms)};
    }
    if (ended) co_return;
    SettingsRoute::shared().setPage(std::nullopt);

    // The cover grid at its largest size.
    QPointer<QWidget> grid(gridWindow());
    if (!grid) {
        print("library_grid", "error=no_window");
        co_return;
    }
    // The line printed below repeats this size as the literal "cover_size=5"; change both
    // together.
    if (preferences) preferences->set("coverSize", std::int64_t(5));
    grid->raise();
    co_await Sleep{2000ms};
    if (!grid || ended) co_return;
    const double scale = grid->devicePixelRatioF();
    std::vector<double> sharpness;
    // These are plain pointers, which holds only because nothing suspends between here and their
    // last use.
    const auto cells = bookCells(grid);
    for (auto* cell : cells) {
        const auto& image = cell->shownImage();
        // A cell without an image is left out, so "covers=" counts measured covers, not cells.
        if (!image) continue;
        if (const auto value = coverSharpness(image->height, cell->coverHeight(), cell->devicePixelRatioF()))
            sharpness.push_back(*value);
    }
    const int cellWidth = cells.empty() ? 0 : cells.front()->coverWidth();
    print("library_grid", "window=" + std::to_string(windowNumber(grid)) + " cover_size=5 cell_width=" +
                              std::to_string(cellWidth) + " scale=" + shortestDecimal(scale) +
                              " primary=" + (onPrimaryScreen(grid->frameGeometry(), *screens) ? "1" : "0") +
                              " covers=" + std::to_string(sharpness.size()) + " sharpness=" + sharpnessList(sharpness));
    co_await Sleep{paced(3000ms)};
}

}  // namespace tomery::app
