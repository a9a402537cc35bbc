#pragma once
// MOBI/KF8 writer facilities: text records, auxiliary records, the PalmDB container, language codes,
// the image helpers and the self-check warning.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flintmoor::mobi {

// Windows language identifier of a language tag (low byte = primary language); none when unknown.
std::optional<std::uint16_t> normalize_language_tag(std::string_view tag);

// Text records, each followed by its multibyte trailing entry (extra record data flag 0x0001).
struct TextRecords {
    std::vector<std::string> records;
    std::uint32_t count = 0;
    std::uint64_t text_length = 0;
    std::uint32_t record_size = 4096;  // uncompressed bytes per record
};

inline constexpr std::uint32_t kExtraFlagsMultibyte = 0x0001;

// Uncompressed bytes per text record: 4096, or for texts of at least 0xFDE9000 bytes the smallest power of
// two above text length / 65000.
std::uint32_t text_record_size(std::uint64_t text_length);
// The trailing entry that repairs a UTF-8 character cut at `end` (the next record still starts with it).
std::string multibyte_trailing_entry(std::string_view text, std::size_t end);
TextRecords split_text_records(std::string_view text);
// PalmDOC-compressed records built on the worker pool; identical bytes whatever the number of threads.
TextRecords compress_parallel(std::string_view text);
// The records of a text that is not needed afterwards (compressed or not): its memory is given back as the
// records are made, and it is left empty.
TextRecords consume_text_records(std::string& text, bool compress);

std::string flis_record();
// The SRCS record that carries the EPUB source inside the built file.
std::string srcs_record(std::string_view source);
std::string fcis_record(std::uint32_t text_length, std::uint32_t flows);
std::string eof_record();
std::string boundary_record();

// The FLIS record and the FCIS record for the text length, appended; their record numbers.
struct FlisFcis {
    std::uint32_t flis = 0;
    std::uint32_t fcis = 0;
};
FlisFcis append_flis_fcis(std::vector<std::string>& records, std::uint64_t text_length);
// The SRCS record of the source, when given (a source too large for one record is skipped with a warning line
// through `warn`), then the CMET build-log record when asked; the SRCS record number when written.
std::optional<std::uint32_t> append_source_records(std::vector<std::string>& records, const std::string* source,
                                                   bool include_cmet,
                                                   const std::function<void(std::string_view)>& warn);

// The time a build records, in seconds since 1970: SOURCE_DATE_EPOCH when set (reproducible builds),
// else now.
std::uint32_t build_timestamp();

// A PalmDB name: ASCII-folded title, non-alphanumerics as "_", at most 31 bytes.
std::string palmdb_name(std::string_view title);
// The PalmDB ("BOOKMOBI") file bytes; fails on more than 65,535 records or a file past 4 GB.
std::expected<std::string, std::string> write_palmdb(std::string_view name, const std::vector<std::string>& records,
                                                     std::uint32_t timestamp);
// The same, freeing each record once it is copied, so that the records and the file are not held whole together.
std::expected<std::string, std::string> write_palmdb(std::string_view name, std::vector<std::string>&& records,
                                                     std::uint32_t timestamp);

// The PalmDB header and record list for records of these sizes, which follow it in order; fails as above.
std::expected<std::string, std::string> palmdb_header(std::string_view name, const std::vector<std::size_t>& sizes,
                                                      std::uint32_t timestamp);

// Prints the self-check issues to standard error; the build still writes the file.
void warn_self_check_issues(const std::vector<std::string>& issues);

// ---- images ----

inline constexpr std::size_t kMaxImageRecord = 131072;

struct ImageConversion {
    std::string bytes;
    std::size_t size_before = 0;
    std::size_t size_after = 0;
    int quality = 0;
    std::optional<std::pair<int, int>> scaled_to;  // width, height when scaled down
    bool format_changed = false;
    std::optional<std::string> thumbnail;  // of the same picture, when asked for
    // A drawing's pixel buffers, still held: a large buffer costs about as much to give back as to fill, which
    // whoever holds the last copy can do beside other work.
    std::shared_ptr<void> pixels;
};

// New bytes with a JFIF APP0 segment (density units 1) when the data is a JPEG that needs one.
std::optional<std::string> add_jfif_header(std::string_view bytes);
// Nothing when the bytes fit a record (<= 131,072); else a baseline JPEG that fits, or nothing on failure.
std::optional<ImageConversion> convert_image(std::string_view bytes, int quality);
// Re-encodes any decodable image as a baseline JPEG (transparency on white), then fits it to a record.
std::optional<ImageConversion> convert_to_jpeg(std::string_view bytes, int quality);
// The box an SVG cover is drawn into (the store's ideal cover size).
inline constexpr int kCoverMaxWidth = 1600;
inline constexpr int kCoverMaxHeight = 2560;
// An SVG (a cover, or an illustration a record cannot hold) drawn as a baseline JPEG within the cover box, then
// fitted to a record; nothing on failure. With `with_thumbnail`, the drawing's thumbnail (as make_thumbnail
// makes) comes with it.
std::optional<ImageConversion> render_svg_cover(std::string_view svg, int quality, bool with_thumbnail = false);
// An SVG illustration drawn as render_svg_cover draws it, but at the size a record holds, not larger: a drawing
// that seldom fits a record is drawn at a few scaling steps around where its JPEG falls under the cap, not at its
// full size first.
std::optional<ImageConversion> render_svg_illustration(std::string_view svg, int quality);
std::string reencode_note(const ImageConversion& conversion, int quality_asked);
// A JPEG copy that fits 330 x 470, quality 80, JFIF density 1 x 1; nothing when undecodable.
std::optional<std::string> make_thumbnail(std::string_view bytes);
// Width and height from the image header; nothing when it cannot be read.
std::optional<std::pair<int, int>> image_size(std::string_view bytes);

enum class ImageKind { Jpeg, Png, Gif, Bmp, Svg, Other };
ImageKind sniff_image(std::string_view bytes);
const char* image_mime(ImageKind kind);

}  // namespace flintmoor::mobi
