#pragma once
// A button that opens its menu of choices at once, drawn as the combo boxes it sits among: its text at the left,
// the arrow at the right. It fills its row's width unless given one.
#include <QToolButton>

class QStyleOptionComboBox;

namespace tomery::app {

class MenuPicker : public QToolButton {
public:
    explicit MenuPicker(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void initStyleOption(QStyleOptionComboBox* option) const;
};

}  // namespace tomery::app
