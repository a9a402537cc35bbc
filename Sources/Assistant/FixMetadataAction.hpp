#pragma once
// book_action's fix_metadata: asks the AI fixer to identify books and correct their details, as the job "Fixing
// metadata with AI" on the engine's background tasks; the call answers as soon as the work is started.
#include "Assistant/Arguments.hpp"
#include "Assistant/AssistantServices.hpp"
#include "Assistant/JSON.hpp"
#include "Assistant/ToolFailure.hpp"

#include <expected>

namespace tomery::assistant {

std::expected<JSON, ToolFailure> fixMetadataAction(const Arguments& arguments, const AssistantServices& services);

}  // namespace tomery::assistant
