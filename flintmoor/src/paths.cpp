/*
 * Takes paths apart as byte strings, to build output names and to read stems and extensions.
 * file_name_range finds the last component and extension_dot the split within it; the functions
 * for extensions and stems go through both, while sibling_path has its own backward scan for the
 * parent. The functions that touch the disk take an error code, so a missing file does not throw.
 */
#include "paths.hpp"

#include "text.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <system_error>

namespace flintmoor::paths {
namespace fs = std::filesystem;

namespace {

// The byte range of the last component of a path, the way a file name is found: trailing
// separators and "." components are skipped. Empty when there is no file name.
struct NameRange {
    // Offsets into the path's native string, `end` exclusive; they mean nothing unless `ok` is
    // set.
    std::size_t begin = 0;
    std::size_t end = 0;
    bool ok = false;
};

// Traced for "a/b/./": the last slash goes, the component "." at 4 moves `end` to 4, the next
// slash goes, and "b" is found as the range 2 to 3.
NameRange file_name_range(const std::string& s) {
    std::size_t end = s.size();
    for (;;) {
        while (end > 0 && s[end - 1] == '/') --end;
        if (end == 0) return {};
        std::size_t begin = s.rfind('/', end - 1);
        begin = begin == std::string::npos ? 0 : begin + 1;
        std::string_view name(s.data() + begin, end - begin);
        if (name == ".") {
            end = begin;
            continue;
        }
        if (name == "..") return {};
        return {begin, end, true};
    }
}

// Position of the dot that starts the extension within `name`, or npos.
std::size_t extension_dot(std::string_view name) {
    if (name == "..") return std::string_view::npos;
    const auto dot = name.rfind('.');
    // ".profile" has no extension, "a.tar.gz" has "gz", and "name." has an empty one, which is not
    // the same as none.
    if (dot == std::string_view::npos || dot == 0) return std::string_view::npos;
    return dot;
}

}  // namespace

std::string display_path(const fs::path& path) { return text::decode_lossy(path.native()); }

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

void remove_temp_dir(const fs::path& dir) {
    std::error_code ec;
    (void)std::filesystem::status(dir, ec);
    // A folder whose status cannot be read is left alone without a warning.
    if (ec) return;
    std::filesystem::remove_all(dir, ec);
    if (ec) fmt::print(stderr, "Warning: failed to clean up temp dir {}: {}\n", display_path(dir), ec.message());
}

fs::path with_extension(const fs::path& path, std::string_view ext) {
    const std::string& s = path.native();
    const NameRange r = file_name_range(s);
    if (!r.ok) return path;
    std::string_view name(s.data() + r.begin, r.end - r.begin);
    const auto dot = extension_dot(name);
    // What follows the file name is dropped too: "dir/book.epub/" with "mobi" gives
    // "dir/book.mobi". An empty `ext` just removes the extension.
    std::string out = s.substr(0, dot == std::string_view::npos ? r.end : r.begin + dot);
    if (!ext.empty()) {
        out += '.';
        out += ext;
    }
    return fs::path(std::move(out));
}

fs::path sibling_path(const fs::path& input, const fs::path& name) {
    const std::string& s = input.native();
    std::size_t end = s.size();
    // Skip trailing separators and "." components, as a file name is found.
    for (;;) {
        while (end > 0 && s[end - 1] == '/') --end;
        // Only the dot is removed here; the next round strips the slash before it.
        if (end >= 2 && s[end - 1] == '.' && s[end - 2] == '/') {
            end -= 1;
            continue;
        }
        if (end == 1 && s[0] == '.') end = 0;
        break;
    }
    if (end == 0) return fs::path(".") / name;  // empty path or a root: no parent
    const auto slash = s.rfind('/', end - 1);
    if (slash == std::string::npos) return name;  // bare file name: parent is empty
    std::size_t pend = slash;
    while (pend > 0 && s[pend - 1] == '/') --pend;
    // For "/book.epub" nothing is left before the slash, so the root is restored; otherwise the
    // result would become relative.
    const std::string parent = pend == 0 ? std::string("/") : s.substr(0, pend);
    return fs::path(parent) / name;
}

std::optional<std::string> file_stem(const fs::path& path) {
    const std::string& s = path.native();
    const NameRange r = file_name_range(s);
    if (!r.ok) return std::nullopt;
    std::string_view name(s.data() + r.begin, r.end - r.begin);
    const auto dot = extension_dot(name);
    return text::decode_lossy(dot == std::string_view::npos ? name : name.substr(0, dot));
}

std::optional<std::string> file_extension(const fs::path& path) {
    const std::string& s = path.native();
    const NameRange r = file_name_range(s);
    if (!r.ok) return std::nullopt;
    std::string_view name(s.data() + r.begin, r.end - r.begin);
    const auto dot = extension_dot(name);
    if (dot == std::string_view::npos) return std::nullopt;
    return text::decode_lossy(name.substr(dot + 1));
}

bool has_extension(const fs::path& path, std::string_view ext) {
    const std::string& s = path.native();
    const NameRange r = file_name_range(s);
    if (!r.ok) return false;
    std::string_view name(s.data() + r.begin, r.end - r.begin);
    const auto dot = extension_dot(name);
    if (dot == std::string_view::npos) return false;
    std::string_view got = name.substr(dot + 1);
    // `ext` is given without its dot, and only four-letter extensions can match.
    return got.size() == 4 && ext.size() == 4 && text::iequals_ascii(got, ext);
}

}  // namespace flintmoor::paths
