/*
 * Runs read-state changes as items on one serial queue and pairs them with steps on the undo
 * stack. applyUndoably() pushes the step and posts the first write itself; the step's undo() and
 * redo() post the later ones. The items of one step share a Change, which a write fills with the
 * states it replaced and an undo puts back. As only queue items touch it, and these run one at a
 * time, it needs no lock.
 */
#include "BookReadState.hpp"

#include "BookCommandTitles.hpp"

#include "Catalog/Settings/SettingKeys.hpp"
#include "Metadata/WallClock.hpp"

#include <QPointer>
#include <QUndoCommand>
#include <QUndoStack>

namespace tomery::app {

using catalog::ReadState;
using catalog::ReadStateSnapshot;
using catalog::ReadStateStore;

namespace {

constexpr double defaultThreshold = 90;

// What the last application of a step found; written and read only by items of the queue.
struct Change {
    std::vector<ReadStateSnapshot> earlier;
};

// Time and threshold are read when the item runs, so a redo writes the current time and follows a
// threshold changed since the first run.
ReadStateStore::Written apply(BookCommands::Command command, const std::vector<std::int64_t>& ids,
                              const ReadStateStore& readStates, const catalog::SettingsStore& settings) {
    const double now = metadata::secondsNow();
    switch (command) {
    case BookCommands::Command::markRead: return readStates.writeByHand(ids, ReadState::read, now);
    case BookCommands::Command::markReading: return readStates.writeByHand(ids, ReadState::reading, now);
    case BookCommands::Command::markUnread: return readStates.writeByHand(ids, ReadState::unread, now);
    default: break;
    }
    auto snapshot = settings.settings();
    const double threshold = snapshot ? snapshot->value(catalog::SettingKeys::readThreshold()) : defaultThreshold;
    return readStates.writeFromProgress(ids, now, threshold);
}

class ReadStateCommand final : public QUndoCommand {
public:
    ReadStateCommand(BookCommands::Command command, std::vector<std::int64_t> ids,
                     std::shared_ptr<ReadStateStore> readStates, std::shared_ptr<catalog::SettingsStore> settings,
                     std::shared_ptr<catalog::Executor> queue, std::shared_ptr<Change> change)
        : QUndoCommand(commandTitle(command)), command_(command), ids_(std::move(ids)),
          readStates_(std::move(readStates)), settings_(std::move(settings)), queue_(std::move(queue)),
          change_(std::move(change)) {}

    void undo() override {
        // The item holds shared pointers and not this, since the stack may delete the step before
        // the queue gets to it. earlier is read when the item runs: after Mark as Read and a quick
        // Undo, the write fills it first and the restore then finds it filled.
        queue_->post([readStates = readStates_, change = change_] {
            // A failing restore is not reported; the list shows what the catalog holds.
            if (!change->earlier.empty()) (void)readStates->restore(change->earlier);
        });
    }
    void redo() override {
        // QUndoStack::push() calls redo() at once, while applyUndoably() posts the first write
        // itself to handle its failure. Without this check the change would run twice, and the
        // second run would store the already changed states as the earlier ones.
        if (pushed_) return;
        queue_->post([command = command_, ids = ids_, readStates = readStates_, settings = settings_,
                      change = change_] { change->earlier = apply(command, ids, *readStates, *settings).earlier; });
    }
    void markPushed(bool pushed) { pushed_ = pushed; }

private:
    BookCommands::Command command_;
    std::vector<std::int64_t> ids_;
    std::shared_ptr<ReadStateStore> readStates_;
    std::shared_ptr<catalog::SettingsStore> settings_;
    std::shared_ptr<catalog::Executor> queue_;
    std::shared_ptr<Change> change_;
    bool pushed_ = false;
};

}  // namespace

BookReadState::BookReadState(std::shared_ptr<ReadStateStore> readStates,
                             std::shared_ptr<catalog::SettingsStore> settings,
                             std::shared_ptr<catalog::Executor> workers, std::shared_ptr<catalog::Executor> gui,
                             UndoStackSource stacks)
    : readStates_(std::move(readStates)), settings_(std::move(settings)),
      queue_(std::make_shared<catalog::SerialExecutor>(std::move(workers))), gui_(std::move(gui)),
      stacks_(std::move(stacks)) {}

// alive_ is cleared on the GUI thread, where the posted removal of a step also reads it, so a
// plain bool is enough and a removal still waiting does nothing.
BookReadState::~BookReadState() {
    *alive_ = false;
    queue_->stop();
}

bool BookReadState::isReadStateCommand(Command command) {
    return command == Command::markRead || command == Command::markReading || command == Command::markUnread ||
           command == Command::followDevices;
}

void BookReadState::applyUndoably(Command command, const std::vector<std::int64_t>& given) {
    if (!isReadStateCommand(command) || !readStates_) return;
    std::vector<std::int64_t> ids;
    for (const auto id : given)
        if (id > 0) ids.push_back(id);
    if (ids.empty()) return;
    auto change = std::make_shared<Change>();
    QPointer<QUndoStack> stack = stacks_ ? stacks_() : nullptr;
    ReadStateCommand* pushed = nullptr;
    if (stack) {
        pushed = new ReadStateCommand(command, ids, readStates_, settings_, queue_, change);
        pushed->markPushed(true);
        stack->push(pushed);
        pushed->markPushed(false);
    }
    // The stack owns the step; it is looked up again by its index when the change fails without writing.
    const int index = stack ? stack->index() - 1 : -1;
    queue_->post([command, ids, readStates = readStates_, settings = settings_, change, gui = gui_, alive = alive_,
                  stack, index, pushed] {
        auto written = apply(command, ids, *readStates, *settings);
        change->earlier = written.earlier;
        // A part written before an error keeps its step, so that Undo can take it back; only an
        // error with nothing written goes on to remove the step.
        if (!written.error || !written.earlier.empty()) return;
        gui->post([alive, stack, index, pushed] {
            // After a push onto two steps, stack->index() is 3 and the new step sits at 2. With no
            // stack, index is -1 and nothing is removed.
            if (!*alive || !stack || index < 0 || index >= stack->count()) return;
            // Still the same step: the stack has not dropped or replaced it meanwhile.
            if (stack->command(index) != pushed) return;
            // command() gives a const pointer, hence the cast. A step deeper in the stack stays
            // flagged until undo reaches it and the stack deletes it.
            const_cast<QUndoCommand*>(stack->command(index))->setObsolete(true);
            // On top it leaves now: its undo restores nothing and the stack drops an obsolete step.
            if (stack->index() == index + 1) stack->undo();
        });
    });
}

}  // namespace tomery::app
