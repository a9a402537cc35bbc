// The comic's fixed-layout package: page images and documents, stylesheet, content.opf and toc.ncx.
#include "comic/comic.hpp"
#include "text.hpp"
#include "paths.hpp"

#include <fmt/format.h>

#include <fstream>
#include <system_error>


namespace flintmoor::comic {

namespace {

// Builds the text of a comic's page documents, OPF and NCX in memory and writes it to a build
// directory beside the JPEG data. write_comic_package drives the work: it calls the text builders
// and passes each result to write_file, stopping at the first error. The parts are tied together
// only by the zero-based page index, padded to four digits, so the names used in page markup,
// manifest, spine, navigation and on disk must change together.
constexpr const char* kXhtmlNs = "http://www.w3.org/1999/xhtml";
constexpr const char* kOpfNs = "http://www.idpf.org/2007/opf";
constexpr const char* kDcNs = "http://purl.org/dc/elements/1.1/";
constexpr const char* kNcxNs = "http://www.daisy.org/z3986/2005/ncx/";

// Replaces an existing file. The parent directory must already exist, since opening a stream does
// not create it.
std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The explicit flush pushes buffered bytes out while the result can still be checked; an error
    // during the destructor's close would go unnoticed.
    if (!out || !out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush())
        return std::unexpected(fmt::format("cannot write {}: {}", paths::display_path(path),
                                           std::make_error_code(static_cast<std::errc>(errno)).message()));
    return {};
}

}  // namespace

// Legacy pages do not link this sheet, yet the package still contains it and the manifest lists
// it.
const char* const kComicCss = "@page {\nmargin: 0;\n}\nbody {\ndisplay: block;\nmargin: 0;\npadding: 0;\n}\n";


// `panels` goes in verbatim, so it must already be well-formed markup; an empty string adds
// nothing. Readers see the one-based number while file names keep the index: i = 0 gives "Page 1"
// and images/page_0000.jpg.
std::string comic_page_text(std::size_t i, const PagePart& page, const std::string& panels, bool legacy_parity) {
    const std::size_t n = i + 1;
    // The legacy form has no doctype, stylesheet link or viewport.
    if (legacy_parity)
        return fmt::format(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><html xmlns=\"{}\"><head><title>Page {}</title></head><body><div>"
            "<img src=\"images/page_{:04}.jpg\" alt=\"page {}\" width=\"{}\" height=\"{}\"/></div>{}</body></html>",
            kXhtmlNs, n, i, n, page.width, page.height, panels);
    std::string out;
    out += fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE html><html xmlns=\"{}\"><head>\n", kXhtmlNs);
    out += fmt::format("<title>Page {}</title>\n", n);
    // The book writer turns the link into the stylesheet's flow.
    out += "<link href=\"comic.css\" type=\"text/css\" rel=\"stylesheet\"/>\n";
    // The viewport repeats the image's pixel size, so layout coordinates on the page match image
    // pixels.
    out += fmt::format("<meta name=\"viewport\" content=\"width={}, height={}\"/>\n", page.width, page.height);
    out += "</head><body style=\"background-color:#000000;\">\n";
    out += "<div style=\"text-align:center;\">\n";
    out += fmt::format("<img width=\"{}\" height=\"{}\" src=\"images/page_{:04}.jpg\"/>\n", page.width, page.height, i);
    out += "</div>\n";
    out += panels;
    out += "</body></html>\n";
    return out;
}

