#pragma once
// The tool "settings": without changes, every setting of the Settings window (the library's rows, then the app's
// preferences) with its pane, value, allowed values and note; with changes, applies them one at a time in name
// order, each on its own, and reports each outcome and whether a staged change waits for Move Books.
//
// A change that was stored is never reported as not made: when reading it back fails the entry says "<name> was
// changed, but reading it back failed: <error>"; when the final settings snapshot can't be read, the results still
// come back, with "filesWaitingForMoveBooks": null.
#include "Assistant/AssistantServices.hpp"
#include "Assistant/SettingDescriptor.hpp"
#include "Assistant/Tool.hpp"

#include <vector>

namespace tomery::assistant {

struct SettingsTool {
    static constexpr const char* stagedNote =
        "Staged: library_action move_books puts it in effect and moves every book to match.";

    static Tool make(const AssistantServices& services);
    // The rows the tool keeps: the library's, then the services' preferences.
    static std::vector<SettingDescriptor> descriptors(const AssistantServices& services);
};

inline Tool settingsTool(const AssistantServices& services) { return SettingsTool::make(services); }

}  // namespace tomery::assistant
