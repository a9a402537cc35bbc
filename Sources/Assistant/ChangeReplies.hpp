#pragma once
// What the change tools share in their answers: the job object, times as ISO 8601 text, and the refusal of a tool
// whose optional service this launch lacks.
#include "Assistant/JSON.hpp"
#include "Assistant/ToolFailure.hpp"
#include "Catalog/Records/Job.hpp"

#include <string>
#include <string_view>

namespace tomery::assistant {

// {"id", "title", "state" ("running", "finished", "failed" or "interrupted"), "completed", "total", "detail" (null
// when none), "startedAt", "finishedAt" (null while running)}. A stopped job is stored finished, with its title and
// " stopped" as its detail, and reads so.
JSON jobJSON(const catalog::Job& job);
// Seconds since 1970 as "1970-01-01T00:00:00Z": UTC, whole seconds (a fraction is dropped).
std::string utcTimeText(double seconds);
// "<feature> isn't available here.", or "aren't" for a plural feature ("AI fixes aren't available here.").
ToolFailure notAvailable(std::string_view feature, bool plural = false);
// A store's or the database's failure as the tool's error text.
template <class Error>
ToolFailure failureOf(const Error& error) {
    return ToolFailure{error.description()};
}

}  // namespace tomery::assistant
