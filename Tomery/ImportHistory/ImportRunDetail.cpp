/*
 * Shows one import run: a header with its title, start and status, above a table of its events.
 * The observed query hands the full event list to deliver, which stores it; refresh then puts the
 * events that pass the filter into the table model. The action buttons are painted, not real
 * widgets: a delegate draws them and an event filter on the table's viewport matches clicks
 * against the same computed rectangles. From there a click either imports the sources again or
 * reveals files, with the slower work posted to the workers.
 */
#include "ImportRunDetail.hpp"

#include "Tomery/Common/ObservedRows.hpp"
#include "Tomery/Common/TwoLineRowDelegate.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include "Catalog/Queries/WindowQueries.hpp"
#include "LibraryFS/Import/BookImporter.hpp"
#include "Metadata/RelativeDates.hpp"
#include "Metadata/WallClock.hpp"

#include <QAbstractTableModel>
#include <QApplication>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

namespace tomery::app {

using catalog::ImportEvent;
using catalog::ImportOutcome;
using catalog::JobState;

namespace {

// Both row actions start from these paths: one imports them again, the other reveals them.
std::vector<std::filesystem::path> sourcesOf(const ImportEvent& event) {
    std::vector<std::filesystem::path> paths;
    for (const auto& path : event.sourcePathList()) paths.emplace_back(path);
    return paths;
}

// The colour for new formats follows the palette's highlight; the other outcomes have fixed
// colours whatever the theme.
QColor outcomeColour(ImportOutcome outcome, const QPalette& palette) {
    switch (outcome) {
        case ImportOutcome::added: return QColor(0x2e, 0x9d, 0x3a);
        case ImportOutcome::formatsAdded: return palette.color(QPalette::Highlight);
        case ImportOutcome::skipped: return QColor(0xe6, 0x7e, 0x22);
        case ImportOutcome::failed: return QColor(0xd7, 0x30, 0x27);
    }
    return palette.color(QPalette::Text);
}

enum class Action { importAnyway, showInFinder };

// The action buttons of a row, from the cell's trailing edge: Show in Folder, and Import Anyway before it for a
// skipped book.
std::vector<std::pair<Action, QRect>> actionRects(const QRect& cell, ImportOutcome outcome, const QFontMetrics& metrics) {
    std::vector<std::pair<Action, QRect>> rects;
    // The font's height plus 8, but at least 4 less than the cell. With a 42 high cell and a 14
    // high font the button is 22 high and starts 10 below the cell's top.
    const int height = std::min(cell.height() - 4, metrics.height() + 8);
    const int top = cell.top() + (cell.height() - height) / 2;
    int right = cell.right() - 6;
    // Places a button to the left of the last one. If the cell's right() is 219 and the title is
    // 84 wide, the button is 100 wide from x = 113, and the next one ends just before x = 107,
    // which leaves a gap of 6.
    const auto add = [&](Action action, const QString& title) {
        const int width = metrics.horizontalAdvance(title) + 16;
        rects.emplace_back(action, QRect(right - width, top, width, height));
        right -= width + 6;
    };
    add(Action::showInFinder, "Show in Folder");
    if (outcome == ImportOutcome::skipped) add(Action::importAnyway, "Import Anyway");
    return rects;
}

// These words must stay the same as the ones actionRects measures, or a title no longer fits the
// button drawn for it.
QString actionTitle(Action action) { return action == Action::importAnyway ? "Import Anyway" : "Show in Folder"; }

// Scales the point size, so 10 points become 8.5. Painting, hit testing and the walk markers all
// measure with this font; a change in one place alone would move the buttons away from their click
// areas.
QFont smallFont(QFont font) {
    font.setPointSizeF(font.pointSizeF() * 0.85);
    return font;
}

}  // namespace

// Holds the events that pass the filter, in the order delivered, so a row number is an index into
// this list and not into the detail's full list.
class ImportEventModel : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;

