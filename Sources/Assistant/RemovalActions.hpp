#pragma once
// destructive_action's remove_person and forget_device: each reads its record by id first and goes on only when
// the call repeats the record's current name exactly, as a check that the id is the one meant.
#include "Assistant/Arguments.hpp"
#include "Assistant/AssistantServices.hpp"
#include "Assistant/JSON.hpp"
#include "Assistant/ToolFailure.hpp"

#include <expected>

namespace tomery::assistant {

// {"removed": person id, "name"}: the person's books stay, their devices are kept with no owner.
std::expected<JSON, ToolFailure> removePersonAction(const Arguments& arguments, const AssistantServices& services);
// {"forgot": device id, "name"}: its file list, waiting copies and copy records go; reading progress stays.
std::expected<JSON, ToolFailure> forgetDeviceAction(const Arguments& arguments, const AssistantServices& services);

}  // namespace tomery::assistant
