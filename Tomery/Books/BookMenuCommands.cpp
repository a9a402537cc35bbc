/*
 * Builds the Edit and Book menus of one window and keeps their items in step with its selection.
 * Selection, scope and reader changes, and the opening of either menu, lead to update(), which
 * sets titles and enabled states. A triggered item goes on to BookCommands with ids read from the
 * state at that moment. The delete item judges by FocusedSelection, the Book items by menuIDs().
 */
#include "BookMenuCommands.hpp"

#include "BookCommandTitles.hpp"
#include "BookDeletion.hpp"
#include "FocusedSelection.hpp"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

namespace tomery::app {

using Command = BookCommands::Command;

BookMenuCommands::BookMenuCommands(QMenuBar& bar, QWidget& window, BrowseState& state,
                                   std::shared_ptr<BookCommands> commands, QAction* undo, QAction* redo,
                                   AddBookItems addBookItems)
    : QObject(&window), state_(&state), commands_(std::move(commands)) {
    edit_ = new QMenu("&Edit", &bar);
    edit_->setObjectName("editMenu");
    if (undo) edit_->addAction(undo);
    if (redo) edit_->addAction(redo);
    edit_->addSeparator();
    delete_ = edit_->addAction(BookDeletion::actionName(1));
    delete_->setObjectName("deleteBooks");
    // The first key is the one the menu shows; the second works alongside it.
    delete_->setShortcuts({commandShortcut(Command::deleteBooks), QKeySequence(Qt::CTRL | Qt::Key_Backspace)});
    delete_->setShortcutContext(Qt::WindowShortcut);
    connect(delete_, &QAction::triggered, this, &BookMenuCommands::deleteSelected);
    // Adding the action to the window as well ties its window-wide shortcut to the window itself,
    // not just to the menu.
    window.addAction(delete_);

    book_ = new QMenu("&Book", &bar);
    book_->setObjectName("bookMenu");
    // An empty entry becomes a separator.
    const std::vector<std::optional<Command>> entries{Command::editDetails, Command::quickLook,   std::nullopt,
                                                      Command::markRead,    Command::markReading, Command::markUnread,
                                                      Command::followDevices, std::nullopt,       Command::sendToKindle};
    for (const auto& entry : entries) {
        if (!entry) {
            book_->addSeparator();
            continue;
        }
        auto* action = book_->addAction(commandTitle(*entry));
        action->setShortcut(commandShortcut(*entry));
        action->setShortcutContext(Qt::WindowShortcut);
        connect(action, &QAction::triggered, this, [this, command = *entry] { runBookItem(command); });
        window.addAction(action);
        items_.emplace_back(*entry, action);
    }
    if (addBookItems) {
        // The place for further book items, such as Copy to Device….
        book_->addSeparator();
        addBookItems(*book_, state);
    }

    // Menus sit before Help, after File.
    const auto actions = bar.actions();
    // With File and Help in the bar, the result is File, Edit, Book, Help: both menus go before
    // the same action, so Edit stays ahead of Book. With fewer than two entries, the null action
    // appends them.
    QAction* before = actions.size() > 1 ? actions.at(1) : nullptr;
    bar.insertMenu(before, edit_);
    bar.insertMenu(before, book_);

    for (auto signal : {&BrowseState::selectionChanged, &BrowseState::scopeChanged, &BrowseState::readerChanged})
        connect(&state, signal, this, &BookMenuCommands::update);
    connect(edit_, &QMenu::aboutToShow, this, &BookMenuCommands::update);
    connect(book_, &QMenu::aboutToShow, this, &BookMenuCommands::update);
    // Sets the first titles and states; it needs delete_ and items_ filled in.
    update();
}

QAction* BookMenuCommands::item(Command command) const {
    for (const auto& [c, action] : items_)
        if (c == command) return action;
    return nullptr;
}

// Keeps the selection's order and drops ids below 1: -3, 5, 9 gives 5, 9. Empty once the state is
// destroyed.
std::vector<std::int64_t> BookMenuCommands::menuIDs() const {
    std::vector<std::int64_t> ids;
    if (!state_) return ids;
    for (const auto id : state_->selection())
        if (id >= 1) ids.push_back(id);
    return ids;
}

void BookMenuCommands::update() {
    if (!state_) return;
    const auto focus = FocusedSelection::of(*state_);
    const auto count = focus.ids.size();
    // An empty selection is named as one book, which avoids "Delete 0 Books"; three selected give
    // "Delete 3 Books".
    delete_->setText(BookDeletion::actionName(count > 1 ? count : 1));
    delete_->setEnabled(!focus.ids.empty() && focus.deletable && commands_);
    const auto ids = menuIDs();
    const bool editing = !ids.empty() && !focus.inRecentlyDeleted && commands_;
    for (const auto& [command, action] : items_) {
        bool enabled = editing;
        // Quick Look departs from the common rule by ignoring Recently Deleted; it needs just an
        // id and the commands.
        if (command == Command::quickLook) enabled = !ids.empty() && commands_;
        if (command == Command::sendToKindle) enabled = editing && ids.size() <= LibraryBookCommands::maximumSent;
        action->setEnabled(enabled);
    }
}

void BookMenuCommands::runBookItem(Command command) {
    // A shortcut can fire without its menu having opened, so the states are refreshed before the
    // enabled check below relies on them.
    update();
    auto* action = item(command);
    if (!commands_ || !action || !action->isEnabled()) return;
    commands_->run(command, menuIDs());
}

void BookMenuCommands::deleteSelected() {
    // While the person types, the keys edit the text: Ctrl+Backspace up to the cursor, Delete the next character.
    QWidget* focus = QApplication::focusWidget();
    if (auto* line = qobject_cast<QLineEdit*>(focus)) {
        // Selects from the cursor back to the start, which del() then removes: with the cursor
        // after "abc" in "abcdef", "def" remains. Without Ctrl, del() takes the selection or the
        // next character.
        if (QApplication::keyboardModifiers() & Qt::ControlModifier) line->cursorBackward(true, line->cursorPosition());
        line->del();
        return;
    }
    if (qobject_cast<QTextEdit*>(focus) || qobject_cast<QPlainTextEdit*>(focus)) return;
    if (!state_ || !commands_) return;
    // Read afresh, so the decision rests on the current selection and not on the item's last
    // enabled state.
    const auto focusValue = FocusedSelection::of(*state_);
    if (focusValue.ids.empty() || !focusValue.deletable) return;
    commands_->run(Command::deleteBooks, {focusValue.ids.begin(), focusValue.ids.end()});
}

}  // namespace tomery::app
