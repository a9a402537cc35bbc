/*
 * Turns chord and text steps into key events and picks the window that receives them. A chord is
 * split into modifiers and a key, text into user-visible characters; both end as press/release
 * pairs posted through the walk's input. The window is made key first and delivery awaited last,
 * apart from a select-all done directly on the focused text widget. Filling a field chains these:
 * click the target, select its old text, type the new.
 */
#include "WalkKeys.hpp"

#include "WalkControls.hpp"
#include "WalkInput.hpp"
#include "WalkRun.hpp"
#include "WalkSearch.hpp"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextBoundaryFinder>
#include <QTextEdit>

#include <map>

namespace tomery::app::walk {

namespace {

struct Named {
    int key;
    // What the key types; empty for the arrow keys, which type nothing.
    QString text;
};

// Names match in exact lower case. "delete" stands for the key that deletes backwards, hence
// Backspace.
const std::map<std::string, Named>& namedKeys() {
    static const std::map<std::string, Named> keys = {
        {"return", {Qt::Key_Return, "\r"}}, {"escape", {Qt::Key_Escape, "\x1b"}},
        {"delete", {Qt::Key_Backspace, "\b"}}, {"space", {Qt::Key_Space, " "}},
        {"left", {Qt::Key_Left, {}}},        {"right", {Qt::Key_Right, {}}},
        {"down", {Qt::Key_Down, {}}},        {"up", {Qt::Key_Up, {}}},
    };
    return keys;
}

// The key of one character: letters, digits and the brackets and comma that shortcuts use.
int characterKey(const QString& name) {
    // One UTF-16 unit is required: an empty name, a longer word and a character stored as a
    // surrogate pair give Key_unknown.
    if (name.size() != 1) return Qt::Key_unknown;
    const QChar c = name[0];
    // Letter case is dropped: "c" and "C" both give Key_A + 2, which is Key_C. The text sent along
    // with the key carries the case.
    if (c >= u'a' && c <= u'z') return Qt::Key_A + (c.unicode() - u'a');
    if (c >= u'A' && c <= u'Z') return Qt::Key_A + (c.unicode() - u'A');
    if (c >= u'0' && c <= u'9') return Qt::Key_0 + (c.unicode() - u'0');
    if (c == u'[') return Qt::Key_BracketLeft;
    if (c == u']') return Qt::Key_BracketRight;
    if (c == u',') return Qt::Key_Comma;
    return Qt::Key_unknown;
}

// Selects the text of a text widget; false for anything else.
bool selectAllIn(QWidget* widget) {
    // selectAll returns nothing, so the comma operator supplies the true.
    if (auto* line = qobject_cast<QLineEdit*>(widget)) return line->selectAll(), true;
    if (auto* text = qobject_cast<QTextEdit*>(widget)) return text->selectAll(), true;
    if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) return plain->selectAll(), true;
    return false;
}

QWidget* focusIn(QWidget* window) {
    if (!window) return nullptr;
    if (auto* focus = window->window()->focusWidget()) return focus;
    return QApplication::focusWidget();
}

// Where keys go: a shown sheet, which holds the keyboard while it is up (the modal one on top, else the last one
// made), else the walk window.
QPointer<QWidget> keyWindow(QWidget* walkWindow) {
    // A modal widget that is no sheet is passed over, and the search goes on among the visible
    // windows.
    if (auto* modal = QApplication::activeModalWidget(); modal && isSheet(modal)) return modal;
    QWidget* sheet = nullptr;
    // There is no break, so a later sheet in the list replaces an earlier one.
    for (auto* window : visibleWindows())
        if (isSheet(window)) sheet = window;
    return sheet ? sheet : walkWindow;
}

}  // namespace

