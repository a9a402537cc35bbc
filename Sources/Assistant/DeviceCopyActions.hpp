#pragma once
// book_action's copy_to_device (now to a plugged-in e-reader, on the engine's background tasks, else onto its
// waiting list; books of other people only after the user agreed) and cancel_waiting_copies.
#include "Assistant/Arguments.hpp"
#include "Assistant/AssistantServices.hpp"
#include "Assistant/JSON.hpp"
#include "Assistant/ToolFailure.hpp"

#include <expected>

namespace tomery::assistant {

std::expected<JSON, ToolFailure> copyToDeviceAction(const Arguments& arguments, const AssistantServices& services);
std::expected<JSON, ToolFailure> cancelWaitingCopiesAction(const Arguments& arguments,
                                                           const AssistantServices& services);

}  // namespace tomery::assistant
