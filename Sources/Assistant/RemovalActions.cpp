/*
 * Removes a person or forgets a device in the same steps: read the id, load the record, compare
 * the name sent with the stored one, and only then call the store to remove. The returns before
 * that last step come after reads alone.
 */
#include "Assistant/RemovalActions.hpp"

#include "Assistant/ChangeReplies.hpp"
#include "Catalog/Stores/DeviceStore.hpp"
#include "Catalog/Stores/PeopleStore.hpp"

#include <fmt/format.h>

namespace tomery::assistant {

std::expected<JSON, ToolFailure> removePersonAction(const Arguments& arguments, const AssistantServices& services) {
    auto id = arguments.requiredInteger("person_id");
    if (!id) return std::unexpected(id.error());
    // Two layers: the outer one is a failed read, the inner one is empty when no person has this
    // id.
    auto person = services.people->person(*id);
    if (!person) return std::unexpected(failureOf(person.error()));
    if (!*person) return std::unexpected(ToolFailure{fmt::format("There is no person {}.", *id)});
    auto name = arguments.string("name");
    if (!name) return std::unexpected(name.error());
    // Copied before the removal, as the reply still names the person afterwards.
    const std::string current = (*person)->name;
    // The comparison is exact: "anna" does not pass for "Anna". The refusal quotes the stored
    // name, which shows whose id was sent.
    if (*name != current)
        return std::unexpected(ToolFailure{fmt::format(
            "\u201Cname\u201D must be theirs, \u201C{}\u201D, as a check. Nobody was removed.", current)});
    if (auto removed = services.people->removePerson(*id); !removed)
        return std::unexpected(failureOf(removed.error()));
    return JSON::object({{"removed", *id}, {"name", current}});
}

std::expected<JSON, ToolFailure> forgetDeviceAction(const Arguments& arguments, const AssistantServices& services) {
    auto id = arguments.requiredInteger("device_id");
    if (!id) return std::unexpected(id.error());
    auto device = services.devices->device(*id);
    if (!device) return std::unexpected(failureOf(device.error()));
    if (!*device) return std::unexpected(ToolFailure{fmt::format("There is no device {}.", *id)});
    auto name = arguments.string("name");
    if (!name) return std::unexpected(name.error());
    const std::string current = (*device)->name;
    // Upper and lower case and spaces count here too.
    if (*name != current)
        return std::unexpected(ToolFailure{fmt::format(
            "\u201Cname\u201D must be the device's, \u201C{}\u201D, as a check. Nothing was forgotten.", current)});
    if (auto forgot = services.devices->forgetDevice(*id); !forgot) return std::unexpected(failureOf(forgot.error()));
    return JSON::object({{"forgot", *id}, {"name", current}});
}

}  // namespace tomery::assistant
