#pragma once
// One line of reading progress: whose and where, the share read as a whole percentage for the user's locale
// (uncapped, so 1.3 reads "130%"), a bar that stops at full, and an optional small line under it. GUI thread only.
#include <QLabel>
#include <QProgressBar>
#include <QWidget>

#include <optional>

namespace tomery::app {

class ProgressLine : public QWidget {
    Q_OBJECT
public:
    ProgressLine(const QString& who, const std::optional<QString>& when, double fraction, QWidget* parent = nullptr);

    // "42%" for 0.42 in English; other locales write their own sign and digits.
    static QString percentText(double fraction);
    // The bar's value out of 1000: the fraction held within 0 and 1.
    static int barValue(double fraction);

    QLabel* whoLabel() const { return who_; }
    QLabel* percentLabel() const { return percent_; }
    QLabel* whenLabel() const { return when_; }
    QProgressBar* bar() const { return bar_; }

private:
    QLabel* who_ = nullptr;
    QLabel* percent_ = nullptr;
    QLabel* when_ = nullptr;
    QProgressBar* bar_ = nullptr;
};

}  // namespace tomery::app
