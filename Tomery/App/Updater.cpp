/*
 * Runs at most one feed check at a time on a worker thread and brings the outcome back to the GUI
 * thread, where `checked` is emitted. The constructor settles whether this launch may check; the
 * timer and direct requests then both go through check(). checking_ and asked_ are read and
 * written on the GUI thread alone, so they need no lock, and the worker gets its own copies of the
 * feed and version.
 */
#include "Updater.hpp"

#include <QMetaObject>

namespace tomery::app {

Updater::Updater(const LaunchOptions& options, std::string bundledFeed, std::string currentVersion, QObject* parent)
    : QObject(parent), bundledFeed_(std::move(bundledFeed)), currentVersion_(std::move(currentVersion)) {
    if (options.updateFeed && platform::UpdateFeed::isAllowedAddress(*options.updateFeed))
        launchFeed_ = options.updateFeed;
    // Without a feed there is nothing to check.
    controller_ = (launchFeed_.has_value() || options.isOrdinary()) && feed().has_value();
    // The timer starts with the first delay and changes to the regular interval when it first
    // fires: given 1 minute and 24 hours, the second check comes 24 hours after the first.
    connect(&schedule_, &QTimer::timeout, this, [this] {
        schedule_.setInterval(every_);
        check(true);
    });
}

Updater::~Updater() {
    if (worker_.joinable()) {
        worker_.request_stop();
        worker_.join();
    }
}

std::optional<std::string> Updater::feed() const {
    if (launchFeed_) return launchFeed_;
    if (!bundledFeed_.empty()) return bundledFeed_;
    return std::nullopt;
}

void Updater::startSchedule(std::chrono::milliseconds first, std::chrono::milliseconds every) {
    if (!controller_) return;
    every_ = every;
    schedule_.start(first);
}

void Updater::check(bool scheduled) {
    if (!controller_) return;
    if (checking_) {
        // Asked for while the schedule's check runs: that check's answer is shown as the person's.
        if (!scheduled) asked_ = true;
        return;
    }
    checking_ = true;
    asked_ = false;
    // checking_ is cleared by a call the previous worker queued as its last step, so this join has
    // next to nothing to wait for.
    if (worker_.joinable()) worker_.join();
    worker_ = std::jthread([this, feed = feed(), current = currentVersion_, scheduled](std::stop_token stop) {
        Result result;
        result.scheduled = scheduled;
        if (!feed) {
            result.message = "This build of Tomery has no update feed.";
        } else if (auto entry = platform::UpdateFeed::fetch(*feed, stop)) {
            result.kind = platform::UpdateFeed::isNewer(entry->version, current) ? Result::Kind::newer
                                                                                  : Result::Kind::upToDate;
            result.version = entry->version;
            result.page = entry->page;
        } else {
            result.message = entry.error();
        }
        // A stopped check posts nothing, because the object is being destroyed.
        if (stop.stop_requested()) return;
        QMetaObject::invokeMethod(this, [this, result]() mutable {
            checking_ = false;
            if (asked_) result.scheduled = false;
            asked_ = false;
            emit checked(result);
        }, Qt::QueuedConnection);
    });
}

}  // namespace tomery::app
