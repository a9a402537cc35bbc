#pragma once
// The screen bridge the app hands the assistant: the windows and the reader as a person sees them. Each operation
// is called on a tool's thread and blocks until the app has carried it out where its windows live; a refusal is
// a `ToolFailure` whose text the tool passes on unchanged.
#include "Assistant/ShownScreen.hpp"
#include "Assistant/ToolFailure.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tomery::assistant {

class AssistantScreen {
public:
    virtual ~AssistantScreen() = default;

    // The settings panes the screen offers, in order: files, import, metadata, browsing, people, devices, backups,
    // notifications, text, page, themes, reader.
    virtual std::vector<std::string> paneNames() = 0;
    // Carries the request out as clicks would and reports the screen afterwards. A request that sets nothing opens
    // no window.
    virtual std::expected<ShownScreen, ToolFailure> show(const ShowRequest& request) = 0;
    virtual ShownScreen currentScreen() = 0;
    // Opens the books (a non-empty list) as asked; where they opened ("in the library window's reader", …).
    virtual std::expected<std::string, ToolFailure> open(const std::vector<std::int64_t>& ids, OpenHow how) = 0;
    // Selects the books' files in the file manager.
    virtual std::expected<void, ToolFailure> reveal(const std::vector<std::int64_t>& ids) = 0;
};

}  // namespace tomery::assistant
