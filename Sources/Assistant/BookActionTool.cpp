/*
 * Offers the Book menu's actions as a single tool chosen by an action word. The function stored in
 * the tool reads only that word and passes the whole argument object to the matching handler,
 * which reads the rest for itself. Opening and revealing are handled here: both ask for the screen
 * bridge first, then resolve the selection, then act through the bridge. The two receipt stores
 * are handed to the delete and read-state handlers, so an undo in a later call can find what an
 * earlier call recorded.
 */
#include "Assistant/BookActionTool.hpp"

#include "Assistant/AssistantScreen.hpp"

#include "Assistant/BookSelector.hpp"
#include "Assistant/DeleteActions.hpp"
#include "Assistant/DeviceCopyActions.hpp"
#include "Assistant/FixMetadataAction.hpp"
#include "Assistant/OwnerActions.hpp"
#include "Assistant/ReadStateActions.hpp"
#include "Assistant/Schema.hpp"
#include "Assistant/SendToKindleAction.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tomery::assistant {

namespace {

// Copies the names into strings for the schema. The refusal of an unknown action prints the same
// array, so the two lists can't drift apart.
std::vector<std::string> actionNames() { return {BookActions::names.begin(), BookActions::names.end()}; }

// The limit is filled in from the constant, so the text a client reads follows a change to it.
std::string description() {
    return fmt::format(
        "Does what the book menu does to books named by ids, or picked by where (a SELECT of ids) with expect: delete "
        "(undo_delete undoes it while Tomery runs; put_back restores from Recently Deleted), fix_metadata, "
        "copy_to_device (cancel_waiting_copies takes books off a device's list), send_to_kindle, set_owners "
        "(undo_owner_change undoes it), open, show_in_finder, mark_read, mark_reading, mark_unread, follow_devices "
        "(undo_read_state undoes them). At most {} books. Jobs return at once; watch them with status.",
        BookActions::bookLimit);
}

// The three placeholders are filled by position: the limits for send_to_kindle, open and
// show_in_finder, in the order the text mentions them. Moving a sentence means moving its argument
// as well. A literal brace in this text would have to be doubled, since fmt reads a single one as
// a placeholder.
std::string actionDescription() {
    return fmt::format(
        "delete: as the Delete key does, to where Settings \u203A \u201CDeleted books go to\u201D says; returns a "
        "receipt. undo_delete: undoes a delete by its receipt, as Ctrl+Z does. put_back: out of Recently Deleted. "
        "fix_metadata: asks the AI fixer to identify the books and correct their details (a job). copy_to_device: to "
        "an e-reader, as Copy to Device does: now if it is plugged in (a job), else at its next connection. Without "
        "device_id, the one device plugged in now. If some books belong to someone other than the device's owner, "
        "nothing is copied and the answer is needsConfirmation: ask the user, then call again with allow_others. "
        "cancel_waiting_copies: takes the books off device_id's waiting list. send_to_kindle: mails the books to the "
        "Kindle address in settings (kindleEmail), as Send to Kindle (Ctrl+Shift+K) does, through the mail server, as a job; "
        "EPUB first, else PDF, RTF, TXT or HTML; MOBI- or AZW3-only books and files over 50 MB are refused, with "
        "reasons. Up to {} books. set_owners: changes whose the books are, as one change undo_owner_change (or the "
        "activity bar) undoes; Recently Deleted books are skipped. undo_owner_change: undoes batch_id, or your latest "
        "owner change; needs no books. open: as Return does, or as how says (up to {}; Tomery's reader shows the "
        "first). show_in_finder: reveals the files in the file manager (up to {}). mark_read, mark_reading, mark_unread: your "
        "read state, set by hand as the Book menu does, so device progress leaves those books alone; returns a "
        "receipt. follow_devices: Let Devices Decide, clears a hand-set state and applies your device progress. "
        "undo_read_state: undoes a mark or follow_devices by its receipt, as Ctrl+Z does.",
        BookActions::sendLimit, BookActions::openLimit, BookActions::openLimit);
}

// Each property's text says which actions it is for, because the schema itself doesn't tie a
// property to an action.
JSON inputSchema() {
    JSON::Object properties{
        {"action", Schema::string(actionDescription(), actionNames())},
        {"how", Schema::string("For open: open (Return, as Settings \u203A Reader says; the default), quick_open "
                               "(Space), new_window (Tomery's reader in its own window) or default_app (each file's "
                               "default app).",
                               std::vector<std::string>{"open", "quick_open", "new_window", "default_app"})},
        {"receipt", Schema::integer("For undo_delete: the receipt delete returned. For undo_read_state: the one a "
                                    "mark or follow_devices returned.")},
        {"device_id", Schema::integer("For copy_to_device and cancel_waiting_copies: devices.id. Optional for "
                                      "copy_to_device when one device is plugged in.")},
        {"allow_others", Schema::boolean("For copy_to_device: copy books that aren't the device owner's too. Only "
                                         "after the user agrees.")},
        {"give_to_owner", Schema::boolean("For copy_to_device with allow_others: also give those books to the "
                                          "device's owner.")},
        {"people", JSON::object({{"type", "array"},
                                 {"items", JSON::object({{"type", "integer"}})},
                                 {"description", "For set_owners: person ids (people.id)."}})},
        {"change", Schema::string("For set_owners: add (default) gives the books to these people too; remove takes "
                                  "them away; replace makes them the only owners (an empty people leaves the books "
                                  "with nobody).",
                                  std::vector<std::string>{"add", "remove", "replace"})},
        {"summary", Schema::string("For set_owners: why, in a few words, shown with the change. Optional.")},
        {"batch_id", Schema::integer("For undo_owner_change: the batchID set_owners returned. Optional: your latest "
                                     "change.")},
        {"mode", Schema::string("For fix_metadata: review (default; each proposal waits in bookFixes) or automatic.",
                                std::vector<std::string>{"review", "automatic"})},
        {"threshold", Schema::integer("For fix_metadata: how sure, 50 to 100, the model must be. Default: Settings "
                                      "\u203A Metadata.",
                                      50, 100)},
    };
    // Only action is required, as the other arguments depend on which action is chosen. Whatever a
    // given action needs is left for its handler to check.
    return Schema::object(withSelectionProperties(std::move(properties)), {"action"});
}

}  // namespace

