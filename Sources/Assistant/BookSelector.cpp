/*
 * Turns a tool's selection arguments into a checked list of distinct ids, and builds the schema
 * properties that describe those arguments. resolveSelection does the general work for any kind of
 * row; selectedBookIDs adds a lookup that proves each book exists and marks the deleted ones;
 * selectedLiveBookIDs then refuses if a deleted one is among them. Each layer hands the failure of
 * the one below to its caller, so a list comes back only when all the checks have passed. Small
 * helpers drop repeats and write ids as text or JSON.
 */
#include "Assistant/BookSelector.hpp"

#include "Assistant/QueryTool.hpp"
#include "Assistant/Schema.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace tomery::assistant {

namespace {

// Shared by the list and the "where" branch, so a mismatch reads the same in both. A count of 3
// against an expected 5 gives "That picks 3 books, not the 5 expected. Nothing was changed."
ToolFailure countDiffers(std::size_t count, std::int64_t expect, std::string_view noun) {
    return {fmt::format("That picks {} {}, not the {} expected. Nothing was changed.", count, noun, expect)};
}

}  // namespace

const JSON& selectionProperties() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. C++ makes the initialisation of a local static thread-safe.
    static const JSON properties = JSON::object(
        {{"ids", Schema::idList("Book ids, from query.")},
         {"where", Schema::string("Instead of ids: one SELECT whose first column is book ids, such as SELECT id FROM "
                                  "books WHERE deletedAt IS NULL AND seriesName = 'Windmere'.")},
         {"expect", Schema::integer("Required with where: how many books it should match. If the count differs, "
                                    "nothing is done.",
                                    0)},
         {"params", JSON::object({{"type", "array"},
                                  {"description", "Values for the ?s in where, in order."},
                                  {"items", JSON::object({{"type", JSON::array({"string", "number", "boolean",
                                                                                "null"})}})}})}});
    return properties;
}

JSON withSelectionProperties(JSON::Object properties) {
    // A property the tool already has under one of these names is replaced by the selection's. The
    // pointer from objectValue() is used without a check because selectionProperties builds an
    // object.
    for (const auto& [name, schema] : *selectionProperties().objectValue()) properties.insert_or_assign(name, schema);
    return JSON(std::move(properties));
}

std::expected<std::vector<std::int64_t>, ToolFailure> resolveSelection(const Arguments& arguments,
                                                                       const AssistantServices& services,
                                                                       std::int64_t limit, std::string_view listName,
                                                                       std::string_view noun) {
    // Both are read before the branches, so a value that can't be read is refused even when the id
    // list would have decided the selection. The outer result tells of a failed read, the inner
    // optional of an absent key.
    auto where = arguments.string("where");
    if (!where) return std::unexpected(where.error());
    auto expect = arguments.integer("expect");
    if (!expect) return std::unexpected(expect.error());

    if (arguments.present(listName)) {
        if (*where)
            return std::unexpected(ToolFailure{fmt::format("Give \u201C{}\u201D or \u201Cwhere\u201D, not both.",
                                                           listName)});
        auto listed = arguments.idList(listName);
        if (!listed) return std::unexpected(listed.error());
        // Repeats go before the limit and "expect" are checked, so 4, 4, 9 counts as 2 ids.
        auto ids = uniqueIDs(*listed);
        if (static_cast<std::int64_t>(ids.size()) > limit)
            return std::unexpected(ToolFailure{fmt::format("At most {} {} at once.", limit, noun)});
        // With a list, "expect" is optional and compared only when given.
        if (*expect && **expect != static_cast<std::int64_t>(ids.size()))
            return std::unexpected(countDiffers(ids.size(), **expect, noun));
        return ids;
    }

    if (!*where)
        return std::unexpected(ToolFailure{fmt::format(
            "Say which {}: \u201C{}\u201D, or \u201Cwhere\u201D with \u201Cexpect\u201D.", noun, listName)});
    if (!*expect)
        return std::unexpected(ToolFailure{fmt::format(
            "\u201Cwhere\u201D needs \u201Cexpect\u201D, the number of {} it should match. Count them with query "
            "first.",
            noun)});
    auto values = QueryTool::parameters(arguments);
    if (!values) return std::unexpected(values.error());
    auto result = services.queries->runQuery(**where, *values, limit, selectionTimeLimit, arguments.stop);
    if (!result) {
        if (const auto* refusal = result.error().refusal())
            return std::unexpected(ToolFailure{"\u201Cwhere\u201D: " + refusal->description()});
        return std::unexpected(ToolFailure{"\u201Cwhere\u201D failed: " + result.error().description()});
    }
    // The runner's limit counts rows, before repeats are dropped. A result that was cut off is
    // refused here, before an id is read from it, so part of a match can't pass for the whole.
    if (result->hasMore)
        return std::unexpected(ToolFailure{fmt::format(
            "\u201Cwhere\u201D matched more than {} {}, the most at once. Narrow it.", limit, noun)});
    std::vector<std::int64_t> found;
    found.reserve(result->rows.size());
    for (const auto& row : result->rows) {
        // The cell must hold an integer: get_if gives null for a text, null or real value, and one
        // such row refuses the whole selection.
        const auto* id = row.empty() ? nullptr : std::get_if<std::int64_t>(&row.front());
        if (!id) return std::unexpected(ToolFailure{"\u201Cwhere\u201D must select ids as its first column."});
        found.push_back(*id);
    }
    auto ids = uniqueIDs(found);
    // Compared after repeats are dropped: rows 7, 7, 8 satisfy an "expect" of 2, not 3. No rows
    // with an "expect" of 0 is a success with an empty list.
    if (static_cast<std::int64_t>(ids.size()) != **expect) return std::unexpected(countDiffers(ids.size(), **expect, noun));
    return ids;
}