Chord parseChord(const std::string& chord) {
    // On macOS Qt reports Command as ControlModifier and Control as MetaModifier, hence the
    // crossed pair.
    static const std::pair<std::string_view, Qt::KeyboardModifier> words[] = {
        {"cmd+", commandModifier}, {"shift+", Qt::ShiftModifier}, {"opt+", Qt::AltModifier}, {"ctrl+", Qt::MetaModifier}};
    std::string rest = chord;
    Chord result;
    for (const auto& [word, modifier] : words) {
        bool found = false;
        // Prefixes are cut out wherever they stand, so their order in the chord is free.
        // "shift+cmd+z" loses "cmd+", then "shift+", and leaves "z": Key_Z with both modifiers
        // and, after the upper-casing below, the text "Z".
        for (auto at = rest.find(word); at != std::string::npos; at = rest.find(word)) {
            rest.erase(at, word.size());
            found = true;
        }
        if (found) result.modifiers |= modifier;
    }
    const QString name = QString::fromStdString(rest);
    // Looked up once the modifiers are gone, so "shift+left" finds "left". What the map lacks is
    // taken as a character.
    if (const auto named = namedKeys().find(rest); named != namedKeys().end()) {
        result.key = named->second.key;
        result.text = named->second.text;
    } else {
        result.key = characterKey(name);
        result.text = name;
    }
    if (result.modifiers & Qt::ShiftModifier) result.text = result.text.toUpper();
    return result;
}

std::vector<QString> graphemes(const QString& text) {
    std::vector<QString> found;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    // The finder starts at 0, so its first answer is the end of the first piece. An "e" followed
    // by a combining accent stays one piece and is typed with one key press.
    for (auto end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
        if (end > start) found.push_back(text.mid(start, end - start));
        start = end;
    }
    return found;
}

Task<void> pressKey(WalkRun& run, std::string chord) {
    QPointer<QWidget> window = keyWindow(run.window());
    auto making = run.input().makeKey(window);
    co_await making;
    // Selecting directly posts nothing, so there is no delivery to await. Without a text widget in
    // focus the chord goes out as a key event.
    if (chord == "cmd+a" && selectAllIn(focusIn(window))) co_return;
    const auto pressed = parseChord(chord);
    Input::postKey(window, QEvent::KeyPress, pressed.key, pressed.modifiers, pressed.text);
    Input::postKey(window, QEvent::KeyRelease, pressed.key, pressed.modifiers, pressed.text);
    auto waiting = run.input().delivered(window);
    co_await waiting;
}

Task<void> typeInto(QString text, QPointer<QWidget> window, WalkRun& run) {
    auto making = run.input().makeKey(window);
    co_await making;
    for (const auto& character : graphemes(text)) {
        // A character outside the key table goes as Key_unknown and still carries its text. No
        // Shift is sent for capitals: "A" goes as Key_A with the text "A".
        const int key = characterKey(character);
        Input::postKey(window, QEvent::KeyPress, key, Qt::NoModifier, character);
        Input::postKey(window, QEvent::KeyRelease, key, Qt::NoModifier, character);
        co_await Sleep{typingPause};
    }
    auto waiting = run.input().delivered(window);
    co_await waiting;
}

Task<void> typeText(WalkRun& run, std::string text) {
    // The window is chosen once, before typing starts; a sheet that opens midway does not change
    // it.
    auto typing = typeInto(QString::fromStdString(text), keyWindow(run.window()), run);
    co_await typing;
}

Task<void> fillField(WalkRun& run, std::string argument) {
    const auto [label, value] = WalkRun::splitValue(argument);
    const auto target = label.empty() ? std::nullopt : findTarget(QString::fromStdString(label));
    if (!target || !target->window) {
        run.output().line("walk_error", "no field " + argument);
        co_return;
    }
    // Held as a QPointer because the window can close while the click is awaited; the selection is
    // then skipped and the typing posts nothing.
    QPointer<QWidget> window = target->window;
    auto clicking = run.input().click(target->point, window, Qt::NoModifier, 1);
    co_await clicking;
    // Runs after the click has been handled, so the clicked field can have the focus; with its
    // text selected, the first typed character replaces it.
    if (window) selectAllIn(focusIn(window));
    auto typing = typeInto(QString::fromStdString(value.value_or(std::string())), window, run);
    co_await typing;
}

}  // namespace tomery::app::walk
