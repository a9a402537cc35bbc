#pragma once
// Following and stopping following a series, from a series header's menu, the inspector's button and the
// Following place, with undo on the active library window's undo stack. "Follow Series" and "Stop Following" are
// one-way steps: undoing one does its opposite and leaves nothing to redo. A follow registers its step at once,
// before the store has answered (an undo waits for that answer); a stop registers its step once the store gave
// back what it removed. Store calls run off the GUI thread; their failures are logged and otherwise dropped (the
// observed lists show the catalog as it is). GUI thread only.
#include "Catalog/Records/UnfollowedSeries.hpp"
#include "Catalog/Stores/SeriesFollowStore.hpp"
#include "Catalog/Threads/Executor.hpp"

#include <functional>
#include <memory>
#include <string>

class QMenu;
class QUndoStack;
class QWidget;

namespace tomery::app {

class BrowseState;

struct SeriesFollowing {
    struct Context {
        std::shared_ptr<catalog::SeriesFollowStore> store;
        std::shared_ptr<catalog::Executor> work;  // store calls
        std::shared_ptr<catalog::Executor> main;  // the GUI thread
        std::function<double()> now;              // seconds since 1970; default the system clock
    };

    // A series header's menu: follow or stop following (as the followed names say now), "Show Series", and for a
    // followed series "Show in Following", both in the frontmost library window (nothing without one).
    static QMenu* menuItems(const Context& context, const std::string& name, std::function<QUndoStack*()> undoStack,
                            std::function<BrowseState*()> frontmost, QWidget* parent = nullptr);
    // Follows or stops following, deciding by the followed names when it runs.
    static void toggle(const Context& context, const std::string& name, QUndoStack* undo);
    static void follow(const Context& context, const std::string& name, QUndoStack* undo);
    static void unfollow(const Context& context, const std::string& name, bool registerUndo, QUndoStack* undo);
    static void putBack(const Context& context, catalog::UnfollowedSeries unfollowed);
};

}  // namespace tomery::app
