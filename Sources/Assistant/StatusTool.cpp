/*
 * Answers one call with a snapshot of live state and library counts as a single JSON object.
 * `make` binds the services into a tool whose `run` calls `statusReply`. That reads the connected
 * devices, the counts, the settings and then the screen, and the first of these reads to fail ends
 * the reply with its error, so no half-filled answer goes out. A volume that can't be measured is
 * no such failure: its sizes become null.
 */
#include "Assistant/StatusTool.hpp"

#include "Assistant/AssistantScreen.hpp"
#include "Assistant/ChangeReplies.hpp"
#include "Assistant/Schema.hpp"
#include "Assistant/ShownScreen.hpp"
#include "Assistant/TomeryTools.hpp"
#include "Catalog/Queries/LibraryQueries.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/DeviceStore.hpp"

#include <sys/statvfs.h>

namespace tomery::assistant {

namespace {

// An empty optional becomes JSON null rather than 0, so an unmeasured volume isn't mistaken for a
// full one.
JSON optionalNumber(std::optional<std::int64_t> value) { return value ? JSON(*value) : JSON(); }

std::expected<JSON, ToolFailure> statusReply(const AssistantServices& services) {
    auto records = TomeryTools::connectedDeviceRecords(services);
    if (!records) return std::unexpected(failureOf(records.error()));
    JSON::Array devices;
    for (const auto& [id, mounted] : *records) {  // the map is in ascending id order
        const auto [free, total] = StatusTool::capacities(mounted.root);
        // The mounted device doesn't carry the catalog's name for it, so the row is read by id. If
        // that read finds no row, the volume's own name stands in.
        auto record = services.devices->device(id);
        if (!record) return std::unexpected(failureOf(record.error()));
        devices.push_back(JSON::object({{"id", id},
                                        {"name", *record ? (*record)->name : mounted.volumeName()},
                                        {"model", mounted.model},
                                        {"path", mounted.root.string()},
                                        {"freeBytes", optionalNumber(free)},
                                        {"totalBytes", optionalNumber(total)}}));
    }
    auto counts = services.queries->counts();
    if (!counts) return std::unexpected(failureOf(counts.error()));
    auto settings = services.settings->settings();
    if (!settings) return std::unexpected(failureOf(settings.error()));
    const auto backup = settings->value(catalog::SettingKeys::latestBackup());

    // Each stays null when there is no screen service, or when that service reports no window or
    // no reader.
    JSON libraryWindow, reader;
    if (services.screen) {
        const auto screen = services.screen->currentScreen();
        if (screen.window) {
            auto window = windowJSON(*screen.window, services);
            if (!window) return std::unexpected(window.error());
            libraryWindow = *window;
        }
        if (screen.reader) reader = readerJSON(*screen.reader);
    }
    JSON::Array jobs;
    for (const auto& job : counts->runningJobs) jobs.push_back(jobJSON(job));
    return JSON::object(
        {{"libraryWindow", libraryWindow},
         {"reader", reader},
         {"books", counts->books},
         {"missingFiles", counts->missing},
         {"recentlyDeleted", counts->recentlyDeleted},
         {"series", counts->series},
         {"tags", counts->tags},
         {"fixesToReview", counts->fixesToReview},
         {"runningJobs", JSON(std::move(jobs))},
         {"connectedDevices", JSON(std::move(devices))},
         {"latestBackup", backup.isRecorded()
                              ? JSON::object({{"madeAt", utcTimeText(backup.madeAt)}, {"bytes", backup.size}})
                              : JSON()},
         {"filesWaitingForMoveBooks", settings->hasPendingChanges()}});
}

}  // namespace

std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> StatusTool::capacities(
    const std::filesystem::path& root) {
    struct statvfs volume {};
    // On failure both optionals come back empty together; a size is never given without the other.
    if (::statvfs(root.c_str(), &volume) != 0) return {};
    // `f_bavail` and `f_blocks` are counted in units of `f_frsize`; `f_bsize` serves only when
    // that is 0. Everything is widened to 64 bits before multiplying: 1,000 blocks of 4,096 bytes
    // give 4,096,000.
    const auto unit = static_cast<std::int64_t>(volume.f_frsize ? volume.f_frsize : volume.f_bsize);
    // `f_bavail` leaves out blocks reserved for the superuser, so total minus free can be more
    // than the files really take up.
    return {static_cast<std::int64_t>(volume.f_bavail) * unit, static_cast<std::int64_t>(volume.f_blocks) * unit};
}

Tool StatusTool::make(const AssistantServices& services) {
    Tool tool;
    tool.name = "status";
    tool.title = "Tomery status";
    tool.description = "What SQL can't show: the devices plugged in now (devices.id) and their free space, jobs "
                       "running now, the latest backup, whether file settings are waiting for Move Books, and what "
                       "Tomery's library window and reader show. Also the library's counts.";
    tool.input = Schema::object(JSON(JSON::Object{}));
    tool.readOnly = true;
    tool.destructive = false;
    tool.idempotent = true;
    tool.openWorld = false;
    // The services are captured by value because `run` is called after `make` has returned, when
    // its reference may be gone.
    tool.run = [services](const Arguments&) { return statusReply(services); };
    return tool;
}

}  // namespace tomery::assistant
