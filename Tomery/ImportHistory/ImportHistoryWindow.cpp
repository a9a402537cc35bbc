/*
 * Shows the import runs in a list beside the chosen run's detail. The observed query feeds
 * deliver, which replaces the rows and decides whether to follow a new first run; a click goes
 * through select. Both end in refresh, which treats selection_ as the truth and makes the list
 * highlight and the detail column match it. Signals of the selection model are blocked while code
 * changes the list, so that select hears the person's choices and not the window's own.
 */
#include "ImportHistoryWindow.hpp"

#include "Tomery/BookBrowser/EmptyStateView.hpp"
#include "Tomery/Common/ObservedRows.hpp"
#include "Tomery/Common/TwoLineRowDelegate.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include "Catalog/Queries/WindowQueries.hpp"
#include "LibraryFS/Engine/NotificationPolicy.hpp"
#include "Metadata/WallClock.hpp"

#include <QAbstractListModel>
#include <QHBoxLayout>
#include <QSplitter>
#include <QVBoxLayout>

namespace tomery::app {

using catalog::Job;

// Serves the runs as a flat list: start and title as the main line, status as the caption, and the
// run's id under a role of its own, since row numbers shift when a new run arrives.
class RunListModel : public QAbstractListModel {
public:
    static constexpr int idRole = Qt::UserRole + 1;

    using QAbstractListModel::QAbstractListModel;

    void setRuns(std::vector<Job> runs) {
        beginResetModel();
        runs_ = std::move(runs);
        // One clock reading per delivery, so that all the rows' relative dates are measured from
        // the same moment; they stay as they are until the next delivery.
        now_ = metadata::secondsNow();
        endResetModel();
    }
    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(runs_.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= rowCount()) return {};
        const Job& run = runs_[static_cast<std::size_t>(index.row())];
        switch (role) {
            case Qt::DisplayRole:
            case Qt::AccessibleTextRole: return ImportRunDetail::startAndTitle(run, now_);
            case TwoLineRowDelegate::captionRole: return ImportRunDetail::statusText(run);
            case idRole: return QVariant::fromValue<qint64>(run.id);
            default: return {};
        }
    }

private:
    std::vector<Job> runs_;
    double now_ = 0;
};


ImportHistoryWindow::ImportHistoryWindow(ImportRunDetail::Setup setup, QWidget* parent)
    : QWidget(parent), setup_(std::move(setup)) {
    setObjectName("import-history");
    setWindowTitle("Import History");
    setMinimumSize(760, 440);
    resize(900, 560);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* toolbar = new QHBoxLayout;
    toolbar->setContentsMargins(8, 8, 8, 8);
    toolbar->addStretch(1);
    picker_ = new SegmentedPicker(this);
    for (const auto filter : ImportRunDetail::allFilters)
        picker_->addSegment(ImportRunDetail::rawValue(filter), static_cast<int>(filter));
    picker_->setAccessibleName("Show");
    picker_->setCurrent(static_cast<int>(filter_));
    connect(picker_, &SegmentedPicker::chosen, this, [this](int tag) { setFilter(static_cast<Filter>(tag)); });
    toolbar->addWidget(picker_);
    layout->addLayout(toolbar);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    layout->addWidget(splitter, 1);
    model_ = new RunListModel(this);
    list_ = new QListView(splitter);
    list_->setMinimumWidth(240);
    list_->setModel(model_);
    list_->setItemDelegate(new TwoLineRowDelegate(list_));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setUniformItemSizes(true);
    list_->setAccessibleName("Import runs");
    // setModel gives the view its selection model, so this connection has to come after it. An
    // invalid index means no current row and leaves the selection alone.
    connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& index) {
        if (index.isValid()) select(index.data(RunListModel::idRole).toLongLong());
    });
    detailColumn_ = new QStackedWidget(splitter);
    empty_ = new EmptyStateView(detailColumn_);
    detailColumn_->addWidget(empty_);
    splitter->addWidget(list_);
    splitter->addWidget(detailColumn_);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({290, 610});

    // Started after the widgets are built, since a delivery fills the list and the detail column.
    // Until one comes, the refresh below shows the placeholder.
    if (setup_.queries)
        observation_ = observeRows<Job>(*setup_.queries,
                                        catalog::WindowQueries::jobsTitled(libraryfs::NotificationPolicy::importJobTitles, 500),
                                          [this](std::vector<Job> rows) { deliver(std::move(rows)); });
    refresh();
}

