#pragma once
// The "edit" script: edits books in the library window the way a person at the keyboard does and prints what that
// person would see. On the first listed book (in the ledger) Ctrl+I opens the details editor, Ctrl+A and typing
// give it the title "Edited By Keys", Tab and Return commit; the script follows the title, the file's new folder,
// Ctrl+Z and Ctrl+Shift+Z through the catalog, and an edit abandoned with Escape. Then three books of one author
// (the first author by text order with three listed, else the first three rows) get the series "Edited Series" in
// one edit, which Ctrl+Z undoes, and the script waits until no book file is out of date. One line per step; a
// step whose wait runs out prints what it found. The single-book edit stays.
//
// Keys go to the window synchronously through the window system interface, as the platform's own would; a key
// with Ctrl while the window is not active triggers the window's or its menu bar's action with that shortcut
// instead. GUI thread only.
#include "ScriptedRunSteps.hpp"

#include "Catalog/Records/Book.hpp"
#include "Catalog/Records/BookRow.hpp"
#include "Catalog/Threads/Executor.hpp"

#include <QString>
#include <Qt>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QAction;
class QWidget;

namespace tomery::catalog {
class BookStore;
}

namespace tomery::app {

struct ScriptedRun;

struct EditCheck {
    static constexpr std::string_view editedTitle = "Edited By Keys";
    static constexpr std::string_view cancelledTitle = "Never Saved";
    static constexpr std::string_view editedSeries = "Edited Series";
    // waitForBook: this many conditional reads this far apart, then one last read.
    static constexpr int bookTries = 200;
    static constexpr std::chrono::milliseconds bookPause{50};
    static constexpr std::chrono::milliseconds settlePause{400};

    // A key-down and a key-up; with Ctrl and the window not active, a matching enabled action of the window, else
    // of its menu bar, takes the key-down instead.
    static void pressKey(QWidget* window, int key, const QString& characters, Qt::KeyboardModifiers modifiers);
    // One key-down and key-up per grapheme, no key, no modifiers.
    static void typeText(QWidget* window, const QString& text);
    // Depth-first through the menus under `menu` (a menu bar or a menu; submenus before their own item): the
    // first item one of whose shortcuts is the single key of `characters` with exactly these modifiers (Shift,
    // Ctrl, Alt, Meta); none without a menu or a match.
    static QAction* findMenuItem(const QString& characters, Qt::KeyboardModifiers modifiers, const QWidget* menu);
    // The key `characters` stand for: Tab, Return, Escape, or the upper case of a single character; 0 otherwise.
    static int keyOf(const QString& characters);

    // The text of the line field holding the window's focus with spaces as "_", "(empty)" when it is empty, "-"
    // when the focus is elsewhere or nowhere.
    static std::string focusedFieldText(QWidget* window);
    // Whether the window's focus is its book list (also when there is neither).
    static bool listHasFocus(QWidget* window);
    static Task<void> settle();
    // Ctrl+I from the book list, then a settle: the editing of the selected books opens.
    static Task<void> openEditing(QWidget* window);

    // Reads the book until the condition holds, at most `bookTries` times `bookPause` apart, then once more
    // whatever it gives; none when the last read finds no book or fails.
    static Task<std::optional<catalog::Book>> waitForBook(std::shared_ptr<catalog::BookStore> books,
                                                          std::shared_ptr<catalog::Executor> workers,
                                                          std::int64_t id,
                                                          std::function<bool(const catalog::Book&)> condition);
    // One read; none when it fails or finds nothing.
    static Task<std::optional<catalog::Book>> readBook(std::shared_ptr<catalog::BookStore> books,
                                                       std::shared_ptr<catalog::Executor> workers, std::int64_t id);

    // Every space becomes "_".
    static std::string spacesToUnderscores(std::string_view text);
    // The name of the folder holding the file (/Library/A B/Title.epub: "A B"); a path ending in "/" names a folder,
    // whose parent's name it gives.
    static std::string folderName(std::string_view path);
    // The path percent-encoded as a URL path: "/" and the path's other allowed characters stay, a space is %20,
    // "é" %C3%A9.
    static std::string pathField(std::string_view path);
    // Equal under canonical equivalence.
    static bool sameText(std::string_view a, std::string_view b);

    // The books of the multi-book edit: the first three rows of the author that comes first (by the scalar
    // values of the composed text) among those with three rows or more, rows without an author left out; without
    // one, the first three rows and no author.
    struct Group {
        std::vector<std::int64_t> ids;
        std::optional<std::string> author;
        bool operator==(const Group&) const = default;
    };
    static Group editCheckGroup(const std::vector<catalog::BookRow>& rows);

    static Task<void> run(ScriptedRun& run, QWidget* window);

private:
    static Task<void> multiBookSteps(ScriptedRun& run, QWidget* window);
};

}  // namespace tomery::app
