#pragma once
// The one way a file is replaced by new contents: the bytes go to a new temporary file beside the target
// (".<name>.XXXXXX"), are flushed to the disk, and the temporary file is renamed over the target in one step. A
// reader sees the old file or the new one, never a part; on any failure the temporary file is removed and the
// target is left as it was.
#include <filesystem>
#include <string_view>
#include <sys/types.h>
#include <system_error>

namespace tomery::metadata {

struct SafeWrite {
    // `later`: the bytes are not flushed before the rename; the caller flushes many files at once (syncFolder)
    // before it records that they exist. A kill still leaves the old file or the new one.
    enum class Flush { now, later };

    // The error of the step that failed; none when the target holds the bytes, with `mode` as its permissions.
    static std::error_code replace(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0644,
                                   Flush flush = Flush::now);

    // Flushes everything written on the file system that holds `folder` to the disk.
    static std::error_code syncFolder(const std::filesystem::path& folder);
};

}  // namespace tomery::metadata
