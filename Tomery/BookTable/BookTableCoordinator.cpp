/*
 * Carries the list driver's updates out on the table and turns clicks, selection changes and menu
 * choices back into calls on the driver or its owner. Driver state and model are shared: the model
 * reads the state in place, so the state changes first, the model is reset next, and spans and
 * selection are put back last. While that happens a flag keeps the table's own selection signals
 * from being taken for the user's. The table is held by a guarded pointer, and several setters do
 * nothing or only store their value until there is one.
 */
#include "BookTableCoordinator.hpp"

#include "TableGroupButton.hpp"

#include <algorithm>

#include <QGuiApplication>
#include <QAccessible>
#include <QHeaderView>
#include <QPointer>
#include <QTimer>
#include <QItemSelection>
#include <QScrollBar>

#include <algorithm>

namespace tomery::app {

using catalog::BookFilter;

namespace {

const char* menuTitle(LedgerColumn column) {
    switch (column) {
        case LedgerColumn::author: return "Author";
        case LedgerColumn::series: return "Series";
        case LedgerColumn::tags: return "Tags";
        case LedgerColumn::size: return "Size";
        case LedgerColumn::added: return "Date Added";
        case LedgerColumn::state: return "Read State";
        case LedgerColumn::owners: return "Belongs To";
        case LedgerColumn::device: return "Device";
        case LedgerColumn::progress: return "Progress";
        case LedgerColumn::title: return "Title";
    }
    return "";
}

}  // namespace

// Sorting first means that only the last run can grow, and a repeated row falls inside it. For
// example 5, 2, 3, 3 is sorted to 2, 3, 3, 5 and gives the runs (2, 3) and (5, 5).
std::vector<std::pair<int, int>> rowRuns(std::vector<int> rows) {
    std::ranges::sort(rows);
    std::vector<std::pair<int, int>> runs;
    for (const int row : rows) {
        if (!runs.empty() && row <= runs.back().second + 1)
            runs.back().second = std::max(runs.back().second, row);
        else
            runs.emplace_back(row, row);
    }
    return runs;
}

BookTableCoordinator::BookTableCoordinator(platform::PreferenceStore& preferences, QObject* parent)
    : QObject(parent), preferences_(preferences) {
    // The model gets the address of the state and functions that read the members, so it sees a
    // new style or new extras on its next read. It still has to be told to repaint, which the
    // setters do through columnsChanged.
    model_ = new BookTableModel({&list_.state, [this] { return seriesStyle_; }, [this] { return dateStyle_; },
                                 [this] { return extras_.get(); }},
                                this);
}

void BookTableCoordinator::setTable(BookTableView* table) {
    table_ = table;
    if (!table) return;
    table->setCoordinator(this);
    // Setting a model gives the view a new selection model, so this must precede the connection to
    // selectionChanged below.
    table->setModel(model_);
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this, &BookTableCoordinator::selectionChanged);
    connect(table, &QTableView::clicked, this, [this](const QModelIndex& index) { rowClicked(index.row()); });
    connect(table, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        openClicked(index.row(), QGuiApplication::keyboardModifiers());
    });
    connect(table->horizontalHeader(), &QHeaderView::sectionClicked, this, &BookTableCoordinator::headerClicked);
    connect(table->horizontalHeader(), &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        if (!table_) return;
        auto menu = headerMenu();
        // popup returns while the menu is still open, so the menu is released from the unique_ptr
        // and deletes itself on closing.
        auto* shown = menu.release();
        shown->setAttribute(Qt::WA_DeleteOnClose);
        shown->popup(table_->horizontalHeader()->mapToGlobal(at));
    });
    connect(table->horizontalHeader(), &QHeaderView::sectionResized, this, [this](int section, int, int) {
        // Resizes of the title column are passed over, so a fit that changes its width does not
        // start another fit.
        if (!table_ || section == static_cast<int>(LedgerColumn::title)) return;
        table_->fitTitleColumn(1);
    });
}

// The order matters: the reset drops the table's selection and row numbers, so rows are selected
// after it, and the reveal comes last so that it wins over the scroll to the top.
void BookTableCoordinator::apply(const BookListState::Update& update, BookFilter::Sort sort) {
    if (!table_) return;
    if (!shownSort_ || sort != *shownSort_) showSortIndicator(sort);
    applying_ = true;
    if (update.reload) {
        model_->reload();
        applySpans();
    }
    if (update.scrollToTop) table_->scrollToTop();
    if (update.selectedIndexes) selectBookIndexes(*update.selectedIndexes);
    if (update.reveal) {
        // A book index that has no table row at the moment yields an empty list, and the table
        // then stays where it is.
        const auto rows = model_->tableRows({*update.reveal});
        if (!rows.empty()) table_->scrollTo(model_->index(rows.front(), 0));
    }
    applying_ = false;
}

