#pragma once
// The steps of a scripted run: coroutines on the GUI thread that suspend at every wait (a sleep on the steady
// clock, a run of display frames, a list load, a catalog call on a worker) and are resumed by queued calls, so the
// windows, menus and dialogs keep running while a script waits; no nested event loop. A `Task` starts when it is
// awaited (or handed to `ScriptTasks::start`) and resumes its awaiter when it ends. Every resumption is bound to
// the step context: once it is gone, nothing resumes. GUI thread only.
#include "Catalog/Threads/Executor.hpp"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace tomery::app {

// The object every pending resumption is bound to (timers and queued calls die with it); none: resumptions are
// bound to the application object.
QObject* stepContext();
void setStepContext(QObject* context);

// Resumes `handle` later on the GUI thread, after the current call returns.
void resumeLater(std::coroutine_handle<> handle);

template <class T = void>
class Task;

namespace detail {

struct PromiseBase {
    std::coroutine_handle<> continuation;
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
            auto next = self.promise().continuation;
            return next ? next : std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    void unhandled_exception() { std::terminate(); }
};

template <class T>
struct Promise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object();
    template <class U>
    void return_value(U&& v) { value.emplace(std::forward<U>(v)); }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object();
    void return_void() {}
};

}  // namespace detail

template <class T>
class Task {
public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    explicit Task(Handle handle) : handle_(handle) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    bool done() const { return !handle_ || handle_.done(); }

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
        handle_.promise().continuation = awaiter;
        return handle_;
    }
    T await_resume() {
        if constexpr (!std::is_void_v<T>) return std::move(*handle_.promise().value);
    }

    // Starts the task without an awaiter (its owner keeps it until it is done).
    void startDetachedFromAwaiter() { handle_.resume(); }

private:
    Handle handle_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

// Owns the tasks it starts; they end with it (a suspended task is destroyed, and with the step context gone it
// is never resumed).
class ScriptTasks {
public:
    void start(Task<void> task) {
        tasks_.push_back(std::move(task));
        tasks_.back().startDetachedFromAwaiter();
    }

private:
    std::vector<Task<void>> tasks_;
};

// The pace of the scripts' fixed pauses and wait limits: 1, or the fraction (above 0, at most 1) given in the
// environment as TOMERY_HARNESS_PACE, with which the harness's own tests run the scripts faster.
double harnessPace();
// A fixed pause, or a number of checks that makes up a wait limit, at the pace (at least 1 ms, at least one check).
std::chrono::milliseconds paced(std::chrono::milliseconds pause);
int pacedChecks(int checks);

// Suspends for a time on the steady clock (a timer of the GUI thread).
struct Sleep {
    std::chrono::milliseconds duration;
    bool await_ready() const noexcept { return duration.count() <= 0; }
    void await_suspend(std::coroutine_handle<> handle) const {
        QTimer::singleShot(duration, Qt::PreciseTimer, stepContext(), [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};

// Runs `work` on an executor off the GUI thread; the step resumes with its result through a queued call.
template <class Work>
struct OnWorker {
    using Result = std::invoke_result_t<Work>;
    std::shared_ptr<catalog::Executor> executor;
    Work work;
    std::shared_ptr<std::optional<Result>> result = std::make_shared<std::optional<Result>>();

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        QPointer<QObject> context(stepContext());
        executor->post([work = std::move(work), result = result, context, handle]() mutable {
            result->emplace(work());
            if (context)
                QMetaObject::invokeMethod(
                    context.data(), [handle] { handle.resume(); }, Qt::QueuedConnection);
        });
    }
    Result await_resume() { return std::move(**result); }
};

template <class Work>
OnWorker<Work> onWorker(std::shared_ptr<catalog::Executor> executor, Work work) {
    return OnWorker<Work>{std::move(executor), std::move(work)};
}

}  // namespace tomery::app
