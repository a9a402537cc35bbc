#pragma once
// How every tool that acts on several books names them: a list of ids, or one read-only SELECT of the agent's whose
// first column gives the ids, with the count it must match. The selection comes back as distinct ids in the order
// each first appeared; a refused selection has read nothing further and changed nothing.
//
// Selection arguments: the id list (under a name the tool gives, "ids" for books), "where", "expect" (required with
// "where", checked against a list when given) and "params" (the values for the ?s in "where"). A JSON null reads as
// an absent key. "where" runs through the catalog's read-only runner with the tool's limit as its row limit and a
// time limit of 5 s.
#include "Assistant/Arguments.hpp"
#include "Assistant/AssistantServices.hpp"
#include "Assistant/JSON.hpp"
#include "Assistant/ToolFailure.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::assistant {

// The ids chosen and those of them in Recently Deleted.
struct BookSelection {
    std::vector<std::int64_t> ids;
    std::set<std::int64_t> deleted;
};

// How long "where" may run.
inline constexpr std::chrono::seconds selectionTimeLimit{5};

// "ids", "where", "expect" and "params" as schema properties, for a tool to merge into its own; none required.
const JSON& selectionProperties();
// `properties` with the four selection properties added.
JSON withSelectionProperties(JSON::Object properties);

// The ids the arguments name, at most `limit` of them. `listName` is the key of the id list and `noun` the plural
// the refusals use ("ids" and "books" for books).
std::expected<std::vector<std::int64_t>, ToolFailure> resolveSelection(const Arguments& arguments,
                                                                       const AssistantServices& services,
                                                                       std::int64_t limit, std::string_view listName,
                                                                       std::string_view noun);
// The books the arguments name, each of which must exist, with those in Recently Deleted.
std::expected<BookSelection, ToolFailure> selectedBookIDs(const Arguments& arguments, const AssistantServices& services,
                                                          std::int64_t limit);
// The books the arguments name, refused when any of them is in Recently Deleted.
std::expected<std::vector<std::int64_t>, ToolFailure> selectedLiveBookIDs(const Arguments& arguments,
                                                                          const AssistantServices& services,
                                                                          std::int64_t limit);
// Refuses a selection that holds books in Recently Deleted.
std::expected<void, ToolFailure> refuseDeletedBooks(const std::vector<std::int64_t>& ids,
                                                    const std::set<std::int64_t>& deleted);

// "1, 2, 3": the first ten ids joined by ", ", then " and <n> more" when there are more.
std::string idListText(const std::vector<std::int64_t>& ids);
// The list without repeats, each id at its first place.
std::vector<std::int64_t> uniqueIDs(const std::vector<std::int64_t>& ids);
// The ids as a JSON array of numbers.
JSON idArray(const std::vector<std::int64_t>& ids);

}  // namespace tomery::assistant
