#pragma once
// The tool "book_action": what the library window's Book menu does to books, one action per call. Most actions
// name books through the selector; each hands its call to its handler (DeleteActions, FixMetadataAction,
// DeviceCopyActions, SendToKindleAction, OwnerActions, ReadStateActions). The tool holds the two receipt stores
// its delete and read-state actions share for as long as the tool list lives.
#include "Assistant/AssistantServices.hpp"
#include "Assistant/Receipts.hpp"
#include "Assistant/ShownScreen.hpp"
#include "Assistant/Tool.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace tomery::assistant {

struct BookActions {
    // The most books one call names: most actions, send_to_kindle, open and show_in_finder.
    static constexpr std::int64_t bookLimit = 500;
    static constexpr std::int64_t sendLimit = 200;
    static constexpr std::int64_t openLimit = 50;
    // Every action, in the order the schema and the refusal of an unknown action list them.
    static constexpr std::array<std::string_view, 16> names = {
        "delete",     "undo_delete",    "put_back",  "fix_metadata", "copy_to_device",  "cancel_waiting_copies",
        "send_to_kindle", "set_owners", "undo_owner_change", "open", "show_in_finder", "mark_read",
        "mark_reading", "mark_unread", "follow_devices", "undo_read_state"};
};

Tool bookActionTool(const AssistantServices& services, std::shared_ptr<DeletionReceipts> deletions,
                    std::shared_ptr<ReadStateReceipts> readStates);

// open and show_in_finder act through the screen bridge on at most 50 books; without one both refuse before reading
// any argument. open refuses books in Recently Deleted, then an unknown "how" (open when none is given); no books:
// {"opened": false} or {"shown": false}, the screen untouched.
std::expected<OpenHow, ToolFailure> parseOpenHow(std::string_view text);
std::expected<JSON, ToolFailure> openAction(const Arguments& arguments, const AssistantServices& services);
std::expected<JSON, ToolFailure> showInFinderAction(const Arguments& arguments, const AssistantServices& services);

}  // namespace tomery::assistant
