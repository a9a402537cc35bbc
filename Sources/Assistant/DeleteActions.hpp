#pragma once
// book_action's delete (to where the setting deleteTo says, with an undo receipt), undo_delete (by that receipt,
// while the app runs) and put_back (out of Recently Deleted), through the library's BookDeleter.
#include "Assistant/Arguments.hpp"
#include "Assistant/AssistantServices.hpp"
#include "Assistant/JSON.hpp"
#include "Assistant/Receipts.hpp"
#include "Assistant/ToolFailure.hpp"

#include <expected>

namespace tomery::assistant {

std::expected<JSON, ToolFailure> deleteBooksAction(const Arguments& arguments, const AssistantServices& services,
                                                   DeletionReceipts& receipts);
std::expected<JSON, ToolFailure> undoDeleteAction(const Arguments& arguments, const AssistantServices& services,
                                                  DeletionReceipts& receipts);
std::expected<JSON, ToolFailure> putBackAction(const Arguments& arguments, const AssistantServices& services);

}  // namespace tomery::assistant
