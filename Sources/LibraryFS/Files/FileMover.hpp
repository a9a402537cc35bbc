#pragma once
// Moves one book file to a place of its own choosing, across volumes if need be.
#include "LibraryFS/Files/FileMoves.hpp"

#include <expected>
#include <filesystem>
#include <functional>

namespace tomery::libraryfs {

struct FileMover {
    // Whether a file and a folder (or the nearest existing folder above it) lie on the same volume.
    using VolumeTest = std::function<bool(const std::filesystem::path& file, const std::filesystem::path& folder)>;
    // Moves an item to a target whose folder exists, never replacing anything there.
    using Move = std::function<std::expected<void, MoveError>(const std::filesystem::path& source,
                                                              const std::filesystem::path& target)>;

    VolumeTest sameVolume = &FileMover::onSameVolume;
    Move moveItem = &libraryfs::moveItem;

    // Creates the target's folder (with the folders above it) and moves the item there. Across volumes the copy is
    // checked against the source (size and content hash) before the source is removed.
    std::expected<void, MoveError> move(const std::filesystem::path& source, const std::filesystem::path& target) const;

    // The volume test of the system: the device of the file against that of the folder, or of the nearest folder
    // above it that exists. False when either can't be read.
    static bool onSameVolume(const std::filesystem::path& file, const std::filesystem::path& folder);
};

}  // namespace tomery::libraryfs
