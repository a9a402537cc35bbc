/*
 * Accepts, rejects or undoes a batch of AI fixes. run looks the decision up in the table of rules,
 * resolves the selection, loads every fix, and checks their states and, where the rule asks for
 * it, their books. Only when the whole batch has passed does it hand the fixes one by one to
 * services.fixer. Refusals up to that point leave all the fixes as they were, while an error in
 * the last loop can come after some are decided.
 */
#include "Assistant/ReviewFixTool.hpp"

#include "Assistant/BookSelector.hpp"
#include "Assistant/ChangeReplies.hpp"
#include "Assistant/Schema.hpp"
#include "Catalog/Records/BookField.hpp"
#include "Catalog/Stores/FixStore.hpp"
#include "LibraryFS/Import/MetadataFixer.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

namespace tomery::assistant {

namespace {

using catalog::FixState;

const char* const description =
    "Decides AI fixes, as the AI Fixes window does. Name them by fix_ids, or by where (a SELECT of bookFixes ids) "
    "with expect. accept applies a proposed fix (Accept Changes), or a left-alone one (Apply Anyway), leaving out "
    "keep_fields; reject turns down a proposed fix; undo puts an applied fix's book back as it was. If any fix isn't "
    "in a state for the decision, nothing is done.";

// The order must match the rows of rules(), since run casts a row's index to this type.
enum class Decision { accept, reject, undo };

// What sets one decision apart from the others: the word the agent sends, the states a fix may be
// in, the reason given when it is in another, and the reply's key for the ids.
struct DecisionRule {
    std::string_view word;
    std::vector<FixState> allowed;
    std::string_view reason;
    // Whether the fix's book must still exist outside Recently Deleted. Accept and undo ask for
    // it; reject goes through without it.
    bool checksBook;
    std::string_view replyKey;
};

const std::array<DecisionRule, 3>& rules() {
    // Static and returned by reference, so the iterators run takes from separate calls belong to
    // one array and stay valid.
    static const std::array<DecisionRule, 3> table = {
        DecisionRule{"accept", {FixState::proposed, FixState::leftAlone},
                     "only a proposed or left-alone fix can be accepted", true, "accepted"},
        DecisionRule{"reject", {FixState::proposed}, "only a proposed fix can be turned down", false, "rejected"},
        DecisionRule{"undo", {FixState::applied}, "only an applied fix can be undone", true, "undone"},
    };
    return table;
}

std::string fieldNames() {
    std::vector<std::string_view> names;
    // Built from the catalog's own list of fields, so the tool's description names a field added
    // there without a change here.
    for (const auto field : catalog::allBookFields) names.push_back(catalog::rawValue(field));
    return fmt::format("{}", fmt::join(names, ", "));
}

JSON inputSchema() {
    JSON::Object properties{
        {"fix_ids", Schema::idList("Fix ids, from bookFixes.")},
        {"where", Schema::string("Instead of fix_ids: one SELECT whose first column is bookFixes ids.")},
        {"expect", Schema::integer("Required with where: how many fixes it should match.", 0)},
        {"params", JSON::object({{"type", "array"},
                                 {"description", "Values for the ?s in where, in order."},
                                 {"items", JSON::object({{"type", JSON::array({"string", "number", "boolean",
                                                                                "null"})}})}})},
        {"decision", Schema::string("accept, reject or undo.", std::vector<std::string>{"accept", "reject", "undo"})},
        {"keep_fields", Schema::stringList(fmt::format("For accept: fields to leave as they are: {}.", fieldNames()))},
    };
    // Only decision is required by the schema. The choice between fix_ids and where, with its
    // expect, depends on the call and is settled when the selection is resolved.
    return Schema::object(JSON(std::move(properties)), {"decision"});
}

std::expected<JSON, ToolFailure> run(const Arguments& arguments, const AssistantServices& services) {
    if (!services.fixer) return std::unexpected(notAvailable("AI fixes", true));
    auto word = arguments.requiredString("decision");
    if (!word) return std::unexpected(word.error());
    const auto rule = std::ranges::find(rules(), *word, &DecisionRule::word);
    if (rule == rules().end())
        return std::unexpected(
            ToolFailure{fmt::format("Unknown decision \u201C{}\u201D: accept, reject or undo.", *word)});
    // "undo" is found in the third row, so the index 2 becomes Decision::undo.
    const auto decision = static_cast<Decision>(rule - rules().begin());

    auto names = arguments.strings("keep_fields");
    if (!names) return std::unexpected(names.error());
    std::set<catalog::BookField> keeping;
    // No keep_fields means an empty set, and a name given twice counts once. An unknown name
    // refuses the call, since skipping it would let a field be changed that the agent meant to
    // keep.
    for (const auto& name : names->value_or(std::vector<std::string>{})) {
        const auto field = catalog::bookFieldFromRawValue(name);
        if (!field) return std::unexpected(ToolFailure{fmt::format("Unknown field \u201C{}\u201D.", name)});
        keeping.insert(*field);
    }
    // An empty list passes with any decision; only named fields are refused here.
    if (!keeping.empty() && decision != Decision::accept)
        return std::unexpected(ToolFailure{"keep_fields only goes with accept."});

    auto ids = resolveSelection(arguments, services, ReviewFix::fixLimit, "fix_ids", "fixes");
    if (!ids) return std::unexpected(ids.error());

    // All the fixes are loaded before one is touched, so a single unknown id ends the call with
    // nothing done.
    std::vector<catalog::BookFix> fixes;
    for (const auto id : *ids) {
        auto fix = services.fixes->fix(id);
        if (!fix) return std::unexpected(failureOf(fix.error()));
        if (!*fix) return std::unexpected(ToolFailure{fmt::format("There is no fix {}. Nothing was done.", id)});
        fixes.push_back(std::move(**fix));
    }

    // Collects every misfit so that one refusal names them all: accepting 4, 5 and 6 when 5 and 6
    // are applied names both 5 and 6.
    std::vector<std::int64_t> wrongState;
    for (const auto& fix : fixes)
        if (std::ranges::find(rule->allowed, fix.state) == rule->allowed.end()) wrongState.push_back(fix.id);
    if (!wrongState.empty())
        return std::unexpected(ToolFailure{fmt::format("Fix {} can't take \u201C{}\u201D: {}. Nothing was done.",
                                                       idListText(wrongState), rule->word, rule->reason)});

    // One entry per fix, in the order of `fixes`, so two fixes of one book put its id here twice;
    // the lookup gets the ids through uniqueIDs.
    std::vector<std::int64_t> bookIDs;
    for (const auto& fix : fixes) bookIDs.push_back(fix.bookID);
    if (rule->checksBook) {
        auto flags = services.queries->deletedFlags(uniqueIDs(bookIDs));
        if (!flags) return std::unexpected(failureOf(flags.error()));
        std::vector<std::int64_t> unfit;
        for (const auto& fix : fixes) {
            const auto found = flags->find(fix.bookID);
            // No flag means the catalog has no such book any more; a true one means it is in
            // Recently Deleted. Either way there is no live book to write to.
            if (found == flags->end() || found->second) unfit.push_back(fix.id);
        }
        if (!unfit.empty())
            return std::unexpected(ToolFailure{fmt::format(
                "The books of fix {} are deleted or in Recently Deleted. Put them back first. Nothing was done.",
                idListText(unfit))});
    }

    std::vector<std::int64_t> decided;
    for (const auto& fix : fixes) {
        // A default-made expected<void> counts as success, so each case must assign its result; a
        // new decision without a case would be reported as done.
        std::expected<void, std::string> done;
        switch (decision) {
        case Decision::accept:
            // Only accept uses `keeping`; for the other decisions it is empty by the check above.
            done = services.fixer->apply(fix.id, keeping);
            break;
        case Decision::reject:
            done = services.fixer->setState(fix.id);
            break;
        case Decision::undo:
            done = services.fixer->undo(fix.id);
            break;
        }
        // The fixes decided before a failing one stay decided; the error says which they are.
        if (!done) {
            // With 4 and 5 decided and 6 failing, the text is the error for 6 followed by " Fixes
            // decided before it: " and those two, so the agent can leave them out of its next
            // call.
            std::string text = done.error();
            if (!decided.empty()) text += fmt::format(" Fixes decided before it: {}.", idListText(decided));
            return std::unexpected(ToolFailure{std::move(text)});
        }
        decided.push_back(fix.id);
    }
    // Reached only when the whole batch is decided, so the ids asked for are the ids done:
    // accepting fixes 4 and 5 of book 12 gives "accepted" 4, 5 and "books" 12, 12.
    return JSON::object({{std::string(rule->replyKey), idArray(*ids)}, {"books", idArray(bookIDs)}});
}

}  // namespace

Tool reviewFixTool(const AssistantServices& services) {
    Tool tool;
    tool.name = "review_fix";
    tool.title = "Review AI fixes";
    tool.description = description;
    tool.input = inputSchema();
    tool.readOnly = false;
    tool.destructive = true;
    tool.idempotent = false;
    tool.openWorld = false;
    // Captures `services` by value, because the tool is called after this function has returned
    // and the caller's reference may have ended.
    tool.run = [services](const Arguments& arguments) { return run(arguments, services); };
    return tool;
}

}  // namespace tomery::assistant
