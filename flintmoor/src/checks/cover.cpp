// The internal cover image: declared, present, large enough, and not shown again by an HTML page in the spine.
#include <fmt/format.h>

#include "checks/checks.hpp"
#include "text.hpp"

namespace flintmoor::checks {

namespace {

// In pixels, against the shorter side: 1200x480 is reported, 500x500 passes.
constexpr std::uint32_t MIN_COVER_SIDE = 500;

// Last path component without its extension; a name whose only "." leads it is its own stem.
std::string file_stem(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The last dot ends the stem, so img/front.v2.jpg gives front.v2.
    const std::size_t dot = name.find_last_of('.');
    if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
    return std::string(name);
}

}  // namespace

void check_cover(const Book& book, Findings& findings) {
    // Without a declared cover there is no file or stem to test, so the later rules are skipped.
    if (!book.cover_href) {
        kdp_rules::push_finding(findings, "R4.2.1", "");
        return;
    }
    const std::string& cover = *book.cover_href;
    const auto path = book.resolve(cover);
    bool present = false;
    if (path) {
        std::error_code ec;
        // The error_code form keeps a failed lookup from throwing. A path that resolve refused
        // also counts as missing.
        present = std::filesystem::exists(std::filesystem::status(*path, ec));
    }
    if (!present) {
        // An image whose header gives no size gets no size finding.
        kdp_rules::push_finding(findings, "R4.2.2", fmt::format("File: {}", cover), cover);
    } else if (const auto size = image_dimensions(*path)) {
        const std::uint32_t shortest = std::min(size->first, size->second);
        if (shortest < MIN_COVER_SIDE) {
            kdp_rules::push_finding(findings, "R4.2.3",
                                    fmt::format("Image is {}x{} px (shortest side {} px).", size->first, size->second,
                                                shortest),
                                    cover);
        }
    }

    const std::string cover_stem = file_stem(cover);
    for (const auto& entry : book.spine) {
        const std::string href = text::unicode_lower(entry.href);
        const std::string idref = text::unicode_lower(entry.idref);
        if (!(href.ends_with(".html") || href.ends_with(".xhtml") || href.ends_with(".htm"))) continue;
        // A page is a candidate by its idref or its file name; a folder called cover does not
        // count, so cover/ch1.xhtml needs a matching idref.
        if (idref.find("cover") == std::string::npos && file_stem(href).find("cover") == std::string::npos) continue;
        const auto& content = book.read_text(entry.href);
        // Stays true for a page whose text cannot be read, so such a page is reported on its name
        // alone.
        bool cover_page = true;
        if (content) {
            // A readable page must hold an img tag and mention the cover's stem somewhere in its
            // text, which spares a page that merely has cover in its name.
            cover_page = content->find("<img") != std::string::npos &&
                         (cover_stem.empty() || content->find(cover_stem) != std::string::npos);
        }
        if (cover_page) {
            kdp_rules::push_finding(findings, "R4.2.4",
                                    fmt::format("Spine entry '{}' ({}) matches the cover page pattern.", entry.idref,
                                                entry.href),
                                    entry.href);
        }
    }
}

}  // namespace flintmoor::checks
