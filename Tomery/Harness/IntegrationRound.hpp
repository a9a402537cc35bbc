#pragma once
// The integration round ("--script integration"): one pass over the library window's table through the places where
// the app meets the desktop, a line each. Quick Look opened with Ctrl+Y on three selected books, stepped with Right
// and closed with Space ("ql_open", "ql_step", "ql_close"); the Book menu's and the context menu's Quick Look items
// and a Down in the panel that moves it on to the second book ("ql_follow"); the desktop search's hand-off of a book
// and of a missing one ("spotlight_open", "spotlight_missing"); the search and add entries with text and file lists
// made for the step ("service_search", "service_add", "service_add_empty"); then the local search index built,
// counted and, once something outside switched "spotlight" off, emptied ("spotlight_index", "spotlight_off").
// With the case "index-only" only "launch_stall" and the index lines. Step lines end in the longest GUI-thread
// stall since the previous one. Keys are typed through the window system, so focus and shortcuts take them as a
// person's. GUI thread only.
#include "ScriptedRunSteps.hpp"
#include "Tomery/BookList/BookRows.hpp"

#include "LibraryFS/Engine/SpotlightSetup.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace tomery::app {

struct ScriptedRun;

namespace integration {

// Whether the shown items are the expected files, as sets of paths; with nothing expected nothing matches.
bool sameFiles(const std::vector<std::filesystem::path>& items, const std::vector<std::filesystem::path>& expected);
// The ids of the selected rows that lie within the rows, ascending by row, joined by ",".
std::string selectedRowIDs(std::vector<int> selectedRows, const BookRows& rows);
// The id a hand-off uses for a book that isn't there: 999999, or the largest id + 1 when a book has 999999.
std::int64_t missingBookID(bool taken, std::int64_t largest);
// The index is ready once built, with nothing queued and no job running; an unanswered job question counts as a
// running job.
bool indexReady(const libraryfs::SpotlightIndexer::Status& status, std::optional<bool> jobRunning);
// The files to add: the cases that begin with "add:", as absolute paths, in their order.
std::vector<std::filesystem::path> addedFiles(const std::vector<std::string>& cases,
                                              const std::filesystem::path& currentDirectory);

// Suspends until the condition holds, looking every 20 ms, at most `limit`.
Task<void> waitUntil(std::function<bool()> condition, std::chrono::milliseconds limit);

}  // namespace integration

Task<void> integrationRound(ScriptedRun& run, QWidget* window);
// The index steps: "spotlight_index" (built, counted) and "spotlight_off"; one skip line without an index option.
Task<void> checkSpotlightIndex(ScriptedRun& run);

}  // namespace tomery::app
