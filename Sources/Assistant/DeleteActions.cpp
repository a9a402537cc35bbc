#include "Assistant/DeleteActions.hpp"

#include "Assistant/BookActionTool.hpp"
#include "Assistant/BookSelector.hpp"
#include "Assistant/ChangeReplies.hpp"
#include "LibraryFS/Files/BookDeleter.hpp"
#include "Metadata/WallClock.hpp"

#include <algorithm>

namespace tomery::assistant {

namespace {

const char* const deletingFeature = "Deleting";

constexpr const char* trashNote =
    "The files went to the file manager's Trash and the books left the catalog. undo_delete with this receipt brings them back "
    "while Tomery runs.";
constexpr const char* recentlyDeletedNote =
    "In Recently Deleted for 30 days: put_back restores them, or undo_delete with this receipt.";

}  // namespace

std::expected<JSON, ToolFailure> deleteBooksAction(const Arguments& arguments, const AssistantServices& services,
                                                   DeletionReceipts& receipts) {
    if (!services.deleter) return std::unexpected(notAvailable(deletingFeature));
    auto ids = selectedLiveBookIDs(arguments, services, BookActions::bookLimit);
    if (!ids) return std::unexpected(ids.error());
    if (ids->empty()) return JSON::object({{"deleted", JSON(JSON::Array{})}, {"notDeleted", JSON(JSON::Array{})}});

    auto receipt = services.deleter->deleteBooks(*ids, metadata::secondsNow());
    if (!receipt) return std::unexpected(failureOf(receipt.error()));
    std::vector<std::int64_t> notDeleted;
    for (const auto id : *ids)
        if (std::ranges::find(receipt->ids, id) == receipt->ids.end()) notDeleted.push_back(id);
    JSON::Object reply{{"deleted", idArray(receipt->ids)}, {"notDeleted", idArray(notDeleted)}};
    if (receipt->isEmpty()) return JSON(std::move(reply));

    const bool toTrash = receipt->destination == catalog::DeleteDestination::trash;
    reply.emplace("wentTo", toTrash ? "trash" : "recently_deleted");
    reply.emplace("note", toTrash ? trashNote : recentlyDeletedNote);
    reply.emplace("receipt", receipts.store(std::move(*receipt)));
    return JSON(std::move(reply));
}

std::expected<JSON, ToolFailure> undoDeleteAction(const Arguments& arguments, const AssistantServices& services,
                                                  DeletionReceipts& receipts) {
    if (!services.deleter) return std::unexpected(notAvailable(deletingFeature));
    auto number = arguments.requiredInteger("receipt");
    if (!number) return std::unexpected(number.error());
    auto receipt = receipts.take(*number);
    if (!receipt)
        return std::unexpected(ToolFailure{"No receipt " + std::to_string(*number) +
                                           ": it was used, or Tomery quit since. Books in Recently Deleted can still "
                                           "be put back."});
    if (auto undone = services.deleter->undo(*receipt); !undone) return std::unexpected(failureOf(undone.error()));
    return JSON::object({{"restored", idArray(receipt->ids)}});
}

std::expected<JSON, ToolFailure> putBackAction(const Arguments& arguments, const AssistantServices& services) {
    if (!services.deleter) return std::unexpected(notAvailable("Put Back"));
    auto selection = selectedBookIDs(arguments, services, BookActions::bookLimit);
    if (!selection) return std::unexpected(selection.error());
    std::vector<std::int64_t> live;
    for (const auto id : selection->ids)
        if (!selection->deleted.contains(id)) live.push_back(id);
    if (!live.empty())
        return std::unexpected(
            ToolFailure{idListText(live) + " aren't in Recently Deleted. Nothing was changed."});
    if (!selection->ids.empty())
        if (auto put = services.deleter->putBack(selection->ids); !put) return std::unexpected(failureOf(put.error()));
    return JSON::object({{"putBack", idArray(selection->ids)}});
}

}  // namespace tomery::assistant
