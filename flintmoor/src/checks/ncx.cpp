// The logical table of contents: an NCX in the manifest, referenced from the spine, and links that resolve.
#include <fmt/format.h>

#include <unordered_set>

#include "checks/checks.hpp"
#include "epub/links.hpp"
#include "text.hpp"

namespace flintmoor::checks {

namespace {

// Checks that a book has a logical table of contents and that links from it and from the package
// guide land on manifest items. check_ncx looks for the NCX item and its mention in the spine,
// then estimates the book's length from its spine text. check_nav_links first builds a set of
// normalised manifest paths and then looks up link targets in it, so both sides must go through
// normalize_href to compare equal.
constexpr std::string_view NCX_MEDIA_TYPE = "application/x-dtbncx+xml";
constexpr std::size_t CHARS_PER_PAGE = 1800;
// At 1800 characters a page this is 21 pages.
constexpr std::size_t TOC_RECOMMENDED_FROM = 37800;

// The media type is compared exactly, and the first match is used when there are several. Null
// means the manifest lists no NCX.
const ManifestItem* find_ncx(const Book& book) {
    for (const auto& item : book.manifest()) {
        if (item.media_type == NCX_MEDIA_TYPE) return &item;
    }
    return nullptr;
}

// Counts bytes outside angle brackets but leaves out UTF-8 continuation bytes, so a two-byte é
// counts once. Whitespace counts too, and an entity counts by its written length.
std::size_t count_text_chars(std::string_view content) {
    std::size_t count = 0;
    bool in_markup = false;
    for (std::size_t i = 0; i < content.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(content[i]);
        if (c == '<') {
            in_markup = true;
        } else if (c == '>') {
            in_markup = false;
        } else if (!in_markup && (c & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

}  // namespace

namespace nav_links {

// base must be empty or end in a slash, as it is joined without a separator. A path that climbs
// out of the root gives nullopt, which the link checks report as unresolved.
std::optional<std::string> normalize_href(std::string_view base, std::string_view href) {
    const std::string joined = std::string(base) + links::percent_decode(text::trim_unicode(href));
    std::string normal = cross_refs::normalize_path({}, joined);
    if (cross_refs::escapes_root(normal)) return std::nullopt;
    return normal;
}

// Without a # the find gives npos and the whole string is returned. A link such as #ch1 becomes
// empty.
std::string strip_fragment(std::string_view href) { return std::string(href.substr(0, href.find('#'))); }

}  // namespace nav_links

void check_ncx(const Book& book, Findings& findings) {
    const ManifestItem* ncx = find_ncx(book);
    if (!ncx) {
        kdp_rules::push_finding(findings, "R5.2.1", "");
    } else if (const auto& opf = book.opf_bytes(); opf && text::is_valid_utf8(*opf)) {
        bool referenced = false;
        for (std::string_view line : text::split_lines(*opf)) {
            if (line.find("<spine") != std::string_view::npos && line.find("toc=") != std::string_view::npos) {
                referenced = true;
                break;
            }
        }
        if (!referenced) kdp_rules::push_finding(findings, "R5.2.2", fmt::format("NCX id: '{}'.", ncx->id));
    }
    std::size_t chars = 0;
    for (const auto& entry : book.spine) {
        if (const auto& content = book.read_text(entry.href)) chars += count_text_chars(*content);
    }
    // Integer division rounds down, so 40000 characters are reported as 22 pages. A long book
    // without an NCX gets this finding in addition to R5.2.1.
    if (chars >= TOC_RECOMMENDED_FROM && !ncx) {
        kdp_rules::push_finding(findings, "R5.1", fmt::format("Approximately {} pages.", chars / CHARS_PER_PAGE));
    }
}

void check_nav_links(const Book& book, Findings& findings) {
    std::unordered_set<std::string> paths;
    for (const auto& item : book.manifest()) {
        // Manifest hrefs are relative to the package file, hence the empty base.
        if (auto normal = nav_links::normalize_href("", item.href)) paths.insert(std::move(*normal));
    }
    // Hands on_tag the text between start and the next closing bracket, and stops at a tag that is
    // not closed.
    const auto scan = [](std::string_view content, std::string_view start, auto&& on_tag) {
        std::size_t pos = 0;
        for (;;) {
            const std::size_t at = content.find(start, pos);
            if (at == std::string_view::npos) return;
            const std::size_t close = content.find('>', at + start.size());
            if (close == std::string_view::npos) return;
            on_tag(content.substr(at + start.size(), close - at - start.size()));
            pos = close;
        }
    };
    if (const ManifestItem* ncx = find_ncx(book)) {
        const std::size_t slash = ncx->href.find_last_of('/');
        // Links in the NCX are relative to its own folder: nav/toc.ncx gives the base nav/, and
        // toc.ncx gives an empty one.
        const std::string base = slash == std::string::npos ? std::string() : ncx->href.substr(0, slash + 1);
        const std::string ncx_path = (book.base_dir / ncx->href).string();
        if (const auto& content = book.read_text(ncx->href)) {
            scan(*content, "<content", [&](std::string_view tag) {
                const auto src = helpers::attr_value(tag, "src");
                if (!src) return;
                // The fragment is cut before normalize_href decodes percent escapes, so a %23 in a
                // file name is not taken for the start of one.
                const std::string path = nav_links::strip_fragment(*src);
                if (path.empty()) return;
                const auto normal = nav_links::normalize_href(base, path);
                if (!normal || !paths.contains(*normal))
                    kdp_rules::push_finding(findings, "R5.2.3", fmt::format("NCX references '{}'.", *src), ncx_path);
            });
        }
    }
    const auto& opf = book.opf_bytes();
    // The guide is searched in the raw package bytes, so it is left unchecked unless they are
    // valid UTF-8.
    if (!opf || !text::is_valid_utf8(*opf)) return;
    scan(*opf, "<reference", [&](std::string_view tag) {
        const auto href = helpers::attr_value(tag, "href");
        if (!href) return;
        const std::string path = nav_links::strip_fragment(*href);
        if (path.empty()) return;
        const auto normal = nav_links::normalize_href("", path);
        if (!normal || !paths.contains(*normal))
            kdp_rules::push_finding(findings, "R5.3.1", fmt::format("Guide references '{}'.", *href),
                                    book.opf_path.string());
    });
}

}  // namespace flintmoor::checks
