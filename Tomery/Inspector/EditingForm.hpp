#pragma once
// What the two editing forms share: their save and cancel actions, Esc anywhere calling cancel (the fields leave Esc
// to their parent), the first field taking the focus once the form is on screen, and the closing keyboard hint.
// GUI thread only.
#include <QPointer>
#include <QWidget>

#include <functional>
#include <vector>

class QVBoxLayout;

namespace tomery::app {

class EditingForm : public QWidget {
    Q_OBJECT
public:
    EditingForm(std::function<void()> save, std::function<void()> cancel, QWidget* parent = nullptr);

protected:
    void setFirstField(QWidget* field) { first_ = field; }
    // Ends the form's column with the keyboard hint, and sets Tab to go through the fields in the order given.
    void finishColumn(QVBoxLayout* column, const std::vector<QWidget*>& fields);
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

    std::function<void()> save_;
    std::function<void()> cancel_;

private:
    QPointer<QWidget> first_;
    bool focusedOnce_ = false;
};

}  // namespace tomery::app
