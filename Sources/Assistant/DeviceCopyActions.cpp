/*
 * Turns two requests about a device's books into calls on the device store and the sender. Copying
 * settles which books, then which device, then whose books they are, and changes nothing until all
 * three are settled. A device found in the connected map gets its books from a background task
 * that outlives the call; one not found there is handled inside the call, so the reply can list
 * what was queued. Cancelling works on the stored waiting list alone and doesn't need the sender.
 */
#include "Assistant/DeviceCopyActions.hpp"

#include "Assistant/BookActionTool.hpp"
#include "Assistant/BookSelector.hpp"
#include "Assistant/ChangeReplies.hpp"
#include "Assistant/TomeryTools.hpp"
#include "LibraryFS/Files/DeviceSender.hpp"
#include "Metadata/WallClock.hpp"

namespace tomery::assistant {

namespace {

constexpr const char* consentNote =
    "These books belong to someone, but not to the device's owner. Nothing was copied. Ask the user, then call "
    "again with allow_others.";

ToolFailure noSuchDevice(std::int64_t id) { return ToolFailure{"There is no device " + std::to_string(id) + "."}; }

}  // namespace

std::expected<JSON, ToolFailure> copyToDeviceAction(const Arguments& arguments, const AssistantServices& services) {
    if (!services.sender) return std::unexpected(notAvailable("Device copies", true));
    auto selected = selectedLiveBookIDs(arguments, services, BookActions::bookLimit);
    if (!selected) return std::unexpected(selected.error());
    const auto& ids = *selected;

    auto connected = TomeryTools::connectedDeviceRecords(services);
    if (!connected) return std::unexpected(failureOf(connected.error()));
    auto given = arguments.integer("device_id");
    if (!given) return std::unexpected(given.error());
    // A given device_id wins whatever is plugged in: with 7 given and only 3 connected, device 7
    // is used. Without an id the one connected device is taken, and with none or several the call
    // refuses, since picking one would be a guess.
    std::int64_t deviceID = 0;
    if (*given)
        deviceID = **given;
    else if (connected->size() == 1)
        deviceID = connected->begin()->first;
    else if (connected->empty())
        return std::unexpected(ToolFailure{
            "No device is plugged in. Give a device_id (SELECT id, name FROM devices), and the books wait for it."});
    else
        return std::unexpected(ToolFailure{"Several devices are plugged in (status lists them). Give a device_id."});

    auto device = services.devices->device(deviceID);
    if (!device) return std::unexpected(failureOf(device.error()));
    if (!*device) return std::unexpected(noSuchDevice(deviceID));
    const auto& record = **device;
    // Comes after the device lookup, so an unknown device is reported even when the selection is
    // empty.
    if (ids.empty()) return JSON::object({{"books", 0}, {"started", false}});

    auto others = services.devices->booksOwnedByOthers(ids, deviceID);
    if (!others) return std::unexpected(failureOf(others.error()));
    auto allow = arguments.boolean("allow_others");
    if (!allow) return std::unexpected(allow.error());
    const bool confirmed = allow->value_or(false);
    // Without consent the call ends here for the whole selection: if two of ten books belong to
    // others, none of the ten is copied, and the reply names those two.
    if (!others->empty()) {
        if (!confirmed)
            return JSON::object({{"needsConfirmation", true},
                                 {"device", record.name},
                                 {"othersBooks", idArray(*others)},
                                 {"note", consentNote}});
        auto give = arguments.boolean("give_to_owner");
        if (!give) return std::unexpected(give.error());
        // Touches only the others' books, and only when the device has a person to add as an
        // owner. It runs before the copy, so a failure here means no copy is started.
        if (give->value_or(false) && record.personID) {
            auto batch = services.people->recordOwnerBatch(*others, {*record.personID}, catalog::OwnerChange::add,
                                                           catalog::OwnerSource::assistant, std::nullopt,
                                                           metadata::secondsNow());
            if (!batch) return std::unexpected(failureOf(batch.error()));
        }
    }

    const auto mounted = connected->find(deviceID);
    if (mounted == connected->end()) {
        // Passes no volume, since none is mounted for this device. Any outcome other than queued
        // is answered with an empty list.
        auto sent = services.sender->copyToDevice(ids, deviceID, std::nullopt, confirmed);
        if (!sent) return std::unexpected(failureOf(sent.error()));
        const bool queued = sent->kind == libraryfs::DeviceSender::Sent::Kind::queued;
        return JSON::object({{"device", record.name},
                             {"connected", false},
                             {"queued", queued ? idArray(sent->books) : JSON(JSON::Array{})}});
    }
    // The task holds its own copy of the ids and the volume, because the call returns while it may
    // still be running. The copy's result is dropped, so "started" says nothing about whether the
    // books arrived.
    services.tasks->start("copy_to_device", [sender = services.sender, ids, deviceID, volume = mounted->second,
                                             confirmed](std::stop_token stop) {
        (void)sender->copyToDevice(ids, deviceID, volume, confirmed, stop);
    });
    return JSON::object({{"started", true},
                         {"device", record.name},
                         {"connected", true},
                         {"books", static_cast<std::int64_t>(ids.size())}});
}

std::expected<JSON, ToolFailure> cancelWaitingCopiesAction(const Arguments& arguments,
                                                           const AssistantServices& services) {
    auto deviceID = arguments.requiredInteger("device_id");
    if (!deviceID) return std::unexpected(deviceID.error());
    auto device = services.devices->device(*deviceID);
    if (!device) return std::unexpected(failureOf(device.error()));
    if (!*device) return std::unexpected(noSuchDevice(*deviceID));
    auto selection = selectedBookIDs(arguments, services, BookActions::bookLimit);
    if (!selection) return std::unexpected(selection.error());
    if (auto removed = services.devices->unqueueBook(selection->ids, *deviceID); !removed)
        return std::unexpected(failureOf(removed.error()));
    // Read back after the removal, so the reply shows what the device still waits for: with 3, 5
    // and 8 queued, cancelling 5 answers 3 and 8.
    auto waiting = services.devices->queuedBookIDs(*deviceID);
    if (!waiting) return std::unexpected(failureOf(waiting.error()));
    return JSON::object({{"device", *deviceID}, {"stillWaiting", idArray(*waiting)}});
}

}  // namespace tomery::assistant