// Turns the word into the way of opening, or refuses with the words that would have been accepted.
std::expected<OpenHow, ToolFailure> parseOpenHow(std::string_view text) {
    if (auto how = showwords::openHowFrom(text)) return *how;
    std::string words;
    // The separator goes before every word but the first, so two words a and b end the refusal as
    // "a, b." with no stray comma.
    for (auto word : showwords::openHow) words += (words.empty() ? "" : ", ") + std::string(word);
    return std::unexpected(ToolFailure{"Unknown how \u201C" + std::string(text) + "\u201D: " + words + "."});
}

// The order of the checks decides which refusal a call with several problems gets: the missing
// screen, then the selection, then deleted books, then a bad "how".
std::expected<JSON, ToolFailure> openAction(const Arguments& arguments, const AssistantServices& services) {
    if (!services.screen) return std::unexpected(ToolFailure{"Opening books needs Tomery's windows, which aren't here."});
    // The same number as BookActions::openLimit, which the action's description prints. Change
    // them together, or the text will promise another limit than the one applied.
    auto selection = selectedBookIDs(arguments, services, 50);
    if (!selection) return std::unexpected(selection.error());
    if (auto live = refuseDeletedBooks(selection->ids, selection->deleted); !live) return std::unexpected(live.error());
    auto word = arguments.string("how");
    if (!word) return std::unexpected(word.error());
    // Stays in force when "how" is absent or null, since the block below runs only for a word that
    // was given.
    OpenHow how = OpenHow::open;
    if (*word) {
        auto parsed = parseOpenHow(**word);
        if (!parsed) return std::unexpected(parsed.error());
        how = *parsed;
    }
    // The bridge expects a non-empty list, so an empty selection is answered here, as a success
    // rather than a refusal. A bad "how" has been refused by now even when there are no books to
    // open.
    if (selection->ids.empty()) return JSON::object({{"opened", false}});
    // Blocks until the app has opened the books, so the answer can say where they opened.
    auto where = services.screen->open(selection->ids, how);
    if (!where) return std::unexpected(where.error());
    // The word is made from the value used, so a call that left "how" out learns which default
    // applied.
    return JSON::object({{"opened", true},
                         {"books", idArray(selection->ids)},
                         {"how", showwords::word(how)},
                         {"where", *where}});
}

