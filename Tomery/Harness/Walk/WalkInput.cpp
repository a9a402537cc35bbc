/*
 * Posts mouse and key events into Qt's window-system queue, waits until they have been worked off,
 * and reports input whose timestamp matches none of its own. Each posting records a stamp in one
 * process-wide list and the event filter later looks an arriving event up in it, so a stamp has to
 * be there before its event arrives. A step makes its window key first, then posts, then awaits
 * delivery, as the click does. The wait suspends a coroutine that a sentinel event or its timer
 * resumes, whichever comes first.
 */
#include "WalkInput.hpp"

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QInputEvent>
#include <QTimer>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

namespace tomery::app::walk {

namespace {

// Built on first use and shared by the static posting functions and each guard. Entries stay for
// the whole process, so an event handled late still finds its stamp.
std::vector<std::uint64_t>& timestamps() {
    static std::vector<std::uint64_t> list;
    return list;
}

// Registered once at program start; the number is unique within the process, which lets Sentinel
// cast an event by its type alone.
const QEvent::Type sentinelType = static_cast<QEvent::Type>(QEvent::registerEventType());

// Where one wait for delivery stands; only the first answer counts.
struct DeliveryState {
    std::coroutine_handle<> handle;
    bool resumed = false;
    bool handled = false;
};

class SentinelEvent : public QEvent {
public:
    explicit SentinelEvent(std::shared_ptr<DeliveryState> state) : QEvent(sentinelType), state(std::move(state)) {}
    std::shared_ptr<DeliveryState> state;
};

void answer(const std::shared_ptr<DeliveryState>& state, bool handled) {
    // The sentinel and the timer may both fire. The second finds the flag set and must not resume,
    // since resuming a coroutine that no longer waits here is undefined.
    if (state->resumed) return;
    // Flag and result are written before the resume, because resuming runs the waiting coroutine
    // at once and it reads the result before this call returns.
    state->resumed = true;
    state->handled = handled;
    state->handle.resume();
}

// Receives the sentinel: posted again while window-system events are still queued, else the wait's answer.
class Sentinel : public QObject {
public:
    using QObject::QObject;
    bool event(QEvent* event) override {
        if (event->type() != sentinelType) return QObject::event(event);
        // The event is deleted once handled, so its share of the state is copied to a local that
        // the next sentinel event can carry on.
        auto state = static_cast<SentinelEvent*>(event)->state;
        // Posted events and window-system events sit in separate queues, so the sentinel can be
        // reached while input is still waiting. Posting it again puts it off until that queue is
        // empty.
        if (QWindowSystemInterface::windowSystemEventsQueued() > 0) {
            QCoreApplication::postEvent(this, new SentinelEvent(state));
            return true;
        }
        // Deletion is left to the event loop, so the object outlives the answer, which runs the
        // step's next code inside this call. Deleting it also drops the timer, whose context
        // object it is.
        deleteLater();
        answer(state, true);
        return true;
    }
};

struct Delivery {
    std::shared_ptr<DeliveryState> state = std::make_shared<DeliveryState>();
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        state->handle = handle;
        // The sentinel and its timer die with the step context, and with them every answer.
        auto* sentinel = new Sentinel(stepContext());
        QCoreApplication::postEvent(sentinel, new SentinelEvent(state));
        // After 3000 ms the wait answers false, so the step goes on instead of hanging on a queue
        // that does not empty.
        QTimer::singleShot(Input::sentinelLimit, sentinel, [sentinel, state = state] {
            sentinel->deleteLater();
            answer(state, false);
        });
    }
    bool await_resume() const noexcept { return state->handled; }
};

bool applicationActive() { return QGuiApplication::applicationState() == Qt::ApplicationActive; }

QWindow* handleOf(QWidget* window) {
    // An emptied QPointer arrives here as null. A top-level widget without a native window gives
    // null as well, and in both cases the posting functions post nothing.
    if (!window) return nullptr;
    return window->window()->windowHandle();
}

}  // namespace

// The line is put together first and written with one call; empty text leaves out the tab too. It
// may stay in the stream's buffer until flush.
void Output::line(std::string_view kind, std::string_view text) const {
    std::string line(kind);
    if (!text.empty()) line += "\t" + std::string(text);
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), out);
}

