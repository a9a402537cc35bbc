#pragma once
// Reading ZIP entries as streams with bounds, so that no archive makes a command hold or inflate more
// than it allows: entries that share their data are found before anything is read, and an entry that
// inflates past what deflate can give for its compressed size (a compression bomb) stops at once.
#include <zip.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace flintmoor::zip_stream {

// Deflate inflates to at most 1,032 times its compressed size; the slack covers tiny entries.
inline constexpr std::uint64_t kMaxRatio = 1032;
inline constexpr std::uint64_t kRatioSlack = 64 << 10;

// Whether the entries' compressed sizes add up to more than the file's `file_size` bytes: entries of a sound
// archive hold disjoint parts of the file, so some of them share data (an overlapping-entry bomb).
// False when the sizes cannot be read (the reads that follow report it).
bool entries_share_data(zip_t* za, std::uint64_t file_size);

struct StreamError {
    enum class Kind { Read, Ratio, Budget, Sink };
    Kind kind = Kind::Read;
    std::string detail;  // the library's text for Read
};

// Inflates entry `index` chunk by chunk into `sink` (which returns false to stop with a Sink error). Every
// inflated byte is taken from `budget`, the bytes left for the whole run; running out is a Budget error, an
// entry growing past kMaxRatio times its compressed size (plus the slack) a Ratio error.
std::expected<void, StreamError> inflate(zip_t* za, zip_uint64_t index, std::uint64_t& budget,
                                         const std::function<bool(std::string_view)>& sink);

}  // namespace flintmoor::zip_stream
