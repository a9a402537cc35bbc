/*
 * Deletes selected books, undoes a deletion by its receipt number, and puts books back. Deleting
 * and putting back take their ids from the shared selection helpers with opposite demands: one
 * refuses books already in Recently Deleted, the other refuses books that aren't there. A
 * deletion's receipt is kept in the DeletionReceipts passed in and its number goes into the
 * answer; undoing takes the receipt out by that number. All three refuse at once when there is no
 * deleter.
 */
#include "Assistant/DeleteActions.hpp"

#include "Assistant/BookActionTool.hpp"
#include "Assistant/BookSelector.hpp"
#include "Assistant/ChangeReplies.hpp"
#include "LibraryFS/Files/BookDeleter.hpp"
#include "Metadata/WallClock.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tomery::assistant {

namespace {

const char* const deletingFeature = "Deleting";

constexpr const char* trashNote =
    "The files went to the file manager's Trash and the books left the catalog. undo_delete with this receipt brings them back "
    "while Tomery runs.";
constexpr const char* recentlyDeletedNote =
    "In Recently Deleted for 30 days: put_back restores them, or undo_delete with this receipt.";

// The books now in Recently Deleted whose files couldn't be moved there (a read-only library, say) and stay where
// they were, with the reason their folder gives when it can't be written.
std::pair<std::vector<std::int64_t>, std::string> filesLeftInPlace(const libraryfs::BookDeleter& deleter,
                                                                   const std::vector<std::int64_t>& ids) {
    std::vector<std::int64_t> stayed;
    std::string reason;
    for (const auto id : ids) {
        auto files = deleter.books()->files(id);
        // A book whose files can't be read is passed over. This check only adds a note about a
        // deletion that has already happened, so it doesn't turn it into a failure.
        if (!files) continue;
        // The closing slash keeps one id from matching another that starts with the same digits:
        // without it, the folder of book 12 would also match files of book 123. Both paths are
        // normalised as text, without touching the disk.
        std::string inside = (deleter.folder() / std::to_string(id)).lexically_normal().string() + "/";
        const auto outside = std::ranges::find_if(*files, [&](const catalog::BookFileInfo& file) {
            return !std::filesystem::path(file.path).lexically_normal().string().starts_with(inside);
        });
        if (outside == files->end()) continue;
        stayed.push_back(id);
        // Moving a file out of a folder needs write permission on that folder, so the parent is
        // tested, not the file. Only the first reason found is kept, and it stays empty when the
        // folders tested are writable.
        if (reason.empty() && ::access(std::filesystem::path(outside->path).parent_path().c_str(), W_OK) != 0)
            reason = std::strerror(errno);
    }
    return {std::move(stayed), std::move(reason)};
}

}  // namespace

std::expected<JSON, ToolFailure> deleteBooksAction(const Arguments& arguments, const AssistantServices& services,
                                                   DeletionReceipts& receipts) {
    if (!services.deleter) return std::unexpected(notAvailable(deletingFeature));
    auto ids = selectedLiveBookIDs(arguments, services, BookActions::bookLimit);
    if (!ids) return std::unexpected(ids.error());
    // An empty selection, such as a "where" that matches nothing with an "expect" of 0, is
    // answered without calling the deleter, and so without a receipt.
    if (ids->empty()) return JSON::object({{"deleted", JSON(JSON::Array{})}, {"notDeleted", JSON(JSON::Array{})}});

    auto receipt = services.deleter->deleteBooks(*ids, metadata::secondsNow());
    if (!receipt) return std::unexpected(failureOf(receipt.error()));
    std::vector<std::int64_t> notDeleted;
    // Whatever was asked for but isn't in the receipt is reported as not deleted: asking for 1, 2,
    // 3 and getting a receipt for 1, 3 gives 2.
    for (const auto id : *ids)
        if (std::ranges::find(receipt->ids, id) == receipt->ids.end()) notDeleted.push_back(id);
    JSON::Object reply{{"deleted", idArray(receipt->ids)}, {"notDeleted", idArray(notDeleted)}};
    // With nothing deleted there is nothing to undo, so no receipt is stored and no destination is
    // named.
    if (receipt->isEmpty()) return JSON(std::move(reply));

    const bool toTrash = receipt->destination == catalog::DeleteDestination::trash;
    reply.emplace("wentTo", toTrash ? "trash" : "recently_deleted");
    reply.emplace("note", toTrash ? trashNote : recentlyDeletedNote);
    // Only books sent to Recently Deleted are checked, since their files are expected in that
    // folder. The deletion still counts for the books listed here.
    if (!toTrash)
        if (auto [stayed, reason] = filesLeftInPlace(*services.deleter, receipt->ids); !stayed.empty()) {
            reply.emplace("filesNotMoved", idArray(stayed));
            reply.emplace("problem", fmt::format("The files of {} couldn't be moved to Recently Deleted{}; they stay "
                                                 "where they were, and the books are in Recently Deleted.",
                                                 stayed.size() == 1 ? std::string("1 book")
                                                                    : std::to_string(stayed.size()) + " books",
                                                 reason.empty() ? std::string() : ": " + reason));
        }
    // This has to stay last: the move gives the receipt away, and the lines above read its ids and
    // destination.
    reply.emplace("receipt", receipts.store(std::move(*receipt)));
    return JSON(std::move(reply));
}

std::expected<JSON, ToolFailure> undoDeleteAction(const Arguments& arguments, const AssistantServices& services,
                                                  DeletionReceipts& receipts) {
    if (!services.deleter) return std::unexpected(notAvailable(deletingFeature));
    auto number = arguments.requiredInteger("receipt");
    if (!number) return std::unexpected(number.error());
    // The receipt is taken out before the undo runs, and the copy held here supplies the ids for
    // the answer.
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
    // Uses the selection that accepts deleted books, because those are the ones wanted here.
    auto selection = selectedBookIDs(arguments, services, BookActions::bookLimit);
    if (!selection) return std::unexpected(selection.error());
    // Putting back is all or nothing. If 4 and 7 are chosen and only 4 is in Recently Deleted, the
    // call is refused naming 7, and the deleter isn't called.
    std::vector<std::int64_t> live;
    for (const auto id : selection->ids)
        if (!selection->deleted.contains(id)) live.push_back(id);
    if (!live.empty())
        return std::unexpected(
            ToolFailure{idListText(live) + " aren't in Recently Deleted. Nothing was changed."});
    // An empty selection skips the deleter and is answered with an empty array.
    if (!selection->ids.empty())
        if (auto put = services.deleter->putBack(selection->ids); !put) return std::unexpected(failureOf(put.error()));
    return JSON::object({{"putBack", idArray(selection->ids)}});
}

}  // namespace tomery::assistant
