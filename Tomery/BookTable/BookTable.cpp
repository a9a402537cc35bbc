/*
 * Assembles the ledger widget and sends new inputs, a new environment and relevant preference
 * changes through one pass. That pass pushes the whole current state to the coordinator and then
 * submits the inputs to the list driver, whose updates come back to the coordinator. Construction
 * ends with a first pass on default inputs.
 */
#include "BookTable.hpp"

#include <QHeaderView>
#include <QVBoxLayout>

namespace tomery::app {

BookTable::BookTable(platform::PreferenceStore& preferences, QWidget* parent)
    : QWidget(parent), preferences_(preferences) {
    coordinator_ = new BookTableCoordinator(preferences_, this);
    view_ = new BookTableView(this);
    coordinator_->setTable(view_);
    auto* header = view_->horizontalHeader();
    for (auto column : ledger::allColumns) {
        const auto& info = ledger::info(column);
        view_->setColumnWidth(column, info.width);
        header->setMinimumSectionSize(static_cast<int>(44 + BookTableView::columnGap));
    }
    // Restored after the default widths, so the saved ones win, and before the connections below,
    // so restoring does not trigger a save.
    if (const auto saved = preferences_.text(headerStateKey))
        header->restoreState(QByteArray::fromBase64(QByteArray::fromStdString(*saved)));
    connect(header, &QHeaderView::sectionResized, this, &BookTable::saveHeaderState);
    connect(header, &QHeaderView::sectionMoved, this, &BookTable::saveHeaderState);
    // A header state also records which sections are hidden; applying the stored set after it lets
    // the preference decide.
    coordinator_->applyHiddenColumns(coordinator_->storedHidden());
    coordinator_->list().watcher().watch(view_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    setFocusProxy(view_);

    connect(&preferences_, &platform::PreferenceStore::changed, this, [this](const QString& key) {
        if (key == QLatin1String(LedgerColumns::preferenceKey) || key == QLatin1String(ledger::dateStyleKey))
            updatePass();
    });
    updatePass();
}

void BookTable::saveHeaderState() {
    preferences_.set(headerStateKey, view_->horizontalHeader()->saveState().toBase64().toStdString());
}

void BookTable::setEnvironment(Environment environment) {
    environment_ = std::move(environment);
    updatePass();
}

void BookTable::setInputs(Inputs inputs) {
    inputs_ = std::move(inputs);
    updatePass();
}

void BookTable::updatePass() {
    auto& list = coordinator_->list();
    list.commands = environment_.commands;
    list.seriesMenus = environment_.seriesMenus;
    QPointer<BookTable> self(this);
    // The selection goes into the inputs before the signal, so a later pass for some other reason
    // submits what the user chose and not the earlier selection.
    list.onSelect = [self](const std::set<std::int64_t>& selection) {
        if (!self) return;
        self->inputs_.selection = selection;
        emit self->selectionChanged(selection);
    };
    coordinator_->onSort = [self](catalog::BookFilter::Sort sort) {
        if (self) emit self->sortRequested(sort);
    };
    coordinator_->setSeriesStyle(inputs_.seriesStyle);
    const auto hidden = coordinator_->storedHidden();
    // Comes before the extras source: a sink that runs during the start asks the table which
    // columns are hidden.
    coordinator_->applyHiddenColumns(hidden);
    // One shown column is enough to keep the observation: with owners and device hidden but
    // progress shown, the source is still handed over.
    const bool extrasHidden = hidden.contains(LedgerColumn::owners) && hidden.contains(LedgerColumn::device) &&
                              hidden.contains(LedgerColumn::progress);
    coordinator_->setExtrasSource(extrasHidden ? std::nullopt : environment_.extras);
    const auto style = preferences_.text(ledger::dateStyleKey);
    // A missing preference and a text that names no style both fall back to medium.
    coordinator_->setDateStyle(style ? ledger::dateStyleFromText(*style).value_or(LedgerDateStyle::medium)
                                     : LedgerDateStyle::medium);
    QPointer<BookTableCoordinator> coordinator(coordinator_);
    // Copied so that an update is applied with the sort it was submitted with, even if the inputs
    // have been replaced by then.
    const auto sort = inputs_.sort;
    list.submit(inputs_, [coordinator, sort](const BookListState::Update& update) {
        if (coordinator) coordinator->apply(update, sort);
    });
}

}  // namespace tomery::app
