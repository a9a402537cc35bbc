#pragma once
// The one-line head of the editing forms: the title (caption, semibold, secondary), then "Cancel" and "Done" at the
// trailing edge. The buttons have no shortcuts of their own; Return and Esc reach the actions through the form.
// GUI thread only.
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace tomery::app {

class EditingHeader : public QWidget {
    Q_OBJECT
public:
    EditingHeader(const QString& title, std::function<void()> save, std::function<void()> cancel,
                  QWidget* parent = nullptr);

    QLabel* title() const { return title_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* doneButton() const { return done_; }

private:
    QLabel* title_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* done_ = nullptr;
};

// Gives the keyboard focus back to the window's book list (the cover grid or the ledger, the first one shown);
// leaves it where it is when the window shows none.
void focusBookList(QWidget* window);

namespace inspector {

// Takes the keyboard focus off the fields under `content`, and on the next turn hands it to the window's book list.
void leaveForm(QWidget* content);

}  // namespace inspector

}  // namespace tomery::app
