#pragma once
// The menu bar's book items for a library window, following its selection: the Edit menu's Undo and Redo (named by
// the window's undo stack) and its delete item ("Delete Book", or "Delete N Books" for more than one selected;
// Delete, and Ctrl+Backspace too; disabled without a deletable selection), and the "Book" menu: "Edit Details…" (Ctrl+I), "Quick
// Look" (Ctrl+Y), the four read-state items (Shift+Ctrl+R, E, U; none for "Let Devices Decide") and "Send to
// Kindle" (Shift+Ctrl+K, at most 200 books). The Book menu acts on the selected ids of 1 or more; in Recently
// Deleted only Quick Look stays enabled, and a book open in the reader disables nothing. Either key while a
// text field has the focus edits the text and deletes no book. More book items (Copy to Device…) join the Book
// menu through `addBookItems`. GUI thread only.
#include "LibraryBookCommands.hpp"

#include <QMenu>
#include <QMenuBar>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

namespace tomery::app {

class BookMenuCommands : public QObject {
    Q_OBJECT
public:
    // Adds items to the Book menu, after Send to Kindle, for the window's state.
    using AddBookItems = std::function<void(QMenu& book, BrowseState& state)>;

    // Adds "Edit" and "Book" to the bar; `commands` are the window's.
    BookMenuCommands(QMenuBar& bar, QWidget& window, BrowseState& state, std::shared_ptr<BookCommands> commands,
                     QAction* undo = nullptr, QAction* redo = nullptr, AddBookItems addBookItems = {});

    QMenu* editMenu() const { return edit_; }
    QMenu* bookMenu() const { return book_; }
    QAction* deleteItem() const { return delete_; }
    QAction* item(BookCommands::Command command) const;

    // Brings titles and enabled states up to date with the window's selection.
    void update();

private:
    std::vector<std::int64_t> menuIDs() const;
    void runBookItem(BookCommands::Command command);
    void deleteSelected();

    QPointer<BrowseState> state_;
    std::shared_ptr<BookCommands> commands_;
    QMenu* edit_ = nullptr;
    QMenu* book_ = nullptr;
    QAction* delete_ = nullptr;
    std::vector<std::pair<BookCommands::Command, QAction*>> items_;
};

}  // namespace tomery::app
