#pragma once
// Texts and stylesheet facts read from an unpacked package, each read once and kept in the package.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "markup/css.hpp"
#include "epub/opf.hpp"

namespace flintmoor::extracted {

using FontFaceBlock = css::FontFaceBlock;
using CssFacts = css::CssFacts;

// Name of the stylesheet scanner, as reports name it.
inline constexpr std::string_view kCssParserName = "flintmoor-css";

struct PackageCaches {
    std::mutex mutex;
    std::unordered_map<std::string, std::optional<std::string>> texts;
    std::unordered_map<std::string, std::optional<CssFacts>> css;
    std::unordered_map<std::string, std::optional<std::filesystem::path>> files;  // opf::resolve_file by href
};

// The text of a package file (href relative to the package directory), or nothing when it cannot be
// read as UTF-8. The first call reads the file; later calls give the kept result.
std::optional<std::string> read_text(const opf::Package& package, const std::string& href);

// The facts of a stylesheet, or nothing when its text cannot be read; computed once per href.
std::optional<CssFacts> extract_css_facts(const opf::Package& package, const std::string& href);

}  // namespace flintmoor::extracted