    void setEvents(std::vector<ImportEvent> events) {
        beginResetModel();
        events_ = std::move(events);
        endResetModel();
    }
    const std::vector<ImportEvent>& events() const { return events_; }
    // The row is not checked, so callers must pass one taken from a valid index or from below
    // rowCount.
    const ImportEvent& event(int row) const { return events_[static_cast<std::size_t>(row)]; }

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(events_.size());
    }
    // The fourth column has no data of its own; it gives the actions delegate a cell to draw in.
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : 4; }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
        static const std::array<const char*, 4> titles = {"Outcome", "Book", "Why", ""};
        return section >= 0 && section < 4 ? QString(titles[static_cast<std::size_t>(section)]) : QVariant();
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= rowCount()) return {};
        const ImportEvent& e = event(index.row());
        const QPalette palette = QApplication::palette();
        switch (index.column()) {
            case 0:
                if (role == Qt::DisplayRole) return ImportRunDetail::outcomeLabel(e.outcome);
                if (role == Qt::ForegroundRole) return outcomeColour(e.outcome, palette);
                if (role == Qt::FontRole) {
                    QFont font = smallFont(QApplication::font());
                    font.setWeight(QFont::DemiBold);
                    return font;
                }
                return {};
            case 1:
                if (role == Qt::DisplayRole) return QString::fromStdString(e.title);
                // The caption is the file name of the first source, so "/Books/Dune.epub" shows as
                // "Dune.epub"; an event without sources has an empty caption.
                if (role == TwoLineRowDelegate::captionRole) {
                    const auto sources = e.sourcePathList();
                    return sources.empty()
                               ? QString()
                               : QString::fromStdString(std::filesystem::path(sources.front()).filename().string());
                }
                return {};
            case 2:
                // The same text serves as tooltip, because the row height is fixed and a long
                // reason may be cut off in the cell.
                if (role == Qt::DisplayRole || role == Qt::ToolTipRole) return ImportRunDetail::reasonText(e);
                if (role == Qt::ForegroundRole) return palette.color(QPalette::PlaceholderText);
                return {};
            default: return {};
        }
    }

private:
    std::vector<ImportEvent> events_;
};

namespace {

// Paints the row's buttons; the detail runs the one clicked.
class ActionsDelegate : public QStyledItemDelegate {
public:
    // Reads outcomes from this model by row number, so it must be the very model the table shows,
    // with no sorting or proxy between them.
    ActionsDelegate(ImportEventModel& model, QObject* parent) : QStyledItemDelegate(parent), model_(model) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem background = option;
        // The ordinary cell is drawn first, so the row's background lies under the buttons.
        initStyleOption(&background, index);
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);
        const QFont font = smallFont(option.font);
        // Saved and restored around the buttons, since the view goes on to use the same painter
        // for other cells.
        painter->save();
        painter->setFont(font);
        // The buttons depend on the row's outcome: a skipped book has two, the others have one.
        for (const auto& [action, rect] : actionRects(option.rect, model_.event(index.row()).outcome, QFontMetrics(font))) {
            QStyleOptionButton button;
            button.rect = rect;
            button.text = actionTitle(action);
            button.state = QStyle::State_Enabled | QStyle::State_Raised;
            button.fontMetrics = QFontMetrics(font);
            style->drawControl(QStyle::CE_PushButton, &button, painter, widget);
        }
        painter->restore();
    }

private:
    ImportEventModel& model_;
};

}  // namespace

QString ImportRunDetail::rawValue(Filter filter) {
    switch (filter) {
        case Filter::all: return "All";
        case Filter::added: return "Added";
        case Filter::formats: return "New Formats";
        case Filter::skipped: return "Skipped";
        case Filter::failed: return "Failed";
    }
    return {};
}

// Reverses rawValue by comparing with each filter's text. The match is exact and case-sensitive,
// so "added" finds nothing where "Added" does.
std::optional<ImportRunDetail::Filter> ImportRunDetail::filterFrom(const QString& raw) {
    for (const auto filter : allFilters)
        if (rawValue(filter) == raw) return filter;
    return std::nullopt;
}

// Each filter but "all" matches exactly one outcome; a value outside the enum keeps nothing.
bool ImportRunDetail::keeps(Filter filter, ImportOutcome outcome) {
    switch (filter) {
        case Filter::all: return true;
        case Filter::added: return outcome == ImportOutcome::added;
        case Filter::formats: return outcome == ImportOutcome::formatsAdded;
        case Filter::skipped: return outcome == ImportOutcome::skipped;
        case Filter::failed: return outcome == ImportOutcome::failed;
    }
    return false;
}

// The job's own detail is preferred and a stock phrase fills in when there is none: a failed job
// with the detail "disk full" gives "Failed: disk full", without one "Failed: unknown error".
QString ImportRunDetail::statusText(const catalog::Job& job) {
    switch (job.state) {
        case JobState::running: return "Running…";
        case JobState::finished: return job.detail ? QString::fromStdString(*job.detail) : QString("Finished");
        case JobState::failed:
            return "Failed: " + (job.detail ? QString::fromStdString(*job.detail) : QString("unknown error"));
        case JobState::interrupted: return "Cut off when Tomery quit";
    }
    return {};
}

// The caller passes the present time, so a list can date all its rows from a single clock reading.
QString ImportRunDetail::startAndTitle(const catalog::Job& job, double now) {
    return QString::fromStdString(metadata::text::relativeDateInWords(job.startedAt, now)) + " · " +
           QString::fromStdString(job.title);
}

