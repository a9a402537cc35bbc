#pragma once
// A flat accent-coloured button that flips between "Show All" and "Show Less"; its walk label is the title, a space
// and its name ("Show All summary"). GUI thread only.
#include <QPushButton>

#include <functional>

namespace tomery::app {

class ShowAllButton : public QPushButton {
    Q_OBJECT
public:
    ShowAllButton(QString name, bool showsAll, QWidget* parent = nullptr);

    bool showsAll() const { return showsAll_; }

signals:
    void toggledShowAll(bool showsAll);

private:
    void refresh();

    QString name_;
    bool showsAll_;
};

}  // namespace tomery::app
