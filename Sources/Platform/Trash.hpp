#pragma once
// The freedesktop Trash of the user's session.
#include <filesystem>
#include <map>
#include <vector>

namespace tomery::platform {

// Moves each file to the Trash; answers the files that moved with their place in the Trash. A file that could not
// be moved is left where it is and is absent from the answer. Safe on any thread.
std::map<std::filesystem::path, std::filesystem::path> moveToTrash(const std::vector<std::filesystem::path>& files);

}  // namespace tomery::platform