void BookTableCoordinator::applySpans() {
    // Cleared even when the list is no longer grouped, since old spans would otherwise lie across
    // ordinary book rows.
    table_->clearSpans();
    const auto& groups = list_.state.groups;
    if (!groups.isGrouped()) return;
    for (const auto row : groups.headerRows) table_->setSpan(static_cast<int>(row), 0, 1, model_->columnCount());
    // For assistive technologies each header row is also a button whose press toggles its group.
    if (!TableGroupButton::wanted()) return;
    for (const auto row : groups.headerRows) {
        const auto index = model_->index(static_cast<int>(row), 0);
        const auto group = model_->groupAt(index.row());
        if (!group) continue;
        auto* button = new TableGroupButton(index.data(Qt::AccessibleTextRole).toString());
        QPointer<BookTableCoordinator> self(this);
        // The group number is copied into the handler, and both the press and the delayed call
        // check that the coordinator still exists.
        button->onPress = [self, group = *group] {
            // After the press has returned: toggling rebuilds the rows and their buttons.
            QTimer::singleShot(0, self, [self, group] {
                if (self) self->toggleGroup(group);
            });
        };
        table_->setIndexWidget(index, button);
    }
}

void BookTableCoordinator::selectBookIndexes(const std::vector<std::int64_t>& indexes) {
    // One range per run of adjacent rows: the selection model and the header's paint cost grow with the square of
    // the number of ranges, so thousands of one-row ranges froze the window on every refresh.
    QItemSelection selection;
    const auto rows = model_->tableRows(indexes);
    const int lastColumn = model_->columnCount() - 1;
    for (const auto& [first, last] : rowRuns(rows))
        selection.select(model_->index(first, 0), model_->index(last, lastColumn));
    auto* chosen = table_->selectionModel();
    // An empty list also comes through here and clears the table's selection.
    chosen->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // The arrow keys move on from a selection made outside the table: its first row becomes the current one.
    const QModelIndex current = table_->currentIndex();
    // NoUpdate moves the current cell without touching the selection just made, and the current
    // column is kept when there is one.
    if (!rows.empty() && std::ranges::find(rows, current.row()) == rows.end())
        chosen->setCurrentIndex(model_->index(rows.front(), current.isValid() ? current.column() : 0),
                                QItemSelectionModel::NoUpdate);
}

// Changes made by apply and toggleGroup are stopped by the flag; without it they would be reported
// back as the user's choice. Group headers have no book index and drop out, and the indexes are
// sorted because the selection model promises no order.
void BookTableCoordinator::selectionChanged() {
    if (applying_ || !table_) return;
    std::vector<std::int64_t> books;
    for (const auto& index : table_->selectionModel()->selectedRows())
        if (const auto book = model_->bookIndex(index.row())) books.push_back(*book);
    std::ranges::sort(books);
    list_.select(books);
}

// The arrow points down for sorts by date and up for the others. A sort that belongs to no column
// clears the indicator through section -1.
void BookTableCoordinator::showSortIndicator(BookFilter::Sort sort) {
    shownSort_ = sort;
    auto* header = table_->horizontalHeader();
    header->setSortIndicatorShown(true);
    for (auto column : ledger::allColumns)
        if (ledger::sort(column) == sort) {
            header->setSortIndicator(static_cast<int>(column),
                                     BookFilter::isByDate(sort) ? Qt::DescendingOrder : Qt::AscendingOrder);
            return;
        }
    header->setSortIndicator(-1, Qt::AscendingOrder);
}

void BookTableCoordinator::headerClicked(int section) {
    if (section < 0 || section >= static_cast<int>(ledger::allColumns.size())) return;
    // The header moves its indicator on any click; it shows the sort in force until the owner changes it.
    if (table_ && shownSort_) showSortIndicator(*shownSort_);
    // This is a request: the indicator moves once apply brings the new sort. A column without a
    // sort asks for nothing.
    if (const auto sort = ledger::sort(ledger::allColumns[static_cast<std::size_t>(section)])) onSort(*sort);
}

void BookTableCoordinator::applyHiddenColumns(const std::set<LedgerColumn>& hidden) {
    if (!table_) return;
    bool changed = false;
    for (auto column : ledger::allColumns) {
        // The title column stays shown even if the set names it.
        const bool hide = hidden.contains(column) && column != LedgerColumn::title;
        if (table_->isColumnHidden(static_cast<int>(column)) != hide) {
            table_->setColumnHidden(static_cast<int>(column), hide);
            changed = true;
        }
    }
    if (changed) table_->fitTitleColumn(1);
}

void BookTableCoordinator::setSeriesStyle(catalog::SeriesStyle style) {
    if (style == seriesStyle_) return;
    seriesStyle_ = style;
    // The style is stored before this test, so a table set later starts with it.
    if (table_) model_->columnsChanged({LedgerColumn::series});
}