QString ImportRunDetail::outcomeLabel(ImportOutcome outcome) {
    switch (outcome) {
        case ImportOutcome::added: return "Added";
        case ImportOutcome::formatsAdded: return "New format";
        case ImportOutcome::skipped: return "Skipped";
        case ImportOutcome::failed: return "Failed";
    }
    return {};
}

// A recorded detail wins over the stock text for added books. An added book with no detail whose
// original was trashed reads "New to your library · Original moved to the Trash".
QString ImportRunDetail::reasonText(const ImportEvent& event) {
    QString text;
    if (event.detail) text = QString::fromStdString(*event.detail);
    else if (event.outcome == ImportOutcome::added) text = "New to your library";
    if (event.trashed) text += " · Original moved to the Trash";
    return text;
}

// The run and setup are copies of the detail's own, so later changes to the caller's list of runs
// do not reach it except through setRun.
ImportRunDetail::ImportRunDetail(catalog::Job run, Filter filter, Setup setup, QWidget* parent)
    : QWidget(parent), run_(std::move(run)), filter_(filter), setup_(std::move(setup)),
      model_(new ImportEventModel(this)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = new QWidget(this);
    auto* headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(16, 12, 16, 12);
    headerColumn->setSpacing(2);
    heading_ = new QLabel(header);
    // Titles and job details are data, so any markup characters in them are shown as they stand.
    heading_->setTextFormat(Qt::PlainText);
    QFont headline = heading_->font();
    headline.setBold(true);
    heading_->setFont(headline);
    status_ = new QLabel(header);
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    status_->setForegroundRole(QPalette::PlaceholderText);
    headerColumn->addWidget(heading_);
    headerColumn->addWidget(status_);
    column->addWidget(header);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);

    table_ = new QTableView(this);
    table_->setModel(model_);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->setSortingEnabled(false);
    table_->setWordWrap(true);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Every row gets two text lines plus 14: a 16 high font gives 46. That makes room for the
    // book's title over its file name.
    table_->verticalHeader()->setDefaultSectionSize(QFontMetrics(font()).height() * 2 + 14);
    table_->setItemDelegateForColumn(1, new TwoLineRowDelegate(table_));
    table_->setItemDelegateForColumn(3, new ActionsDelegate(*model_, table_));
    auto* columns = table_->horizontalHeader();
    columns->setSectionResizeMode(0, QHeaderView::Interactive);
    columns->setSectionResizeMode(1, QHeaderView::Stretch);
    columns->setSectionResizeMode(2, QHeaderView::Stretch);
    columns->setSectionResizeMode(3, QHeaderView::Fixed);
    columns->setMinimumSectionSize(80);
    table_->setColumnWidth(0, 90);
    // Wide enough for two buttons side by side; the column is fixed because the buttons are placed
    // from its right edge.
    table_->setColumnWidth(3, 220);
    column->addWidget(table_, 1);
    // Clicks on the drawn buttons are taken here, before the view: a walk's markers over the cells would keep them
    // from the delegate.
    table_->viewport()->installEventFilter(this);

    // The header comes from the run already at hand; the table stays empty until events are
    // delivered.
    refreshHeader();
    if (setup_.queries)
        observation_ = observeRows<ImportEvent>(*setup_.queries, catalog::WindowQueries::importEvents(run_.id),
                                          [this](std::vector<ImportEvent> rows) { deliver(std::move(rows)); });
}

// Handles a left release in the actions column and reports it as consumed when it lands on a
// button. Returning false lets the view treat other releases as usual.
bool ImportRunDetail::eventFilter(QObject* watched, QEvent* event) {
    if (watched != table_->viewport() || event->type() != QEvent::MouseButtonRelease) return QWidget::eventFilter(watched, event);
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const QPoint at = mouse->position().toPoint();
    const QModelIndex index = table_->indexAt(at);
    if (mouse->button() != Qt::LeftButton || !index.isValid() || index.column() != 3) return false;
    // A copy, not a reference: without workers the import runs at once, and a delivery during it
    // could replace the model's events.
    const ImportEvent row = model_->event(index.row());
    // The same rectangles as in the delegate's paint, from the same cell and font, so a click
    // counts where a button is seen.
    for (const auto& [action, rect] : actionRects(table_->visualRect(index), row.outcome, QFontMetrics(smallFont(table_->font())))) {
        if (!rect.contains(at)) continue;
        if (action == Action::importAnyway) importAnyway(row);
        else showInFinder(row);
        return true;
    }
    return false;
}

// Meant for a newer state of the same run: it changes the header alone, while the events query
// stays with the id given at construction.
void ImportRunDetail::setRun(catalog::Job run) {
    run_ = std::move(run);
    refreshHeader();
}

