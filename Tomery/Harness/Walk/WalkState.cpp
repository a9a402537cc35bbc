/*
 * Builds the JSON object that describes one window and the app around it, along with the text
 * helpers that print such values. stateDump is the hub: it finds the window's content view and
 * list driver, passes the dump by reference to a describer for the grid or the ledger, then adds
 * the remaining keys itself. Its sources may be null and then give empty or neutral values.
 * Accessibility nodes and walk targets are read afresh on each call and end up in the same label
 * and button lists. Nothing is kept between calls except what Opened::record appends.
 */
#include "WalkState.hpp"

#include "WalkSearch.hpp"

#include "Tomery/BookGrid/BookCollectionView.hpp"
#include "Tomery/BookList/BookListDriver.hpp"
#include "Tomery/BookTable/BookTableCoordinator.hpp"
#include "Tomery/BookTable/BookTableView.hpp"
#include "Tomery/Common/BrowseState.hpp"
#include "Tomery/Devices/DeviceMonitor.hpp"
#include "Tomery/LibraryWindow/LibraryToolbar.hpp"
#include "Tomery/LibraryWindow/LibraryWindow.hpp"

#include "Catalog/Queries/ScopePolicy.hpp"
#include "Platform/PreferenceStore.hpp"

#include <QApplication>
#include <QHeaderView>
#include <QScreen>
#include <QScrollBar>

#include <array>
#include <cstdio>
#include <set>

