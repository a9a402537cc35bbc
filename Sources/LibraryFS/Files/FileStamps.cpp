/*
 * Reads size and modification time in a single statx call that follows symbolic links, so a link
 * yields its target's stamp.
 */
#include "LibraryFS/Files/FileStamps.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace tomery::libraryfs {

std::optional<catalog::FileStamp> fileStamp(const std::filesystem::path& file) {
    struct statx info {};
    if (::statx(AT_FDCWD, file.c_str(), 0, STATX_SIZE | STATX_MTIME, &info) != 0) return std::nullopt;
    catalog::FileStamp stamp;
    // A field the file system does not report keeps its default.
    if (info.stx_mask & STATX_SIZE) stamp.size = static_cast<std::int64_t>(info.stx_size);
    if (info.stx_mask & STATX_MTIME)
        stamp.modified = static_cast<double>(info.stx_mtime.tv_sec) + info.stx_mtime.tv_nsec / 1e9;
    return stamp;
}

}  // namespace tomery::libraryfs
