#pragma once
// The book table's rows as Qt sees them: the display rows of the list (a header row per group, then its books
// unless the group is collapsed), ten columns, cell texts, fonts, colours and alignment from the ledger helpers.
// Header rows are enabled but never selectable; their texts go to the delegate through the roles below.
#include "LedgerCells.hpp"

#include "Tomery/BookList/BookListState.hpp"

#include <QAbstractTableModel>

#include <functional>
#include <memory>

namespace tomery::app {

class BookTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Role { groupRole = Qt::UserRole + 1, groupCountRole, groupCollapsedRole };

    struct Source {
        const BookListState* state = nullptr;
        std::function<catalog::SeriesStyle()> seriesStyle;
        std::function<LedgerDateStyle()> dateStyle;
        std::function<const catalog::LedgerExtras::Map*()> extras;  // none before the first value
    };

    explicit BookTableModel(Source source, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The whole table changed.
    void reload();
    // Every row of these columns changed.
    void columnsChanged(std::initializer_list<LedgerColumn> columns);

    // Display rows and book indexes.
    std::optional<std::int64_t> bookIndex(int row) const;
    std::optional<std::int64_t> groupAt(int row) const;
    std::vector<int> tableRows(const std::vector<std::int64_t>& bookIndexes) const;

private:
    Source source_;
};

}  // namespace tomery::app
