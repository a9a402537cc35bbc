/*
 * Flips its own state on each click and updates title and walk label before telling listeners the
 * new state.
 */
#include "ShowAllButton.hpp"

#include "Tomery/Common/WalkTargets.hpp"

namespace tomery::app {

ShowAllButton::ShowAllButton(QString name, bool showsAll, QWidget* parent)
    : QPushButton(parent), name_(std::move(name)), showsAll_(showsAll) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet("QPushButton { color: palette(highlight); border: none; padding: 0; text-align: left; }");
    connect(this, &QPushButton::clicked, this, [this] {
        showsAll_ = !showsAll_;
        refresh();
        emit toggledShowAll(showsAll_);
    });
    refresh();
}

// The walk label is built from the title just set, so setText() has to come first.
void ShowAllButton::refresh() {
    setText(showsAll_ ? "Show Less" : "Show All");
    WalkTargets::label(this, text() + " " + name_);
}

}  // namespace tomery::app
