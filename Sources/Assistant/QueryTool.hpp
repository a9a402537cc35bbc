#pragma once
// The tool "query": one read-only SQL statement of the agent's over the catalog, answered as columns and rows.
// Adds to the runner (LibraryQueries::runQuery) typed parameters, a row limit, a cut of long texts and a budget
// on the reply's size, with a note on how to go on.
#include "Assistant/AssistantServices.hpp"
#include "Assistant/Tool.hpp"
#include "Catalog/Database/QueryResult.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tomery::assistant {

struct QueryTool {
    static constexpr std::int64_t defaultLimit = 500;
    static constexpr std::int64_t maximumLimit = 5000;
    static constexpr std::chrono::seconds timeLimit{5};
    static constexpr std::uint64_t textCut = 2000;  // user-perceived characters
    static constexpr std::size_t textCutBytes = 8192;  // and bytes: one character may be a long run of marks
    static constexpr std::size_t replyBudget = 262'144;

    static Tool make(const AssistantServices& services);
    // {"columns", "rows", "rowCount", "hasMore", "ms"}, with "textsCut" when a text was cut and "note" when the
    // budget dropped rows (the runner's, or this one's). The first row is always kept.
    static JSON reply(const catalog::QueryResult& result, std::chrono::nanoseconds elapsed);
    // The statement's values from "params": true and false as 1 and 0, whole numbers as integers, other numbers
    // as reals, texts, nulls. Anything but an array binds nothing; an array or object inside it is refused.
    static std::expected<std::vector<catalog::QueryValue>, ToolFailure> parameters(const Arguments& arguments);
};

inline Tool queryTool(const AssistantServices& services) { return QueryTool::make(services); }

}  // namespace tomery::assistant
