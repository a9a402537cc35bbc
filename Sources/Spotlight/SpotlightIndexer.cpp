/*
 * Runs the passes that bring the search index in line with the catalog. The follower (start),
 * refresh and rebuild each take serial_ before touching the index; run then chooses between
 * emptying it, building it anew and draining the queue. mutex_ guards just the small flags and the
 * time of the last failed build, and isn't held during a pass, so queue signals can arrive while
 * one works. halt_ is raised once and never lowered: after that, start returns and passes end at
 * their next check.
 */
#include "Spotlight/SpotlightIndexer.hpp"

#include "Metadata/WallClock.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Metadata/TextTools.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <future>
#include <random>
#include <thread>

namespace tomery::spotlight {

using catalog::JobError;
using catalog::JobResult;
using libraryfs::SpotlightItem;

namespace {

// Limits progress writes to about ten a second, however quickly the batches go through.
constexpr auto reportSpacing = std::chrono::milliseconds(100);

// Hands the first answer of a rebuild to the waiting caller; a task dropped before it ran answers unavailable.
class Once {
public:
    std::future<SpotlightIndexer::Rebuild> answer() { return promise_.get_future(); }
    // The first value wins. A second set_value on a promise would throw, so later calls return
    // quietly.
    void resume(SpotlightIndexer::Rebuild value) {
        std::lock_guard lock(mutex_);
        if (answered_) return;
        answered_ = true;
        promise_.set_value(value);
    }
    // Runs when the last shared owner lets go, so a caller blocked on the future gets an answer
    // even if the task never ran.
    ~Once() { resume(SpotlightIndexer::Rebuild::unavailable()); }

private:
    std::mutex mutex_;
    bool answered_ = false;
    std::promise<SpotlightIndexer::Rebuild> promise_;
};

// A stop token raised when either given one is.
class EitherStop {
public:
    EitherStop(std::stop_token a, std::stop_token b)
        : fromA_(std::move(a), Raise{&source_}), fromB_(std::move(b), Raise{&source_}) {}
    std::stop_token token() const { return source_.get_token(); }

private:
    struct Raise {
        std::stop_source* source;
        void operator()() const { source->request_stop(); }
    };
    // Must stay declared before the two callbacks: they use it as soon as they are constructed if
    // a token is already raised, and it has to outlive them on destruction.
    std::stop_source source_;
    std::stop_callback<Raise> fromA_;
    std::stop_callback<Raise> fromB_;
};

// The plural text brings its own leading space and also serves zero; the singular is a whole
// phrase used as it is.
std::string countDetail(std::int64_t count, std::string_view one, std::string_view many) {
    if (count == 1) return std::string(one);
    return metadata::text::countText(count) + std::string(many);
}

}  // namespace

SpotlightIndexer::Clock SpotlightIndexer::Clock::system() {
    Clock clock;
    // Seconds as a double, the unit of retryAfter, so the two can be compared directly.
    clock.now = [] { return std::chrono::duration<double>(catalog::TaskGroup::bootTime()).count(); };
    clock.sleep = [](Duration duration, std::stop_token stop) {
        return catalog::TaskGroup::sleepCountingSuspend(duration, stop);
    };
    clock.wallTime = [] {
        return metadata::secondsNow();
    };
    return clock;
}

SpotlightIndexer::SpotlightIndexer(const libraryfs::SpotlightSetup::Context& context, Clock clock)
    : store_(context.store),
      jobs_(context.jobs),
      settings_(context.settings),
      index_(context.index),
      covers_(context.covers),
      settle_(context.settle),
      tasks_(context.tasks),
      clock_(std::move(clock)) {}

std::string SpotlightIndexer::newToken() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // Never a fixed token: fall back to the process's own randomness.
        std::random_device device;
        for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
    }
    // The masks keep the random low bits and fix the high ones: 0xAB becomes 0x4B here, and 0xFF
    // in byte 8 becomes 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 hex digits, 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += fmt::format("{:02X}", bytes[i]);
    }
    return text;
}

