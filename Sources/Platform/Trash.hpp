#pragma once
// The freedesktop Trash of the user's session.
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tomery::platform {

// The home Trash, $XDG_DATA_HOME/Trash (else ~/.local/share/Trash), with its "files" and "info" folders; each
// missing folder on the way is made with mode 0700. The reason when there is none and none can be made.
std::expected<std::filesystem::path, std::string> homeTrash();

// Moves each file to the Trash; answers the files that moved with their place in the Trash. A file that could not
// be moved is left where it is and is absent from the answer; without a home Trash nothing moves and the reason
// goes to standard error. Safe on any thread.
std::map<std::filesystem::path, std::filesystem::path> moveToTrash(const std::vector<std::filesystem::path>& files);

}  // namespace tomery::platform
