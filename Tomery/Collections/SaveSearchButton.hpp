#pragma once
// The toolbar's "Save Search…": enabled while the window searches; opens the New Collection sheet for the window's
// place and search. GUI thread only.
#include <QToolButton>

namespace tomery::app {

class BrowseState;

class SaveSearchButton : public QToolButton {
    Q_OBJECT
public:
    explicit SaveSearchButton(BrowseState& state, QWidget* parent = nullptr);

private:
    BrowseState& state_;
};

}  // namespace tomery::app