// Blocks its thread until the indexer is stopped. A second call, or one after stop(), returns at
// once, because started_ and halt_ are never reset.
void SpotlightIndexer::start(Duration delay, std::stop_token stop) {
    if (!index_) return;
    {
        std::lock_guard lock(mutex_);
        if (started_ || halt_.stop_requested()) return;
        started_ = true;
    }
    // Passing the caller's token on to halt_ lets a single source end the delay, the follower and
    // passes begun by refresh or rebuild.
    std::stop_callback forward(stop, [this] { halt_.request_stop(); });
    const auto halted = halt_.get_token();
    {
        EitherStop waiting(halted, wake_.get_token());
        // The result is ignored because a rebuild's wake and a stop both cut the sleep short; the
        // check of halted below tells them apart.
        if (delay > Duration::zero()) clock_.sleep(delay, waiting.token());
    }
    if (halted.stop_requested()) return;

    // Observing begins before the first pass, so a change made while that pass runs sets changed_
    // and leads to another. The weak pointer keeps the callback from extending the indexer's life.
    auto listening = store_->observeQueue([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            self->changed_ = true;
        }
        self->signalled_.notify_all();
    });
    serial_.withLock([&] { run(false); });
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // The wait answers false only when a stop came with no change pending. A change
            // already marked gets past it, and the sleep below then sees the stop.
            if (!signalled_.wait(lock, halted, [&] { return changed_; })) return;
        }
        if (!clock_.sleep(settle_, halted)) return;
        {
            std::lock_guard lock(mutex_);
            // Cleared before the pass, not after it: a change that arrives while the pass waits or
            // works sets it again and isn't lost.
            changed_ = false;
        }
        serial_.withLock([&] { run(true); });
    }
}

void SpotlightIndexer::stop() {
    halt_.request_stop();
    signalled_.notify_all();
}

// run(false) builds whatever buildStopped_ says. Clearing the flag matters for later passes caused
// by changes, for instance when this pass finds the setting off and builds nothing.
void SpotlightIndexer::refresh() {
    {
        std::lock_guard lock(mutex_);
        buildStopped_ = false;
    }
    if (!index_) return;
    serial_.withLock([&] { run(false); });
}

// Waits for its turn behind any running pass, then answers with the job's id as soon as buildAll
// reports it, without waiting for the build to finish. The build itself goes on in the task.
SpotlightIndexer::Rebuild SpotlightIndexer::rebuild() {
    if (!index_) return Rebuild::unavailable();
    if (!settingOn()) return Rebuild::off();
    auto tasks = tasks_.lock();
    if (!tasks) return Rebuild::unavailable();
    auto once = std::make_shared<Once>();
    auto answer = once->answer();
    tasks->start("Spotlight rebuild", [weak = weak_from_this(), once](std::stop_token stop) {
        auto self = weak.lock();
        if (!self) return;
        // Stopping this task raises halt_, which ends the follower and the other passes too, not
        // just this build.
        std::stop_callback forward(stop, [&self] { self->halt_.request_stop(); });
        self->serial_.withLock([&] {
            self->buildAll([once](Rebuild answer) { once->resume(answer); });
            self->updateQueued();
        });
        // Answers the caller when buildAll returned without reporting, as it does once halt_ is
        // raised; after a report this call has no effect.
        once->resume(Rebuild::unavailable());
    });
    once.reset();  // a task the group drops answers unavailable
    const auto result = answer.get();
    // Now that the build holds the turn, a follower still waiting for its delay starts and queues behind it.
    wake_.request_stop();
    return result;
}

// Takes no turn on serial_, so it answers during a build. A failed read of the state or queue
// gives an empty state or zero instead of an error, and counted stays unset unless a count was
// asked for and succeeded.
SpotlightIndexer::Status SpotlightIndexer::status(bool count) {
    Status status;
    status.on = settingOn();
    status.state = store_->state().value_or(catalog::SpotlightIndexState{});
    status.queued = store_->queuedCount().value_or(0);
    if (count && index_)
        if (auto counted = index_->count()) status.counted = *counted;
    status.available = index_ != nullptr;
    return status;
}

bool SpotlightIndexer::settingOn() const {
    auto settings = settings_->settings();
    // Unreadable settings count as the default, so a failed read isn't taken for the user
    // switching the feature off.
    if (!settings) return catalog::SettingKeys::spotlight().defaultValue;
    return settings->value(catalog::SettingKeys::spotlight());
}

void SpotlightIndexer::run(bool afterChange) {
    // A pass that got its turn after the engine began to stop does nothing (a build would empty the index first).
    if (!index_ || halt_.stop_requested()) return;
    if (!settingOn()) {
        removeAll();
        return;
    }
    if (!needsBuild()) {
        updateQueued();
        return;
    }
    if (afterChange) {
        bool holdBack = false;
        {
            std::lock_guard lock(mutex_);
            // With a failure at 1000 s, a change at 4000 s is held back (3000 < 3600) and one at
            // 4600 s builds. A pass held back still drains the queue.
            holdBack = buildStopped_ || (buildFailedAt_ && clock_.now() - *buildFailedAt_ < retryAfter);
        }
        if (holdBack) {
            updateQueued();
            return;
        }
    }
    buildAll({});
    updateQueued();
}

