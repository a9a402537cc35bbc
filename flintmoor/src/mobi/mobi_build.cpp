/*
 * Turns a loaded package into a dictionary or a book file. build_mobi searches the spine for
 * idx:entry markup and passes a dictionary straight to build_dictionary. For a book, book_source
 * gathers metadata, spine, resources and navigation into a BookSource, which build_book then
 * writes. Within book_source, spine_pages has to run first, because its map from image to page
 * redirects the table of contents and guide targets. Pages made there exist only in memory and are
 * served by the read callback, which also keeps a pointer to the package, so the package must
 * outlive the BookSource.
 */
#include "mobi/mobi_build.hpp"

#include "dict/dict_build.hpp"
#include "epub/epub_build.hpp"
#include "mobi/kf8.hpp"
#include "mobi/mobi.hpp"
#include "mobi/mobi_guide.hpp"
#include "epub/nav.hpp"
#include "text.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>

namespace flintmoor::mobi {

namespace {

// 512 MiB, or 536870912 bytes. A file of exactly this size is still read, and a larger one is
// treated like a missing file.
constexpr std::uintmax_t kMaxBookFile = 512ull << 20;

// The newline is joined on first so that the whole line goes out in one fwrite call.
void note(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// Takes the size before allocating, so an oversized file costs no memory. An empty file gives an
// empty string rather than nothing, so callers have to test the optional and not the text.
std::optional<std::string> read_bounded(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxBookFile) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data(static_cast<std::size_t>(size), '\0');
    in.read(data.data(), static_cast<std::streamsize>(size));
    // If the file shrank after its size was taken, the tail of data would still be null bytes, so
    // a short read counts as a failure.
    if (static_cast<std::uintmax_t>(in.gcount()) != size) return std::nullopt;
    return data;
}

// Carries over the options set below. kf8_only and the font options have no place here, since
// build_mobi refuses kf8_only and embedded fonts for dictionaries before it calls this.
DictionaryBuildOptions dictionary_options(const BuildOptions& inputs, const std::optional<std::string>& source) {
    DictionaryBuildOptions d;
    d.no_compress = inputs.no_compress;
    d.headwords_only = inputs.headwords_only;
    d.embedded_source = source;
    d.include_cmet = inputs.include_cmet;
    d.creator_tag = inputs.creator_tag;
    d.kindle_limits = inputs.kindle_limits;
    d.self_check = inputs.self_check;
    d.strict_accents = inputs.strict_accents;
    d.fold_accents = inputs.fold_accents;
    d.shown_output = inputs.shown_output;
    d.inputs_read = inputs.inputs_read;
    d.output_staged = inputs.output_staged;
    return d;
}

// The length test rejects a bare "image/" with no subtype. SVG is left out because spine_pages
// puts it inline in a page instead of pointing an img element at it.
bool is_bitmap(std::string_view media_type) {
    return media_type.starts_with("image/") && media_type.size() > 6 && media_type != "image/svg+xml";
}

bool is_xhtml(std::string_view media_type) {
    return media_type == "application/xhtml+xml" || media_type == "text/html";
}

// A page that holds one image at its own size, as the comic pages do.
std::string image_page(const std::string& file_name, std::optional<std::pair<int, int>> size) {
    // src is a URL, so a percent sign in the file name must itself be escaped: 50%20.jpg becomes
    // 50%2520.jpg, which decodes back to the real name. The title takes the name without this
    // step.
    std::string src;
    for (char c : file_name) src += c == '%' ? std::string("%25") : std::string(1, c);
    const std::string name = text::escape_attribute(file_name);
    src = text::escape_attribute(src);
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE html><html xmlns=\"http://www.w3.org/1999/xhtml\"><head>\n";
    out += fmt::format("<title>{}</title>\n", name);
    // When the size is unknown, both the viewport and the width and height of the img element are
    // left out.
    if (size) out += fmt::format("<meta name=\"viewport\" content=\"width={}, height={}\"/>\n", size->first, size->second);
    out += "</head><body>\n<div style=\"text-align:center;\">\n";
    if (size) out += fmt::format("<img width=\"{}\" height=\"{}\" src=\"{}\" alt=\"\"/>\n", size->first, size->second, src);
    else out += fmt::format("<img src=\"{}\" alt=\"\"/>\n", src);
    out += "</div>\n</body></html>\n";
    return out;
}

bool is_svg(std::string_view media_type) { return media_type == "image/svg+xml"; }

// An XHTML page that holds an SVG content document inline, so that the book's text and both of its parts
// read it as a page. The SVG's prolog (XML declaration, comments, doctype) is left out; a doctype that
// declares entities cannot be carried into the page, and the page is refused.
std::expected<std::string, std::string> svg_page(const std::string& href, std::string_view svg) {
    // A byte order mark would otherwise be the first thing the prolog scan meets and would stop it
    // at once.
    svg = text::skip_bom(svg);
    // The page made below declares UTF-8, so text in another encoding could not be copied into it
    // unchanged.
    if (!text::is_valid_utf8(svg)) return std::unexpected(fmt::format("SVG page {} is not UTF-8 text", href));
    std::size_t i = 0;
    // Moves i past whitespace, processing instructions, comments and doctypes in whatever order
    // they come. With an XML declaration of 21 bytes and a newline, "?>" is found at 19, end
    // becomes 21, the newline moves i to 22, and the "<" of the root element ends the loop there.
    while (i < svg.size()) {
        const char c = svg[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        const auto rest = svg.substr(i);
        std::size_t end = std::string_view::npos;
        if (rest.starts_with("<?")) {
            end = svg.find("?>", i + 2);
            if (end != std::string_view::npos) end += 2;
        } else if (rest.starts_with("<!--")) {
            // The search starts after the four opening characters, so the dashes of the opener
            // cannot be taken for part of the closing mark.
            end = svg.find("-->", i + 4);
            if (end != std::string_view::npos) end += 3;
        } else if (rest.starts_with("<!DOCTYPE") || rest.starts_with("<!doctype")) {
            // Whichever comes first decides: ">" means the doctype has no internal subset and ends
            // there, "[" means the end is the first ">" after the closing bracket.
            const auto open = svg.find_first_of("[>", i);
            if (open != std::string_view::npos && svg[open] == '[') {
                const auto close = svg.find(']', open);
                // A subset that is never closed is refused with the same message. Entity
                // references in the drawing would have no declaration once the doctype is dropped.
                if (close == std::string_view::npos || svg.substr(open, close - open).find("<!ENTITY") != std::string_view::npos)
                    return std::unexpected(fmt::format("SVG page {} declares entities in its doctype and cannot be put in a page", href));
                end = svg.find('>', close);
            } else {
                end = open;
            }
            if (end != std::string_view::npos) end += 1;
        } else {
            break;
        }
        // An unclosed construct leaves i on its opening "<", so the root test below refuses the
        // page. Storing npos in i instead would make the substr call throw.
        if (end == std::string_view::npos) break;
        i = end;
    }
    const auto root = svg.substr(i);
    // The character after the name must end it, so <svgfoo> does not pass, nor does a prefixed
    // root such as <svg:svg>. An empty remainder fails the first test.
    if (!root.starts_with("<svg") || root.size() < 5 ||
        (root[4] != '>' && root[4] != '/' && root[4] != ' ' && root[4] != '\t' && root[4] != '\r' && root[4] != '\n'))
        return std::unexpected(fmt::format("SVG page {} has no <svg> root element", href));
    const auto slash = href.rfind('/');
    const std::string name = text::escape_attribute(slash == std::string::npos ? href : href.substr(slash + 1));
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE html><html xmlns=\"http://www.w3.org/1999/xhtml\"><head>\n";
    out += fmt::format("<title>{}</title>\n", name);
    out += "</head><body>\n";
    // The root element is copied as it stands, together with everything that follows it to the end
    // of the SVG file.
    out.append(root);
    if (!out.ends_with('\n')) out += '\n';
    out += "</body></html>\n";
    return out;
}

// A page made here appears in both maps, under its image's href in the first and under its own
// href in the second. A manifest fallback page appears only in image_pages, because its text is a
// file of the package.
struct SpinePages {
    std::map<std::string, std::string> image_pages;  // image href -> the page that stands for it
    std::map<std::string, std::string> generated;    // page href -> text, for pages made here
};

// The spine's content documents by normalised href. A bitmap in the spine is replaced by the XHTML item its
// manifest fallback chain reaches, or, when there is none (or several spine images share it), by a page made
// for it. An SVG content document is replaced by a page that holds it inline.
std::expected<SpinePages, std::string> spine_pages(const opf::Package& package, BookSource& src) {
    SpinePages out;
    // Holds pointers into package.manifest_items, which stays unchanged while they are in use.
    // When an id is repeated, emplace keeps the first item.
    std::map<std::string, const opf::ManifestItem*> by_id;
    // The normalised hrefs of the whole manifest, so that a generated page never takes the name of
    // a listed file.
    std::set<std::string> taken;
    for (const auto& item : package.manifest_items) {
        by_id.emplace(item.id, &item);
        taken.insert(kf8::normalize_path(item.href));
    }
    // Follows fallback ids until an XHTML item turns up: an image whose fallback is a second image
    // whose fallback is a page gives that page. A chain that ends, or that names an unknown id,
    // gives null.
    auto fallback_page = [&](const opf::ManifestItem* item) -> const opf::ManifestItem* {
        std::set<std::string> seen;
        // insert reports false for an id already visited, which ends a chain that loops back on
        // itself.
        while (item && seen.insert(item->id).second) {
            if (is_xhtml(item->media_type)) return item;
            if (!item->fallback) break;
            auto it = by_id.find(*item->fallback);
            item = it == by_id.end() ? nullptr : it->second;
        }
        return nullptr;
    };
    // At most one of image and svg is set, and fallback only goes with image. With all three null
    // the entry is handled as an ordinary document.
    struct Slot {
        std::string href;                            // as written
        const opf::ManifestItem* image = nullptr;    // a bitmap standing in the spine
        const opf::ManifestItem* fallback = nullptr; // the XHTML item its chain reaches
        const opf::ManifestItem* svg = nullptr;      // an SVG content document
    };
    // The spine is walked twice because the choice of a page needs the finished counts: the first
    // image cannot know that a later one shares its fallback.
    std::vector<Slot> slots;
    std::map<std::string, int> fallback_uses;
    for (const auto& entry : package.spine) {
        Slot slot{entry.href};
        auto it = by_id.find(entry.idref);
        if (it != by_id.end() && is_bitmap(it->second->media_type)) {
            slot.image = it->second;
            slot.fallback = fallback_page(it->second);
            if (slot.fallback) ++fallback_uses[slot.fallback->id];
        } else if (it != by_id.end() && is_svg(it->second->media_type)) {
            slot.svg = it->second;
        }
        slots.push_back(slot);
    }
    // For art/p1.jpg this gives art/p1.jpg.xhtml, then art/p1.jpg-2.xhtml if that is taken. Each
    // name must be added to out.generated before the next is asked for, or two pages could get the
    // same one. The folder stays that of the image, so relative references still resolve.
    auto page_name = [&](const std::string& file) {
        std::string page = file + ".xhtml";
        for (int n = 2; taken.contains(page) || out.generated.contains(page); ++n) page = fmt::format("{}-{}.xhtml", file, n);
        return page;
    };
    for (const auto& slot : slots) {
        if (slot.svg) {
            // An SVG that does not resolve to a file is dropped from the spine, whereas one that
            // resolves but cannot be read or converted fails the build.
            auto path = opf::resolve_file(package, slot.svg->href);
            if (!path) continue;
            const std::string svg = kf8::normalize_path(slot.svg->href);
            auto bytes = read_bounded(*path);
            if (!bytes) return std::unexpected(fmt::format("SVG page {} cannot be read", svg));
            auto made = svg_page(svg, *bytes);
            if (!made) return std::unexpected(made.error());
            std::string page = page_name(svg);
            out.generated.emplace(page, std::move(*made));
            // emplace keeps the first entry, so when the same SVG stands twice in the spine, links
            // lead to its first page.
            out.image_pages.emplace(svg, page);
            src.spine.push_back(page);
            continue;
        }
        if (!slot.image) {
            if (opf::resolve_file(package, slot.href)) src.spine.push_back(kf8::normalize_path(slot.href));
            continue;
        }
        const std::string image = kf8::normalize_path(slot.image->href);
        // The fallback stands in for the image only if no other spine entry uses it and its file
        // resolves. With a count of 2, both images get pages of their own, so the shared page does
        // not take both places in the spine.
        if (slot.fallback && fallback_uses[slot.fallback->id] == 1 && opf::resolve_file(package, slot.fallback->href)) {
            const std::string page = kf8::normalize_path(slot.fallback->href);
            src.spine.push_back(page);
            out.image_pages.emplace(image, page);
            continue;
        }
        auto path = opf::resolve_file(package, slot.image->href);
        if (!path) continue;
        std::optional<std::pair<int, int>> size;
        // An image that cannot be read still gets its page, only without a size.
        if (auto bytes = read_bounded(*path)) size = mobi::image_size(*bytes);
        std::string page = page_name(image);
        const auto slash = image.rfind('/');
        // The page lies in the image's own folder, so the bare file name is enough as its source.
        out.generated.emplace(page, image_page(slash == std::string::npos ? image : image.substr(slash + 1), size));
        out.image_pages.emplace(image, page);
        src.spine.push_back(page);
    }
    return out;
}

}  // namespace

// A plain search of the bytes, so the text counts wherever it stands in a document. It stops at
// the first hit, and documents that cannot be read count as having none.
bool has_dictionary_markup(const opf::Package& package) {
    for (const auto& path : opf::spine_paths(package))
        if (auto text = read_bounded(path); text && text->find("idx:entry") != std::string::npos) return true;
    return false;
}

std::expected<BookSource, std::string> book_source(const opf::Package& package) {
    BookSource src;
    // Fills src.spine as it goes, besides returning the maps.
    auto pages = spine_pages(package, src);
    if (!pages) return std::unexpected(pages.error());
    auto& [image_pages, generated_pages] = *pages;
    auto& m = src.meta;
    m.title = package.title;
    // One author record per creator.
    for (const auto& c : package.creators)
        if (!c.empty()) m.authors.push_back(c);
    m.publisher = package.publisher;
    m.description = package.description;
    m.subjects = package.subjects;
    m.date = package.date;
    m.language = package.language;
    // The package's main identifier always takes the first place, and copies of it in the full
    // list are skipped.
    m.identifiers.push_back(package.identifier);
    for (const auto& id : package.identifiers)
        if (id != package.identifier) m.identifiers.push_back(id);
    // An ISBN: an identifier whose scheme says so (the EPUB 2 way) or whose value names it ("urn:isbn:").
    for (std::size_t i = 0; i < package.identifiers.size(); ++i) {
        const auto& id = package.identifiers[i];
        // A position found in low is used on id below, which relies on lowering keeping every byte
        // in its place.
        const auto low = text::ascii_lower(id);
        // "ISBN", "ISBN-13", "ISBN-10", "isbn13": any scheme that names one.
        const bool by_scheme = i < package.identifier_schemes.size() &&
                               text::ascii_lower(package.identifier_schemes[i]).find("isbn") != std::string::npos;
        // Sets where the number starts: after the word when the value holds it, at 0 when only the
        // scheme names it, and npos when neither does. For "urn:isbn:978-0-306-40615-7" the word
        // is at 4, so the scan starts at 8 and collects the 13 digits 9780306406157.
        auto at = low.find("isbn");
        if (at == std::string::npos && by_scheme) at = 0;
        else if (at != std::string::npos) at += 4;
        if (at != std::string::npos) {
            std::string digits;
            for (char c : id.substr(at))
                if ((c >= '0' && c <= '9') || c == 'X' || c == 'x') digits.push_back(c);
            // Only the length is tested, not the check digit. The first identifier that fits wins.
            if (digits.size() == 10 || digits.size() == 13) {
                m.isbn = digits;
                break;
            }
        }
    }
    m.dict_in_language = package.dictionary_in_language;
    m.dict_out_language = package.dictionary_out_language;
    m.fixed_layout = package.fixed_layout;
    if (package.original_resolution) m.original_resolution = *package.original_resolution;
    m.page_progression = package.page_progression_direction;

    for (const auto& item : package.manifest_items) {
        // Fonts are tested first, so an item that counts as a font never lands among the images.
        if (fonts::is_font_item(item.href, item.media_type)) {
            src.fonts.push_back({item.href, item.media_type});
        } else if (item.media_type.starts_with("image/") && item.media_type.size() > 6) {
            // Unlike is_bitmap, this test lets SVG through, so src.images holds SVG files as well.
            src.images.push_back({item.href, item.media_type});
        } else if (item.media_type == "text/css" && m.writing_mode.empty()) {
            // Stylesheets are read only until one of them contains the text vertical-rl, wherever
            // in it that stands.
            if (auto path = opf::resolve_file(package, item.href))
                if (auto css = read_bounded(*path); css && css->find("vertical-rl") != std::string::npos)
                    m.writing_mode = "vertical-rl";
        }
    }
    // A book whose pages turn right to left writes its lines right to left too, unless its stylesheet says vertical.
    if (m.writing_mode.empty() && text::ascii_lower(m.page_progression) == "rtl") m.writing_mode = "horizontal-rl";
    if (auto covers = opf::cover_image_candidates(package); !covers.empty()) {
        src.cover_href = covers.front();
        src.cover_fallbacks.assign(covers.begin() + 1, covers.end());
    }
    // Links to an image that became a page lead to that page.
    auto page_of = [&](std::string target) {
        // The lookup needs targets in the same normalised form as the map's keys. A target that
        // matches no key is returned unchanged.
        auto it = image_pages.find(target);
        return it == image_pages.end() ? target : it->second;
    };
    for (const auto& entry : nav::parse_nav(package))
        src.toc.push_back({entry.label, page_of(entry.target), entry.fragment.value_or(""), entry.depth});
    src.guide = book_guide(package);
    for (auto& ref : src.guide) ref.target = page_of(ref.target);

    const opf::Package* pkg = &package;
    // std::function needs a callable that can be copied. The shared pointer lets each copy of the
    // reader use one set of pages, and generated_pages is spent after this move.
    auto generated = std::make_shared<const std::map<std::string, std::string>>(std::move(generated_pages));
    src.read = [pkg, generated](const std::string& href) -> std::optional<std::string> {
        // Generated pages have no file in the package, so they must be looked up before the href
        // is resolved.
        if (auto it = generated->find(href); it != generated->end()) return it->second;
        auto path = opf::resolve_file(*pkg, href);
        if (!path) return std::nullopt;
        return read_bounded(*path);
    };
    return src;
}

std::expected<void, std::string> build_mobi(const opf::Package& package, const std::filesystem::path& output,
                                            const BuildOptions& inputs, const std::optional<std::string>& source_bytes,
                                            const std::vector<fonts::FontFace>* embed_fonts,
                                            const std::function<std::optional<std::string>()>& read_source) {
    // A null pointer and an empty list both mean that there are no user fonts.
    const bool user_fonts = embed_fonts && !embed_fonts->empty();
    if (has_dictionary_markup(package)) {
        note("Detected dictionary content");
        if (user_fonts) return std::unexpected("--embed-font cannot be used with dictionaries");
        if (inputs.kf8_only)
            return std::unexpected("dictionaries cannot be built KF8-only: Kindle lookups need the MOBI7 index");
        // The dictionary path calls read_source here, before the build starts, while the book path
        // passes the callback on so that it can run later.
        if (!source_bytes && read_source) return build_dictionary(package, output, dictionary_options(inputs, read_source()));
        return build_dictionary(package, output, dictionary_options(inputs, source_bytes));
    }
    note(inputs.kf8_only ? "Detected book content, building KF8-only (.azw3)" : "Detected book content (no idx:entry tags found)");
    if (user_fonts && inputs.force_user_fonts)
        return std::unexpected("--embed-font cannot be combined with --force-user-fonts");
    if (user_fonts && package.fixed_layout) return std::unexpected("--embed-font is for reflowable books only");

    auto made = book_source(package);
    if (!made) return std::unexpected(made.error());
    auto& source = *made;
    // Only a spine whose entries were all dropped is refused here. A package whose spine was empty
    // from the start goes on to build_book.
    if (!package.spine.empty() && source.spine.empty())
        return std::unexpected(fmt::format("none of the {} content documents in the book's spine is in the book (missing: {})",
                                           package.spine.size(), package.spine.front().href));

    // timestamp is not set, so it keeps its default of 0, which stands for the current time.
    BookBuildOptions options;
    options.kf8_only = inputs.kf8_only;
    options.no_compress = inputs.no_compress;
    options.include_cmet = inputs.include_cmet;
    options.no_hd_images = inputs.no_hd_images;
    options.creator_tag = inputs.creator_tag;
    options.doc_type = inputs.doc_type;
    options.kindle_limits = inputs.kindle_limits;
    options.self_check = inputs.self_check;
    // Points into the caller's optional, which stays alive until build_book has returned.
    options.source_bytes = source_bytes ? &*source_bytes : nullptr;
    options.read_source = read_source;
    options.force_user_fonts = inputs.force_user_fonts;
    options.inputs_read = inputs.inputs_read;
    options.output_staged = inputs.output_staged;
    if (user_fonts)
        for (const auto& face : *embed_fonts)
            options.embed_fonts.push_back({face.family, face.weight, face.italic, std::string(face.data.begin(), face.data.end())});
    return build_book(source, options, output);
}

}  // namespace flintmoor::mobi
