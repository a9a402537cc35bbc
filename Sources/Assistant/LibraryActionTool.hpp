#pragma once
// The tool "library_action": the library-wide actions of the settings panes, the activity bar and the sidebar,
// one per call: stop a job, back up, Move Books, the smart collections and followed series
// (CollectionSeriesActions), Retry of a failed Send to Kindle, the Amazon reading sync and the desktop search index.
// Long work starts on a background task and the call answers at once.
#include "Assistant/AssistantServices.hpp"
#include "Assistant/JSON.hpp"
#include "Assistant/Tool.hpp"
#include "Catalog/Records/AmazonTitle.hpp"

#include <array>
#include <string_view>

namespace tomery::assistant {

struct LibraryActions {
    // Every action, in the order of the schema and of the refusal of an unknown action.
    static constexpr std::array<std::string_view, 14> names = {
        "cancel_job",      "back_up_now",     "move_books",     "save_collection", "edit_collection",
        "delete_collection", "follow_series", "unfollow_series", "check_releases", "retry_send",
        "amazon_sync",     "amazon_status",   "spotlight_status", "spotlight_rebuild"};
};

Tool libraryActionTool(const AssistantServices& services);

// {"asin", "title", "author", "why"}: "more than one book fits" for an ambiguous match, else "no book fits".
JSON unmatchedTitleJSON(const catalog::AmazonTitle& title);

}  // namespace tomery::assistant
