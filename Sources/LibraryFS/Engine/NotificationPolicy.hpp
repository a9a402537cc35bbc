#pragma once
// Which events become a user notice and with which text: finished jobs, read states a device or sync changed,
// and new volumes of followed series. Pure values and functions; posting is the app's job.
#include "Catalog/Records/ReadStateChange.hpp"
#include "Catalog/Records/SeriesRelease.hpp"
#include "Catalog/Stores/JobStore.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::libraryfs {

struct NotificationPolicy {
    enum class ImportNotice { activityBar, notification };
    enum class Kind { importing, deviceSync, markedRead, newRelease, releaseCheck, other };
    enum class Destination { importHistory, library, following };

    struct Post {
        Kind kind = Kind::other;
        std::string text;
        std::vector<catalog::ReadStateChange> readChanges;
        std::optional<std::string> series;
        bool operator==(const Post&) const = default;
    };

    static constexpr double defaultLongJobSeconds = 60;
    // Titles of the jobs that count as imports.
    static constexpr std::array<std::string_view, 2> importJobTitles = {"Adding books", "Importing Calibre library"};
    static constexpr std::string_view releaseCheckJobTitle = "Checking for New Releases";

    ImportNotice importNotice = ImportNotice::activityBar;
    bool notifyLongJobs = true;
    bool notifyDevice = false;
    double longJobSeconds = defaultLongJobSeconds;

    bool operator==(const NotificationPolicy&) const = default;

    static Kind kindOfJob(std::string_view title);
    static Destination destination(Kind kind);

    std::optional<Post> jobPost(const catalog::JobEnd& end, bool appIsActive) const;
    static std::optional<Post> markedReadPost(const std::vector<catalog::ReadStateChange>& changes, bool wanted);
    static std::vector<Post> releasePosts(const std::vector<catalog::ReleaseNotice>& notices, bool wanted,
                                          std::string_view today, const std::string& locale = {});
    static std::optional<Post> releasePost(const catalog::ReleaseNotice& notice, std::string_view today,
                                           const std::string& locale = {});
    // "2026-03" gives "March 2026" and "2026-03-05" "Mar 5, 2026" in American English; a year alone or an
    // unreadable text comes back unchanged. `locale` is an ICU locale id; empty means the user's locale.
    static std::string releaseDateText(std::string_view date, const std::string& locale = {});

    // The changes as JSON, or none for an empty list.
    static std::optional<std::string> encodeReadChanges(const std::vector<catalog::ReadStateChange>& changes);
    // Anything unreadable gives no changes.
    static std::vector<catalog::ReadStateChange> decodeReadChanges(std::string_view bytes);
};

// Raw values: "activityBar"/"notification"; "import", "device", "read", "release", "releaseCheck", "other";
// "importHistory", "library", "following". Decoding any other text gives none.
std::string_view rawValue(NotificationPolicy::ImportNotice value);
std::string_view rawValue(NotificationPolicy::Kind value);
std::string_view rawValue(NotificationPolicy::Destination value);
std::optional<NotificationPolicy::ImportNotice> importNoticeFromRaw(std::string_view raw);
std::optional<NotificationPolicy::Kind> kindFromRaw(std::string_view raw);
std::optional<NotificationPolicy::Destination> destinationFromRaw(std::string_view raw);

}  // namespace tomery::libraryfs
