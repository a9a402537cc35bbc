#pragma once
// A group header row of the ledger as assistive technologies meet it: an invisible button over the row, named as
// the row is spoken, whose press toggles the group. Clicks pass through to the table. GUI thread only.
#include <QWidget>

#include <functional>

namespace tomery::app {

class TableGroupButton : public QWidget {
    Q_OBJECT
public:
    explicit TableGroupButton(const QString& name, QWidget* parent = nullptr);
    // Whether assistive technologies are on: only then do header rows get their buttons.
    static bool wanted();
    std::function<void()> onPress = [] {};
};

}  // namespace tomery::app
