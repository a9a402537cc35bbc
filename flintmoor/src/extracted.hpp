#pragma once
// Texts and stylesheet facts read from an unpacked package, each read once and kept in the package.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "opf.hpp"

namespace flintmoor::extracted {

struct FontFaceBlock {
    std::vector<std::pair<int, std::string>> srcs;  // (line, url) of the src descriptor
    int line = 0;                                   // line of the @font-face rule
    bool has_no_src = false;
};

// Facts of one stylesheet; lines are 1-based within the stylesheet.
struct CssFacts {
    std::optional<std::string> parse_error;
    std::vector<std::pair<int, std::string>> positions;       // position: fixed | absolute | sticky
    std::vector<std::pair<int, std::string>> imports;         // @import targets as written
    std::vector<std::pair<int, std::string>> urls;            // every url(...) outside @import/@namespace
    std::vector<FontFaceBlock> font_faces;
    std::vector<int> namespace_lines;
    std::vector<std::pair<int, std::string>> media_features;  // hover, pointer, color-gamut, prefers-color-scheme
};

// Name of the stylesheet scanner, as reports name it.
inline constexpr std::string_view kCssParserName = "flintmoor-css";

struct PackageCaches {
    std::mutex mutex;
    std::unordered_map<std::string, std::optional<std::string>> texts;
    std::unordered_map<std::string, std::optional<CssFacts>> css;
};

bool is_valid_utf8(std::string_view bytes);

// The text of a package file (href relative to the package directory), or nothing when it cannot be
// read as UTF-8. The first call reads the file; later calls give the kept result.
std::optional<std::string> read_text(const opf::Package& package, const std::string& href);

// The facts of a stylesheet, or nothing when its text cannot be read; computed once per href.
std::optional<CssFacts> extract_css_facts(const opf::Package& package, const std::string& href);

// The facts of a stylesheet text.
CssFacts scan_css(std::string_view css);

}  // namespace flintmoor::extracted
