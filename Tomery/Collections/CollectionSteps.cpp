/*
 * Turns changes to collections into undo commands and carries out their store work. Each command
 * keeps its own copy of CollectionSteps, which shares the store and executors, and calls remove,
 * restore or putBack on it; those run the work and pass a failure to report. QUndoStack::push
 * calls redo at once: a creation or edit is already stored by then, so its first redo is skipped,
 * whereas a deletion is done by that very first redo.
 */
#include "CollectionSteps.hpp"

#include "Tomery/Common/BrowseState.hpp"
#include "Tomery/Common/FrontmostLibrary.hpp"

#include <QMessageBox>
#include <QUndoCommand>
#include <QUndoStack>

namespace tomery::app {

using catalog::CollectionError;
using catalog::CollectionStore;
using catalog::SmartCollection;

namespace {

using Outcome = std::expected<void, CollectionError>;

// Null without a stack or when its parent is not a widget; messages then have no window to belong
// to.
QWidget* windowOf(QUndoStack* stack) { return stack ? qobject_cast<QWidget*>(stack->parent()) : nullptr; }

// Undo removes the created collection; redo brings it back (the first redo is the creation, already done).
class NewCollectionCommand final : public QUndoCommand {
public:
    NewCollectionCommand(CollectionSteps steps, SmartCollection created, QPointer<QWidget> window)
        : QUndoCommand(CollectionSteps::newName), steps_(std::move(steps)), created_(std::move(created)),
          window_(std::move(window)) {}
    void undo() override {
        // The frontmost window is told to leave the collection before its removal is started, so
        // that it is not left showing one that is gone.
        CollectionSteps::leaveInFrontmost(created_.id);
        steps_.remove(created_.id, window_, text());
    }
    void redo() override {
        // Skips the redo that push makes; without this the collection just created would be
        // restored on top of itself.
        if (std::exchange(first_, false)) return;
        // A later undo removes by created_.id, so the restored collection has to come back under
        // that id.
        steps_.restore(created_, window_, text());
    }

private:
    CollectionSteps steps_;
    SmartCollection created_;
    QPointer<QWidget> window_;
    bool first_ = true;
};

// Undo puts the earlier version back over the later one, redo the later one back.
class EditCollectionCommand final : public QUndoCommand {
public:
    EditCollectionCommand(CollectionSteps steps, SmartCollection before, SmartCollection after,
                          QPointer<QWidget> window)
        : QUndoCommand(CollectionSteps::editName), steps_(std::move(steps)), before_(std::move(before)),
          after_(std::move(after)), window_(std::move(window)) {}
    // Both directions write a whole saved version, so name and search go back together.
    void undo() override { steps_.putBack(before_, window_, text()); }
    void redo() override {
        if (std::exchange(first_, false)) return;
        steps_.putBack(after_, window_, text());
    }

private:
    CollectionSteps steps_;
    SmartCollection before_;
    SmartCollection after_;
    QPointer<QWidget> window_;
    bool first_ = true;
};

// The first redo leaves the collection in the window that deleted it and removes it; later ones leave it in the
// frontmost window. Undo brings it back without moving any window.
class DeleteCollectionCommand final : public QUndoCommand {
public:
    DeleteCollectionCommand(CollectionSteps steps, SmartCollection deleted, QPointer<BrowseState> state,
                            QPointer<QWidget> window)
        : QUndoCommand(CollectionSteps::deleteName), steps_(std::move(steps)), deleted_(std::move(deleted)),
          state_(std::move(state)), window_(std::move(window)) {}
    void undo() override { steps_.restore(deleted_, window_, text()); }
    void redo() override {
        // The window that asked for the deletion may not be the frontmost one, so the first run
        // uses its state. Later runs come from the stack, when that window may be closed.
        if (std::exchange(first_, false)) {
            if (state_) state_->leaveCollection(deleted_.id);
        } else {
            CollectionSteps::leaveInFrontmost(deleted_.id);
        }
        steps_.remove(deleted_.id, window_, text());
    }

private:
    CollectionSteps steps_;
    SmartCollection deleted_;
    QPointer<BrowseState> state_;
    QPointer<QWidget> window_;
    bool first_ = true;
};

}  // namespace

CollectionSteps::CollectionSteps(std::shared_ptr<CollectionStore> store, std::shared_ptr<catalog::Executor> queue,
                                 std::shared_ptr<catalog::Executor> gui, Failed failed)
    : store_(std::move(store)), queue_(std::move(queue)), gui_(std::move(gui)), failed_(std::move(failed)) {}

// Expects the collection to be in the store already. Without a stack there is nothing to do; with
// one, the stack owns the command.
void CollectionSteps::created(const SmartCollection& created, QUndoStack* stack) const {
    if (stack) stack->push(new NewCollectionCommand(*this, created, windowOf(stack)));
}

// Equal versions add no step, as undoing it would change nothing.
void CollectionSteps::edited(const SmartCollection& before, const SmartCollection& after, QUndoStack* stack) const {
    if (stack && before != after) stack->push(new EditCollectionCommand(*this, before, after, windowOf(stack)));
}

void CollectionSteps::deleteCollection(const SmartCollection& collection, BrowseState& state, QUndoStack* stack) const {
    // The push runs redo, which leaves and removes the collection, so the lines below must not run
    // as well.
    if (stack) return stack->push(new DeleteCollectionCommand(*this, collection, &state, windowOf(stack)));
    // The same two steps without undo, in the same order as in the command; a failure is then
    // reported without a window.
    state.leaveCollection(collection.id);
    remove(collection.id, nullptr, deleteName);
}

// Hands the removal to run and returns; a failure is reported later under the step's name.
void CollectionSteps::remove(std::int64_t id, QPointer<QWidget> window, const QString& step) const {
    run<Outcome>(
        [id](const CollectionStore& store) -> Outcome {
            auto removed = store.remove(id);
            // A collection already gone is where the step wanted it.
            if (!removed && removed.error().kind != CollectionError::Kind::notFound)
                return std::unexpected(removed.error());
            return {};
        },
        [this_ = *this, window, step](Outcome outcome) {
            if (!outcome) this_.report(window, step, outcome.error().description());
        });
}

// Brings a removed collection back with the store call that settles on a free name, since its old
// one may have been taken meanwhile. The value the store returns is dropped; only an error matters
// here.
void CollectionSteps::restore(const SmartCollection& collection, QPointer<QWidget> window, const QString& step) const {
    run<Outcome>(
        [collection](const CollectionStore& store) -> Outcome {
            auto restored = store.restoreUnderFreeName(collection);
            if (!restored) return std::unexpected(restored.error());
            return {};
        },
        [this_ = *this, window, step](Outcome outcome) {
            if (!outcome) this_.report(window, step, outcome.error().description());
        });
}

// Writes the version over the present one. Unlike remove, it passes on every error, so putting
// back a version the store refuses shows a message.
void CollectionSteps::putBack(const SmartCollection& version, QPointer<QWidget> window, const QString& step) const {
    run<Outcome>([version](const CollectionStore& store) -> Outcome { return store.restore(version); },
                 [this_ = *this, window, step](Outcome outcome) {
                     if (!outcome) this_.report(window, step, outcome.error().description());
                 });
}

void CollectionSteps::leaveInFrontmost(std::int64_t id) {
    if (auto* state = frontmostLibraryState()) state->leaveCollection(id);
}

// A failure handler, when given, replaces the message box altogether.
void CollectionSteps::report(QPointer<QWidget> window, const QString& step, const std::string& description) const {
    if (failed_) return failed_(window, step, description);
    auto* box = new QMessageBox(QMessageBox::Warning, step, QString::fromStdString(description), QMessageBox::Ok,
                                window);
    box->setObjectName("collectionProblem");
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The window may have closed since the step began; the box then opens without a parent and
    // without window modality.
    if (window) box->setWindowModality(Qt::WindowModal);
    // Returns at once rather than waiting for an answer; the box deletes itself when closed.
    box->open();
}

}  // namespace tomery::app
