#pragma once
// Removing the folders that a move or a deletion left empty.
#include <filesystem>
#include <vector>

namespace tomery::libraryfs {

// Removes `folder` when it holds nothing but a ".DS_Store" file, then its parent under the same rule, and so on
// upward. The walk stops at the first folder that holds anything else (hidden entries count), that can't be
// listed or removed, at "/", and at any folder that is one of `stops` or lies above one of them (a library root
// and everything above it always stay). Paths are compared with "." and ".." resolved and, where the folders
// exist, with links resolved too. Never fails.
void removeEmptyFolders(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& stops);

}  // namespace tomery::libraryfs