std::expected<BookSelection, ToolFailure> selectedBookIDs(const Arguments& arguments, const AssistantServices& services,
                                                          std::int64_t limit) {
    auto ids = resolveSelection(arguments, services, limit, "ids", "books");
    if (!ids) return std::unexpected(ids.error());
    BookSelection selection{std::move(*ids), {}};
    // An empty selection is a success, so callers must handle an empty list themselves.
    if (selection.ids.empty()) return selection;
    auto flags = services.queries->deletedFlags(selection.ids);
    if (!flags) return std::unexpected(ToolFailure{flags.error().description()});
    std::vector<std::int64_t> missing;
    // An id absent from the map is in no catalog row, and a true flag means the book is in
    // Recently Deleted. The missing ids are gathered first so that one refusal can report them
    // together.
    for (const auto id : selection.ids) {
        const auto found = flags->find(id);
        if (found == flags->end())
            missing.push_back(id);
        else if (found->second)
            selection.deleted.insert(id);
    }
    if (!missing.empty())
        return std::unexpected(
            ToolFailure{fmt::format("No book has the id {}. Nothing was changed.", idListText(missing))});
    return selection;
}

std::expected<std::vector<std::int64_t>, ToolFailure> selectedLiveBookIDs(const Arguments& arguments,
                                                                          const AssistantServices& services,
                                                                          std::int64_t limit) {
    auto selection = selectedBookIDs(arguments, services, limit);
    if (!selection) return std::unexpected(selection.error());
    if (auto refused = refuseDeletedBooks(selection->ids, selection->deleted); !refused)
        return std::unexpected(refused.error());
    // ids is a member of a local, which a plain return would copy; the move hands the list over
    // instead.
    return std::move(selection->ids);
}

std::expected<void, ToolFailure> refuseDeletedBooks(const std::vector<std::int64_t>& ids,
                                                    const std::set<std::int64_t>& deleted) {
    std::vector<std::int64_t> inBin;
    // Walks the ids rather than the set, so the refusal names the books in the selection's order,
    // not sorted. Entries of the set that aren't among the ids don't count.
    for (const auto id : ids)
        if (deleted.contains(id)) inBin.push_back(id);
    if (inBin.empty()) return {};
    return std::unexpected(ToolFailure{fmt::format(
        "{} of these books are in Recently Deleted ({}). Put them back first, or leave them out with deletedAt IS "
        "NULL. Nothing was changed.",
        inBin.size(), idListText(inBin))});
}

std::string idListText(const std::vector<std::int64_t>& ids) {
    constexpr std::size_t shown = 10;
    std::string text;
    // Twelve ids give the first ten and then " and 2 more"; exactly ten give no tail, and an empty
    // list gives empty text.
    for (std::size_t i = 0; i < ids.size() && i < shown; ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(ids[i]);
    }
    if (ids.size() > shown) text += fmt::format(" and {} more", ids.size() - shown);
    return text;
}

std::vector<std::int64_t> uniqueIDs(const std::vector<std::int64_t>& ids) {
    std::vector<std::int64_t> kept;
    kept.reserve(ids.size());
    std::unordered_set<std::int64_t> seen;
    // insert reports true only the first time it meets an id, so 5, 3, 5 becomes 5, 3. The set
    // only remembers what was seen; the vector keeps the order.
    for (const auto id : ids)
        if (seen.insert(id).second) kept.push_back(id);
    return kept;
}

JSON idArray(const std::vector<std::int64_t>& ids) {
    JSON::Array items;
    items.reserve(ids.size());
    for (const auto id : ids) items.emplace_back(id);
    return JSON(std::move(items));
}

}  // namespace tomery::assistant
