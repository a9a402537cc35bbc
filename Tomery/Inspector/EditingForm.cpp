/*
 * Handles the keyboard side of an editing form: first focus, Tab order and Esc.
 */
#include "EditingForm.hpp"

#include "Tomery/Common/InspectorWidgets.hpp"

#include <QKeyEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace tomery::app {

EditingForm::EditingForm(std::function<void()> save, std::function<void()> cancel, QWidget* parent)
    : QWidget(parent), save_(std::move(save)), cancel_(std::move(cancel)) {}

void EditingForm::finishColumn(QVBoxLayout* column, const std::vector<QWidget*>& fields) {
    auto* hint = inspector::plainLabel("Return saves \u00b7 Esc cancels \u00b7 Tab moves to the next field", this);
    inspector::setCaption(hint);
    inspector::setSecondary(hint);
    column->addWidget(hint);
    // Links neighbours: fields A, B, C give A to B, then B to C. A list of none or one sets
    // nothing.
    for (std::size_t i = 1; i < fields.size(); ++i) setTabOrder(fields[i - 1], fields[i]);
}

void EditingForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A form shown again must not pull the focus back to its first field.
    if (focusedOnce_) return;
    focusedOnce_ = true;
    QTimer::singleShot(0, this, [this] {
        if (first_) first_->setFocus(Qt::OtherFocusReason);
    });
}

void EditingForm::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        cancel_();
        // Returning without the base call leaves the event accepted, so Esc does not travel on to
        // the parent.
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace tomery::app