void Output::flush() const { std::fflush(out); }

std::string shortestDecimal(double value) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc()) return "0.0";
    std::string text(buffer, end);
    // The shortest form of 3.0 is "3", which gets its ".0" here. The letters e and n spare
    // exponents, inf and nan: "1e+20" stays as it is.
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

Input::Input(Output output, QObject* parent) : QObject(parent), output_(output) {}

Input::~Input() = default;

const std::vector<std::uint64_t>& Input::postedTimestamps() { return timestamps(); }

std::uint64_t Input::now() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::uint64_t Input::newTimestamp() {
    // The event must carry this very number, since the guard compares against the stored one.
    const auto stamp = now();
    timestamps().push_back(stamp);
    return stamp;
}

void Input::installGuard() {
    // Without an application nothing is marked as installed, so a later call can still do it.
    if (installed_ || !qApp) return;
    installed_ = true;
    qApp->installEventFilter(this);
}

void Input::check(int type, std::uint64_t timestamp) const {
    // Stays -1.0 while no stamp is recorded, and the line then prints that number as the distance.
    double nearest = -1.0;
    for (const auto posted : timestamps()) {
        // The values are unsigned, so the smaller is taken from the larger; the other way round
        // would wrap to a huge distance. With 5000 as the one stamp, an event at 5001 passes,
        // while one at 5002 is reported as 0.002 s away.
        const auto distance = posted > timestamp ? posted - timestamp : timestamp - posted;
        if (distance < toleranceMilliseconds) return;
        const double seconds = static_cast<double>(distance) / 1000.0;
        if (nearest < 0 || seconds < nearest) nearest = seconds;
    }
    output_.line("walk_interrupted", "real input arrived during the run (event " + std::to_string(type) + ", " +
                                         shortestDecimal(nearest) + " s from the nearest posted one)");
}

bool Input::eventFilter(QObject* receiver, QEvent* event) {
    // Only input is looked at: other events (a child added) may reach objects still being made.
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Wheel: break;
    default: return false;
    }
    // Qt hands each input event to the window first and then to the widget: the window's delivery counts.
    if (!receiver || !receiver->isWindowType()) return false;
    // Set while the window receives the event, before the widget does, so a widget's handler that
    // asks for the cause reads the event it is running for.
    const auto cause = [this](int type, int count) { cause_ = std::to_string(type) + "x" + std::to_string(count); };
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // A release carries no click count, so the last press leaves it here. The two down/up
        // pairs of a double click leave "1x1", "2x1", "1x2" and "2x2".
        pressCount_ = 1;
        const int type = mouse->button() == Qt::LeftButton    ? eventtype::leftDown
                         : mouse->button() == Qt::RightButton ? eventtype::rightDown
                                                              : eventtype::otherDown;
        cause(type, type == eventtype::leftDown ? 1 : 0);
        if (type != eventtype::otherDown) check(type, mouse->timestamp());
        break;
    }
    case QEvent::MouseButtonDblClick:
        pressCount_ = 2;
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) cause(eventtype::leftDown, 2);
        break;
    case QEvent::MouseButtonRelease: {
        const auto button = static_cast<QMouseEvent*>(event)->button();
        if (button == Qt::LeftButton) cause(eventtype::leftUp, pressCount_);
        else cause(button == Qt::RightButton ? eventtype::rightUp : eventtype::otherUp, 0);
        break;
    }
    case QEvent::KeyPress:
        cause(eventtype::keyDown, 0);
        check(eventtype::keyDown, static_cast<QKeyEvent*>(event)->timestamp());
        break;
    case QEvent::KeyRelease: cause(eventtype::keyUp, 0); break;
    case QEvent::Wheel:
        cause(eventtype::wheel, 0);
        check(eventtype::wheel, static_cast<QWheelEvent*>(event)->timestamp());
        break;
    default: break;
    }
    return false;
}

