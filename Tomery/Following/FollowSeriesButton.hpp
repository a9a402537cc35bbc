#pragma once
// The inspector's button for a book's series: "Follow" with an outlined bell, or "Following" with a filled bell in
// the accent colour once the catalog says the series is followed (not when clicked). Clicking follows or stops
// following, with undo on the active window's stack. Without a context (no engine) it does nothing. GUI thread
// only.
#include "Tomery/Following/SeriesFollowing.hpp"

#include <QToolButton>

#include <functional>
#include <optional>
#include <string>

class QUndoStack;

namespace tomery::app {

class FollowSeriesButton : public QToolButton {
    Q_OBJECT
public:
    FollowSeriesButton(std::string name, std::optional<SeriesFollowing::Context> context,
                       std::function<QUndoStack*()> undoStack, QWidget* parent = nullptr);

    bool showsFollowed() const { return followed_; }

private:
    void refresh();

    std::string name_;
    std::optional<SeriesFollowing::Context> context_;
    std::function<QUndoStack*()> undoStack_;
    bool followed_ = false;
};

}  // namespace tomery::app
