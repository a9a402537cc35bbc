#pragma once
// What a library window is asked to show (`WindowRouter::show`) and what it shows then, as values: the shell asks
// and the window answers without the window knowing the shell.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tomery::app {

// What to show in a library window; an unset part leaves that part of the window as it is.
struct ShowRequest {
    std::optional<std::string> scope;  // "all" or "recentlyDeleted" so far
    std::optional<std::string> search;
    std::optional<std::vector<std::int64_t>> select;
};

// What a library window shows after a request.
struct ShownScreen {
    std::string scope;
    std::string search;
    std::vector<std::int64_t> selection;
};

}  // namespace tomery::app
