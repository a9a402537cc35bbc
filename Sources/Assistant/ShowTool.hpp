#pragma once
// The show tool: drives what Tomery draws as clicks would (the front library window's place, search, sort,
// grouping, layout, inspector, history and selection, another window, the reader's pages) and answers with what the
// screen shows afterwards, with a note where the place refused an asked sort, grouping or layout. It never changes
// the library. `parseShowRequest` reads the arguments in a fixed order and checks the named place exists before
// anything is shown; the first refusal ends the call.
#include "Assistant/AssistantServices.hpp"
#include "Assistant/ShownScreen.hpp"
#include "Assistant/Tool.hpp"

#include <expected>
#include <string>
#include <vector>

namespace tomery::assistant {

std::expected<ShowRequest, ToolFailure> parseShowRequest(const Arguments& arguments, const AssistantServices& services,
                                                         const std::vector<std::string>& paneNames);

Tool showTool(const AssistantServices& services);

}  // namespace tomery::assistant