void Input::postMouse(QWidget* window, QPointF point, QEvent::Type type, Qt::MouseButton button,
                      Qt::KeyboardModifiers modifiers) {
    const auto stamp = newTimestamp();
    QWindow* handle = handleOf(window);
    if (!handle) return;
    // Qt wants the buttons held after the event: the pressed one on a press, none on a release.
    const Qt::MouseButtons held = type == QEvent::MouseButtonPress ? Qt::MouseButtons(button) : Qt::NoButton;
    QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::AsynchronousDelivery>(
        handle, stamp, point, handle->mapToGlobal(point), held, button, type, modifiers);
}

void Input::postKey(QWidget* window, QEvent::Type type, int key, Qt::KeyboardModifiers modifiers, const QString& text) {
    const auto stamp = newTimestamp();
    QWindow* handle = handleOf(window);
    if (!handle) return;
    // The event is addressed to the window; Qt picks the focused widget when it handles it, so a
    // click queued earlier can still move the focus first.
    QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(handle, stamp, type, key,
                                                                                           modifiers, text);
}

Task<void> Input::makeKey(QPointer<QWidget> window) {
    // The pointer is tested again each round because the window can be destroyed during the pause.
    // 40 rounds of 50 ms give about 2 s.
    for (int attempt = 0; attempt < keyAttempts && window; ++attempt) {
        if (QApplication::activeWindow() == window->window() && applicationActive()) co_return;
        QWidget* top = window->window();
        // Both calls are requests the window system answers later, so success is looked for at the
        // top of the next round.
        top->raise();
        top->activateWindow();
        // Qt keeps a focus window whose widget was hidden and shown again without making it active again.
        if (QGuiApplication::focusWindow() == top->windowHandle() && QApplication::activeWindow() != top)
            QApplication::setActiveWindow(top);
        co_await Sleep{attemptPause};
    }
    if (!window) co_return;
    if (!applicationActive()) {
        output_.line("walk_interrupted", "could not make Tomery active");
    } else if (QApplication::activeWindow() != window->window()) {
        const QString title = window->window()->windowTitle();
        output_.line("walk_error", "could not make " + (title.isEmpty() ? std::string("the sheet") : title.toStdString()) +
                                       " key");
    }
}

Task<void> Input::delivered(QPointer<QWidget> window) {
    Delivery delivery;
    const bool handled = co_await delivery;
    // A timeout is only noted; the focus check and the closing pause follow all the same.
    if (!handled) output_.line("walk_note", "posted events took over 3 seconds to handle");
    // A window the input opened (an alert, a sheet) takes the focus a moment later, or only when the next step
    // makes it key; a window the input closed leaves none active until then: neither is lost focus.
    for (int look = 0; look < focusLooks && (!applicationActive() || !QApplication::activeWindow()); ++look)
        co_await Sleep{focusPause};
    // Any visible dialog counts, including one that was up before the input. The looks above have
    // by then allowed about 0.5 s for the focus to settle.
    bool opened = false;
    for (auto* widget : QApplication::topLevelWidgets())
        opened = opened || (qobject_cast<QDialog*>(widget) && widget->isVisible());
    const bool closed = !window || !window->window()->isVisible();
    if ((!applicationActive() || !QApplication::activeWindow()) && !opened && !closed)
        output_.line("walk_interrupted", "lost focus during input");
    co_await Sleep{afterDelivery};
}

Task<void> Input::click(std::optional<QPointF> point, QPointer<QWidget> window, Qt::KeyboardModifiers modifiers,
                        int count) {
    if (!point || !window) {
        output_.line("walk_error", "nothing to click");
        co_return;
    }
    // This can take about 2 s, during which the window may go. Posting then finds no handle, and
    // the wait below takes the window as closed.
    auto making = makeKey(window);
    co_await making;
    // A count below 1 still gives one click. For 2 the queue gets press and release, 40 ms pass,
    // then press and release again.
    for (int i = 1; i <= std::max(count, 1); ++i) {
        if (i > 1) co_await Sleep{betweenClicks};
        postMouse(window, *point, QEvent::MouseButtonPress, Qt::LeftButton, modifiers);
        postMouse(window, *point, QEvent::MouseButtonRelease, Qt::LeftButton, modifiers);
    }
    // One wait covers the whole series, since the sentinel is posted behind the last release.
    auto waiting = delivered(window);
    co_await waiting;
}

}  // namespace tomery::app::walk
