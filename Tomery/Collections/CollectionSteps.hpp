#pragma once
// Smart collections changed as undoable steps of a library window: "New Collection", "Edit Collection" and "Delete
// Collection" on the window's undo stack, undoing and redoing without end. Every store call runs on one queue off
// the GUI thread, in the order asked for, so an undo never overtakes the change it reverses. A collection comes
// back with its id, search and creation time; when another collection took its name meanwhile, as "<name> (2)"
// (then "(3)", …). Undoing a creation or redoing a deletion sends the frontmost library window away from the
// collection; bringing one back sends no window to it. A store failure in any step shows its message over the
// window. Deleting asks no confirmation. GUI thread only.
#include "Catalog/Records/SmartCollection.hpp"
#include "Catalog/Stores/CollectionStore.hpp"
#include "Catalog/Threads/Executor.hpp"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QUndoStack;

namespace tomery::app {

class BrowseState;

class CollectionSteps {
public:
    // Shows a store failure of the step (its undo name) over a window; none: a window-modal message.
    using Failed = std::function<void(QWidget* window, const QString& step, const std::string& description)>;

    static constexpr const char* newName = "New Collection";
    static constexpr const char* editName = "Edit Collection";
    static constexpr const char* deleteName = "Delete Collection";

    CollectionSteps(std::shared_ptr<catalog::CollectionStore> store, std::shared_ptr<catalog::Executor> queue,
                    std::shared_ptr<catalog::Executor> gui, Failed failed = {});

    // Runs `call` on the queue and hands its result to `done` on the GUI thread.
    template <class T>
    void run(std::function<T(const catalog::CollectionStore&)> call, std::function<void(T)> done) const {
        queue_->post([store = store_, gui = gui_, call = std::move(call), done = std::move(done)]() mutable {
            auto result = std::make_shared<T>(call(*store));
            gui->post([done = std::move(done), result] { done(std::move(*result)); });
        });
    }

    // After the sheet created `created`: the step that removes it again (and brings it back on redo).
    void created(const catalog::SmartCollection& created, QUndoStack* stack) const;
    // After the sheet changed `before` into `after` (they differ): the step that puts `before` back.
    void edited(const catalog::SmartCollection& before, const catalog::SmartCollection& after,
                QUndoStack* stack) const;
    // Leaves the collection in `state`'s window, removes it and, with a stack, keeps the step that restores it.
    void deleteCollection(const catalog::SmartCollection& collection, BrowseState& state, QUndoStack* stack) const;

    // The store calls of the steps, reporting a failure over `window`.
    void remove(std::int64_t id, QPointer<QWidget> window, const QString& step) const;
    void restore(const catalog::SmartCollection& collection, QPointer<QWidget> window, const QString& step) const;
    void putBack(const catalog::SmartCollection& version, QPointer<QWidget> window, const QString& step) const;

    // The frontmost library window, if any, leaves the collection.
    static void leaveInFrontmost(std::int64_t id);

private:
    void report(QPointer<QWidget> window, const QString& step, const std::string& description) const;

    std::shared_ptr<catalog::CollectionStore> store_;
    std::shared_ptr<catalog::Executor> queue_;
    std::shared_ptr<catalog::Executor> gui_;
    Failed failed_;
};

}  // namespace tomery::app