void BookTableCoordinator::setDateStyle(LedgerDateStyle style) {
    // sizedDates_ starts empty while dateStyle_ starts at medium, so a first call with medium
    // still checks the column width but causes no repaint. Without a table nothing is recorded,
    // and the next call tries again.
    if (sizedDates_ == style || !table_) return;
    sizedDates_ = style;
    const double needed = ledger::dateWidth(ledger::font(LedgerColumn::added), style);
    // The column is widened when the text would not fit, but not narrowed, so a larger width
    // chosen by the user stays.
    if (table_->columnWidth(LedgerColumn::added) - BookTableView::columnGap < needed)
        table_->setColumnWidth(LedgerColumn::added, needed);
    if (style != dateStyle_) {
        dateStyle_ = style;
        model_->columnsChanged({LedgerColumn::added});
    }
}

void BookTableCoordinator::setExtrasSource(std::optional<ExtrasSource> source) {
    if (!source) {
        extrasHandle_.cancel();
        extras_.reset();
        return;
    }
    // Each pass of the owner calls this, so a running observation is left alone. A different
    // source is taken up only after the current observation has ended.
    if (extrasHandle_) return;
    QPointer<BookTableCoordinator> self(this);
    // The flag tells a sink that runs during the start that the handle is not in place yet.
    auto ended = std::make_shared<bool>(false);
    extrasHandle_ = (*source)([self, ended](const catalog::ObservedResult<std::shared_ptr<const catalog::LedgerExtras::Map>>& result) {
        if (!self) return;
        if (!result) {
            // Dropped without a message; the next update starts a new observation. The texts stay.
            *ended = true;
            self->extrasHandle_.cancel();
            return;
        }
        self->extras_ = *result;
        if (!self->table_) return;
        // Hidden columns need no repaint; they read the new texts from the model when they are
        // shown.
        for (auto column : {LedgerColumn::owners, LedgerColumn::device, LedgerColumn::progress})
            if (!self->table_->isColumnHidden(static_cast<int>(column))) self->model_->columnsChanged({column});
    });
    // If the sink failed during the start, its cancel reached the handle from before the
    // assignment; the new one is cancelled here, which lets a later call start again.
    if (*ended) extrasHandle_.cancel();
}

// The state is folded first, then the table is rebuilt from it under the flag, and the selection
// is reported last, and only if the fold removed books from it. A listener therefore finds state
// and table already in step.
void BookTableCoordinator::toggleGroup(std::int64_t group) {
    const auto selection = list_.state.toggleGroup(group);
    if (table_) {
        applying_ = true;
        model_->reload();
        applySpans();
        // The reset cleared the table's selection, so it is rebuilt from the ids that remain.
        selectBookIndexes(list_.state.selectionIndexes(list_.state.selection));
        applying_ = false;
    }
    if (selection) list_.onSelect(*selection);
}

void BookTableCoordinator::rowClicked(int row) {
    if (!table_) return;
    if (const auto group = model_->groupAt(row)) toggleGroup(*group);
}

void BookTableCoordinator::openClicked(int row, Qt::KeyboardModifiers modifiers) {
    if (!table_) return;
    const auto book = model_->bookIndex(row);
    if (!book) return;
    // A double-click on a selected book opens the whole selection, on another book that one alone.
    // Alt opens a new window; without it the quick kind is used.
    list_.open(list_.state.openTargets(*book),
               (modifiers & Qt::AltModifier) ? BookOpener::Kind::newWindow : BookOpener::Kind::quick);
}

std::set<LedgerColumn> BookTableCoordinator::storedHidden() const {
    const auto text = preferences_.text(LedgerColumns::preferenceKey);
    // No stored text means the default set, whereas a stored one replaces the defaults entirely.
    return text ? LedgerColumns::fromStoredForm(*text).hidden : LedgerColumns::defaultHidden();
}

std::unique_ptr<QMenu> BookTableCoordinator::headerMenu() {
    auto menu = std::make_unique<QMenu>();
    const auto hidden = storedHidden();
    QPointer<BookTableCoordinator> self(this);
    for (auto column : ledger::allColumns) {
        if (column == LedgerColumn::title) continue;
        auto* item = menu->addAction(QString::fromLatin1(menuTitle(column)));
        item->setCheckable(true);
        // A check mark means shown, the reverse of the stored set, which lists the hidden columns.
        item->setChecked(!hidden.contains(column));
        item->setData(QString::fromLatin1(ledger::rawValue(column).data(), static_cast<qsizetype>(ledger::rawValue(column).size())));
        connect(item, &QAction::triggered, this, [self, column] {
            if (self) self->toggleColumn(column);
        });
    }
    return menu;
}

void BookTableCoordinator::toggleColumn(LedgerColumn column) {
    auto hidden = storedHidden();
    // erase returns 0 for a column that was shown, and it is then added to be hidden; a hidden one
    // is simply removed. The title is not added.
    if (!hidden.erase(column) && column != LedgerColumn::title) hidden.insert(column);
    preferences_.set(LedgerColumns::preferenceKey, LedgerColumns{hidden}.storedForm());
    // BookTable also listens for this preference; applying the same set a second time finds no
    // column to change.
    applyHiddenColumns(hidden);
}

}  // namespace tomery::app
