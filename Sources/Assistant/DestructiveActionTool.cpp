/*
 * Defines one tool with four actions that can't be undone and sends each call to the handler for
 * its action name. Emptying Recently Deleted needs the current number of books as a check, and
 * restoring a backup needs an earlier call that previewed the same file. A PreviewedRestores
 * object, shared by copies of the tool and guarded by a mutex, carries that preview from one call
 * to the next. The restore itself isn't done here: it is scheduled with the backup store, and then
 * the app is asked to quit.
 */
#include "Assistant/DestructiveActionTool.hpp"

#include "Assistant/ChangeReplies.hpp"
#include "Assistant/RemovalActions.hpp"
#include "Assistant/Schema.hpp"
#include "Catalog/Queries/LibraryQueries.hpp"
#include "Catalog/Stores/BackupStore.hpp"
#include "Catalog/Stores/BookStore.hpp"
#include "Catalog/Threads/TaskGroup.hpp"
#include "LibraryFS/Files/BookDeleter.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>

namespace tomery::assistant {

namespace {

namespace fs = std::filesystem;

// The agent chooses actions and arguments from this text, so a change to the checks in the
// handlers needs a matching change here.
const char* const description =
    "empty_recently_deleted: removes every book in Recently Deleted and its files for good, as Empty\u2026 does; "
    "expect must be the number of books in it now. restore_backup: without confirm, lists the catalog backups, or "
    "with backup says what restoring it replaces; then backup with confirm: true quits Tomery and restores it at the "
    "next launch, as Restore\u2026 does; book files on disk are not touched. remove_person: removes person_id, with "
    "name as a check; their books stay, and stay with anyone else they belong to; their devices are kept with no "
    "owner; you can't remove yourself. forget_device: forgets device_id (name as a check): what it held and what was "
    "waiting for it; nothing on the device changes and recorded reading progress stays. None of these can be "
    "undone: ask the user first.";

const char* const previewFirst =
    "Call restore_backup with this backup and without confirm first, to see what it replaces.";

// Only "action" is required, because each other argument belongs to particular actions; the
// handlers check for those they need. The allowed values come from the same list that the
// unknown-action refusal prints.
JSON inputSchema() {
    return Schema::object(
        JSON::object(
            {{"action", Schema::string("empty_recently_deleted, restore_backup, remove_person or forget_device.",
                                       std::vector<std::string>(DestructiveActions::names.begin(),
                                                                DestructiveActions::names.end()))},
             {"person_id", Schema::integer("For remove_person: people.id.")},
             {"device_id", Schema::integer("For forget_device: devices.id.")},
             {"name", Schema::string("For remove_person and forget_device: the person's or device's exact name, as "
                                     "a check.")},
             {"expect", Schema::integer("For empty_recently_deleted: how many books are in Recently Deleted now.", 0)},
             {"backup", Schema::string("For restore_backup: the backup's name, as the list gives it.")},
             {"confirm", Schema::boolean("For restore_backup: true to quit and restore, after a call without it named "
                                         "the backup.")}}),
        {"action"});
}

// The fraction of a second is kept here; utcTimeText drops it when the time is written.
double secondsOf(std::chrono::system_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

std::expected<JSON, ToolFailure> emptyRecentlyDeleted(const Arguments& arguments, const AssistantServices& services) {
    if (!services.deleter) return std::unexpected(notAvailable("Deleting"));
    auto expect = arguments.integer("expect");
    if (!expect) return std::unexpected(expect.error());
    // A missing number is refused rather than taken as 0, since 0 is itself a valid expectation.
    if (!*expect)
        return std::unexpected(ToolFailure{"\u201Cexpect\u201D is required: the number of books in Recently Deleted "
                                           "now (status shows it)."});
    // The books counted are the books removed: one deleted after this read stays for a later call.
    auto counted = services.books->deletedBefore(std::nullopt);
    if (!counted) return std::unexpected(failureOf(counted.error()));
    // Made signed so that it compares with the signed "expect" without mixing signs.
    const auto n = static_cast<std::int64_t>(counted->size());
    if (n != **expect)
        return std::unexpected(ToolFailure{fmt::format(
            "Recently Deleted holds {} books, not the {} expected. Nothing was removed.", n, **expect)});
    // Reached only when 0 was expected and 0 found, so the deleter isn't called.
    if (n == 0) return JSON::object({{"removed", 0}});
    if (auto emptied = services.deleter->emptyRecentlyDeleted(*counted); !emptied)
        return std::unexpected(failureOf(emptied.error()));
    // Counted afresh after the removal. If 3 books were counted and another was deleted meanwhile,
    // the answer can say removed 3, left 1.
    auto after = services.queries->counts();
    if (!after) return std::unexpected(failureOf(after.error()));
    return JSON::object({{"removed", n}, {"left", after->recentlyDeleted}});
}

// Works in three stages chosen by the arguments: no "backup" lists the backups, "backup" alone
// shows what a restore replaces and remembers the file, and "backup" with confirm: true schedules
// the restore and quits. Only the last stage schedules anything.
std::expected<JSON, ToolFailure> restoreBackup(const Arguments& arguments, const AssistantServices& services,
                                               PreviewedRestores& previewed) {
    if (!services.backups) return std::unexpected(notAvailable("Backups", true));
    // Held for the whole call, because the iterator found below points into it.
    const auto backups = services.backups->backups();
    auto counts = services.queries->counts();
    if (!counts) return std::unexpected(failureOf(counts.error()));
    auto name = arguments.string("backup");
    if (!name) return std::unexpected(name.error());
    if (!*name) {
        JSON::Array list;
        for (const auto& backup : backups) list.push_back(backupJSON(backup));
        return JSON::object({{"backups", JSON(std::move(list))}, {"booksNow", counts->books}});
    }
    // The name is compared with the file names of the listed backups and must match exactly. The
    // path used later comes from the list, never from the argument.
    const auto found = std::ranges::find_if(
        backups, [&](const catalog::CatalogBackup& backup) { return backup.url.filename().string() == **name; });
    if (found == backups.end())
        return std::unexpected(ToolFailure{
            fmt::format("No backup is named \u201C{}\u201D. Call without backup for the list.", **name)});
    auto confirm = arguments.boolean("confirm");
    if (!confirm) return std::unexpected(confirm.error());
    // An absent confirm counts as false, so leaving it out can only preview.
    if (!confirm->value_or(false)) {
        // Remembers the file as it is now, which is what the confirming call is checked against.
        previewed.preview(*found);
        return JSON::object(
            {{"backup", backupJSON(*found)},
             {"booksNow", counts->books},
             {"replaces", fmt::format("Every change to the catalog since {} leaves it: books added, edits, deletions, "
                                      "AI fixes and reading places. The catalog now is kept beside the backups. Book "
                                      "files on disk are not touched. Tomery quits and restores at its next launch.",
                                      utcTimeText(secondsOf(found->madeAt)))},
             {"next", "Call again with confirm: true to quit and restore."}});
    }
    // Refuses a confirm with no preview before it, and also one whose file has changed in size or
    // modification time since the preview.
    if (!previewed.holds(*found)) return std::unexpected(ToolFailure{previewFirst});
    // Scheduling has to succeed before the quit is requested; if it fails, the app keeps running
    // and the caller gets the reason.
    if (auto scheduled = services.backups->scheduleRestore(found->url); !scheduled)
        return std::unexpected(failureOf(scheduled.error()));
    quitAfterPause(services.tasks.get(), services.quit);
    return JSON::object(
        {{"restoring", **name}, {"quitting", true}, {"note", "Tomery quits now and restores at its next launch."}});
}

std::expected<JSON, ToolFailure> run(const Arguments& arguments, const AssistantServices& services,
                                     PreviewedRestores& previewed) {
    auto action = arguments.requiredString("action");
    if (!action) return std::unexpected(action.error());
    const std::string& name = *action;
    // The names tested here must stay in step with DestructiveActions::names, which feeds both the
    // schema and the refusal below.
    if (name == "empty_recently_deleted") return emptyRecentlyDeleted(arguments, services);
    if (name == "restore_backup") return restoreBackup(arguments, services, previewed);
    if (name == "remove_person") return removePersonAction(arguments, services);
    if (name == "forget_device") return forgetDeviceAction(arguments, services);
    return std::unexpected(ToolFailure{
        fmt::format("Unknown action \u201C{}\u201D: {}.", name, fmt::join(DestructiveActions::names, ", "))});
}

}  // namespace

// Size and modification time stand in for the file's content, which spares reading the whole
// backup. The error_code overloads report failure without throwing, and a file that can't be
// examined, such as one since removed, gives no stamp.
std::optional<PreviewedRestores::Stamp> PreviewedRestores::stampOf(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error) return std::nullopt;
    const auto modified = fs::last_write_time(file, error);
    if (error) return std::nullopt;
    return Stamp{static_cast<std::int64_t>(size), modified};
}

void PreviewedRestores::preview(const catalog::CatalogBackup& backup) {
    // Taken before the lock, so the mutex isn't held during disk access.
    const auto stamp = stampOf(backup.url);
    std::lock_guard lock(mutex_);
    // A new preview of the same name replaces the old stamp. If the file can't be stamped, any
    // earlier entry is dropped, so a later confirm is refused.
    if (stamp)
        names_.insert_or_assign(backup.url.filename().string(), *stamp);
    else
        names_.erase(backup.url.filename().string());
}

bool PreviewedRestores::holds(const catalog::CatalogBackup& backup) const {
    const auto stamp = stampOf(backup.url);
    std::lock_guard lock(mutex_);
    const auto found = names_.find(backup.url.filename().string());
    // True only when the file can be stamped now, was previewed, and both stamps agree. A backup
    // previewed at 900 bytes and now 950 fails. The stamp is tested first because the last
    // comparison dereferences it. The entry stays, so asking doesn't use the preview up.
    return stamp && found != names_.end() && found->second == *stamp;
}

// "books" is null when the backup carries no count, which keeps an unknown number apart from 0.
JSON backupJSON(const catalog::CatalogBackup& backup) {
    return JSON::object({{"backup", backup.url.filename().string()},
                         {"madeAt", utcTimeText(secondsOf(backup.madeAt))},
                         {"books", backup.books ? JSON(*backup.books) : JSON()},
                         {"bytes", backup.size}});
}

void quitAfterPause(catalog::TaskGroup* tasks, std::function<void()> quit) {
    // Without a quit function nothing happens here; a restore already scheduled stays scheduled.
    if (!quit) return;
    // With no task group there is nothing to wait on, so the quit runs at once on the calling
    // thread.
    if (!tasks) {
        quit();
        return;
    }
    // A stop of the group cuts the pause short; the quit still comes, since the restore is already asked for.
    tasks->start("quit after restore", [quit = std::move(quit)](std::stop_token stop) {
        // The pause of up to a second gives the tool's answer time to go out before the app quits.
        catalog::TaskGroup::sleepCountingSuspend(std::chrono::seconds(1), stop);
        quit();
    });
}

Tool destructiveActionTool(const AssistantServices& services, std::shared_ptr<PreviewedRestores> previewed) {
    Tool tool;
    tool.name = "destructive_action";
    tool.title = "Actions that can't be undone";
    tool.description = description;
    tool.input = inputSchema();
    tool.readOnly = false;
    tool.destructive = true;
    tool.idempotent = false;
    tool.openWorld = false;
    // The lambda holds its own copy of services and a share of previewed, so both outlive this
    // function, and copies of the tool see the same previews. previewed must not be null, since
    // each run dereferences it.
    tool.run = [services, previewed](const Arguments& arguments) { return run(arguments, services, *previewed); };
    return tool;
}

}  // namespace tomery::assistant
