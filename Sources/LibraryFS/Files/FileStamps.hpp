#pragma once
#include "Catalog/Records/FileStamp.hpp"

#include <filesystem>
#include <optional>

namespace tomery::libraryfs {

// The size and modification time of a file, read in one request; absent when the file can't be looked at.
std::optional<catalog::FileStamp> fileStamp(const std::filesystem::path& file);

}  // namespace tomery::libraryfs
