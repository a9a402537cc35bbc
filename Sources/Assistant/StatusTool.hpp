#pragma once
// The status tool: what SQL can't show, in one call. The e-readers plugged in now that the catalog knows (by
// ascending id, with their volume's free and total bytes, null when the system doesn't say), the running jobs,
// the latest backup, whether file settings wait for Move Books, what the library window and the reader show, and
// the library's counts. Read-only; a failing catalog read ends the call with its error.
#include "Assistant/AssistantServices.hpp"
#include "Assistant/Tool.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

namespace tomery::assistant {

struct StatusTool {
    static Tool make(const AssistantServices& services);
    // The available and total bytes of the volume holding `root`; none when the system can't tell.
    static std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> capacities(
        const std::filesystem::path& root);
};

inline Tool statusTool(const AssistantServices& services) { return StatusTool::make(services); }

}  // namespace tomery::assistant
