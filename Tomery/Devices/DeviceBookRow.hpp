#pragma once
// One file an e-reader held at its last connection, as its device page lists it: title and author (or where it
// came from), how far its reader got (a bar and a whole per cent, "Done" from 99.5 % on, "Not opened" for nothing
// or 0) and whether the library has it. Everything comes from the one record it is given; no actions. Plain text
// throughout. GUI thread only.
#include "Catalog/Records/DeviceBook.hpp"

#include <QLabel>
#include <QProgressBar>
#include <QWidget>

#include <functional>
#include <optional>

namespace tomery::app {

class DeviceBookRow : public QWidget {
    Q_OBJECT
public:
    // `now`: seconds since 1970, for the "Read …" date; default the wall clock.
    explicit DeviceBookRow(const catalog::DeviceBook& book, std::function<double()> now = {},
                           QWidget* parent = nullptr);

    // The fraction as a whole percentage in the current locale, halves to the even neighbour: 0.125 → "12%".
    static QString percentText(double fraction);
    // "Not opened", "Done" or the percentage.
    static QString progressText(const std::optional<double>& fraction);
    // The author, else "Bought in the device’s store", else one space.
    static QString subtitle(const catalog::DeviceBook& book);
    // "Not in Tomery", nothing, or "Read " and the date.
    static QString statusText(const catalog::DeviceBook& book, double now);

    const catalog::DeviceBook& book() const { return book_; }
    QLabel* title() const { return title_; }
    QLabel* subtitleLabel() const { return subtitle_; }
    // None unless the book is partly read.
    QProgressBar* bar() const { return bar_; }
    QLabel* progress() const { return progress_; }
    QLabel* status() const { return status_; }

private:
    catalog::DeviceBook book_;
    QLabel* title_;
    QLabel* subtitle_;
    QProgressBar* bar_ = nullptr;
    QLabel* progress_;
    QLabel* status_;
};

}  // namespace tomery::app
