/*
 * Gives an assistant one tool for adding or changing a person, renaming a device and setting whose
 * device it is. The tool's run function looks the action up by its position in a fixed list and
 * passes the arguments to one handler. Handlers read their arguments, change the catalog through
 * the stores in services and answer with JSON. The first refusal or store error ends the call and
 * is returned as a ToolFailure. Nothing is kept here between calls.
 */
#include "Assistant/PeopleAndDevicesTool.hpp"

#include "Assistant/ChangeReplies.hpp"
#include "Assistant/Schema.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Stores/DeviceStore.hpp"
#include "Catalog/Stores/PeopleStore.hpp"
#include "Metadata/WallClock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tomery::assistant {

namespace {

// The order matters: the positions are the case numbers in run(). The schema takes its list of
// choices from here, but the description and the unknown-action message spell the names out and
// must be changed by hand.
constexpr std::array<std::string_view, 4> actions = {"add_person", "update_person", "rename_device",
                                                     "set_device_owner"};

const char* const description =
    "Does what Settings \u203A People and Settings \u203A Devices do. add_person: someone to keep books for (name, "
    "likes); they don't use Tomery. update_person: renames person_id, or changes what they like to read; only the "
    "fields given change. rename_device: the name Tomery shows for device_id. set_device_owner: whose device_id is "
    "(person_id null: nobody's); the first time it gets an owner, books it held that are in Tomery and belong to "
    "nobody become that person's, if Settings \u203A Devices says so. Read people, devices and what they hold with "
    "query. Removing a person or forgetting a device is destructive_action.";

// Only action is marked as required, because what else is needed depends on it. A rename_device
// call without a name meets this list and is refused later, in renameDevice.
JSON inputSchema() {
    return Schema::object(
        JSON::object(
            {{"action", Schema::string("add_person, update_person, rename_device or set_device_owner.",
                                       std::vector<std::string>(actions.begin(), actions.end()))},
             {"person_id", Schema::nullable(Schema::integer(
                               "people.id. For update_person; for set_device_owner, or null for nobody."))},
             {"device_id", Schema::integer("devices.id, for rename_device and set_device_owner.")},
             {"name", Schema::string("For add_person and update_person: their name, unique in Tomery. For "
                                     "rename_device: the new name.")},
             {"likes", Schema::string("For add_person and update_person: what they like to read, in a sentence or "
                                      "two.")}}),
        {"action"});
}

JSON personJSON(const catalog::Person& person) {
    return JSON::object({{"id", person.id}, {"name", person.name}, {"likes", person.likes}});
}

ToolFailure noPerson(std::int64_t id) { return ToolFailure{fmt::format("There is no person {}.", id)}; }
ToolFailure noDevice(std::int64_t id) { return ToolFailure{fmt::format("There is no device {}.", id)}; }

std::expected<JSON, ToolFailure> addPerson(const Arguments& arguments, const AssistantServices& services) {
    auto name = arguments.requiredString("name");
    if (!name) return std::unexpected(name.error());
    // There are two layers: the outer one holds a refusal, the inner one is empty when no text was
    // given. Here that becomes an empty string, while updatePerson passes the empty value on.
    auto likes = arguments.string("likes");
    if (!likes) return std::unexpected(likes.error());
    auto person = services.people->addPerson(*name, likes->value_or(""), metadata::secondsNow());
    if (!person) return std::unexpected(failureOf(person.error()));
    return personJSON(*person);
}

// Name and likes go to the store as optionals, so a field left out stays distinct from one given
// as empty text.
std::expected<JSON, ToolFailure> updatePerson(const Arguments& arguments, const AssistantServices& services) {
    auto id = arguments.requiredInteger("person_id");
    if (!id) return std::unexpected(id.error());
    auto name = arguments.string("name");
    if (!name) return std::unexpected(name.error());
    auto likes = arguments.string("likes");
    if (!likes) return std::unexpected(likes.error());
    if (auto updated = services.people->updatePerson(*id, *name, *likes); !updated)
        return std::unexpected(failureOf(updated.error()));
    // Reads the person back, so the reply shows what is stored, including a field this call didn't
    // give.
    auto person = services.people->person(*id);
    if (!person) return std::unexpected(failureOf(person.error()));
    if (!*person) return std::unexpected(noPerson(*id));
    return personJSON(**person);
}

std::expected<JSON, ToolFailure> renameDevice(const Arguments& arguments, const AssistantServices& services) {
    auto id = arguments.requiredInteger("device_id");
    if (!id) return std::unexpected(id.error());
    // Checked before the name is read, so an unknown device is reported even if the name is
    // missing too.
    auto device = services.devices->device(*id);
    if (!device) return std::unexpected(failureOf(device.error()));
    if (!*device) return std::unexpected(noDevice(*id));
    auto name = arguments.requiredString("name");
    if (!name) return std::unexpected(name.error());
    if (auto renamed = services.devices->renameDevice(*id, *name); !renamed)
        return std::unexpected(failureOf(renamed.error()));
    auto after = services.devices->device(*id);
    if (!after) return std::unexpected(failureOf(after.error()));
    // If the device is no longer there on the second read, the reply has an empty name instead of
    // a failure.
    return JSON::object({{"id", *id}, {"name", *after ? (*after)->name : std::string()}});
}

std::expected<JSON, ToolFailure> setDeviceOwner(const Arguments& arguments, const AssistantServices& services) {
    auto id = arguments.requiredInteger("device_id");
    if (!id) return std::unexpected(id.error());
    auto device = services.devices->device(*id);
    if (!device) return std::unexpected(failureOf(device.error()));
    if (!*device) return std::unexpected(noDevice(*id));
    // Null is a real choice here, so leaving person_id out must not pass for it. With device_id 4
    // alone the call is refused; with device_id 4 and person_id null, device 4 ends up with no
    // owner.
    if (!arguments.values.contains("person_id"))
        return std::unexpected(
            Arguments::refusal("person_id", "\u201D is required: a person's id, or null for nobody."));
    auto personID = arguments.integer("person_id");
    if (!personID) return std::unexpected(personID.error());
    // Looks the person up before anything is written, so an unknown id leaves the device's owner
    // as it was. Null skips the check.
    if (*personID) {
        auto person = services.people->person(**personID);
        if (!person) return std::unexpected(failureOf(person.error()));
        if (!*person) return std::unexpected(noPerson(**personID));
    }
    auto settings = services.settings->settings();
    if (!settings) return std::unexpected(failureOf(settings.error()));
    // Read anew at each call, so a change in Settings counts from the next call on. It is passed
    // along as a permission, and the store works out which books are given.
    const bool assignUnowned = settings->value(catalog::SettingKeys::deviceAssignOwners());
    auto batch = services.devices->assignPerson(*id, *personID, assignUnowned, metadata::secondsNow());
    if (!batch) return std::unexpected(failureOf(batch.error()));
    // "gave" is null when the store returned no batch, so no books changed hands in this call.
    return JSON::object(
        {{"device", *id},
         {"owner", *personID ? JSON(**personID) : JSON()},
         {"gave", *batch ? JSON::object({{"batchID", (*batch)->id}, {"summary", (*batch)->summary}}) : JSON()}});
}

std::expected<JSON, ToolFailure> run(const Arguments& arguments, const AssistantServices& services) {
    auto action = arguments.requiredString("action");
    if (!action) return std::unexpected(action.error());
    // An unknown name gives 4, one past the last action, and so reaches the default case.
    switch (peopleAndDevicesActionIndex(*action)) {
    case 0:
        return addPerson(arguments, services);
    case 1:
        return updatePerson(arguments, services);
    case 2:
        return renameDevice(arguments, services);
    case 3:
        return setDeviceOwner(arguments, services);
    default:
        return std::unexpected(ToolFailure{fmt::format(
            "Unknown action \u201C{}\u201D: add_person, update_person, rename_device, set_device_owner.", *action)});
    }
}

}  // namespace

// Compares exactly, capitals included: "rename_device" gives 2. A name that isn't in the list
// gives the list's size, so callers must check the result before using it as an index.
std::size_t peopleAndDevicesActionIndex(std::string_view action) {
    return static_cast<std::size_t>(std::ranges::find(actions, action) - actions.begin());
}

Tool peopleAndDevicesTool(const AssistantServices& services) {
    Tool tool;
    tool.name = "people_and_devices";
    tool.title = "People and devices";
    tool.description = description;
    tool.input = inputSchema();
    tool.readOnly = false;
    tool.destructive = true;
    tool.idempotent = false;
    tool.openWorld = false;
    // Captures services by value, so the tool can be kept after the reference passed in is gone.
    tool.run = [services](const Arguments& arguments) { return run(arguments, services); };
    return tool;
}

}  // namespace tomery::assistant
