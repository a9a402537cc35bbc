#pragma once
// The "Covers" folder: one JPEG thumbnail per book, named by the book's id followed by ".jpg".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "Catalog/Records/CoverState.hpp"

namespace tomery::libraryfs {

class CoverThumbnails {
public:
    // Longer side of a thumbnail at most, in pixels.
    static constexpr int maxPixelSize = 640;
    // JPEG quality (0.82 on a 0 to 1 scale).
    static constexpr int jpegQuality = 82;

    struct Error {
        std::error_code code;
        friend bool operator==(const Error&, const Error&) = default;
        std::string message() const;
    };

    explicit CoverThumbnails(std::filesystem::path directory) : directory_(std::move(directory)) {}

    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path fileFor(std::int64_t bookID) const;

    // Writes the book's thumbnail from cover image data, replacing an earlier one. False when the data gives no
    // image (nothing is written, no folder made); an error when the folder or the file can't be written.
    // The file is flushed to the disk by `flush`, once for many thumbnails, before their books record them.
    std::expected<bool, Error> write(std::string_view image, std::int64_t bookID) const;

    // Flushes the thumbnails written so far; false when that fails (they may not survive a crash of the machine).
    bool flush() const;

private:
    std::filesystem::path directory_;
};

// The cover states to record when the thumbnails could not be flushed: those written go back to pending, so that
// the next cover step makes them again.
std::vector<std::pair<std::int64_t, catalog::CoverState>> unflushedCovers(
    std::vector<std::pair<std::int64_t, catalog::CoverState>> covers);

}  // namespace tomery::libraryfs
