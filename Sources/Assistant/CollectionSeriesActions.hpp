#pragma once
// library_action's smart-collection and series actions: save, edit and delete a collection as the collection sheet
// does; follow and unfollow a series and check for its new volumes as the Following place does.
#include "Assistant/Arguments.hpp"
#include "Assistant/AssistantServices.hpp"
#include "Assistant/JSON.hpp"
#include "Assistant/ToolFailure.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tomery::assistant {

// save_collection, edit_collection or delete_collection.
std::expected<JSON, ToolFailure> collectionAction(std::string_view action, const Arguments& arguments,
                                                  const AssistantServices& services);
// follow_series, unfollow_series or check_releases.
std::expected<JSON, ToolFailure> followAction(std::string_view action, const Arguments& arguments,
                                              const AssistantServices& services);
// {"id", "name", "query", "booksListed"}: the count is what the collection shows now.
std::expected<JSON, ToolFailure> collectionJSON(std::int64_t id, const std::string& name, const std::string& query,
                                                const AssistantServices& services);

}  // namespace tomery::assistant
