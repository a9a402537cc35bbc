#pragma once
// What the book list benchmarks share: generated rows, timing the first paint and scrolling a list through from
// top to bottom.
#include "BenchSupport.hpp"
#include "Catalog/Records/BookRow.hpp"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QScrollBar>

#include <algorithm>
#include <string>
#include <vector>

namespace bench {

// Rows 1…count with a title, an author shared by seven rows, no cover and read states in turn.
inline std::vector<tomery::catalog::BookRow> generatedRows(int count) {
    std::vector<tomery::catalog::BookRow> rows;
    rows.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        tomery::catalog::BookRow row;
        row.id = i + 1;
        row.title = "Generated Book Number " + std::to_string(i + 1);
        row.sortTitle = row.title;
        row.author = "Author " + std::to_string(i / 7);
        row.authorSort = row.author;
        row.coverState = tomery::catalog::CoverState::none;
        row.readState = static_cast<tomery::catalog::ReadState>(i % 3);
        rows.push_back(std::move(row));
    }
    return rows;
}

// Shows `widget` while it is empty, then times handing it its rows (`handOver`) until they are painted; seconds.
template <class HandOver>
double timeFirstPaint(QWidget& widget, HandOver&& handOver) {
    widget.show();
    QApplication::processEvents();
    Stopwatch watch;
    handOver();
    QApplication::processEvents();
    widget.repaint();
    return watch.seconds();
}

// Scrolls from top to bottom a page at a time, painting each step; the number of steps.
template <class Step>
int scrollThrough(QAbstractScrollArea& area, Step&& afterStep) {
    auto* bar = area.verticalScrollBar();
    int steps = 0;
    for (int y = 0;; y += bar->pageStep()) {
        bar->setValue(std::min(y, bar->maximum()));
        area.viewport()->repaint();
        afterStep();
        ++steps;
        if (y >= bar->maximum()) break;
    }
    return steps;
}

// The steps of scrollThrough that fall in part `part` of `parts` of the scroll range, so that two views can be
// scrolled through in turns and meet the same load; the number of steps.
template <class Step>
int scrollPart(QAbstractScrollArea& area, int part, int parts, Step&& afterStep) {
    auto* bar = area.verticalScrollBar();
    const long long page = std::max(bar->pageStep(), 1);
    const long long maximum = bar->maximum();
    const long long from = maximum * part / parts;
    const long long to = part == parts - 1 ? maximum + page : maximum * (part + 1) / parts;
    int steps = 0;
    for (long long y = (from + page - 1) / page * page; y < to; y += page) {
        bar->setValue(static_cast<int>(std::min(y, maximum)));
        area.viewport()->repaint();
        afterStep();
        ++steps;
    }
    return steps;
}

}  // namespace bench