// A token that is missing or can't be read on either side counts as a mismatch, so doubt leads to
// a full build.
bool SpotlightIndexer::needsBuild() {
    auto state = store_->state();
    if (!state || !state->token) return true;
    auto token = index_->lastToken();
    if (!token || !*token) return true;
    return **token != *state->token;
}

void SpotlightIndexer::removeAll() {
    auto state = store_->state();
    if (!state) return;
    // A blank state row means there is nothing to remove, so passes with the setting off cost one
    // read once the removal has succeeded.
    if (!state->token && !state->indexedAt && state->books <= 0) return;
    constexpr std::string_view lead = "Couldn't remove Tomery's books from desktop search: ";
    if (auto removed = index_->removeAll(); !removed) {
        (void)store_->recordError(std::string(lead) + removed.error());
        // Leaving before the reset keeps the state row from being blanked, so a later pass tries
        // the removal again.
        return;
    }
    if (auto reset = store_->reset(); !reset) (void)store_->recordError(std::string(lead) + reset.error().description());
}

void SpotlightIndexer::buildAll(const std::function<void(Rebuild)>& report) {
    if (!index_) {
        if (report) report(Rebuild::unavailable());
        return;
    }
    if (halt_.stop_requested()) return;
    const auto total = store_->liveBookCount().value_or(0);
    // Stays empty if the job never ran its body; the end of this method treats that as a failure.
    std::optional<Outcome> outcome;
    const auto halted = halt_.get_token();
    (void)jobs_->run(
        buildTitle, total,
        [&](std::int64_t jobID, std::stop_token jobStop) -> JobResult {
            EitherStop either(halted, jobStop);
            const auto stop = either.token();
            const auto fail = [&](std::string message) -> JobResult {
                outcome = Outcome::failed;
                (void)store_->recordError(message);
                return std::unexpected(JobError(std::move(message)));
            };
            // The catalog's token goes first, so a build cut short at any later step leaves none
            // and the next check asks for a build. The queue is cleared before the first page is
            // read: changes made from then on queue up again and are drained after the build.
            if (auto s = store_->forgetToken(); !s) return fail(s.error().description());
            if (auto s = index_->removeAll(); !s) return fail(s.error());
            if (auto s = store_->clearQueue(); !s) return fail(s.error().description());
            auto lastReport = std::chrono::steady_clock::now();
            std::int64_t count = 0;
            std::int64_t after = 0;
            for (;;) {
                if (stop.stop_requested()) {
                    outcome = Outcome::stopped;
                    return std::unexpected(JobError::cancellation());
                }
                // Each page continues after the last id seen, so 450 books come as 200, 200 and
                // 50, and the empty fourth page ends the build.
                auto page = store_->entries(after, batchSize);
                if (!page) return fail(page.error().description());
                if (page->empty()) {
                    const auto token = newToken();
                    // The index gets the token before the catalog does. If the second write fails,
                    // the catalog still has none and needsBuild stays true.
                    if (auto s = index_->setToken(token); !s) return fail(s.error());
                    if (auto s = store_->finishBuild(token, clock_.wallTime()); !s) return fail(s.error().description());
                    outcome = Outcome::finished;
                    return countDetail(count, "1 book in desktop search", " books in desktop search");
                }
                after = page->back().id;
                std::vector<SpotlightItem> items;
                items.reserve(page->size());
                for (const auto& entry : *page) items.emplace_back(entry, covers_);
                if (auto s = index_->index(items); !s) return fail(s.error());
                count += static_cast<std::int64_t>(page->size());
                if (std::chrono::steady_clock::now() - lastReport >= reportSpacing) {
                    (void)jobs_->progress(jobID, count);
                    lastReport = std::chrono::steady_clock::now();
                }
                std::this_thread::yield();
            }
        },
        [&](std::int64_t jobID) {
            if (report) report(Rebuild::started(jobID));
        });
    std::lock_guard lock(mutex_);
    if (!outcome || *outcome == Outcome::failed) {
        buildFailedAt_ = clock_.now();
    } else if (*outcome == Outcome::stopped) {
        // Holds back builds caused by changes until refresh or a finished build clears the flag.
        buildStopped_ = true;
    } else {
        buildStopped_ = false;
        buildFailedAt_.reset();
    }
}

