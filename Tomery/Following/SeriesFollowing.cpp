/*
 * Carries out the follow commands and their undo steps. Store calls run on the context's `work`
 * queue, and what must touch the undo stack afterwards returns through `main`. Undoing a follow
 * unfollows without a new step; undoing an unfollow puts back what the store returned. `toggle`
 * and the menu choose by the shared set of followed names, which this code reads but does not
 * change.
 */
#include "Tomery/Following/SeriesFollowing.hpp"

#include "Metadata/WallClock.hpp"
#include "Tomery/Common/BrowseState.hpp"
#include "Tomery/Following/FollowedNames.hpp"
#include "Metadata/CoreLog.hpp"

#include <QMenu>
#include <QPointer>
#include <QUndoCommand>
#include <QUndoStack>

#include <chrono>
#include <mutex>

namespace tomery::app {

namespace {

double nowOf(const SeriesFollowing::Context& context) {
    if (context.now) return context.now();
    return metadata::secondsNow();
}

void logFailure(const std::string& what, const std::string& why) {
    metadata::logMessage(metadata::LogLevel::error, "org.quennet.tomery.following", what + ": " + why);
}

// A step whose undo runs `onUndo` and is then gone: there is nothing to redo.
class OneWayStep final : public QUndoCommand {
public:
    OneWayStep(const QString& name, std::function<void()> onUndo) : QUndoCommand(name), onUndo_(std::move(onUndo)) {}
    // QUndoStack calls `redo` as soon as a step is pushed. The work has already been started or
    // done by then, so nothing may happen here.
    void redo() override {}
    void undo() override {
        // An obsolete command is deleted by the stack after its undo, so it is never offered for
        // redo.
        setObsolete(true);
        if (onUndo_) onUndo_();
    }

private:
    std::function<void()> onUndo_;
};

}  // namespace

void SeriesFollowing::follow(const Context& context, const std::string& name, QUndoStack* undo) {
    if (!context.store || !context.work) return;
    // Read here and not in the job, so the stored time is that of the command, however long the
    // queue is.
    const double at = nowOf(context);
    // An undo asked for before the follow has been stored runs once it has, so it never comes first.
    struct Order {
        std::mutex mutex;
        bool stored = false;
        bool undoWaits = false;
    };
    auto order = std::make_shared<Order>();
    QPointer<QUndoStack> stack(undo);
    context.work->post([context, name, at, stack, order] {
        if (auto followed = context.store->follow(name, at); !followed)
            logFailure("Following “" + name + "”", followed.error().description());
        // Taken after the store call, so an undo on the GUI thread never waits for the write. The
        // lock settles who stops the follow: if `stored` is set first, the undo does it itself; if
        // `undoWaits` is set first, this job passes it on to `main`.
        std::lock_guard lock(order->mutex);
        order->stored = true;
        if (order->undoWaits) context.main->post([context, name, stack] { unfollow(context, name, false, stack); });
    });
    // The step is there at once, also for a follow the store refuses: undoing that one finds nothing to stop.
    if (!stack) return;
    stack->push(new OneWayStep(QStringLiteral("Follow Series"), [context, name, stack, order] {
        std::lock_guard lock(order->mutex);
        if (order->stored) unfollow(context, name, false, stack);
        else order->undoWaits = true;
    }));
}

// Unlike `follow`, the step is pushed after the store has succeeded, because it needs the removed
// record to restore it. A failure is logged and leaves no step.
void SeriesFollowing::unfollow(const Context& context, const std::string& name, bool registerUndo, QUndoStack* undo) {
    if (!context.store || !context.work) return;
    QPointer<QUndoStack> stack(undo);
    context.work->post([context, name, registerUndo, stack] {
        auto unfollowed = context.store->unfollow(name);
        if (!unfollowed) {
            logFailure("Stopping following “" + name + "”", unfollowed.error().description());
            return;
        }
        if (!registerUndo) return;
        context.main->post([context, stack, kept = std::move(*unfollowed)] {
            // The window and its stack may have gone while the store was working; the series then
            // stays unfollowed without an undo step.
            if (!stack) return;
            stack->push(new OneWayStep(QStringLiteral("Stop Following"), [context, kept] { putBack(context, kept); }));
        });
    });
}

// Restores the kept record instead of following anew. A failure is just logged, as the undo step
// that led here is already used up.
void SeriesFollowing::putBack(const Context& context, catalog::UnfollowedSeries unfollowed) {
    if (!context.store || !context.work) return;
    context.work->post([context, unfollowed = std::move(unfollowed)] {
        if (auto restored = context.store->putBack(unfollowed); !restored)
            logFailure("Putting back a followed series", restored.error().description());
    });
}

void SeriesFollowing::toggle(const Context& context, const std::string& name, QUndoStack* undo) {
    if (FollowedNames::shared().contains(name)) unfollow(context, name, true, undo);
    else follow(context, name, undo);
}

// The new menu belongs to `parent`; with a null parent the caller has to delete it. The actions
// copy what they need and ask for the undo stack and the front window when clicked, and either may
// be absent.
QMenu* SeriesFollowing::menuItems(const Context& context, const std::string& name, std::function<QUndoStack*()> undoStack,
                                  std::function<BrowseState*()> frontmost, QWidget* parent) {
    auto* menu = new QMenu(parent);
    const bool followed = FollowedNames::shared().contains(name);
    const QString quoted = QString::fromUtf8("“") + QString::fromStdString(name) + QString::fromUtf8("”");
    menu->addAction(followed ? QStringLiteral("Stop Following ") + quoted : QStringLiteral("Follow ") + quoted,
                    [context, name, undoStack] { toggle(context, name, undoStack ? undoStack() : nullptr); });
    menu->addAction(QStringLiteral("Show Series"), [name, frontmost] {
        if (auto* state = frontmost ? frontmost() : nullptr) state->goTo(catalog::BookFilter::Scope::series(name));
    });
    if (followed)
        menu->addAction(QStringLiteral("Show in Following"), [name, frontmost] {
            if (auto* state = frontmost ? frontmost() : nullptr)
                state->goToScope(catalog::BookFilter::Scope::following(name));
        });
    return menu;
}

}  // namespace tomery::app
