#pragma once
// Reading files that come from outside (a device, a book someone handed over) with plain reads: never
// memory-mapped, so a file that goes away underneath (an unplugged volume) is a read error, not a signal. Only
// regular files are read, opened without blocking so that a pipe given a file's name can't hold the caller.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace tomery::metadata {

struct FileBytes {
    // The first `limit` bytes of the file (all of a shorter one); absent when it can't be opened or read.
    static std::optional<std::string> head(const std::filesystem::path& file, std::size_t limit);
    // The whole file; absent when it can't be read or holds more than `limit` bytes.
    static std::optional<std::string> whole(const std::filesystem::path& file, std::size_t limit);
};

}  // namespace tomery::metadata