ImportHistoryWindow::~ImportHistoryWindow() = default;

// Takes the new runs, moves the selection if the first run has changed, and redraws either way,
// because a run already shown may have a new status.
void ImportHistoryWindow::deliver(std::vector<Job> runs) {
    runs_ = std::move(runs);
    {
        // Keeps a change of current row during the reset from coming back through select as if the
        // person had made it.
        const QSignalBlocker quiet(list_->selectionModel());
        model_->setRuns(runs_);
        if (WalkTargets::isActive())
            for (int row = 0; row < model_->rowCount(); ++row) {
                const auto index = model_->index(row);
                WalkTargets::markCell(list_, index, "import:" + QString::number(index.data(RunListModel::idRole).toLongLong()));
            }
    }
    // Following the newest run: at the first delivery, and whenever the first run's id changes.
    const std::optional<std::int64_t> newest = runs_.empty() ? std::nullopt : std::optional(runs_.front().id);
    // With runs 7, 6, 5 and 5 selected, a delivery that still starts with 7 leaves 5 selected; one
    // that starts with 8 selects 8.
    if (!followed_ || newest != newest_) {
        followed_ = true;
        newest_ = newest;
        // An empty delivery does not wipe an existing selection; refresh shows the placeholder
        // while that run is absent.
        if (newest || !selection_) selection_ = newest;
    }
    refresh();
}

void ImportHistoryWindow::select(std::optional<std::int64_t> id) {
    // Choosing the selected run again does no work.
    if (id == selection_) return;
    selection_ = id;
    refresh();
}

// The filter is kept here as well as in the detail, so that a detail made later for another run
// starts with it.
void ImportHistoryWindow::setFilter(Filter filter) {
    filter_ = filter;
    picker_->setCurrent(static_cast<int>(filter));
    if (detail_) detail_->setFilter(filter);
}

void ImportHistoryWindow::refresh() {
    {
        const QSignalBlocker quiet(list_->selectionModel());
        // Cleared first, so that no old highlight remains when the selected run is not among the
        // rows.
        list_->selectionModel()->clearSelection();
        for (int row = 0; row < model_->rowCount(); ++row) {
            const auto index = model_->index(row);
            if (selection_ && index.data(RunListModel::idRole).toLongLong() == *selection_) {
                list_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
                break;
            }
        }
    }
    // Points into runs_, which does not change during this method; the detail is given a copy of
    // the run.
    const Job* selected = nullptr;
    if (selection_)
        for (const auto& run : runs_)
            if (run.id == *selection_) {
                selected = &run;
                break;
            }
    // Reached with no selection, and also when the selected id is not in the list. selection_
    // itself is kept, so the detail comes back if that run is delivered again.
    if (!selected) {
        if (detail_) {
            detailColumn_->removeWidget(detail_);
            // Deletion waits for the event loop, so a detail is not destroyed beneath a handler of
            // its own that is still running.
            detail_->deleteLater();
            detail_ = nullptr;
        }
        empty_->setContent({runs_.empty() ? "No Imports Yet" : "No Selection", "tray.and.arrow.down", {}});
        detailColumn_->setCurrentWidget(empty_);
        return;
    }
    // The same run is updated in place, which keeps its table, its events and its observation
    // while its status changes.
    if (detail_ && detail_->run().id == selected->id) {
        detail_->setRun(*selected);
    } else {
        if (detail_) {
            detailColumn_->removeWidget(detail_);
            detail_->deleteLater();
        }
        // Another run needs a new detail, because a detail's events query is fixed to the run id
        // it was constructed with.
        detail_ = new ImportRunDetail(*selected, filter_, setup_, detailColumn_);
        detailColumn_->addWidget(detail_);
    }
    detailColumn_->setCurrentWidget(detail_);
}

}  // namespace tomery::app