namespace tomery::app::walk {

using nlohmann::json;

namespace {

std::string text(const QString& value) { return value.toStdString(); }

json sizeOf(const QSize& size) { return json::array({size.width(), size.height()}); }

// Indexed by the numeric value of catalog::BookFilter::Sort, so the names must keep the order of
// that enum and cover each value allowedSort can return.
constexpr std::array<const char*, 6> sortNames = {"title", "author", "series", "recent", "deleted", "reading"};

// "cells", "captioned_cells" of the cover grid.
void describeGrid(BookCollectionView& grid, json& dump) {
    // Cells the grid still holds outside the viewport's rectangle fail the intersection test below
    // and are not counted; one that shows only by an edge is.
    const QRect visible = grid.viewport()->rect();
    int cells = 0, captioned = 0;
    for (const auto& [index, cell] : grid.visibleCells()) {
        if (!cell || cell->isHidden() || !cell->geometry().intersects(visible)) continue;
        ++cells;
        // A caption counts only when it has text: a cell that shows captions but has an empty
        // title adds to "cells" alone.
        if (cell->showsCaption() && !cell->title().isEmpty()) ++captioned;
    }
    dump["cells"] = cells;
    dump["captioned_cells"] = captioned;
}

// "cells", "columns", "ledger_cells" of the ledger; a display row's cells go under its book's title.
void describeLedger(BookTableView& table, const BookListDriver* driver, json& dump) {
    auto* model = table.model();
    const int rowCount = model ? model->rowCount() : 0;
    // rowAt gives -1 where no row lies. With 5 rows in a taller viewport, first is 0 and last is
    // -1, so last becomes 4 and "cells" is 5. An empty ledger has first at -1 and reports 0.
    int first = table.rowAt(0), last = table.rowAt(table.viewport()->height() - 1);
    if (first >= 0 && last < 0) last = rowCount - 1;
    dump["cells"] = first < 0 ? 0 : last - first + 1;
    std::vector<std::pair<int, std::string>> shown;  // logical column, title
    auto* header = table.horizontalHeader();
    // Walks the header from left to right as displayed, so moved columns are listed where they
    // stand. The logical index is kept because the model is asked by logical column.
    for (int visual = 0; model && visual < header->count(); ++visual) {
        const int logical = header->logicalIndex(visual);
        if (table.isColumnHidden(logical)) continue;
        shown.emplace_back(logical, text(model->headerData(logical, Qt::Horizontal, Qt::DisplayRole).toString()));
    }
    json columns = json::array();
    for (const auto& [logical, title] : shown) columns.push_back(title);
    dump["columns"] = columns;
    json cells = json::object();
    // The coordinator's list takes precedence over the driver's, for the groups and the rows
    // alike, so both come from the same list. With neither, rows is null and the loop below does
    // not run.
    const auto* groups = table.coordinator() ? &table.coordinator()->list().state.groups
                                             : driver ? &driver->state.groups : nullptr;
    const auto* rows = table.coordinator() ? &table.coordinator()->list().state.rows : driver ? &driver->state.rows : nullptr;
    for (int m = first; rows && m >= 0 && m <= last; ++m) {
        // Ungrouped, display row m is book m. Grouped, the groups translate m into a book index,
        // and a row of another kind, or none at all, leaves it empty and is skipped.
        std::optional<std::int64_t> book = m;
        if (groups && groups->isGrouped()) {
            const auto row = groups->row(m);
            book = row && row->kind == catalog::BookGroups::Row::Kind::book ? std::optional(row->index) : std::nullopt;
        }
        // The index is compared with the row count before it is used, so a display row past the
        // end of the list is skipped instead of read.
        if (!book || *book >= static_cast<std::int64_t>(rows->size())) continue;
        json line = json::object();
        for (const auto& [logical, title] : shown)
            line[title] = text(model->data(model->index(m, logical), Qt::DisplayRole).toString());
        // Keyed by title: of two visible books with the same title, only the lower one in the
        // ledger remains.
        cells[(*rows)[static_cast<std::size_t>(*book)].title] = line;
    }
    dump["ledger_cells"] = cells;
}

}  // namespace

// Adds one cause for each file, so items and causes grow together and causes[i] belongs to
// items[i]. The verb "open" with a/x.epub and b/y.epub adds "open:x.epub" and "open:y.epub" and
// the same cause twice; an empty list adds nothing.
void Opened::record(const std::string& verb, const std::vector<std::filesystem::path>& files, const std::string& cause) {
    for (const auto& file : files) items.push_back(verb + ":" + file.filename().string());
    for (std::size_t i = 0; i < files.size(); ++i) causes.push_back(cause);
}

// A null window gives an empty object with no keys at all, so a reader can't count on any key
// being there in that case.
json stateDump(QWidget* window, const DumpSources& sources) {
    json dump = json::object();
    if (!window) return dump;
    QWidget* content = contentView(window);
    const auto* driver = listDriver(window);
    // The two branches meet in a temporary, so this is a copy of the driver's rows; the const
    // reference keeps it alive to the end of the function.
    const auto& rows = driver ? driver->state.rows : BookRows();
    std::set<std::int64_t> selected;
    if (driver)
        for (const auto id : driver->selectedIDs()) selected.insert(id);

    // Taken once and used for both the nodes and the "windows" titles, so both follow the same
    // window order.
    const auto windows = visibleWindows();
    std::vector<Node> found;
    for (auto* each : windows) {
        auto more = nodes(each);
        found.insert(found.end(), more.begin(), more.end());
    }

    dump["title"] = text(window->windowTitle());
    auto* library = qobject_cast<LibraryWindow*>(window);
    QString subtitle;
    if (library && library->toolbar() && library->toolbar()->subtitleLabel())
        subtitle = library->toolbar()->subtitleLabel()->text();
    dump["subtitle"] = text(subtitle);
    dump["grids"] = static_cast<int>(collectViews<BookCollectionView>(content).size());

    // A grid wins over a ledger when the content holds both. The view chosen here also supplies
    // "scroll_y" further down, which is 0 when there is neither.
    QAbstractScrollArea* listView = nullptr;
    if (auto* grid = collectionView(content)) {
        listView = grid;
        describeGrid(*grid, dump);
        dump["layout"] = "grid";
    } else if (auto* table = tableView(content)) {
        listView = table;
        describeLedger(*table, driver, dump);
        dump["layout"] = "list";
    } else {
        dump["layout"] = "none";
    }

    // "selected" follows the order of the list, not the order of selection, and a selected id that
    // has no row is left out.
    json titles = json::array(), groups = json::array(), chosen = json::array();
    for (const auto& row : rows) {
        titles.push_back(row.title);
        if (selected.contains(row.id)) chosen.push_back(row.title);
    }
    if (driver)
        for (const auto& group : driver->state.groups.groups) groups.push_back(json::array({group.title, group.count}));
    dump["rows"] = titles;
    dump["groups"] = groups;
    dump["selected"] = chosen;

    const BrowseState* state = sources.state.data();
    dump["back"] = state && state->history().canGoBack();
    dump["forward"] = state && state->history().canGoForward();
    dump["search"] = state ? state->search() : std::string();
    // Reports the sort that the scope allows, which can differ from the one stored in the state.
    // Without a state the value is zero, which reads "title".
    const auto sort = state ? catalog::ScopePolicy(state->scope()).allowedSort(state->sort()) : catalog::BookFilter::Sort{};
    dump["sort"] = sortNames[static_cast<std::size_t>(sort)];
    dump["inspector"] = state && state->showsInspector();

    dump["scroll_y"] = listView ? listView->verticalScrollBar()->value() : 0;

    json windowTitles = json::array();
    for (auto* each : windows) windowTitles.push_back(text(each->windowTitle()));
    dump["windows"] = windowTitles;
    int sheets = 0;
    // Goes through all top-level widgets, as isSheet tests visibility itself.
    for (auto* each : QApplication::topLevelWidgets())
        if (isSheet(each)) ++sheets;
    dump["sheets"] = sheets;
    dump["window_size"] = sizeOf(window->frameGeometry().size());
    dump["screen_size"] = window->screen() ? sizeOf(window->screen()->geometry().size()) : json::array();

    // An action goes here when its widget is missing or not visible. isVisible is also false under
    // a hidden parent, so a hidden window lists each action but the separators. The object name is
    // preferred, with the action's text used when that is empty.
    json overflow = json::array();
    if (library && library->toolbar() && library->toolbar()->items())
        for (auto* action : library->toolbar()->items()->actions()) {
            if (action->isSeparator()) continue;
            auto* view = library->toolbar()->items()->widgetForAction(action);
            if (!view || !view->isVisible())
                overflow.push_back(text(action->objectName().isEmpty() ? action->text() : action->objectName()));
        }
    dump["overflow"] = overflow;
    dump["prefs"] = plainPreferences(sources.preferences);

    json items = json::array(), causes = json::array();
    if (sources.opened) {
        items = sources.opened->items;
        causes = sources.opened->causes;
    }
    dump["opened"] = items;
    dump["open_causes"] = causes;
    dump["device"] = deviceName(sources.devices.data());
    dump["device_ejected"] = sources.devices ? json(sources.devices->ejected()) : json::array();
    dump["notifications"] = sources.notices ? json(sources.notices()) : json::array();

    // One snapshot of the targets serves the labels, the buttons and the cover, so these agree
    // with each other.
    const auto targets = WalkTargets::targets();
    // The set sorts the labels and drops duplicates. "buttons" keeps its order and duplicates:
    // nodes with a button role first, then each target, whatever it stands for.
    std::set<std::string> labels;
    json buttons = json::array();
    for (const auto& node : found) {
        labels.insert(text(node.label));
        if (isButtonRole(node.role)) buttons.push_back(json::array({text(node.label), node.enabled ? "on" : "off"}));
    }
    for (const auto& target : targets) {
        labels.insert(text(target.label));
        buttons.push_back(json::array({text(target.label), target.enabled ? "on" : "off"}));
    }
    dump["labels"] = labels;
    dump["buttons"] = buttons;
    dump["menu"] = sources.opened && sources.opened->menu ? menuSummary(sources.opened->menu->actions()) : json::array();

    // Both cover keys are left out when no target has the prefix. "Cover of Emma" loses its first
    // 9 characters and gives "Emma"; the byte count of the prefix works as a QString length
    // because it is plain ASCII.
    if (const auto cover = coverTarget(targets)) {
        dump["cover_of"] = text(cover->label.mid(static_cast<int>(coverPrefix.size())));
        // Samples 60 above the target's point. For a point at (100, 40) that is (100, -20),
        // outside the window, and the colour is an empty array.
        dump["cover_rgb"] = pixelColour(cover->window, cover->point - QPointF(0, 60));
    }
    return dump;
}

// Invalid UTF-8 is replaced instead of raising an exception; any other JSON exception gives the
// empty string. Keys come out sorted because nlohmann::json keeps its objects in an ordered map.
// The text "a/b" is written "a\/b", which a JSON parser reads back as the same text.
std::string renderJSON(const json& value) {
    std::string rendered;
    try {
        rendered = value.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const json::exception&) {
        return {};
    }
    std::string escaped;
    escaped.reserve(rendered.size());
    // A "/" can only stand inside a text of the rendering.
    for (const char c : rendered) {
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string quoteText(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\'': out += "\\'"; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                char code[8];
                std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned char>(c));
                out += code;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

// The separator goes before each text but the first: a and b give ["a", "b"], and an empty list
// gives [].
std::string quoteList(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + quoteText(texts[i]);
    return out + "]";
}

// Returns a copy, so the result doesn't depend on the vector passed in. The prefix is converted
// with its explicit length, since a string_view need not end in a null character.
std::optional<WalkTargets::Target> coverTarget(const std::vector<WalkTargets::Target>& targets) {
    const QString prefix = QString::fromUtf8(coverPrefix.data(), static_cast<qsizetype>(coverPrefix.size()));
    for (const auto& target : targets)
        if (target.label.startsWith(prefix, Qt::CaseSensitive)) return target;
    return std::nullopt;
}

// Null entries are skipped like separators; disabled items stay in, marked "off".
json menuSummary(const QList<QAction*>& items) {
    json summary = json::array();
    for (auto* item : items)
        if (item && !item->isSeparator())
            summary.push_back(json::array({text(item->text()), item->isEnabled() ? "on" : "off"}));
    return summary;
}

// The visitor assigns each value in the type it is held in, so numbers stay numbers and truth
// values stay truth values in the JSON. A new alternative in the variant must be convertible to
// json for this to compile.
json plainPreferences(const platform::PreferenceStore* preferences) {
    json values = json::object();
    if (!preferences) return values;
    for (const auto& [key, value] : preferences->all())
        std::visit([&values, &key](const auto& held) { values[key] = held; }, value);
    return values;
}

// Takes the last component of the first device's root: /media/READER gives "READER". Further
// devices are not looked at.
std::string deviceName(const DeviceMonitor* devices) {
    if (!devices || devices->connected().empty()) return "none";
    return devices->connected().front().root.filename().string();
}

// Coordinates are cut towards zero, so (12.9, 7.2) reads the pixel at (12, 7). The bounds are
// tested before grabbing. On a scaled screen the grabbed image may hold several pixels for this
// one point, and the top left one is used.
json pixelColour(QWidget* window, QPointF point) {
    if (!window) return json::array();
    const QPoint at(static_cast<int>(point.x()), static_cast<int>(point.y()));
    if (!window->rect().contains(at)) return json::array();
    const QImage image = window->grab(QRect(at, QSize(1, 1))).toImage();
    if (image.isNull()) return json::array();
    const QColor colour = image.pixelColor(0, 0);
    return json::array({colour.red(), colour.green(), colour.blue()});
}

}  // namespace tomery::app::walk
