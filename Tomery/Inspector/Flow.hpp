#pragma once
// A layout that places its items in rows like words: each at its size hint, left to right, a new row when the next
// item would cross the width. Items are never shrunk or split; one wider than the width sits alone on its row at
// x 0 and sticks out. Items of a row share its top edge. The same spacing goes between items and between rows. It
// answers height for width; its size hint is everything on one row. GUI thread only.
#include <QLayout>
#include <QList>
#include <QPoint>
#include <QSize>

#include <limits>
#include <vector>

namespace tomery::app {

class Flow : public QLayout {
public:
    struct Arrangement {
        std::vector<QPoint> offsets;
        QSize size;  // used width (the right edge of the widest row), bottom of the last row
    };
    // The row-filling pass over item sizes.
    static Arrangement arrange(const std::vector<QSize>& sizes, int maximumWidth, int spacing);

    explicit Flow(int spacing, QWidget* parent = nullptr);
    ~Flow() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    int spacing() const override { return spacing_; }

    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    std::vector<QSize> itemSizes() const;
    QSize withMargins(QSize size) const;

    int spacing_;
    QList<QLayoutItem*> items_;
};

}  // namespace tomery::app
