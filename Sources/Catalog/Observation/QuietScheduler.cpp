/*
 * Queues actions and releases them in one batch on the main executor once timing and list activity
 * allow. schedule() posts to enqueue(), which trims the queue and asks deliverIfQuiet(); that
 * either runs everything held or arms a timer that asks again. The gate has no lock, so its state
 * relies on all calls coming through the main executor.
 */
#include "Catalog/Observation/QuietScheduler.hpp"

#include <algorithm>
#include <utility>

namespace tomery::catalog {

// The current edit generation is the baseline, so edits made before construction do not open the
// gate. With null `edits` the generation stays 0 and that exception never applies.
QuietScheduler::Gate::Gate(std::shared_ptr<UserEdits> edits, std::function<bool()> isBusy, Settings settings,
                           std::shared_ptr<Executor> main, std::shared_ptr<Clock> clock)
    : edits_(std::move(edits)),
      settings_(settings),
      isBusy_(std::move(isBusy)),
      main_(std::move(main)),
      clock_(std::move(clock)),
      startsUntil_(clock_->now() + settings.startWindow),
      deliveredEdit_(edits_ ? edits_->generation() : 0) {}

void QuietScheduler::Gate::enqueue(Action action, bool collapsible) {
    if (collapsible) {
        // The first collapsible delivery held stays; a later one replaces the newest held after it.
        auto oldest = std::find_if(held_.begin(), held_.end(), [](const Held& h) { return h.collapsible; });
        if (oldest != held_.end()) {
            auto newest = std::find_if(held_.rbegin(), held_.rend(), [](const Held& h) { return h.collapsible; });
            // base() - 1 is the forward position of the same element. With A, B, C held and only B
            // not collapsible, a new D erases C and leaves A, B, D.
            if (newest.base() - 1 != oldest) held_.erase(newest.base() - 1);
        }
    }
    held_.push_back({std::move(action), collapsible});
    deliverIfQuiet();
}

void QuietScheduler::Gate::deliverIfQuiet() {
    if (held_.empty()) return;
    const double now = clock_->now();
    const std::uint64_t generation = edits_ ? edits_->generation() : 0;
    const bool free = unthrottled_ > 0 || now < startsUntil_ || generation != deliveredEdit_;
    // Once the exceptions are used up, a delivery at 10.0 s holds one enqueued at 10.2 s until a
    // recheck finds a gap of 0.5 s and the list idle.
    if (!free && (now - deliveredAt_ < settings_.minimumGap || (isBusy_ && isBusy_()))) {
        recheckLater();
        return;
    }
    deliveredAt_ = now;
    deliveredEdit_ = generation;
    unthrottled_ = std::max(unthrottled_ - 1, 0);
    runHeld();
}

void QuietScheduler::Gate::recheckLater() {
    if (isRechecking_) return;
    isRechecking_ = true;
    // The weak pointer keeps a pending timer from prolonging the gate's life. The flag is cleared
    // before asking again, otherwise a still busy list could not arm the next recheck.
    clock_->after(settings_.recheck, [weak = self_, main = main_] {
        main->post([weak] {
            if (auto gate = weak.lock()) {
                gate->isRechecking_ = false;
                gate->deliverIfQuiet();
            }
        });
    });
}

void QuietScheduler::Gate::deliverPatch(Action patch) {
    // Bypasses the quiet checks and leaves deliveredAt_ untouched, so a patch does not delay the
    // next delivery.
    runHeld();
    patch();
}

void QuietScheduler::Gate::runHeld() {
    // Emptying held_ first lets an action enqueue again without disturbing this loop.
    auto held = std::exchange(held_, {});
    for (auto& h : held) h.action();
}

QuietScheduler::QuietScheduler(std::shared_ptr<UserEdits> edits, std::function<bool()> isBusy,
                               std::shared_ptr<Executor> main, std::shared_ptr<Clock> clock)
    : QuietScheduler(std::move(edits), std::move(isBusy), std::move(main), std::move(clock), Settings{}) {}

QuietScheduler::QuietScheduler(std::shared_ptr<UserEdits> edits, std::function<bool()> isBusy,
                               std::shared_ptr<Executor> main, std::shared_ptr<Clock> clock, Settings settings)
    : gate_(std::make_shared<Gate>(std::move(edits), std::move(isBusy), settings, std::move(main), std::move(clock))) {
    gate_->self_ = gate_;
}

void QuietScheduler::schedule(Action action, bool collapsible) const {
    gate_->main_->post([gate = gate_, action = std::move(action), collapsible]() mutable {
        gate->enqueue(std::move(action), collapsible);
    });
}

void QuietScheduler::schedulePatch(Action patch) const {
    gate_->main_->post([gate = gate_, patch = std::move(patch)]() mutable { gate->deliverPatch(std::move(patch)); });
}

}  // namespace tomery::catalog