void ImportRunDetail::refreshHeader() {
    // The relative date is worked out here and does not advance by itself; it is renewed when the
    // run is set again.
    heading_->setText(QString::fromStdString(run_.title) + " · " +
                      QString::fromStdString(metadata::text::relativeDateInWords(run_.startedAt, metadata::secondsNow())));
    status_->setText(statusText(run_));
}

void ImportRunDetail::setFilter(Filter filter) {
    // Without a change the table is not reset, which would needlessly rebuild its rows.
    if (filter == filter_) return;
    filter_ = filter;
    refresh();
}

void ImportRunDetail::deliver(std::vector<ImportEvent> events) {
    // The unfiltered list is kept, so a change of filter needs no new query and hidden events can
    // come back.
    events_ = std::move(events);
    refresh();
}

std::vector<ImportEvent> ImportRunDetail::shownEvents() const {
    if (filter_ == Filter::all) return events_;
    std::vector<ImportEvent> shown;
    for (const auto& event : events_)
        if (keeps(filter_, event.outcome)) shown.push_back(event);
    return shown;
}

// Resets the whole model, then, while walk targets are active, marks the new rows again, as
// markers made for the previous rows no longer apply.
void ImportRunDetail::refresh() {
    model_->setEvents(shownEvents());
    if (!WalkTargets::isActive()) return;
    for (int row = 0; row < model_->rowCount(); ++row) {
        const ImportEvent& event = model_->event(row);
        WalkTargets::markCell(table_, model_->index(row, 1), "event:" + QString::fromStdString(event.title));
        if (event.outcome != ImportOutcome::skipped) continue;
        // A marker over the row's Import Anyway button, where the actions cell draws it.
        auto* cell = new QWidget;
        // Lets clicks pass through to the viewport, where the event filter looks for them.
        cell->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* line = new QHBoxLayout(cell);
        const QFontMetrics metrics(smallFont(font()));
        // Repeats the measures of actionRects, 2 above and below and 6 at the right; a change
        // there has to be made here too.
        line->setContentsMargins(0, 2, 6, 2);
        line->setSpacing(6);
        line->addStretch(1);
        auto* marker = new QWidget(cell);
        marker->setAttribute(Qt::WA_TransparentForMouseEvents);
        marker->setFixedWidth(metrics.horizontalAdvance(actionTitle(Action::importAnyway)) + 16);
        line->addWidget(marker);
        // Reserves the width of the Show in Folder button, which lies to the right of the marked
        // one.
        line->addSpacing(metrics.horizontalAdvance(actionTitle(Action::showInFinder)) + 16);
        // The table takes ownership of the cell widget.
        table_->setIndexWidget(model_->index(row, 3), cell);
        WalkTargets::label(marker, actionTitle(Action::importAnyway));
    }
}

void ImportRunDetail::importAnyway(const ImportEvent& event) {
    // Without an engine or an adder the click has no effect.
    if (!setup_.engine || !setup_.engine->adder()) return;
    // The task owns the adder handle and the paths, not this detail, so the import goes on if
    // another run is selected. It is mutable because the paths are moved out when it runs.
    auto run = [adder = setup_.engine->adder(), sources = sourcesOf(event)]() mutable {
        adder->add(std::move(sources), true, std::nullopt);
    };
    if (setup_.workers) setup_.workers->post(std::move(run));
    else run();
}

// For an added book or a new format it reveals the files the library holds for that book; for
// other outcomes, or without a book id, engine or workers, it reveals the import's sources.
void ImportRunDetail::showInFinder(const ImportEvent& event) {
    auto sources = sourcesOf(event);
    const bool ofBook = event.outcome == ImportOutcome::added || event.outcome == ImportOutcome::formatsAdded;
    if (!ofBook || !event.bookID || !setup_.engine || !setup_.workers) {
        setup_.reveal(std::move(sources));
        return;
    }
    // The lookup runs on the workers with all it needs captured by value, so the detail may be
    // gone before it finishes.
    setup_.workers->post([books = setup_.engine->books(), id = *event.bookID, sources = std::move(sources),
                          gui = setup_.gui, reveal = setup_.reveal]() mutable {
        std::vector<std::filesystem::path> files;
        if (auto found = books->files(id))
            for (const auto& file : *found) files.emplace_back(file.path);
        // A failed lookup and a book without files both end here, with the sources revealed
        // instead.
        if (files.empty()) files = std::move(sources);
        auto show = [reveal, files = std::move(files)]() mutable { reveal(std::move(files)); };
        // Goes back to the GUI executor for the reveal; if there is none, the reveal is called
        // directly from the task.
        if (gui) gui->post(std::move(show));
        else show();
    });
}

}  // namespace tomery::app
