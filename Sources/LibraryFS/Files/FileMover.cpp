/*
 * Moves a file into a folder that may still have to be made, and tells whether a file and such a
 * folder share a volume.
 */
#include "LibraryFS/Files/FileMover.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

namespace tomery::libraryfs {

namespace fs = std::filesystem;

std::expected<void, MoveError> FileMover::move(const fs::path& source, const fs::path& target) const {
    std::error_code ec;
    // Folders created here stay even if the move then fails.
    fs::create_directories(target.parent_path(), ec);
    if (ec)
        return std::unexpected(MoveError{
            ec, fmt::format("The folder {} couldn't be created: {}.", target.parent_path().string(), ec.message())});
    return moveItem(source, target);
}

bool FileMover::onSameVolume(const fs::path& file, const fs::path& folder) {
    struct stat fileStat {};
    if (::stat(file.c_str(), &fileStat) != 0) return false;
    // A folder that doesn't exist yet is judged by its nearest existing parent, where it would be
    // created.
    fs::path existing = folder;
    std::error_code ec;
    while (!fs::exists(existing, ec) && existing.has_relative_path()) existing = existing.parent_path();
    struct stat folderStat {};
    if (::stat(existing.c_str(), &folderStat) != 0) return false;
    return fileStat.st_dev == folderStat.st_dev;
}

}  // namespace tomery::libraryfs
