/*
 * Settles the books, mode and threshold for a run of the AI fixer, then leaves the run to a
 * background task. The reply gives the values actually used, so a caller sees when its threshold
 * was adjusted.
 */
#include "Assistant/FixMetadataAction.hpp"

#include "Assistant/BookActionTool.hpp"
#include "Assistant/BookSelector.hpp"
#include "Assistant/ChangeReplies.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "LibraryFS/Import/MetadataFixer.hpp"

#include <algorithm>
#include <cmath>

namespace tomery::assistant {

std::expected<JSON, ToolFailure> fixMetadataAction(const Arguments& arguments, const AssistantServices& services) {
    using Mode = libraryfs::MetadataFixer::Mode;
    if (!services.fixer) return std::unexpected(notAvailable("AI fixes", true));
    auto ids = selectedLiveBookIDs(arguments, services, BookActions::bookLimit);
    if (!ids) return std::unexpected(ids.error());

    auto modeText = arguments.string("mode");
    if (!modeText) return std::unexpected(modeText.error());
    // Anything but the exact word "automatic", a missing mode included, falls back to review.
    const Mode mode = *modeText == "automatic" ? Mode::automatic : Mode::review;

    auto settings = services.settings->settings();
    if (!settings) return std::unexpected(failureOf(settings.error()));
    const auto setting = static_cast<std::int64_t>(std::trunc(settings->value(catalog::SettingKeys::fixThreshold())));
    auto asked = arguments.integer("threshold");
    if (!asked) return std::unexpected(asked.error());
    // The limits hold for the setting as well as the argument: 30 becomes 50, 120 becomes 100, and
    // with no argument a setting of 72.8 gives 72.
    const std::int64_t threshold = std::clamp<std::int64_t>(asked->value_or(setting), 50, 100);

    if (ids->empty()) return JSON::object({{"books", 0}, {"started", false}});
    // Taken before the ids are moved into the task, which leaves the vector here unusable for the
    // reply.
    const auto count = static_cast<std::int64_t>(ids->size());
    services.tasks->start("fix_metadata", [fixer = services.fixer, ids = std::move(*ids), mode,
                                           threshold](std::stop_token) { fixer->fix({ids, mode, threshold}); });
    return JSON::object({{"started", true},
                         {"books", count},
                         {"mode", mode == Mode::automatic ? "automatic" : "review"},
                         {"threshold", threshold}});
}

}  // namespace tomery::assistant
