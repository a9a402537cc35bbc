#pragma once
// The tool "destructive_action": the four changes that can't be undone, each behind a check the agent must pass:
// emptying Recently Deleted (the number of books there now), restoring a backup (a preview call, then a confirmed
// one; the app quits and restores at its next launch), removing a person and forgetting a device (the exact name).
#include "Assistant/AssistantServices.hpp"
#include "Assistant/JSON.hpp"
#include "Assistant/Tool.hpp"
#include "Catalog/Records/CatalogBackup.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tomery::catalog {
class TaskGroup;
}

namespace tomery::assistant {

// The backups previewed in this run of the app, each with the size and modification time its file had then: a
// confirmed restore holds only for the backup as it was previewed. Lives in memory only; thread-safe.
class PreviewedRestores {
public:
    // What a previewed backup's file looked like.
    struct Stamp {
        std::int64_t size = 0;
        std::filesystem::file_time_type modified;
        bool operator==(const Stamp&) const = default;
    };
    // The file's stamp now; none when it can't be read.
    static std::optional<Stamp> stampOf(const std::filesystem::path& file);

    // Remembers the backup's name with its file's stamp now (a later preview replaces it).
    void preview(const catalog::CatalogBackup& backup);
    // Whether the backup was previewed and its file is still as it was then.
    bool holds(const catalog::CatalogBackup& backup) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Stamp> names_;
};

struct DestructiveActions {
    static constexpr std::array<std::string_view, 4> names = {"empty_recently_deleted", "restore_backup",
                                                              "remove_person", "forget_device"};
};

Tool destructiveActionTool(const AssistantServices& services, std::shared_ptr<PreviewedRestores> previewed);

// {"backup": file name, "madeAt", "books" (null when unknown), "bytes"}.
JSON backupJSON(const catalog::CatalogBackup& backup);
// Waits one second on the boot-time clock, then calls `quit`; as a task of `tasks`, so the caller returns at once.
// Stopping the group cuts the wait short and quits then. Without a group it quits at once.
void quitAfterPause(catalog::TaskGroup* tasks, std::function<void()> quit);

}  // namespace tomery::assistant
