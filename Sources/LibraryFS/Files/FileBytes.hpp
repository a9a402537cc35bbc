#pragma once
// A whole file's bytes; absent when it can't be opened or read.
#include <filesystem>
#include <optional>
#include <string>

namespace tomery::libraryfs {

std::optional<std::string> readWholeFile(const std::filesystem::path& file);

}  // namespace tomery::libraryfs
