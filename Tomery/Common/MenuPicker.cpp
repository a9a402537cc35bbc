/*
 * Has the style draw and measure a tool button as a combo box. Both sizeHint and paintEvent fill
 * the same option through initStyleOption, so the size asked for matches what is painted, while
 * the press and the menu stay QToolButton's.
 */
#include "Tomery/Common/MenuPicker.hpp"

#include <QStyleOptionComboBox>
#include <QStylePainter>

#include <algorithm>

namespace tomery::app {

MenuPicker::MenuPicker(QWidget* parent) : QToolButton(parent) {
    setPopupMode(QToolButton::InstantPopup);
    setToolButtonStyle(Qt::ToolButtonTextOnly);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void MenuPicker::initStyleOption(QStyleOptionComboBox* option) const {
    option->initFrom(this);
    option->editable = false;
    option->frame = true;
    option->currentText = text();
    // initFrom copies the widget's general state, such as enabled and focus, but knows nothing of
    // a button being held down.
    if (isDown()) option->state |= QStyle::State_Sunken | QStyle::State_On;
}

QSize MenuPicker::sizeHint() const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    // The text's size as a combo box measures its items, so that both stand as tall.
    const QSize content(fontMetrics().horizontalAdvance(text()), std::max(fontMetrics().height(), 14) + 2);
    // The style adds its frame and arrow: a font 12 high gives max(12, 14) + 2 = 16 before that.
    return style()->sizeFromContents(QStyle::CT_ComboBox, &option, content, this);
}

void MenuPicker::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

}  // namespace tomery::app
