#pragma once
// Reading key presses the way the book lists compare them: only Shift, Ctrl, Alt and Meta count as modifiers, and
// the key's character ignores the modifiers and is lower-cased. Command maps to Ctrl, Option to Alt.
#include <QKeyEvent>

namespace tomery::app::keys {

constexpr Qt::KeyboardModifiers counted = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

// Whether exactly these of the counted modifiers are held.
inline bool holdsExactly(const QKeyEvent& event, Qt::KeyboardModifiers modifiers) {
    return (event.modifiers() & counted) == modifiers;
}

// The letter or digit of the key, lower-cased; 0 for any other key.
inline char character(const QKeyEvent& event) {
    const int key = event.key();
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return static_cast<char>('a' + (key - Qt::Key_A));
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return static_cast<char>('0' + (key - Qt::Key_0));
    return 0;
}

}  // namespace tomery::app::keys
