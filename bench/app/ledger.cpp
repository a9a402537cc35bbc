// The ledger against a plain QTableView over the same 100,000 generated rows in one run, ten columns each: (a)
// handing over the rows, the list's update, the reload and the first paint; (b) scrolling through every row a
// viewport at a time, painting each step, both views a twentieth of the way in turns. Prints both ratios (ledger /
// table view); goal at most 1.5.
#include "BenchSupport.hpp"
#include "BookListBench.hpp"

#include "Tomery/BookTable/BookTable.hpp"

#include <QAbstractTableModel>
#include <QApplication>
#include <QHeaderView>
#include <QScrollBar>
#include <QTableView>

#include <cstdio>
#include <vector>

namespace {

using tomery::catalog::BookRow;

constexpr int rowCount = 100'000;
constexpr QSize windowSize(1200, 700);
constexpr int scrollParts = 20;

// The generated rows with the ledger's other columns filled: every third in a series, every other tagged.
std::vector<BookRow> ledgerRows() {
    auto rows = bench::generatedRows(rowCount);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto& row = rows[i];
        if (i % 3 == 0) {
            row.seriesName = "Series " + std::to_string(i / 30);
            row.seriesIndex = static_cast<double>(i % 10 + 1);
        }
        row.tagsText = i % 2 ? "fiction, space" : "";
        row.fileSize = 25'000 + static_cast<std::int64_t>(i) * 37;
        row.addedAt = 1'700'000'000 + static_cast<double>(i) * 60;
    }
    return rows;
}

// The baseline: the same ten texts straight from the rows, no fonts, colours or groups.
class RowModel final : public QAbstractTableModel {
public:
    void setRows(const std::vector<BookRow>* rows) {
        beginResetModel();
        rows_ = rows;
        endResetModel();
    }
    int rowCount(const QModelIndex& parent) const override {
        return parent.isValid() || !rows_ ? 0 : static_cast<int>(rows_->size());
    }
    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 10; }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!rows_ || !index.isValid() || role != Qt::DisplayRole) return {};
        const auto& row = (*rows_)[static_cast<std::size_t>(index.row())];
        switch (index.column()) {
            case 0: return QString::fromStdString(row.title);
            case 1: return QString::fromStdString(row.author);
            case 2: return row.seriesName ? QString::fromStdString(*row.seriesName) : QStringLiteral("\u2014");
            case 3: return QString::fromStdString(row.tagsText);
            case 4: return QString::number(row.fileSize / 1000) + QStringLiteral(" KB");
            case 5: return QString::number(static_cast<qint64>(row.addedAt));
            case 6: return row.readState == tomery::catalog::ReadState::read ? QStringLiteral("Read") : QString();
            default: return QString();
        }
    }

private:
    const std::vector<BookRow>* rows_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const tomery::app::BookRows rows(ledgerRows());
    auto preferences = tomery::platform::PreferenceStore::inMemory();

    // The ledger.
    tomery::app::BookTable table(*preferences);
    table.resize(windowSize);
    const double ledgerLoad = bench::timeFirstPaint(table, [&] {
        tomery::app::BookTable::Inputs inputs;
        inputs.rows = rows;
        table.setInputs(std::move(inputs));
    });
    // As a user meets it: laid out again for its scroll bar, which then paints with each step too.
    const auto settle = [] {
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
    };
    settle();

    // The baseline, with the ledger's row height and no grid.
    RowModel model;
    QTableView plain;
    plain.setShowGrid(false);
    plain.verticalHeader()->hide();
    plain.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    plain.verticalHeader()->setDefaultSectionSize(tomery::app::BookTableView::rowHeight);
    plain.setModel(&model);
    plain.resize(windowSize);
    const double plainLoad = bench::timeFirstPaint(plain, [&] { model.setRows(&rows.vector()); });
    settle();
    const bool bars = table.tableView()->verticalScrollBar()->isVisible() && plain.verticalScrollBar()->isVisible();

    // Both scroll through every row, a part of the range at a time in turns.
    int ledgerSteps = 0, plainSteps = 0;
    double ledgerScroll = 0, plainScroll = 0;
    for (int part = 0; part < scrollParts; ++part) {
        bench::Stopwatch watch;
        ledgerSteps += bench::scrollPart(*table.tableView(), part, scrollParts, [] {});
        ledgerScroll += watch.seconds();
        watch.restart();
        plainSteps += bench::scrollPart(plain, part, scrollParts, [] {});
        plainScroll += watch.seconds();
    }

    std::printf("rows %d, window %d x %d, scroll bars %s\n", rowCount, windowSize.width(), windowSize.height(),
                bars ? "shown on both" : "not shown on both");
    bench::printRatio("(a) rows handed over to first paint", ledgerLoad * 1000, plainLoad * 1000, "ms");
    std::printf("    ledger %d scroll steps, table view %d\n", ledgerSteps, plainSteps);
    bench::printRatio("(b) scrolling every row, painting each step", ledgerScroll * 1000, plainScroll * 1000, "ms");
    std::printf("goal: both ratios at most 1.5\n");
    return 0;
}
