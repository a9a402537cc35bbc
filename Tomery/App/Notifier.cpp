/*
 * Builds notices from events and sends them through one private post(). Job ends, read changes and
 * releases first pass the notification policy with preferences read at that moment, so a changed
 * setting counts from the next event; device problems skip the policy. The poster is made by
 * attach() or by an earlier post. Clicks and Undo come back through opened() and undo(), which use
 * what attach() stored.
 */
#include "Notifier.hpp"

#include <chrono>
#include <ctime>

namespace tomery::app {

using libraryfs::NotificationPolicy;

namespace {

std::string today() {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

}  // namespace

Notifier::Notifier(const LaunchOptions& options, platform::PreferenceStore& preferences, MakePoster makePoster,
                   IsActive appIsActive, ShowFollowing showFollowing, std::function<void()> activate,
                   std::shared_ptr<catalog::Executor> workers)
    : options_(options),
      preferences_(preferences),
      makePoster_(std::move(makePoster)),
      appIsActive_(std::move(appIsActive)),
      showFollowing_(std::move(showFollowing)),
      activate_(std::move(activate)),
      writes_(std::move(workers)) {}

void Notifier::attach(std::function<void()> openImportHistory, std::shared_ptr<catalog::ReadStateStore> readStates) {
    openImportHistory_ = std::move(openImportHistory);
    readStates_ = std::move(readStates);
    if (!poster_) poster_ = makePoster_();
}

void Notifier::post(const NotificationPolicy::Post& post) {
    // Recorded before the poster is asked for, so the list holds the notice even when makePoster_
    // gives none; the factory is then asked again at the next notice.
    if (!options_.isOrdinary()) posted_.push_back(std::string(rawValue(post.kind)) + ": " + post.text);
    if (!poster_) poster_ = makePoster_();
    if (poster_) poster_->post(post);
}

void Notifier::postJobEnd(const catalog::JobEnd& end) {
    NotificationPolicy policy;
    bool active = appIsActive_ ? appIsActive_() : true;
    // The override counts only with a data directory: "--notify-background 5" then treats the app
    // as inactive, whatever the callback said, and sets longJobSeconds to 5.
    if (options_.dataDirectory && options_.notifyInBackgroundAfter) {
        active = false;
        policy.longJobSeconds = *options_.notifyInBackgroundAfter;
    }
    policy.importNotice = libraryfs::importNoticeFromRaw(preferences_.text("importNotice").value_or(""))
                              .value_or(NotificationPolicy::ImportNotice::activityBar);
    policy.notifyLongJobs = preferences_.boolean("notifyLongJobs").value_or(true);
    policy.notifyDevice = preferences_.boolean("notifyDevice").value_or(false);
    if (auto notice = policy.jobPost(end, active)) post(*notice);
}

void Notifier::postReadChanges(const std::vector<catalog::ReadStateChange>& changes) {
    if (auto notice = NotificationPolicy::markedReadPost(changes, preferences_.boolean("notifyMarkedRead").value_or(true)))
        post(*notice);
}

void Notifier::postDeviceProblem(const std::string& description) {
    post({NotificationPolicy::Kind::deviceSync, description, {}, {}});
}

void Notifier::postReleases(const std::vector<catalog::ReleaseNotice>& notices) {
    for (const auto& notice : NotificationPolicy::releasePosts(
             notices, preferences_.boolean("notifyNewReleases").value_or(true), today()))
        post(notice);
}

void Notifier::opened(NotificationPolicy::Destination destination, std::optional<std::string> series) {
    // Runs ahead of the destination's own action, and for the library destination it is all that
    // happens.
    if (activate_) activate_();
    switch (destination) {
    case NotificationPolicy::Destination::importHistory:
        if (openImportHistory_) openImportHistory_();
        break;
    case NotificationPolicy::Destination::library:
        break;
    case NotificationPolicy::Destination::following:
        if (showFollowing_) showFollowing_(std::move(series));
        break;
    }
}

void Notifier::undo(std::vector<catalog::ReadStateChange> changes, std::function<void()> done) {
    if (!readStates_) return;
    // The task holds its own share of the store and doesn't capture the notifier. `done` runs
    // after undoChanges returns, whatever result it gives.
    writes_.post([store = readStates_, changes = std::move(changes), done = std::move(done)] {
        (void)store->undoChanges(changes);
        if (done) done();
    });
}

}  // namespace tomery::app
