#pragma once
// book_action's set_owners (one undoable owner batch of source assistant) and undo_owner_change (the batch named,
// or the latest one the assistant made).
#include "Assistant/Arguments.hpp"
#include "Assistant/AssistantServices.hpp"
#include "Assistant/JSON.hpp"
#include "Assistant/ToolFailure.hpp"

#include <expected>

namespace tomery::assistant {

std::expected<JSON, ToolFailure> setOwnersAction(const Arguments& arguments, const AssistantServices& services);
std::expected<JSON, ToolFailure> undoOwnerChangeAction(const Arguments& arguments, const AssistantServices& services);

}  // namespace tomery::assistant
