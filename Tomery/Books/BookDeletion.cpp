#include "BookDeletion.hpp"

#include "Tomery/Common/Beeper.hpp"

#include "Metadata/WallClock.hpp"

#include <QLocale>
#include <QPointer>
#include <QUndoCommand>
#include <QUndoStack>

namespace tomery::app {

using catalog::DeleteDestination;
using libraryfs::BookDeleter;
using libraryfs::DeletionReceipt;

namespace {

// What a step last did, shared by the step on the stack (GUI thread) and the work on the queue. Only the queue's
// items read or write the receipt once the step is pushed; they run one at a time.
struct StepState {
    DeletionReceipt receipt;
};

DeletionReceipt deleteNow(BookDeleter& deleter, const std::vector<std::int64_t>& ids,
                          std::optional<DeleteDestination> destination) {
    auto receipt = deleter.deleteBooks(ids, metadata::secondsNow(), destination);
    if (!receipt) return DeletionReceipt{destination.value_or(DeleteDestination::recentlyDeleted), {}, {}};
    return std::move(*receipt);
}

// A deletion whose receipt is in. Undo brings its books back; Redo deletes them again to the receipt's place.
class DeleteCommand final : public QUndoCommand {
public:
    DeleteCommand(std::shared_ptr<BookDeleter> deleter, std::shared_ptr<catalog::Executor> queue,
                  std::shared_ptr<StepState> step)
        : QUndoCommand(BookDeletion::actionName(step->receipt.ids.size())), deleter_(std::move(deleter)),
          queue_(std::move(queue)), step_(std::move(step)) {}

    void undo() override {
        queue_->post([deleter = deleter_, step = step_] {
            if (!step->receipt.isEmpty()) (void)deleter->undo(step->receipt);
        });
    }
    void redo() override {
        if (pushed_) return;  // the push: the deletion has run already
        queue_->post([deleter = deleter_, step = step_] {
            const auto ids = step->receipt.ids;
            if (ids.empty()) return;
            step->receipt = deleteNow(*deleter, ids, step->receipt.destination);
        });
    }
    void markPushed(bool pushed) { pushed_ = pushed; }

private:
    std::shared_ptr<BookDeleter> deleter_;
    std::shared_ptr<catalog::Executor> queue_;
    std::shared_ptr<StepState> step_;
    bool pushed_ = false;
};

// Put Back: Undo sends the books to Recently Deleted again, Redo brings back what that deleted.
class PutBackCommand final : public QUndoCommand {
public:
    PutBackCommand(std::shared_ptr<BookDeleter> deleter, std::shared_ptr<catalog::Executor> queue,
                   std::vector<std::int64_t> ids)
        : QUndoCommand(QStringLiteral("Put Back")), deleter_(std::move(deleter)), queue_(std::move(queue)),
          ids_(std::move(ids)) {}

    void undo() override {
        queue_->post([deleter = deleter_, step = step_, ids = ids_] {
            step->receipt = deleteNow(*deleter, ids, DeleteDestination::recentlyDeleted);
        });
    }
    void redo() override {
        if (pushed_) return;
        queue_->post([deleter = deleter_, step = step_] {
            if (!step->receipt.isEmpty()) (void)deleter->undo(step->receipt);
        });
    }
    void markPushed(bool pushed) { pushed_ = pushed; }

private:
    std::shared_ptr<BookDeleter> deleter_;
    std::shared_ptr<catalog::Executor> queue_;
    std::vector<std::int64_t> ids_;
    std::shared_ptr<StepState> step_ = std::make_shared<StepState>();
    bool pushed_ = false;
};

// Puts the command on the stack without running it.
template <class Command>
void pushWithoutRunning(QUndoStack& stack, Command* command) {
    command->markPushed(true);
    stack.push(command);
    command->markPushed(false);
}

}  // namespace

BookDeletion::BookDeletion(std::shared_ptr<BookDeleter> deleter, std::shared_ptr<catalog::Executor> workers,
                           std::shared_ptr<catalog::Executor> gui, UndoStackSource stacks)
    : deleter_(std::move(deleter)), queue_(std::make_shared<catalog::SerialExecutor>(std::move(workers))),
      gui_(std::move(gui)), stacks_(std::move(stacks)) {}

BookDeletion::~BookDeletion() {
    *alive_ = false;
    queue_->stop();
}

QString BookDeletion::actionName(std::size_t count) {
    if (count == 1) return QStringLiteral("Delete Book");
    return QStringLiteral("Delete %1 Books").arg(QLocale().toString(static_cast<qulonglong>(count)));
}

void BookDeletion::deleteBooks(const std::vector<std::int64_t>& ids) {
    if (ids.empty() || !deleter_) return;
    // The stack is taken when the deletion starts, and held weakly until its receipt is in.
    QPointer<QUndoStack> stack = stacks_ ? stacks_() : nullptr;
    queue_->post([deleter = deleter_, queue = queue_, gui = gui_, alive = alive_, ids, stack] {
        auto step = std::make_shared<StepState>(StepState{deleteNow(*deleter, ids, std::nullopt)});
        gui->post([deleter, queue, alive, step, stack] {
            if (!*alive) return;
            if (step->receipt.isEmpty()) return Beeper::beep();
            if (stack) pushWithoutRunning(*stack, new DeleteCommand(deleter, queue, step));
        });
    });
}

void BookDeletion::putBack(const std::vector<std::int64_t>& ids) {
    if (ids.empty() || !deleter_) return;
    if (auto* stack = stacks_ ? stacks_() : nullptr)
        pushWithoutRunning(*stack, new PutBackCommand(deleter_, queue_, ids));
    queue_->post([deleter = deleter_, ids] { (void)deleter->putBack(ids); });
}

}  // namespace tomery::app
