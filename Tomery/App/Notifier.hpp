#pragma once
// Turns ended jobs, books marked read and newly found volumes into notices, as the notification policy and the
// person's notification preferences say, and hands them to the poster. Outside a person's launch it also keeps the
// list of what it posted. A click on a notice opens the place it is about; Undo restores the read states it
// reports. GUI thread only.
#include "Tomery/Common/LaunchOptions.hpp"
#include "NotificationPoster.hpp"
#include "Platform/PreferenceStore.hpp"

#include "Catalog/Stores/ReadStateStore.hpp"
#include "Catalog/Threads/SerialExecutor.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tomery::app {

class Notifier {
public:
    using MakePoster = std::function<std::unique_ptr<NotificationPoster>()>;
    using IsActive = std::function<bool()>;
    using ShowFollowing = std::function<void(std::optional<std::string> series)>;

    // `workers` runs the Undo writes, one at a time.
    Notifier(const LaunchOptions& options, platform::PreferenceStore& preferences, MakePoster makePoster,
             IsActive appIsActive, ShowFollowing showFollowing, std::function<void()> activate,
             std::shared_ptr<catalog::Executor> workers);

    // Called once by the first library window: how to open the import history, where Undo writes.
    void attach(std::function<void()> openImportHistory, std::shared_ptr<catalog::ReadStateStore> readStates);

    void postJobEnd(const catalog::JobEnd& end);
    void postReadChanges(const std::vector<catalog::ReadStateChange>& changes);
    void postReleases(const std::vector<catalog::ReleaseNotice>& notices);
    // A device step that failed after its window went (a copy request): the store's description as it stands.
    void postDeviceProblem(const std::string& description);

    // A click on a notice.
    void opened(libraryfs::NotificationPolicy::Destination destination, std::optional<std::string> series);
    // Undo on a read-state notice: writes the before-states back off the GUI thread; `done` (if given) runs on the
    // worker once the write has ended.
    void undo(std::vector<catalog::ReadStateChange> changes, std::function<void()> done = {});

    const std::vector<std::string>& posted() const { return posted_; }

private:
    void post(const libraryfs::NotificationPolicy::Post& post);

    LaunchOptions options_;
    platform::PreferenceStore& preferences_;
    MakePoster makePoster_;
    IsActive appIsActive_;
    ShowFollowing showFollowing_;
    std::function<void()> activate_;
    std::unique_ptr<NotificationPoster> poster_;
    std::function<void()> openImportHistory_;
    std::shared_ptr<catalog::ReadStateStore> readStates_;
    std::vector<std::string> posted_;
    catalog::SerialExecutor writes_;
};

}  // namespace tomery::app
