#pragma once
// Measures how long the GUI thread takes to answer: a thread of its own sends a ping to the GUI thread every
// 16 ms unless one is still unanswered, and the answer records the delay. Delays over 0.1 s are stalls, logged in
// the category "org.quennet.tomery.hang". One long block of the GUI thread gives one measurement. Runs in
// measurement and script launches; the harnesses clear and read its figures.
#include <QLoggingCategory>
#include <QObject>

#include <chrono>
#include <mutex>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(hangLog)

namespace tomery::app {

class HangWatchdog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto period = std::chrono::milliseconds(16);
    static constexpr double stallSeconds = 0.1;

    struct Stall {
        double endedAt = 0;  // seconds from the start
        double seconds = 0;
    };

    HangWatchdog();  // on the GUI thread
    ~HangWatchdog();  // stops and joins the ticking thread
    HangWatchdog(const HangWatchdog&) = delete;
    HangWatchdog& operator=(const HangWatchdog&) = delete;

    // Starts ticking (GUI thread; a second call restarts).
    void start();
    void clear();
    double longest() const;
    std::vector<Stall> stalls() const;

    // The answer of a ping sent at `sentAt`, measured at `now` (GUI thread); public for its tests.
    void answer(Clock::time_point now);
    // One tick at `now`: true when a ping was sent.
    bool tick(Clock::time_point now);

private:
    mutable std::mutex mutex_;
    Clock::time_point startedAt_ = Clock::now();
    std::optional<Clock::time_point> pingSentAt_;
    double longest_ = 0;
    std::vector<Stall> stalls_;
    std::unique_ptr<QObject> answers_;  // receives the pings on the GUI thread; its pending pings die with it
    std::jthread timer_;
};

}  // namespace tomery::app
