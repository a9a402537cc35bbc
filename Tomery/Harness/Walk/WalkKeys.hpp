#pragma once
// The walk's keyboard steps: "key" presses a chord ("cmd+" Ctrl, "ctrl+" Meta, "opt+" Alt, "shift+" Shift, in any
// order, then a named key or one character; "cmd+a" in a text field selects its text without any event), "type"
// types a text one user-perceived character at a time, 15 ms apart, and "field" clicks a labelled text field,
// selects its text and types over it. "key" and "type" post to a shown sheet, else to the walk window; key events
// reach that window's focus. GUI thread only.
#include "Tomery/Harness/ScriptedRunSteps.hpp"

#include <QString>
#include <QWidget>

#include <chrono>
#include <string>
#include <vector>

namespace tomery::app {
class WalkRun;
}

namespace tomery::app::walk {

inline constexpr std::chrono::milliseconds typingPause{15};

// One key as a chord names it.
struct Chord {
    Qt::KeyboardModifiers modifiers;
    int key = Qt::Key_unknown;
    QString text;
    bool operator==(const Chord&) const = default;
};
Chord parseChord(const std::string& chord);
// The user-perceived characters of a text.
std::vector<QString> graphemes(const QString& text);

Task<void> pressKey(WalkRun& run, std::string chord);
Task<void> typeText(WalkRun& run, std::string text);
Task<void> typeInto(QString text, QPointer<QWidget> window, WalkRun& run);
Task<void> fillField(WalkRun& run, std::string argument);

}  // namespace tomery::app::walk
