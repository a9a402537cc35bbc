/*
 * Carries out two assistant requests on the owners of books: changing them and undoing such a
 * change. A change is checked in full first, from the book selection to the person ids, and then
 * handed to the people store as one batch. The reply gives that batch's id, which the undo action
 * accepts as batch_id; without one it takes the assistant's latest batch. Failures come back as
 * values, and the first one ends the action.
 */
#include "Assistant/OwnerActions.hpp"

#include "Assistant/BookActionTool.hpp"
#include "Assistant/BookSelector.hpp"
#include "Assistant/ChangeReplies.hpp"
#include "Metadata/WallClock.hpp"

#include <algorithm>

namespace tomery::assistant {

namespace {

using catalog::OwnerChange;

std::expected<std::vector<std::int64_t>, ToolFailure> personIDs(const Arguments& arguments) {
    const ToolFailure refused{"\u201Cpeople\u201D must be a list of person ids."};
    const auto* value = arguments.present("people");
    const auto* items = value ? value->arrayValue() : nullptr;
    // A missing value and one that isn't a list get the same refusal, as does a list with a single
    // item that isn't an integer. An empty list passes, since the caller decides whether it is
    // allowed.
    if (!items) return std::unexpected(refused);
    std::vector<std::int64_t> ids;
    for (const auto& item : *items) {
        const auto id = item.integerValue();
        if (!id) return std::unexpected(refused);
        ids.push_back(*id);
    }
    return ids;
}

}  // namespace

std::expected<JSON, ToolFailure> setOwnersAction(const Arguments& arguments, const AssistantServices& services) {
    auto selection = selectedBookIDs(arguments, services, BookActions::bookLimit);
    if (!selection) return std::unexpected(selection.error());
    auto people = personIDs(arguments);
    if (!people) return std::unexpected(people.error());
    auto changeText = arguments.string("change");
    if (!changeText) return std::unexpected(changeText.error());
    // Add applies when no change is given.
    OwnerChange change = OwnerChange::add;
    if (*changeText) {
        if (**changeText == "remove")
            change = OwnerChange::remove;
        else if (**changeText == "replace")
            change = OwnerChange::replace;
        else if (**changeText != "add")
            return std::unexpected(
                ToolFailure{"Unknown change \u201C" + **changeText + "\u201D: add, remove or replace."});
    }
    if (people->empty() && change != OwnerChange::replace)
        return std::unexpected(ToolFailure{"\u201Cpeople\u201D must name at least one person."});

    auto everyone = services.people->allPeople();
    if (!everyone) return std::unexpected(failureOf(everyone.error()));
    // Every id is checked before anything is recorded, so with people 3 and 99, where 99 doesn't
    // exist, person 3 isn't applied either.
    for (const auto id : *people)
        if (std::ranges::none_of(*everyone, [&](const auto& person) { return person.id == id; }))
            return std::unexpected(ToolFailure{"There is no person " + std::to_string(id) + ". Nothing was changed."});

    // Deleted books are dropped without an error: from books 4, 5 and 6 with 5 deleted, the batch
    // covers 4 and 6. If none remain, the reply is "changed": false and no batch is recorded.
    std::vector<std::int64_t> live;
    for (const auto id : selection->ids)
        if (!selection->deleted.contains(id)) live.push_back(id);
    if (live.empty()) return JSON::object({{"changed", false}});

    auto summary = arguments.string("summary");
    if (!summary) return std::unexpected(summary.error());
    auto batch = services.people->recordOwnerBatch(live, *people, change, catalog::OwnerSource::assistant, *summary,
                                                   metadata::secondsNow());
    if (!batch) return std::unexpected(failureOf(batch.error()));
    // The store can succeed without giving a batch; there is then no id to return for a later
    // undo.
    if (!*batch) return JSON::object({{"changed", false}});
    return JSON::object({{"changed", true}, {"batchID", (*batch)->id}, {"summary", (*batch)->summary}});
}

std::expected<JSON, ToolFailure> undoOwnerChangeAction(const Arguments& arguments, const AssistantServices& services) {
    auto batchID = arguments.integer("batch_id");
    if (!batchID) return std::unexpected(batchID.error());
    // A given id is passed on without a source, while the search for the latest batch below is
    // limited to the assistant's own.
    if (*batchID) {
        auto undone = services.people->undoOwnerBatch(**batchID, metadata::secondsNow());
        if (!undone) return std::unexpected(failureOf(undone.error()));
        if (!*undone)
            return std::unexpected(ToolFailure{"There is no owner change " + std::to_string(**batchID) +
                                               " to undo, or it was undone already."});
        return JSON::object({{"undone", **batchID}});
    }
    auto latest = services.people->lastOwnerBatch(catalog::OwnerSource::assistant);
    if (!latest) return std::unexpected(failureOf(latest.error()));
    if (!*latest) return std::unexpected(ToolFailure{"There is no owner change of yours to undo."});
    const auto& batch = **latest;
    auto undone = services.people->undoOwnerBatch(batch.id, metadata::secondsNow());
    if (!undone) return std::unexpected(failureOf(undone.error()));
    // When the latest batch can't be undone again, the action fails with its id and doesn't step
    // back to an older one, so repeating the call won't unwind earlier changes.
    if (!*undone)
        return std::unexpected(
            ToolFailure{"Your latest owner change (" + std::to_string(batch.id) + ") was undone already."});
    return JSON::object({{"undone", batch.id}, {"summary", batch.summary}});
}

}  // namespace tomery::assistant
