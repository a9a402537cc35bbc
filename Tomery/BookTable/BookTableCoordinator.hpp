#pragma once
// The controller behind the ledger: owns the list driver and the table model, carries the driver's updates out on
// the table (reload, scroll to top, selection, reveal) with the sort indicator of the sort in force, reports the
// user's selection back, toggles group rows, opens books on double-click, keeps the shown columns in line with
// "ledgerColumns" (its header menu writes it), keeps the Series and Added columns in step with their styles, and
// observes the extra columns' texts while one of them is shown. GUI thread only.
#include "BookTableModel.hpp"
#include "BookTableView.hpp"

#include "Tomery/BookList/BookListDriver.hpp"

#include "Catalog/Observation/LedgerExtras.hpp"
#include "Platform/PreferenceStore.hpp"

#include <QMenu>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tomery::app {

// The rows (any order, repeats allowed) as ascending runs of adjacent rows, each its first and last row.
std::vector<std::pair<int, int>> rowRuns(std::vector<int> rows);

class BookTableCoordinator : public QObject {
    Q_OBJECT
public:
    // Starts an observation of the extra columns' texts; the engine's people store behind it.
    using ExtrasSource = std::function<catalog::ObservationHandle(catalog::LedgerExtras::Sink)>;

    BookTableCoordinator(platform::PreferenceStore& preferences, QObject* parent = nullptr);

    BookListDriver& list() { return list_; }
    BookTableModel& model() { return *model_; }
    void setTable(BookTableView* table);
    BookTableView* table() const { return table_; }

    std::function<void(catalog::BookFilter::Sort)> onSort = [](catalog::BookFilter::Sort) {};

    void apply(const BookListState::Update& update, catalog::BookFilter::Sort sort);
    void applyHiddenColumns(const std::set<LedgerColumn>& hidden);
    void setSeriesStyle(catalog::SeriesStyle style);
    void setDateStyle(LedgerDateStyle style);
    void setExtrasSource(std::optional<ExtrasSource> source);
    void toggleGroup(std::int64_t group);

    std::optional<catalog::BookFilter::Sort> shownSort() const { return shownSort_; }
    bool isObservingExtras() const { return static_cast<bool>(extrasHandle_); }
    const catalog::LedgerExtras::Map* extras() const { return extras_.get(); }
    // The header's menu, built when it is about to show.
    std::unique_ptr<QMenu> headerMenu();
    void toggleColumn(LedgerColumn column);
    std::set<LedgerColumn> storedHidden() const;

    // What the table reports.
    void rowClicked(int row);
    void openClicked(int row, Qt::KeyboardModifiers modifiers);
    void headerClicked(int section);

private:
    void showSortIndicator(catalog::BookFilter::Sort sort);
    void selectBookIndexes(const std::vector<std::int64_t>& indexes);
    void applySpans();
    void selectionChanged();

    platform::PreferenceStore& preferences_;
    QPointer<BookTableView> table_;
    BookListDriver list_;
    BookTableModel* model_ = nullptr;
    std::optional<catalog::BookFilter::Sort> shownSort_;
    catalog::SeriesStyle seriesStyle_ = catalog::SeriesStyle::book;
    LedgerDateStyle dateStyle_ = LedgerDateStyle::medium;
    std::optional<LedgerDateStyle> sizedDates_;
    bool applying_ = false;
    std::shared_ptr<const catalog::LedgerExtras::Map> extras_;
    catalog::ObservationHandle extrasHandle_;
};

}  // namespace tomery::app
