#pragma once
// The comic command: page images from a folder, CBZ, CBR or EPUB to a fixed-layout Kindle book.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "image/image_codec.hpp"
#include "temp_folder.hpp"

namespace flintmoor::comic {

namespace fs = std::filesystem;

// ---- Device profiles.

struct DeviceProfile {
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool grayscale = true;
};

// The profile of a --device value (aliases resolved, letter case ignored); nothing when none matches.
std::optional<DeviceProfile> find_device(std::string_view name);
// The profile names in table order, joined with ", ".
std::string valid_device_names();
// True for models that open only files with a MOBI7 part.
bool is_pre_kf8(std::string_view profile_name);

using flintmoor::TempFolder;

// ---- Input.

struct ExtractLimits {
    std::uint64_t max_total_bytes = 4ull << 30;
    std::uint64_t max_entry_bytes = 512ull << 20;
    std::uint64_t max_entries = 100000;
};

// What an EPUB's package says about the book.
struct PackageFacts {
    std::string title;
    std::vector<std::string> creators;
    std::string language;
    std::string description;
    std::optional<fs::path> cover;  // the declared cover image, when it is a file of the book
    bool rtl = false;               // the spine reads right to left
};

struct ComicInput {
    std::vector<fs::path> pages;
    TempFolder extraction;  // empty for folder input
    std::optional<PackageFacts> package;  // EPUB input only
};

struct ComicInfo {
    std::optional<std::string> title, series, number, summary, language;
    std::vector<std::string> writers, pencillers, inkers;
    bool manga = false;
};

bool is_comic_image(const fs::path& path);
// Strict weak order of file names (digits by value, other runs by bytes); folders are ignored.
bool natural_name_less(const fs::path& a, const fs::path& b);
// Negative, zero or positive.
int natural_name_order(const fs::path& a, const fs::path& b);
// True when an archive entry name may be written below the extraction folder.
bool is_safe_entry_name(std::string_view name);

std::expected<ComicInput, std::string> read_comic_input(const fs::path& input, const ExtractLimits& limits = {});
std::expected<ComicInfo, std::string> read_comic_info(const fs::path& path);
std::optional<std::string> compose_comic_title(const ComicInfo& info);

// The archive tool: exit status, standard output and standard error of one run. `max_stdout` bounds the
// captured output; a longer output kills the child and fails.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};
std::expected<ToolRun, std::string> run_tool(const std::vector<std::string>& argv, std::uint64_t max_stdout);
// The same with standard output handed to `on_stdout` as it comes (`out` stays empty); the callback returns
// false to kill the child.
std::expected<ToolRun, std::string> run_tool_streaming(const std::vector<std::string>& argv,
                                                      const std::function<bool(std::string_view)>& on_stdout);

// ---- Pixels.

// An 8-bit image held in memory: 1 band (gray), 3 (RGB) or 4 (RGBA).
using Raster = image::Raster;

inline constexpr double kMaxPagePixels = 200e6;

// Decodes image bytes (untrusted loaders blocked, pixel count capped) to 8-bit gray, RGB or RGBA.
std::expected<Raster, std::string> decode_image(std::string_view bytes);
std::expected<Raster, std::string> load_image(const fs::path& path);
// Width and height from the image header.
std::optional<std::pair<int, int>> image_header_size(const fs::path& path);

Raster flatten_alpha_onto_white(Raster img);
Raster to_gray(const Raster& img);
Raster to_rgb(const Raster& img);
Raster crop(const Raster& img, int x, int y, int w, int h);
Raster rotate_clockwise(const Raster& img);
Raster crop_margins(const Raster& img);
Raster crop_page_numbers(const Raster& img);
std::pair<Raster, Raster> split_spread(const Raster& img);
Raster stretch_contrast(const Raster& img);
Raster center_crop_to_aspect(const Raster& img, const DeviceProfile& profile);
Raster fit_within(const Raster& img, int width, int height);
bool has_colour(const Raster& img);
std::expected<std::string, std::string> encode_jpeg(const Raster& img, int quality);
std::expected<std::string, std::string> encode_png(const Raster& img);

// ---- Pages.

struct PageSettings {
    std::uint8_t crop_level = 2;
    bool split_spreads = true;
    bool rotate_spreads = false;
    bool enhance = true;
    bool optimize = true;
    bool cover_fill = false;
    std::uint8_t jpeg_quality = 85;
    bool webtoon = false;
    bool rtl = false;
    bool is_cover = false;
};

struct PagePart {
    std::string jpeg;
    int width = 0;
    int height = 0;
};

struct PageResult {
    std::size_t index = 0;
    std::vector<PagePart> parts;
    std::optional<std::string> skip_reason;
};

PageResult process_page(std::size_t index, std::size_t total, const fs::path& source, const DeviceProfile& profile,
                        const PageSettings& settings);
std::expected<PagePart, std::string> process_cover_override(const fs::path& path, const DeviceProfile& profile,
                                                           const PageSettings& settings);

// ---- Webtoon strips.

bool detect_webtoon(const std::vector<fs::path>& pages);
Raster merge_strip(const std::vector<Raster>& images);
std::vector<Raster> split_strip(const Raster& strip, int screen_height);
// Strip pages written as PNG files into `folder`; the paths in reading order.
std::expected<std::vector<fs::path>, std::string> prepare_webtoon(const std::vector<fs::path>& pages,
                                                                  const DeviceProfile& profile,
                                                                  std::uint32_t max_height, const fs::path& folder);

// ---- Panel View.

struct Panel {
    double x = 0, y = 0, width = 0, height = 0;
};

using Runs = std::vector<std::pair<int, int>>;
// Plain column runs over rows [y0, y1) of a gray raster.
Runs gutter_runs(const Raster& gray, int y0, int y1, int width, int min_run);
Runs runs_to_segments(const Runs& gutters, int total);
std::optional<std::vector<Panel>> detect_panels(std::string_view jpeg);
// The option's value when it is one of the four orders, else the default (with a warning for an unknown value).
std::string resolve_panel_order(const std::optional<std::string>& option, bool rtl);
void sort_panels(std::vector<Panel>& panels, std::string_view order);
std::string panel_markup(const std::vector<Panel>& panels, bool legacy_parity);

// ---- Package.

struct CoverChoice {
    std::variant<std::monostate, std::uint64_t, fs::path> value;  // none, page number (from 1), file
};

struct BookMeta {
    std::string title = "Comic";
    std::vector<std::string> creators = {"flintmoor"};  // one dc:creator each
    std::string language = "en";
    std::optional<std::string> description;
    std::string identifier;
    bool rtl = false;
    bool has_panels = false;
    std::pair<std::uint32_t, std::uint32_t> resolution;
    // The cover line's target: "img{:04}", "cover_img" or none.
    std::optional<std::string> cover_id;
    bool cover_file = false;
};

std::string comic_page_text(std::size_t index, const PagePart& page, const std::string& panels, bool legacy_parity);
std::string comic_opf_text(const BookMeta& meta, std::size_t page_count);
std::string comic_ncx_text(std::string_view identifier, std::size_t page_count);
extern const char* const kComicCss;

// Writes every file of the package into `build_dir` (which exists).
std::expected<void, std::string> write_comic_package(const fs::path& build_dir, const std::vector<PagePart>& pages,
                                                     const std::vector<std::optional<std::vector<Panel>>>& panels,
                                                     const BookMeta& meta, const std::optional<PagePart>& cover_file,
                                                     bool legacy_parity);

// ---- Pipeline.

struct ComicOptions {
    std::optional<std::string> doc_type;
    std::optional<std::string> title, author, language, panel_reading_order;
    CoverChoice cover;
    std::uint32_t max_height = 65536;
    bool rtl = false;
    bool split_spreads = true;
    bool enhance = true;
    bool webtoon = false;
    bool panel_view = true;
    bool embed_source = false;
    bool rotate_spreads = false;
    bool no_optimize = false;
    bool cover_fill = false;
    bool kindle_limits = false;
    bool kf8_only = true;
    bool self_check = true;
    bool legacy_parity = false;
    std::uint8_t crop_level = 2;
    std::uint8_t jpeg_quality = 85;
};

std::expected<void, std::string> build_comic(const fs::path& input, const fs::path& output,
                                             const DeviceProfile& profile, const ComicOptions& options);

}  // namespace flintmoor::comic
