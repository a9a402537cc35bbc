#pragma once
// The scheduler through which the library window's observed lists deliver on the main thread.
//
// Deliveries are spaced at least `minimumGap` apart and held while the list is busy (scrolling), except for the
// first two, those in the first `startWindow` seconds, and the first after a user edit (the UserEdits generation
// moved since the last delivery). Between two releases only the first held delivery and the newest one run; those
// in between are dropped, since each carries the whole value. A held delivery that resumes a waiting load is never
// dropped (schedule with `collapsible` false): it runs in its place among the held ones. Patches of the user's own
// edits pass at once (schedulePatch), after the deliveries held before them, and do not count as deliveries.
//
// Copies share one Gate and are equal; schedulers made separately are different, whatever their settings. Every Gate
// operation runs on the main executor; schedule() and schedulePatch() post there (also from the main thread), so
// values arrive in the order they were scheduled. `isBusy` runs on the main executor.
#include "Catalog/Observation/Clock.hpp"
#include "Catalog/Observation/UserEdits.hpp"
#include "Catalog/Threads/Executor.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tomery::catalog {

class QuietScheduler {
public:
    using Action = std::function<void()>;

    struct Settings {
        double minimumGap = 0.5;
        double startWindow = 0.5;
        double recheck = 0.1;
    };

    class Gate {
    public:
        Gate(std::shared_ptr<UserEdits> edits, std::function<bool()> isBusy, Settings settings,
             std::shared_ptr<Executor> main, std::shared_ptr<Clock> clock);

        // Main executor only.
        void enqueue(Action action, bool collapsible);
        void deliverIfQuiet();
        void deliverPatch(Action patch);
        std::size_t heldCount() const { return held_.size(); }

    private:
        struct Held {
            Action action;
            bool collapsible;
        };
        void recheckLater();
        void runHeld();

        std::shared_ptr<UserEdits> edits_;
        Settings settings_;
        std::function<bool()> isBusy_;
        std::shared_ptr<Executor> main_;
        std::shared_ptr<Clock> clock_;
        int unthrottled_ = 2;
        double startsUntil_;
        double deliveredAt_ = 0;
        std::uint64_t deliveredEdit_;
        bool isRechecking_ = false;
        std::vector<Held> held_;  // in order; at most two collapsible ones (the oldest and the newest)
        std::weak_ptr<Gate> self_;
        friend class QuietScheduler;
    };

    // Every list of the app: minimum gap 0.5 s, start window 0.5 s, recheck 0.1 s.
    QuietScheduler(std::shared_ptr<UserEdits> edits, std::function<bool()> isBusy, std::shared_ptr<Executor> main,
                   std::shared_ptr<Clock> clock);
    QuietScheduler(std::shared_ptr<UserEdits> edits, std::function<bool()> isBusy, std::shared_ptr<Executor> main,
                   std::shared_ptr<Clock> clock, Settings settings);

    // Posts to the main executor, then enqueues at the gate. `collapsible` false: never dropped while held.
    void schedule(Action action, bool collapsible = true) const;
    // Posts to the main executor, then runs the held deliveries and the patch at once.
    void schedulePatch(Action patch) const;

    const std::shared_ptr<Gate>& gate() const { return gate_; }
    bool operator==(const QuietScheduler& other) const { return gate_ == other.gate_; }

private:
    std::shared_ptr<Gate> gate_;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::QuietScheduler> {
    std::size_t operator()(const tomery::catalog::QuietScheduler& s) const noexcept {
        return std::hash<const void*>{}(s.gate().get());
    }
};
