/*
 * Draws a follow toggle for one series name from the shared set of followed names. A click hands
 * the change to SeriesFollowing; the look changes only when the set signals and refresh() reads it
 * again.
 */
#include "Tomery/Following/FollowSeriesButton.hpp"

#include "Tomery/Following/FollowedNames.hpp"
#include "Tomery/Common/SymbolIcon.hpp"
#include "Tomery/Common/WalkTargets.hpp"

namespace tomery::app {

FollowSeriesButton::FollowSeriesButton(std::string name, std::optional<SeriesFollowing::Context> context,
                                       std::function<QUndoStack*()> undoStack, QWidget* parent)
    : QToolButton(parent), name_(std::move(name)), context_(std::move(context)), undoStack_(std::move(undoStack)) {
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setAutoRaise(false);
    QFont small = font();
    // Scales the inherited size, so 10 points become 8.5.
    small.setPointSizeF(small.pointSizeF() * 0.85);
    setFont(small);
    WalkTargets::label(this, QStringLiteral("inspector: Follow series"));
    connect(&FollowedNames::shared(), &FollowedNames::changed, this, &FollowSeriesButton::refresh);
    connect(this, &QToolButton::clicked, this, [this] {
        // The undo stack is asked for at each click, as the active window may have changed since
        // construction; without a provider it is null.
        if (context_) SeriesFollowing::toggle(*context_, name_, undoStack_ ? undoStack_() : nullptr);
    });
    refresh();
}

void FollowSeriesButton::refresh() {
    followed_ = FollowedNames::shared().contains(name_);
    const QString quoted = QString::fromUtf8("“") + QString::fromStdString(name_) + QString::fromUtf8("”");
    setText(followed_ ? QStringLiteral("Following") : QStringLiteral("Follow"));
    setIcon(symbolIcon(followed_ ? "bell.fill" : "bell.follow"));
    setToolTip(followed_ ? QStringLiteral("Stop following ") + quoted
                         : QStringLiteral("Be told when ") + quoted + QStringLiteral(" has a new volume"));
    // The empty style sheet takes the highlight colour off again when the series is no longer
    // followed.
    setStyleSheet(followed_ ? QStringLiteral("color: palette(highlight);") : QString());
}

}  // namespace tomery::app
