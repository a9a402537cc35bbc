/*
 * Sets books' read states, hands them back to device progress, or restores earlier ones. The two
 * changing actions take the same path: check that the store is there, resolve the selected books,
 * write, then pass the snapshots the store returned to readStateReply. That files them in the
 * shared `receipts` and answers with a number, which undoReadStateAction later trades for the
 * snapshots to restore. A book counts as changed only if the store returned a snapshot for it.
 */
#include "Assistant/ReadStateActions.hpp"

#include "Assistant/BookActionTool.hpp"
#include "Assistant/BookSelector.hpp"
#include "Assistant/ChangeReplies.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Stores/ReadStateStore.hpp"
#include "Metadata/WallClock.hpp"

#include <set>

namespace tomery::assistant {

namespace {

const char* const readStateFeature = "Read state";

}  // namespace

std::string_view readStateWord(catalog::ReadState state) {
    switch (state) {
    case catalog::ReadState::unread:
        return "unread";
    case catalog::ReadState::reading:
        return "reading";
    case catalog::ReadState::read:
        return "read";
    }
    // Reached only by a value outside the enum. The switch has no default, so compilers that check
    // switches over enums can point out a state added later.
    return "unread";
}

JSON readStateReply(const std::vector<std::int64_t>& asked, std::vector<catalog::ReadStateSnapshot> before,
                    ReadStateReceipts& receipts, JSON::Object reply) {
    // The ids are collected first because `before` is moved into the receipt further down.
    std::set<std::int64_t> changedIDs;
    for (const auto& snapshot : before) changedIDs.insert(snapshot.bookID);
    std::vector<std::int64_t> changed, unchanged;
    // Walking `asked` keeps its order: for 7, 3, 9 with snapshots of 9 and 7, changed is 7, 9 and
    // unchanged is 3.
    for (const auto id : asked) (changedIDs.contains(id) ? changed : unchanged).push_back(id);
    reply.insert_or_assign("changed", idArray(changed));
    reply.insert_or_assign("unchanged", idArray(unchanged));
    // With nothing changed there is nothing to undo, and an empty receipt would push out one of
    // the 20 kept.
    if (!before.empty()) reply.insert_or_assign("receipt", receipts.store(std::move(before)));
    return JSON(std::move(reply));
}

JSON jsonObjectByID(const std::map<std::int64_t, std::string>& texts) {
    JSON::Object members;
    // JSON member names must be strings, hence the id as text: {"12": "read"}.
    for (const auto& [id, text] : texts) members.emplace(std::to_string(id), text);
    return JSON(std::move(members));
}

std::expected<JSON, ToolFailure> markReadStateAction(const Arguments& arguments, const AssistantServices& services,
                                                     ReadStateReceipts& receipts, catalog::ReadState state) {
    if (!services.readStates) return std::unexpected(notAvailable(readStateFeature));
    auto ids = selectedLiveBookIDs(arguments, services, BookActions::bookLimit);
    if (!ids) return std::unexpected(ids.error());
    // Returns the snapshots from before the change, which are what an undo needs.
    auto before = services.readStates->setByHand(*ids, state, metadata::secondsNow());
    if (!before) return std::unexpected(failureOf(before.error()));
    return readStateReply(*ids, std::move(*before), receipts, {{"state", readStateWord(state)}});
}

std::expected<JSON, ToolFailure> followDevicesAction(const Arguments& arguments, const AssistantServices& services,
                                                     ReadStateReceipts& receipts) {
    if (!services.readStates) return std::unexpected(notAvailable(readStateFeature));
    auto ids = selectedLiveBookIDs(arguments, services, BookActions::bookLimit);
    if (!ids) return std::unexpected(ids.error());
    auto settings = services.settings->settings();
    if (!settings) return std::unexpected(failureOf(settings.error()));
    // The threshold is read on each call, so a changed setting counts from the next one.
    const double threshold = settings->value(catalog::SettingKeys::readThreshold());
    auto before = services.readStates->deriveFromProgress(*ids, metadata::secondsNow(), threshold);
    if (!before) return std::unexpected(failureOf(before.error()));
    std::vector<std::int64_t> written;
    // `before` holds the old states, while the reply must show what was derived, so the books
    // written are read again. The ids are taken here because `before` is moved away in the last
    // line.
    for (const auto& snapshot : *before) written.push_back(snapshot.bookID);
    auto now = services.readStates->snapshots(written);
    if (!now) return std::unexpected(failureOf(now.error()));
    std::map<std::int64_t, std::string> states;
    for (const auto& snapshot : *now) states.emplace(snapshot.bookID, std::string(readStateWord(snapshot.state)));
    return readStateReply(*ids, std::move(*before), receipts, {{"states", jsonObjectByID(states)}});
}

std::expected<JSON, ToolFailure> undoReadStateAction(const Arguments& arguments, const AssistantServices& services,
                                                     ReadStateReceipts& receipts) {
    if (!services.readStates) return std::unexpected(notAvailable(readStateFeature));
    auto number = arguments.requiredInteger("receipt");
    if (!number) return std::unexpected(number.error());
    // take removes the receipt before restore runs, so a second call with the same number gets the
    // refusal below. So does a number that newer receipts pushed out: storing receipt 21 drops
    // receipt 1.
    auto snapshots = receipts.take(*number);
    if (!snapshots)
        return std::unexpected(ToolFailure{"No receipt " + std::to_string(*number) +
                                           ": it was used, or Tomery quit since. Set the state again with mark_read, "
                                           "mark_reading or mark_unread."});
    if (auto restored = services.readStates->restore(*snapshots); !restored)
        return std::unexpected(failureOf(restored.error()));
    std::vector<std::int64_t> ids;
    for (const auto& snapshot : *snapshots) ids.push_back(snapshot.bookID);
    return JSON::object({{"restored", idArray(ids)}});
}

}  // namespace tomery::assistant
