#pragma once
// The walk's waits, which change nothing: "wait-text" until a walk target's label or an accessibility label of a
// visible window contains the text (600 checks 0.1 s apart), "wait-idle" until no library job runs (after 0.4 s,
// 1200 checks), "wait-book" until the window's list holds a book of that whole title (600 checks). Each prints
// one "timed out waiting for …" error when its checks run out. GUI thread only.
#include "Tomery/Harness/ScriptedRunSteps.hpp"

#include <QString>

#include <chrono>
#include <string>

namespace tomery::app {
class WalkRun;
}

namespace tomery::app::walk {

inline constexpr std::chrono::milliseconds waitInterval{100};
inline constexpr std::chrono::milliseconds idleFirstPause{400};
inline constexpr int textChecks = 600, idleChecks = 1200, bookChecks = 600;

// Whether a walk target's label, else an accessibility label, contains the text; the empty text is in none.
bool textShown(const QString& text);

Task<void> waitForText(WalkRun& run, std::string text);
Task<void> waitForIdle(WalkRun& run, std::string argument);
Task<void> waitForBook(WalkRun& run, std::string title);

}  // namespace tomery::app::walk
