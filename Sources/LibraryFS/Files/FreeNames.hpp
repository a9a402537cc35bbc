#pragma once
// Finding file names that no other item holds, on file systems that tell letter case apart.
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tomery::libraryfs {

// The key under which paths are compared for name collisions: the text in Unicode form C with its letter case
// folded, so "Title.epub" and "TITLE.EPUB" have one key.
std::string nameKey(std::string_view path);

// Whether the candidate paths of one base name (one path per format of a book) are all free:
// - a candidate that is exactly one of `ownPaths` (the paths the book's files lie at now) is fine;
// - a candidate whose key is in `claimedKeys` (names handed out earlier in the same run) is taken;
// - a candidate is taken when an item exists at its path, or when its folder holds an entry whose name differs
//   from the candidate's only in letter case and that isn't one of `ownPaths`.
// A folder that doesn't exist or can't be listed holds nothing. Paths are compared as given, not resolved.
bool isFreeName(const std::vector<std::string>& candidates, const std::unordered_set<std::string>& ownPaths,
                const std::unordered_set<std::string>& claimedKeys);

// Adds the key of every candidate path to `claimedKeys`.
void claimNames(const std::vector<std::string>& candidates, std::unordered_set<std::string>& claimedKeys);

}  // namespace tomery::libraryfs