// Optional fields leave out their element when unset. `page_count` must equal the number of pages
// written, because manifest and spine entries are generated from it alone.
std::string comic_opf_text(const BookMeta& meta, std::size_t page_count) {
    std::string o;
    o += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // "uid" has to match the id on dc:identifier below.
    o += fmt::format("<package version=\"3.0\" xmlns=\"{}\" unique-identifier=\"uid\">\n", kOpfNs);
    o += fmt::format("  <metadata xmlns:dc=\"{}\">\n", kDcNs);
    o += fmt::format("    <dc:title>{}</dc:title>\n", text::escape_attribute(meta.title, true));
    o += fmt::format("    <dc:language>{}</dc:language>\n", text::escape_attribute(meta.language, true));
    o += fmt::format("    <dc:identifier id=\"uid\">{}</dc:identifier>\n", meta.identifier);
    for (const auto& creator : meta.creators)
        o += fmt::format("    <dc:creator>{}</dc:creator>\n", text::escape_attribute(creator, true));
    if (meta.description) o += fmt::format("    <dc:description>{}</dc:description>\n", text::escape_attribute(*meta.description, true));
    o += "    <meta name=\"fixed-layout\" content=\"true\"/>\n";
    o += fmt::format("    <meta name=\"original-resolution\" content=\"{}x{}\"/>\n", meta.resolution.first,
                     meta.resolution.second);
    o += "    <meta property=\"rendition:layout\">pre-paginated</meta>\n";
    o += "    <meta property=\"rendition:orientation\">auto</meta>\n";
    // Right-to-left books are marked twice, here and in the spine's page-progression-direction;
    // both follow meta.rtl.
    if (meta.rtl) o += "    <meta name=\"writing-mode\" content=\"horizontal-rl\"/>\n";
    if (meta.has_panels) {
        o += "    <meta name=\"book-type\" content=\"comic\"/>\n";
        o += "    <meta name=\"region-mag\" content=\"true\"/>\n";
    }
    // The id is written as given, so it resolves only if it names a manifest item, such as img0000
    // or cover_img.
    if (meta.cover_id) o += fmt::format("  <meta name=\"cover\" content=\"{}\"/>\n", *meta.cover_id);
    o += "  </metadata>\n  <manifest>\n";
    // Only the presence of meta.cover_file counts here. The image itself comes from
    // write_comic_package's own `cover_file` argument, so the two must be set together.
    if (meta.cover_file)
        o += "    <item id=\"cover_img\" href=\"images/cover_override.jpg\" media-type=\"image/jpeg\"/>\n";
    o += "    <item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>\n";
    o += "    <item id=\"css\" href=\"comic.css\" media-type=\"text/css\"/>\n";
    // Index 12 yields page0012 for page_0012.xhtml and img0012 for its image. Four digits is a
    // minimum width, so index 10000 simply grows to five.
    for (std::size_t i = 0; i < page_count; ++i) {
        o += fmt::format("    <item id=\"page{:04}\" href=\"page_{:04}.xhtml\" media-type=\"application/xhtml+xml\"/>\n", i, i);
        o += fmt::format("    <item id=\"img{:04}\" href=\"images/page_{:04}.jpg\" media-type=\"image/jpeg\"/>\n", i, i);
    }
    o += "  </manifest>\n";
    o += fmt::format("  <spine toc=\"ncx\" page-progression-direction=\"{}\">\n", meta.rtl ? "rtl" : "ltr");
    // Itemrefs stay in index order for right-to-left books too; only the direction attribute
    // differs.
    for (std::size_t i = 0; i < page_count; ++i) o += fmt::format("    <itemref idref=\"page{:04}\"/>\n", i);
    o += "  </spine>\n</package>\n";
    return o;
}

// The navigation is flat, one entry per page, which is why the depth is 1.
std::string comic_ncx_text(std::string_view identifier, std::size_t page_count) {
    std::string o;
    o += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    o += fmt::format("<ncx xmlns=\"{}\" version=\"2005-1\">\n", kNcxNs);
    o += "  <head>\n";
    o += fmt::format("    <meta name=\"dtb:uid\" content=\"{}\"/>\n", identifier);
    o += "    <meta name=\"dtb:depth\" content=\"1\"/>\n";
    o += fmt::format("    <meta name=\"dtb:totalPageCount\" content=\"{}\"/>\n", page_count);
    o += fmt::format("    <meta name=\"dtb:maxPageNumber\" content=\"{}\"/>\n", page_count);
    o += "  </head>\n";
    o += "  <docTitle><text>Comic</text></docTitle>\n";
    o += "  <navMap>\n";
    for (std::size_t i = 0; i < page_count; ++i) {
        // playOrder counts from 1, whereas the id keeps the zero-based index.
        o += fmt::format("    <navPoint id=\"page{:04}\" playOrder=\"{}\">\n", i, i + 1);
        o += fmt::format("      <navLabel><text>Page {}</text></navLabel>\n", i + 1);
        o += fmt::format("      <content src=\"page_{:04}.xhtml\"/>\n", i);
        o += "    </navPoint>\n";
    }
    o += "  </navMap>\n</ncx>\n";
    return o;
}

// Files written before a failure stay on disk, and leftovers from an earlier, longer run are not
// removed.
std::expected<void, std::string> write_comic_package(const fs::path& build_dir, const std::vector<PagePart>& pages,
                                                     const std::vector<std::optional<std::vector<Panel>>>& panels,
                                                     const BookMeta& meta, const std::optional<PagePart>& cover_file,
                                                     bool legacy_parity) {
    std::error_code ec;
    // Creates build_dir as well when needed; directories that already exist are no error.
    fs::create_directories(build_dir / "images", ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", paths::display_path(build_dir / "images"), ec.message()));
    for (std::size_t i = 0; i < pages.size(); ++i)
        if (auto w = write_file(build_dir / "images" / fmt::format("page_{:04}.jpg", i), pages[i].jpeg); !w) return w;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        std::string markup;
        // `panels` may be shorter than `pages`: a page past its end, or with an empty entry, gets
        // no panel markup.
        if (i < panels.size() && panels[i]) markup = panel_markup(*panels[i], legacy_parity);
        auto text = comic_page_text(i, pages[i], markup, legacy_parity);
        if (auto w = write_file(build_dir / fmt::format("page_{:04}.xhtml", i), text); !w) return w;
    }
    if (auto w = write_file(build_dir / "comic.css", kComicCss); !w) return w;
    if (cover_file)
        if (auto w = write_file(build_dir / "images" / "cover_override.jpg", cover_file->jpeg); !w) return w;
    // The OPF and NCX receive the same count and identifier, which keeps their page lists and uid
    // in step.
    if (auto w = write_file(build_dir / "content.opf", comic_opf_text(meta, pages.size())); !w) return w;
    if (auto w = write_file(build_dir / "toc.ncx", comic_ncx_text(meta.identifier, pages.size())); !w) return w;
    return {};
}

}  // namespace flintmoor::comic
