/*
 * Checks an update feed on a worker thread and reports the outcome through the checked signal. The
 * worker gets its own copies of the feed and version, fetches and compares, then queues the Result
 * back to this object's thread. checking_ is cleared by that queued call, so one check runs at a
 * time.
 */
#include "Updater.hpp"

#include <QMetaObject>

namespace tomery::app {

Updater::Updater(const LaunchOptions& options, std::string bundledFeed, std::string currentVersion, QObject* parent)
    : QObject(parent), bundledFeed_(std::move(bundledFeed)), currentVersion_(std::move(currentVersion)) {
    // An address that isn't allowed leaves launchFeed_ empty, so feed() falls back to the bundled
    // one.
    if (options.updateFeed && platform::UpdateFeed::isAllowedAddress(*options.updateFeed))
        launchFeed_ = options.updateFeed;
    controller_ = launchFeed_.has_value() || options.isOrdinary();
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

void Updater::check() {
    if (!controller_ || checking_) return;
    checking_ = true;
    // A finished thread stays joinable. checking_ was cleared by a call the old worker queued as
    // its last step, so this join hardly waits.
    if (worker_.joinable()) worker_.join();
    worker_ = std::jthread([this, feed = feed(), current = currentVersion_](std::stop_token stop) {
        Result result;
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
        if (stop.stop_requested()) return;
        QMetaObject::invokeMethod(this, [this, result] {
            checking_ = false;
            emit checked(result);
        }, Qt::QueuedConnection);
    });
}

}  // namespace tomery::app
