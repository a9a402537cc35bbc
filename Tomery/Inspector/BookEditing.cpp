#include "BookEditing.hpp"

#include "Tomery/Common/InspectorWidgets.hpp"

#include "LibraryFS/Files/BookEditor.hpp"

#include <QPointer>
#include <QUndoCommand>
#include <QUndoStack>

#include <deque>
#include <utility>

namespace tomery::app {

namespace {

class EditCommand;

// The steps of one edit: the write, then undos and redos in the order given. One runs at a time; each starts on the
// receipt of the step before it. GUI thread only, but for the editor calls it posts to the workers.
class Chain : public std::enable_shared_from_this<Chain> {
public:
    enum class Step { write, undo, redo };

    Chain(BookEditing::Context context, catalog::DetailsEdit edit, std::vector<std::int64_t> ids,
          BookEditing::Failed failed, BookEditing::Wrote wrote)
        : context_(std::move(context)), edit_(std::move(edit)), ids_(std::move(ids)), failed_(std::move(failed)),
          wrote_(std::move(wrote)) {}

    void add(Step step) {
        waiting_.push_back(step);
        next();
    }
    void attach(EditCommand* command, QUndoStack* stack) {
        command_ = command;
        stack_ = stack;
    }
    void detach() { command_ = nullptr; }

private:
    void next() {
        if (running_ || waiting_.empty()) return;
        running_ = true;
        const Step step = waiting_.front();
        waiting_.pop_front();
        context_.workers->post([self = shared_from_this(), step, receipt = receipt_] {
            auto result = step == Step::write ? self->context_.editor->tryEdit(self->ids_, self->edit_)
                                              : self->context_.editor->tryUndoOrRedo(receipt, step == Step::undo);
            self->context_.gui->post(
                [self, step, result = std::move(result)]() mutable { self->finished(step, std::move(result)); });
        });
    }
    void finished(Step step, libraryfs::BookEditor::Written result);

    BookEditing::Context context_;
    catalog::DetailsEdit edit_;
    std::vector<std::int64_t> ids_;
    BookEditing::Failed failed_;
    BookEditing::Wrote wrote_;
    catalog::EditReceipt receipt_;  // of the last finished step
    std::deque<Step> waiting_;
    bool running_ = false;
    EditCommand* command_ = nullptr;
    QPointer<QUndoStack> stack_;
};

// The undo stack's entry: pushing it does not run the write again (it has started already).
class EditCommand : public QUndoCommand {
public:
    EditCommand(const QString& name, std::shared_ptr<Chain> chain) : QUndoCommand(name), chain_(std::move(chain)) {}
    ~EditCommand() override { chain_->detach(); }

    void undo() override {
        if (!isObsolete()) chain_->add(Chain::Step::undo);
    }
    void redo() override {
        if (!pushed_) {
            pushed_ = true;
            return;
        }
        if (!isObsolete()) chain_->add(Chain::Step::redo);
    }

private:
    std::shared_ptr<Chain> chain_;
    bool pushed_ = false;
};

void Chain::finished(Step step, libraryfs::BookEditor::Written result) {
    running_ = false;
    // What the step wrote: the steps after it reverse exactly that, also when a later chunk of it failed.
    receipt_ = std::move(result.receipt);
    if (step == Step::write && result.error) {
        // Nothing written: nothing to undo, so the entry goes. Written in part: the entry stays to undo that part.
        if (receipt_.empty() && command_ && stack_) {
            command_->setObsolete(true);
            // On top of the stack and not undone: undoing an obsolete command only takes it off. Further down, or
            // undone already, the stack drops it when it next reaches it.
            const int count = stack_->count();
            if (count > 0 && stack_->index() == count && stack_->command(count - 1) == command_) stack_->undo();
        }
        if (failed_) failed_(result.error->description());
    }
    if (step == Step::write && wrote_) std::exchange(wrote_, {})(receipt_);
    next();
}

}  // namespace

QString BookEditing::actionName(std::size_t count) {
    return count == 1 ? QString("Edit Details") : "Edit " + inspector::count(static_cast<std::int64_t>(count)) + " Books";
}

void BookEditing::applyUndoably(const catalog::DetailsEdit& edit, std::vector<std::int64_t> ids, const Context& context,
                                QUndoStack* undoStack, Failed failed, Wrote wrote) {
    const auto name = actionName(ids.size());
    auto chain = std::make_shared<Chain>(context, edit, std::move(ids), std::move(failed), std::move(wrote));
    chain->add(Chain::Step::write);
    if (!undoStack) return;
    auto* command = new EditCommand(name, chain);
    chain->attach(command, undoStack);
    undoStack->push(command);
}

}  // namespace tomery::app