// Reads the front of the queue each round, so it is dequeue that moves it forward. Rows leave the
// queue only after the index has taken their changes; a stop or failure before that keeps the
// batch for a later pass, which can apply it again.
std::expected<std::int64_t, JobError> SpotlightIndexer::drain(std::optional<std::int64_t> jobID, std::stop_token stop) {
    auto lastReport = std::chrono::steady_clock::now();
    std::int64_t handled = 0;
    for (;;) {
        if (stop.stop_requested()) return std::unexpected(JobError::cancellation());
        auto rows = store_->queued(batchSize);
        if (!rows) return std::unexpected(JobError(rows.error()));
        if (rows->empty()) return handled;
        std::vector<SpotlightItem> items;
        std::vector<std::int64_t> gone;
        std::vector<catalog::SpotlightQueued> receipts;
        for (const auto& [queued, entry] : *rows) {
            // A book that is no longer live is removed by its id; the queue row is dequeued in
            // either case.
            if (entry.live) items.emplace_back(entry, covers_);
            else gone.push_back(entry.id);
            receipts.push_back(queued);
        }
        if (auto s = index_->index(items); !s) return std::unexpected(JobError(s.error()));
        if (auto s = index_->remove(gone); !s) return std::unexpected(JobError(s.error()));
        if (auto s = store_->dequeue(receipts); !s) return std::unexpected(JobError(s.error()));
        handled += static_cast<std::int64_t>(rows->size());
        if (jobID && std::chrono::steady_clock::now() - lastReport >= reportSpacing) {
            (void)jobs_->progress(*jobID, handled);
            lastReport = std::chrono::steady_clock::now();
        }
        std::this_thread::yield();
    }
}

// The count only picks the quiet or the job form (500 rows are quiet, 501 run as a job) and gives
// the job its total. drain goes on until the queue is empty, so it may handle more rows than were
// counted.
void SpotlightIndexer::updateQueued() {
    if (!index_) return;
    auto count = store_->queuedCount();
    if (!count || *count <= 0) return;
    const auto halted = halt_.get_token();
    if (*count <= quietLimit) {
        auto handled = drain(std::nullopt, halted);
        // A pass stopped because the engine is ending leaves its rows queued and records nothing.
        if (!handled && handled.error().cancelled) return;
        if (!handled) {
            (void)store_->recordError(handled.error().message);
            return;
        }
        (void)store_->finishUpdate(clock_.wallTime());
        return;
    }
    // Only a successful update marks the index as caught up; a failed one leaves its message in the state row.
    std::optional<std::string> failure;
    bool finished = false;
    auto ran = jobs_->run(updateTitle, *count, [&](std::int64_t jobID, std::stop_token jobStop) -> JobResult {
        EitherStop either(halted, jobStop);
        auto handled = drain(jobID, either.token());
        if (!handled) {
            // Cancellation isn't kept as a failure, so a stopped update records no error and the
            // remaining rows wait in the queue.
            if (!handled.error().cancelled) failure = handled.error().message;
            return std::unexpected(handled.error());
        }
        finished = true;
        return countDetail(*handled, "1 book updated in desktop search", " books updated in desktop search");
    });
    if (failure) {
        (void)store_->recordError(*failure);
        return;
    }
    if (ran && finished) (void)store_->finishUpdate(clock_.wallTime());
}

libraryfs::SpotlightSetup live(std::shared_ptr<libraryfs::SpotlightIndexing> index,
                               std::optional<std::chrono::steady_clock::duration> startsAfter,
                               std::chrono::steady_clock::duration settle, SpotlightIndexer::Clock clock) {
    libraryfs::SpotlightSetup setup;
    setup.index = std::move(index);
    // Without an index there is no start delay, yet the factory below still gives an indexer,
    // whose rebuild answers unavailable.
    setup.startsAfter = setup.index ? startsAfter : std::nullopt;
    setup.settle = settle;
    setup.indexer = [clock = std::move(clock)](const libraryfs::SpotlightSetup::Context& context) {
        // Must be owned by a shared_ptr: start and rebuild use weak_from_this, which would
        // otherwise give an empty pointer and make their callbacks do nothing.
        return std::make_shared<SpotlightIndexer>(context, clock);
    };
    return setup;
}

}  // namespace tomery::spotlight
