/*
 * Presents the shared list state to the table view without keeping a copy, reading rows, groups,
 * styles and extras through its source at each request. Two numberings meet here: table rows,
 * which include group headers when the list is grouped, and book indexes, which are positions in
 * the state's rows. Requests for a cell first settle whether its row is a header or a book. Since
 * the state changes outside the model, its owner has to call reload or columnsChanged afterwards.
 */
#include "BookTableModel.hpp"

#include "Tomery/BookGrid/GridGroupHeader.hpp"

#include <QApplication>
#include <QPalette>

namespace tomery::app {

BookTableModel::BookTableModel(Source source, QObject* parent) : QAbstractTableModel(parent), source_(std::move(source)) {}

int BookTableModel::rowCount(const QModelIndex& parent) const {
    // A table has no child rows, so a valid parent gives 0, as a missing state does.
    if (parent.isValid() || !source_.state) return 0;
    const auto& groups = source_.state->groups;
    return static_cast<int>(groups.isGrouped() ? groups.rowCount : static_cast<std::int64_t>(source_.state->rows.size()));
}

int BookTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(ledger::allColumns.size());
}

// Ungrouped, the table row is the book index itself. Grouped, the groups translate it, and a
// header row gives no book. The state must be present; data tests that before calling.
std::optional<std::int64_t> BookTableModel::bookIndex(int row) const {
    const auto& state = *source_.state;
    if (!state.groups.isGrouped()) {
        if (row < 0 || row >= static_cast<int>(state.rows.size())) return std::nullopt;
        return row;
    }
    const auto display = state.groups.row(row);
    if (!display || display->kind != catalog::BookGroups::Row::Kind::book) return std::nullopt;
    return display->index;
}

// The counterpart of bookIndex: at most one of the two gives a value for a row, and in an
// ungrouped list this one gives none.
std::optional<std::int64_t> BookTableModel::groupAt(int row) const {
    const auto& groups = source_.state->groups;
    if (!groups.isGrouped()) return std::nullopt;
    const auto display = groups.row(row);
    if (!display || display->kind != catalog::BookGroups::Row::Kind::header) return std::nullopt;
    return display->index;
}

// Rows come back in the order of the indexes given, and an index without a table row is skipped,
// so the result can be shorter than the input and does not pair up with it by position.
std::vector<int> BookTableModel::tableRows(const std::vector<std::int64_t>& bookIndexes) const {
    std::vector<int> rows;
    const auto& state = *source_.state;
    for (const auto index : bookIndexes) {
        if (!state.groups.isGrouped()) {
            if (index >= 0 && index < static_cast<std::int64_t>(state.rows.size())) rows.push_back(static_cast<int>(index));
        } else if (const auto row = state.groups.rowOfBook(index)) {
            rows.push_back(static_cast<int>(*row));
        }
    }
    return rows;
}

QVariant BookTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || !source_.state) return {};
    const auto column = ledger::allColumns[static_cast<std::size_t>(index.column())];
    // Headers are answered first and completely, so the book code below does not see them. The
    // title is given for column 0 alone, whose cell the coordinator spans across the row.
    if (const auto group = groupAt(index.row())) {
        const auto& g = source_.state->groups.groups[static_cast<std::size_t>(*group)];
        switch (role) {
            case groupRole: return true;
            case Qt::DisplayRole: return index.column() == 0 ? QString::fromStdString(g.title) : QVariant();
            case groupCountRole: return QVariant::fromValue<qint64>(g.count);
            case groupCollapsedRole: return source_.state->groups.isCollapsed(*group);
            case Qt::AccessibleTextRole:
                // Title, count and fold state are read as one phrase, since the visual marks of a
                // header say nothing to a screen reader.
                return QString::fromStdString(g.title) + QStringLiteral(", ") + GridGroupHeader::countText(g.count) +
                       QStringLiteral(", ") +
                       (source_.state->groups.isCollapsed(*group) ? QStringLiteral("collapsed") : QStringLiteral("expanded"));
            default: return {};
        }
    }
    const auto book = bookIndex(index.row());
    // The groups and the rows are separate members of the state; the bound keeps a group that
    // reaches past the rows from reading outside them.
    if (!book || *book >= static_cast<std::int64_t>(source_.state->rows.size())) return {};
    const auto& row = source_.state->rows[static_cast<std::size_t>(*book)];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole: {
            if (ledger::isExtra(column)) {
                const auto* extras = source_.extras ? source_.extras() : nullptr;
                // Two kinds of missing text are kept apart: an empty optional while no extras have
                // arrived, and a default entry when they have arrived but hold nothing for this
                // book.
                std::optional<catalog::LedgerExtras> entry;
                if (extras) {
                    const auto found = extras->find(row.id);
                    entry = found == extras->end() ? catalog::LedgerExtras{} : found->second;
                }
                return QString::fromStdString(ledger::extraText(entry, column));
            }
            return QString::fromStdString(ledger::text(row, column, source_.seriesStyle(), source_.dateStyle()));
        }
        case Qt::FontRole: return ledger::font(column);
        case Qt::ForegroundRole:
            // The palette is read at each request, so the colours follow a change of theme at the
            // next paint.
            return ledger::info(column).secondaryText ? QApplication::palette().color(QPalette::PlaceholderText)
                                                      : QApplication::palette().color(QPalette::Text);
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(Qt::AlignVCenter | (ledger::info(column).alignRight ? Qt::AlignRight : Qt::AlignLeft));
        case groupRole: return false;
        default: return {};
    }
}

QVariant BookTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= static_cast<int>(ledger::allColumns.size())) return {};
    const auto& info = ledger::info(ledger::allColumns[static_cast<std::size_t>(section)]);
    if (role == Qt::DisplayRole) return QString::fromLatin1(info.headerTitle.data(), static_cast<qsizetype>(info.headerTitle.size()));
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::AlignVCenter | (info.alignRight ? Qt::AlignRight : Qt::AlignLeft));
    return {};
}

Qt::ItemFlags BookTableModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    // Headers stay enabled so that clicks on them arrive and toggle the group, but they cannot be
    // selected, which keeps them out of a select-all.
    if (groupAt(index.row())) return Qt::ItemIsEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

// A full reset instead of row insertions and removals. Views drop their selection with it, which
// is why the coordinator selects again after toggling a group.
void BookTableModel::reload() {
    beginResetModel();
    endResetModel();
}

void BookTableModel::columnsChanged(std::initializer_list<LedgerColumn> columns) {
    const int rows = rowCount();
    // Without rows the last index would be row -1, which is not valid.
    if (rows == 0) return;
    for (auto column : columns) {
        const int c = static_cast<int>(column);
        // The range includes both ends, so 5 rows run from 0 to 4. Only the display role is named,
        // because a style or extras change alters the text and nothing else.
        emit dataChanged(index(0, c), index(rows - 1, c), {Qt::DisplayRole});
    }
}

}  // namespace tomery::app