// Follows the same path as openAction, but has no "how" to read and doesn't test for books in
// Recently Deleted.
std::expected<JSON, ToolFailure> showInFinderAction(const Arguments& arguments, const AssistantServices& services) {
    if (!services.screen) return std::unexpected(ToolFailure{"Showing files needs Tomery's windows, which aren't here."});
    // This limit, too, has to match BookActions::openLimit, which the description prints for
    // show_in_finder.
    auto selection = selectedBookIDs(arguments, services, 50);
    if (!selection) return std::unexpected(selection.error());
    // Returns before the bridge is called, so an empty selection leaves the file manager alone.
    if (selection->ids.empty()) return JSON::object({{"shown", false}});
    // reveal gives back nothing on success, so the answer is built from the selection alone.
    if (auto revealed = services.screen->reveal(selection->ids); !revealed) return std::unexpected(revealed.error());
    return JSON::object({{"shown", true}, {"books", idArray(selection->ids)}});
}

Tool bookActionTool(const AssistantServices& services, std::shared_ptr<DeletionReceipts> deletions,
                    std::shared_ptr<ReadStateReceipts> readStates) {
    Tool tool;
    tool.name = "book_action";
    tool.title = "Act on books";
    tool.description = description();
    tool.input = inputSchema();
    tool.readOnly = false;
    // The flags cover all the actions at once: deleting is among them, so the tool is marked
    // destructive even though opening a book is not.
    tool.destructive = true;
    tool.idempotent = false;
    tool.openWorld = true;
    // Captures the services and both receipt stores by value. The shared pointers keep the stores
    // alive as long as this function or a copy of it exists, which is what lets handlers take them
    // by plain reference.
    tool.run = [services, deletions, readStates](const Arguments& arguments) -> std::expected<JSON, ToolFailure> {
        using catalog::ReadState;
        // A missing, null or empty action is refused here as required. The list of valid actions
        // appears only for a word that matches none of them.
        auto action = arguments.requiredString("action");
        if (!action) return std::unexpected(action.error());
        const std::string& name = *action;
        // The words are matched exactly, case included. A new action needs a branch here and an
        // entry in BookActions::names: without the branch it is refused as unknown, and without
        // the entry neither the schema nor the refusal mentions it.
        if (name == "delete") return deleteBooksAction(arguments, services, *deletions);
        // Gets the same store as delete above; the receipt number a client sends back has meaning
        // only there.
        if (name == "undo_delete") return undoDeleteAction(arguments, services, *deletions);
        if (name == "put_back") return putBackAction(arguments, services);
        if (name == "fix_metadata") return fixMetadataAction(arguments, services);
        if (name == "copy_to_device") return copyToDeviceAction(arguments, services);
        if (name == "cancel_waiting_copies") return cancelWaitingCopiesAction(arguments, services);
        if (name == "send_to_kindle") return sendToKindleAction(arguments, services);
        if (name == "set_owners") return setOwnersAction(arguments, services);
        if (name == "undo_owner_change") return undoOwnerChangeAction(arguments, services);
        if (name == "open") return openAction(arguments, services);
        if (name == "show_in_finder") return showInFinderAction(arguments, services);
        // The three marks share one handler and differ only in the state passed. They use the same
        // receipt store as follow_devices and undo_read_state, so one undo action serves all four.
        if (name == "mark_read") return markReadStateAction(arguments, services, *readStates, ReadState::read);
        if (name == "mark_reading") return markReadStateAction(arguments, services, *readStates, ReadState::reading);
        if (name == "mark_unread") return markReadStateAction(arguments, services, *readStates, ReadState::unread);
        if (name == "follow_devices") return followDevicesAction(arguments, services, *readStates);
        if (name == "undo_read_state") return undoReadStateAction(arguments, services, *readStates);
        // Reached only when no branch matched. It repeats the word as received and lists the valid
        // ones, so the client can correct its call.
        return std::unexpected(ToolFailure{fmt::format("Unknown action \u201C{}\u201D: {}.", name,
                                                       fmt::join(BookActions::names, ", "))});
    };
    return tool;
}

}  // namespace tomery::assistant
