#include "LibraryFS/Covers/CoverThumbnails.hpp"

#include "LibraryFS/Covers/CoverDecoding.hpp"
#include "Metadata/SafeWrite.hpp"

#include <mutex>

namespace tomery::libraryfs {

namespace fs = std::filesystem;

std::string CoverThumbnails::Error::message() const {
    return "The cover thumbnail can't be written: " + code.message() + ".";
}

fs::path CoverThumbnails::fileFor(std::int64_t bookID) const {
    return directory_ / (std::to_string(bookID) + ".jpg");
}

std::expected<bool, CoverThumbnails::Error> CoverThumbnails::write(std::string_view image,
                                                                   std::int64_t bookID) const {
    const auto jpeg = cover::jpegThumbnail(image, maxPixelSize, jpegQuality);
    if (!jpeg) return false;
    // One thumbnail file at a time: making a file and renaming it lock the folder, and the kernel has every other
    // thread that makes one meanwhile spin on that lock instead of waiting asleep.
    static std::mutex writing;
    const std::lock_guard lock(writing);
    std::error_code error;
    fs::create_directories(directory_, error);
    if (error) return std::unexpected(Error{error});
    if (auto failed = metadata::SafeWrite::replace(fileFor(bookID), *jpeg, 0644, metadata::SafeWrite::Flush::later))
        return std::unexpected(Error{failed});
    return true;
}

bool CoverThumbnails::flush() const {
    std::error_code missing;
    if (!std::filesystem::exists(directory_, missing)) return true;  // nothing was written
    return !metadata::SafeWrite::syncFolder(directory_);
}

std::vector<std::pair<std::int64_t, catalog::CoverState>> unflushedCovers(
    std::vector<std::pair<std::int64_t, catalog::CoverState>> covers) {
    for (auto& [id, state] : covers)
        if (state == catalog::CoverState::ready) state = catalog::CoverState::pending;
    return covers;
}

}  // namespace tomery::libraryfs
