#pragma once
// A text field and a slider over any binding that hide the delay between a write and the moment the bound value
// shows it: while the field has focus it keeps the typed text (also when the setting changes elsewhere), and while
// the slider is dragged it keeps the dragged value; every edit and every step is written at once. When focus leaves
// or the drag ends they show the bound value again. Owners call refresh() when the bound value may have changed.
// GUI thread only.
#include "Tomery/Common/LibrarySettingsModel.hpp"

#include <QLineEdit>
#include <QSlider>

#include <optional>
#include <string>

namespace tomery::app {

class SettingTextField : public QLineEdit {
    Q_OBJECT
public:
    SettingTextField(const QString& title, Binding<std::string> text, QWidget* parent = nullptr);

    // Shows the bound value unless the field is being edited.
    void refresh();
    const std::optional<QString>& typed() const { return typed_; }

protected:
    void focusOutEvent(QFocusEvent* event) override;

private:
    Binding<std::string> text_;
    std::optional<QString> typed_;
};

class SettingSlider : public QSlider {
    Q_OBJECT
public:
    SettingSlider(Binding<double> value, double low, double high, double step, QWidget* parent = nullptr);

    // Shows the bound value unless a drag is under way.
    void refresh();
    double shownValue() const;
    const std::optional<double>& dragged() const { return dragged_; }

protected:
    // A click beside the knob moves the knob there (and a drag goes on from it), rather than a page step.
    void mousePressEvent(QMouseEvent* event) override;

private:
    int position(double value) const;
    double valueAt(int position) const;

    Binding<double> value_;
    double low_, high_, step_;
    std::optional<double> dragged_;
};

}  // namespace tomery::app
