#pragma once
// book_action's read-state actions: mark_read, mark_reading and mark_unread set a state by hand, follow_devices
// gives books back to the progress devices report, undo_read_state writes the states from before back by the
// receipt a change answered with.
#include "Assistant/Arguments.hpp"
#include "Assistant/AssistantServices.hpp"
#include "Assistant/JSON.hpp"
#include "Assistant/Receipts.hpp"
#include "Assistant/ToolFailure.hpp"
#include "Catalog/Records/ReadState.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::assistant {

// "unread", "reading" or "read".
std::string_view readStateWord(catalog::ReadState state);
// `reply` with "changed" (the asked ids that have a snapshot, in asked order), "unchanged" (the others) and, when
// some book changed, "receipt": the number the snapshots were stored under.
JSON readStateReply(const std::vector<std::int64_t>& asked, std::vector<catalog::ReadStateSnapshot> before,
                    ReadStateReceipts& receipts, JSON::Object reply);
// A JSON object keyed by book id in decimal.
JSON jsonObjectByID(const std::map<std::int64_t, std::string>& texts);

std::expected<JSON, ToolFailure> markReadStateAction(const Arguments& arguments, const AssistantServices& services,
                                                     ReadStateReceipts& receipts, catalog::ReadState state);
std::expected<JSON, ToolFailure> followDevicesAction(const Arguments& arguments, const AssistantServices& services,
                                                     ReadStateReceipts& receipts);
std::expected<JSON, ToolFailure> undoReadStateAction(const Arguments& arguments, const AssistantServices& services,
                                                     ReadStateReceipts& receipts);

}  // namespace tomery::assistant
