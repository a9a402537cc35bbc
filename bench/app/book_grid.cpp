// The cover grid against a plain QListView in icon mode with uniform item sizes, over the same 100,000 generated
// rows in one run: (a) handing over the rows, the list's update, the reload and the first paint; (b) scrolling
// through every row a viewport at a time, painting each step, both views a twentieth of the way in turns. Prints
// both ratios (grid / list view; the first paint as the median of several rounds taken in turns, each from an empty
// view) and the most cell widgets the grid had alive at once, against what one viewport holds. The scrolling
// ratio's goal is at most 1.5. A first argument gives another number of rows.
#include "BenchSupport.hpp"
#include "BookListBench.hpp"

#include "Tomery/BookGrid/BookGrid.hpp"

#include <QAbstractListModel>
#include <QApplication>
#include <QListView>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using tomery::catalog::BookRow;

constexpr int defaultRowCount = 100'000;
constexpr QSize windowSize(1000, 700);
constexpr int paintRounds = 9;
constexpr int scrollParts = 20;

class RowModel final : public QAbstractListModel {
public:
    RowModel(QSize itemSize) : itemSize_(itemSize) {}
    void setRows(const std::vector<BookRow>* rows) {
        beginResetModel();
        rows_ = rows;
        endResetModel();
    }
    int rowCount(const QModelIndex& parent) const override {
        return parent.isValid() || !rows_ ? 0 : static_cast<int>(rows_->size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!rows_ || !index.isValid()) return {};
        if (role == Qt::DisplayRole) return QString::fromStdString((*rows_)[static_cast<std::size_t>(index.row())].title);
        if (role == Qt::SizeHintRole) return itemSize_;
        return {};
    }

private:
    const std::vector<BookRow>* rows_ = nullptr;
    QSize itemSize_;
};

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rowCount = argc > 1 ? std::max(std::atoi(argv[1]), 1) : defaultRowCount;
    // Both sides read the same rows: the grid shares them, the list view's model points at them.
    const tomery::app::BookRows rows(bench::generatedRows(rowCount));
    auto preferences = tomery::platform::PreferenceStore::inMemory();
    tomery::app::UniformGridLayout::settlesWidth = false;

    // The grid.
    tomery::app::BookGrid grid(*preferences);
    grid.resize(windowSize);
    const auto handGridRows = [&](const tomery::app::BookRows& given) {
        tomery::app::BookGrid::Inputs inputs;
        inputs.rows = given;
        grid.setInputs(std::move(inputs));
    };
    std::vector<double> gridLoads;
    gridLoads.push_back(bench::timeFirstPaint(grid, [&] { handGridRows(rows); }));
    auto& view = *grid.collectionView();
    // As a user meets it: laid out again for its scroll bar, which then paints with each step too.
    const auto settle = [] {
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
    };
    settle();
    const auto metrics = view.gridLayout().current();
    const std::size_t perViewport = view.visibleCells().size();
    std::size_t most = view.cellWidgetCount();

    // The baseline: a QListView in icon mode with uniform item sizes, items of the grid's size.
    const QSize itemSize(static_cast<int>(metrics.itemWidth), static_cast<int>(metrics.itemHeight));
    RowModel model(itemSize);
    QListView list;
    list.setViewMode(QListView::IconMode);
    list.setUniformItemSizes(true);
    list.setResizeMode(QListView::Adjust);
    list.setMovement(QListView::Static);
    list.setGridSize(itemSize + QSize(static_cast<int>(metrics.gap), 22));
    list.setModel(&model);
    list.resize(windowSize);
    std::vector<double> listLoads;
    listLoads.push_back(bench::timeFirstPaint(list, [&] { model.setRows(&rows.vector()); }));

    settle();
    const bool bars = view.verticalScrollBar()->isVisible() && list.verticalScrollBar()->isVisible();

    // Both scroll through every row, a part of the range at a time in turns.
    int gridSteps = 0, listSteps = 0;
    double gridScroll = 0, listScroll = 0, gridCPU = 0, listCPU = 0;
    for (int part = 0; part < scrollParts; ++part) {
        bench::Stopwatch watch;
        double cpuStart = bench::threadCPUSeconds();
        gridSteps += bench::scrollPart(view, part, scrollParts,
                                       [&] { most = std::max(most, view.cellWidgetCount()); });
        gridScroll += watch.seconds();
        gridCPU += bench::threadCPUSeconds() - cpuStart;
        watch.restart();
        cpuStart = bench::threadCPUSeconds();
        listSteps += bench::scrollPart(list, part, scrollParts, [] {});
        listScroll += watch.seconds();
        listCPU += bench::threadCPUSeconds() - cpuStart;
    }

    // More first paints, in turns, each from an empty view, so that both sides meet the same load.
    const tomery::app::BookRows none(std::vector<BookRow>{});
    for (int round = 1; round < paintRounds; ++round) {
        handGridRows(none);
        model.setRows(nullptr);
        QApplication::processEvents();
        gridLoads.push_back(bench::timeFirstPaint(grid, [&] { handGridRows(rows); }));
        listLoads.push_back(bench::timeFirstPaint(list, [&] { model.setRows(&rows.vector()); }));
    }
    const double gridLoad = bench::percentile(gridLoads, 0.5);
    const double listLoad = bench::percentile(listLoads, 0.5);

    std::printf("rows %d, grid %d columns of %.0f x %.0f, window %d x %d, scroll bars %s\n", rowCount,
                metrics.columns, metrics.itemWidth, metrics.itemHeight, windowSize.width(), windowSize.height(),
                bars ? "shown on both" : "not shown on both");
    bench::printRatio("(a) rows handed over to first paint (median)", gridLoad * 1000, listLoad * 1000, "ms");
    std::printf("    grid %d scroll steps, list view %d\n", gridSteps, listSteps);
    bench::printRatio("(b) scrolling every row, painting each step (goal at most 1.5)", gridScroll * 1000,
                      listScroll * 1000, "ms");
    // The painting thread's CPU time, which a shared machine's load changes less than the wall time.
    bench::printRatio("    the same in CPU time of the painting thread", gridCPU * 1000, listCPU * 1000, "ms");
    std::printf("most cell widgets alive at once: %zu (one viewport shows %zu; goal at most three viewports, %zu)\n",
                most, perViewport, 3 * perViewport);
    return 0;
}
