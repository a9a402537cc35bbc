#pragma once
// The walk's input: the lines it prints, making a window active and key, posting mouse and key events through
// the window system's queue (asynchronous delivery, our own millisecond timestamps, so Qt makes double clicks,
// focus changes and shortcuts as for real input), the wait until a sentinel posted behind them has been handled,
// and the guard that reports real input: an application event filter on window receivers that compares left and
// right presses, key presses and wheel turns with the timestamps of every event the walk made (within 2 ms). The
// guard passes every event on. It also keeps the cause of the input event handled last ("1x2" for the second press
// of a double click), which the open record reads. GUI thread only.
#include "Tomery/Harness/ScriptedRunSteps.hpp"

#include <QEvent>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::app::walk {

// Where the walk's lines go: "kind\ttext" per line.
struct Output {
    std::FILE* out = stdout;
    void line(std::string_view kind, std::string_view text = {}) const;
    void flush() const;
};

// The event numbers of the lines and causes: left down 1, left up 2, right down 3, right up 4, key down 10, key
// up 11, wheel 22, other button down 25, other button up 26.
namespace eventtype {
inline constexpr int leftDown = 1, leftUp = 2, rightDown = 3, rightUp = 4, keyDown = 10, keyUp = 11, wheel = 22,
                     otherDown = 25, otherUp = 26;
}

// The modifier the command flag of a step stands for.
inline constexpr Qt::KeyboardModifier commandModifier = Qt::ControlModifier;

// The shortest decimal text that reads back as the same double, with ".0" on whole numbers ("1.5", "-1.0").
std::string shortestDecimal(double value);

class Input : public QObject {
    Q_OBJECT
public:
    static constexpr std::uint64_t toleranceMilliseconds = 2;
    static constexpr int keyAttempts = 40;
    static constexpr std::chrono::milliseconds attemptPause{50};
    static constexpr std::chrono::milliseconds sentinelLimit{3000};
    static constexpr std::chrono::milliseconds afterDelivery{150};
    // How long a window the input opened may take to become active: 10 looks 50 ms apart.
    static constexpr int focusLooks = 10;
    static constexpr std::chrono::milliseconds focusPause{50};
    static constexpr std::chrono::milliseconds betweenClicks{40};

    explicit Input(Output output, QObject* parent = nullptr);
    ~Input() override;

    const Output& output() const { return output_; }

    // The timestamp of every event the walk made, in milliseconds of the steady clock; never emptied.
    static const std::vector<std::uint64_t>& postedTimestamps();
    // Reads the clock, records the reading and answers it.
    static std::uint64_t newTimestamp();
    // Now on the clock of the timestamps.
    static std::uint64_t now();

    // The guard on the application; a second call changes nothing.
    void installGuard();
    // The guard's check of one watched event (its number and timestamp): nothing for the walk's own, else the
    // "walk_interrupted" line.
    void check(int type, std::uint64_t timestamp) const;
    // "type x count" of the input event handled last ("none" before any).
    const std::string& currentCause() const { return cause_; }

    // Posts one mouse event at a point of the window (window coordinates) behind the queued ones.
    static void postMouse(QWidget* window, QPointF point, QEvent::Type type, Qt::MouseButton button,
                          Qt::KeyboardModifiers modifiers);
    // Posts one key event to the window's focus.
    static void postKey(QWidget* window, QEvent::Type type, int key, Qt::KeyboardModifiers modifiers,
                        const QString& text = {});

    // Makes the window active and the application active (40 attempts, 0.05 s apart); reports what failed.
    Task<void> makeKey(QPointer<QWidget> window);
    // Waits until a sentinel posted behind the walk's events has been handled (at most 3 s), checks the focus
    // and pauses 0.15 s.
    Task<void> delivered(QPointer<QWidget> window);
    // Left clicks at the window point: "nothing to click" without one; else makes the window key and posts
    // `count` down/up pairs (click counts 1…count, 0.04 s apart), then waits for their delivery.
    Task<void> click(std::optional<QPointF> point, QPointer<QWidget> window, Qt::KeyboardModifiers modifiers,
                     int count);

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override;

private:
    Output output_;
    bool installed_ = false;
    std::string cause_ = "none";
    int pressCount_ = 1;
};

}  // namespace tomery::app::walk
