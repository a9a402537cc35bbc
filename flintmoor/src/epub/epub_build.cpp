// EPUB output foundations and the EPUB2/EPUB3 book packages.
#include "epub/epub_build.hpp"
#include "staged_output.hpp"
#include "zip_memory.hpp"

#include "epub/fonts.hpp"
#include "epub/links.hpp"
#include "text.hpp"

#include <fmt/core.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>

namespace flintmoor::epub_build {
namespace fs = std::filesystem;

namespace {

// Turns an opened package into a finished EPUB 2 or EPUB 3 archive. write_epub_book settles title,
// author, identifier and language, gathers the pictures under new names, has the spine converted
// to XHTML and then builds the package documents around the result. Pictures come first because
// the conversion needs their map from source path to new name. The parts meet in a list of
// EpubEntry, which write_container packs in memory and then writes out. Errors travel up as the
// text of a std::expected, while pictures that can't be read are passed over.
constexpr std::uintmax_t kMaxImageBytes = 256ull << 20;

// XML readers compare namespace names as exact strings, so these are identifiers to keep byte for
// byte.
constexpr std::string_view kOpfNs = "http://www.idpf.org/2007/opf";
constexpr std::string_view kDcNs = "http://purl.org/dc/elements/1.1/";
constexpr std::string_view kNcxNs = "http://www.daisy.org/z3986/2005/ncx/";
constexpr std::string_view kXhtmlNs = "http://www.w3.org/1999/xhtml";
constexpr std::string_view kOpsNs = "http://www.idpf.org/2007/ops";

// A reader starts here to find the package document, so full-path must match the entry name that
// write_epub_book gives content.opf.
constexpr std::string_view kContainerXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
    "  <rootfiles>\n"
    "    <rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>\n"
    "  </rootfiles>\n"
    "</container>\n";

// 64-bit FNV-1a over an iterator pair, which lets uuid_from_source run it forwards and backwards
// over the same text. An empty range gives the start value.
std::uint64_t fnv1a(auto begin, auto end) {
    std::uint64_t h = 14695981039346656037ull;
    for (auto it = begin; it != end; ++it) {
        // Without the cast, a byte from 0x80 up would be sign-extended where char is signed, and
        // the hash would differ between platforms.
        h ^= static_cast<unsigned char>(*it);
        h *= 1099511628211ull;
    }
    return h;
}

// Gives the whole file or nothing: a missing file, one over the limit and a short read end alike
// in nullopt. An empty file is a success with an empty string.
std::optional<std::string> read_bounded(const fs::path& path, std::uintmax_t limit) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec || size > limit) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data(static_cast<std::size_t>(size), '\0');
    in.read(data.data(), static_cast<std::streamsize>(size));
    // A file that shrank after its size was taken fails here; one that grew is cut at the earlier
    // size.
    if (in.gcount() != static_cast<std::streamsize>(size)) return std::nullopt;
    return data;
}

}  // namespace

// 7 gives "07" and 123 gives "123", so names built from it sort as text up to 99.
std::string number2(std::size_t n) { return fmt::format("{:02}", n); }

// The option wins, then the package, then a fixed word. An option set to an empty string counts as
// not set, so the result is not empty.
std::string resolve_title(const EpubWriterOptions& options, std::string_view package_title) {
    if (options.title && !options.title->empty()) return *options.title;
    if (!package_title.empty()) return std::string(package_title);
    return "Dictionary";
}

// Same order of choice as resolve_title, again with a fixed last resort.
std::string resolve_author(const EpubWriterOptions& options, std::string_view package_creator) {
    if (options.author && !options.author->empty()) return *options.author;
    if (!package_creator.empty()) return std::string(package_creator);
    return "flintmoor";
}

// Depends on nothing but the text, so building a book again from the same source keeps its
// identifier. The forward hash fills bytes 0 to 7, the backward hash bytes 8 to 15.
std::string uuid_from_source(std::string_view source) {
    const std::uint64_t u = fnv1a(source.begin(), source.end());
    const std::uint64_t v = fnv1a(source.rbegin(), source.rend());
    std::array<unsigned char, 16> b{};
    for (int i = 0; i < 8; ++i) {
        // Highest byte first, whatever the machine's byte order: i = 0 shifts by 56, i = 7 by 0.
        b[static_cast<std::size_t>(i)] = static_cast<unsigned char>(u >> (56 - 8 * i));
        b[static_cast<std::size_t>(8 + i)] = static_cast<unsigned char>(v >> (56 - 8 * i));
    }
    // Version 4 goes in the high half of byte 6 and the variant in the top two bits of byte 8, as
    // UUID readers expect: 0xAB becomes 0x4B, and 0xFF becomes 0xBF.
    b[6] = static_cast<unsigned char>(0x40 | (b[6] & 0x0f));
    b[8] = static_cast<unsigned char>(0x80 | (b[8] & 0x3f));
    std::string hex;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before these bytes give the usual groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
        hex += fmt::format("{:02x}", b[i]);
    }
    return "urn:uuid:" + hex;
}

// The package's own identifier is hashed, not carried over. Failing that, the resolved title
// serves, so books without an identifier that share a title share a UUID too.
std::string book_uuid(const EpubWriterOptions& options, const opf::Package& package) {
    if (options.identifier_source && !options.identifier_source->empty()) return uuid_from_source(*options.identifier_source);
    if (!package.identifier.empty()) return uuid_from_source(package.identifier);
    return uuid_from_source(resolve_title(options, package.title));
}

namespace {

// An SVG drawing whose href and xlink:href values that name a copied picture (resolved from the drawing's own
// place) name it by its new file name; the rest of its bytes as they were.
std::string with_renamed_references(const std::string& svg, const std::string& svg_path, const CopiedImages& copied) {
    static const std::vector<std::string_view> kElements = {"image", "use", "a", "feImage", "pattern", "tref"};
    static const std::vector<std::string_view> kAttributes = {"xlink:href", "href"};
    std::vector<links::AttrValue> found;
    for (const auto& element : links::find_attr_values(svg, kElements, kAttributes))
        for (const auto& values : element) found.insert(found.end(), values.begin(), values.end());
    // The values arrive in nested lists, while the copying below goes through the drawing once; in
    // order of place, `done` moves forward.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.begin < b.begin; });
    const std::string dir = links::href_directory(svg_path);
    std::string out;
    std::size_t done = 0;
    for (const auto& attr : found) {
        const std::string value{text::trim_html_space(attr.value)};
        // References within the drawing, to the web or to inline data name no copied file and stay
        // as written.
        if (value.empty() || value.front() == '#' || links::is_external_url(value) || text::ascii_lower(value).starts_with("data:"))
            continue;
        // The fragment is set aside for the lookup and put back after renaming: "a.svg#x" is
        // looked up as "a.svg". Without a hash, substr(0, npos) takes the whole value.
        const auto hash = value.find('#');
        const std::string fragment = hash == std::string::npos ? std::string() : value.substr(hash);
        // Has to be formed like the keys in copy_images, decoded and normalised, or the lookup
        // misses.
        const auto target = links::normalize_segments(links::percent_decode(dir + value.substr(0, hash)));
        const auto it = copied.map.find(target);
        if (it == copied.map.end() || target == svg_path) continue;
        const std::string& href = copied.images[it->second].href;
        // The copied pictures share one folder, so the bare file name is enough:
        // "images/img_03.png" becomes "img_03.png" plus the fragment.
        const std::string renamed = href.substr(href.rfind('/') + 1) + fragment;
        // The attribute's range takes in its name and quotes. Finding the raw value inside it lets
        // those stay and swaps the value alone.
        const auto at = svg.find(attr.value, attr.begin);
        if (at == std::string::npos || at >= attr.end) continue;
        out.append(svg, done, at - done);
        out += text::escape_attribute(renamed);
        done = at + attr.value.size();
    }
    // A replacement moves `done` past a non-empty value, so zero means that none took place.
    if (done == 0) return svg;
    out.append(svg, done, std::string::npos);
    return out;
}

}  // namespace

// Candidates come from the manifest, then from the content's own images, then from unlisted
// references, and the first to claim a path sets its media type. A picture that can't be found or
// read, or is too large, is skipped without an error and gets no map entry. Numbers go to accepted
// pictures, so they have no gaps.
CopiedImages copy_images(const opf::Package& package) {
    CopiedImages out;
    std::optional<std::string> cover;
    // Brought to the same form as the candidates' paths, as is_cover is settled by comparing the
    // two strings.
    if (auto c = opf::find_cover_image(package)) cover = links::normalize_segments(links::percent_decode(*c));

    std::vector<std::pair<std::string, std::string>> candidates;
    for (const auto& item : opf::image_items(package)) candidates.emplace_back(item.href, item.media_type);
    const auto content = opf::load_content(package);
    for (const auto& img : content.images) candidates.emplace_back(img.href, img.media_type);
    // Pictures the pages reach another way (an SVG image's link) though the manifest does not list them.
    for (const auto& href : content.unlisted)
        if (auto type = opf::image_media_type(href); !type.empty()) candidates.emplace_back(href, type);

    std::vector<std::string> sources;  // each image's path in the book
    for (const auto& [href, media_type] : candidates) {
        auto path = links::normalize_segments(links::percent_decode(href));
        // Two spellings of one file, such as "a%20b.png" and "a b.png", meet in one key and are
        // copied once.
        if (path.empty() || out.map.contains(path)) continue;
        auto file = opf::resolve_file(package, path);
        if (!file) continue;
        auto bytes = read_bounded(*file, kMaxImageBytes);
        if (!bytes) continue;
        auto dot = path.rfind('.');
        std::string ext = dot == std::string::npos ? path : path.substr(dot + 1);
        // "jpeg" stays as it is, while anything over five characters becomes "img".
        if (ext.size() > 5) ext = "img";
        ext = text::ascii_lower(ext);
        const auto number = number2(out.images.size() + 1);
        EpubImage image;
        image.entry_name = "OEBPS/images/img_" + number + "." + ext;
        image.href = "images/img_" + number + "." + ext;
        image.id = "img_" + number;
        image.media_type = media_type;
        image.bytes = std::move(*bytes);
        image.is_cover = cover && *cover == path;
        // The index is taken before the push, when the size still equals the place the new picture
        // will get.
        out.map.emplace(path, out.images.size());
        out.images.push_back(std::move(image));
        // Kept in step with out.images: index i in the loop below names the same picture in both.
        sources.push_back(path);
    }
    // A carried drawing refers to pictures by their new names, which sit beside it.
    for (std::size_t i = 0; i < out.images.size(); ++i)
        if (out.images[i].media_type == "image/svg+xml")
            out.images[i].bytes = with_renamed_references(out.images[i].bytes, sources[i], out);
    return out;
}

// The cover-image property belongs to EPUB 3; for EPUB 2, epub2_package marks the cover with a
// meta element instead.
std::string write_manifest_items(const std::vector<EpubImage>& images, bool epub3) {
    std::string out;
    for (const auto& image : images)
        out += fmt::format("    <item id=\"{}\" href=\"{}\" media-type=\"{}\"{}/>\n", text::escape_attribute(image.id),
                           text::escape_attribute(image.href), text::escape_attribute(image.media_type),
                           epub3 && image.is_cover ? " properties=\"cover-image\"" : "");
    return out;
}

// Copies the bytes, so the pictures are held twice until the archive has been written.
void image_entries(std::vector<EpubEntry>& entries, const std::vector<EpubImage>& images) {
    for (const auto& image : images) entries.push_back({image.entry_name, image.bytes});
}

// The EPUB container format wants "mimetype" as the first entry, stored without compression, so
// that its text can be read at a fixed place near the start of the file. That is why it is added
// before the loop and with `store` set.
std::expected<std::string, std::string> container_bytes(const std::vector<EpubEntry>& entries) {
    static const std::string kMimetype = "application/epub+zip";
    static const std::string kContainer(kContainerXml);
    return zip_memory::build([&](zip_t* za) {
        auto add = [&](const std::string& name, const std::string& data, bool store) {
            // The 0 leaves the buffer with its owner: libzip reads it later, when the archive is
            // closed, so the data must stay in place until then. The two statics and the caller's
            // `entries` do.
            return zip_memory::add_entry(za, name, zip_source_buffer(za, data.data(), data.size(), 0), store, ZIP_FL_ENC_UTF_8);
        };
        if (!add("mimetype", kMimetype, true) || !add("META-INF/container.xml", kContainer, false)) return false;
        for (const auto& e : entries)
            if (!add(e.name, e.bytes, false)) return false;
        return true;
    });
}

// The archive is complete in memory before a folder or file is touched, so a failure to build it
// leaves nothing on disk.
std::expected<void, std::string> write_container(const fs::path& output, const std::vector<EpubEntry>& entries) {
    auto bytes = container_bytes(entries);
    if (!bytes) return std::unexpected(bytes.error());
    std::error_code ec;
    const auto parent = output.parent_path();
    // A bare file name has an empty parent, for which there is no folder to make.
    if (!parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(fmt::format("cannot create {}: {}", parent.string(), ec.message()));
    }
    return write_whole_file(output, *bytes);
}

// ---- Book packages

namespace {

// The properties go in unescaped, so they must be plain property names, as write_epub_content
// makes them.
std::string content_items(const std::vector<EpubContentDoc>& docs, bool epub3) {
    std::string out;
    for (const auto& d : docs) {
        const std::string properties =
            epub3 && !d.properties.empty() ? fmt::format(" properties=\"{}\"", d.properties) : std::string();
        out += fmt::format("    <item id=\"{}\" href=\"{}\" media-type=\"application/xhtml+xml\"{}/>\n",
                           text::escape_attribute(d.id), text::escape_attribute(d.href), properties);
    }
    return out;
}

// The reading order is the order of `docs`. The ids must be those written by content_items, and
// both take d.id.
std::string itemrefs(const std::vector<EpubContentDoc>& docs) {
    std::string out;
    for (const auto& d : docs) out += fmt::format("    <itemref idref=\"{}\"/>\n", text::escape_attribute(d.id));
    return out;
}

// The id "bookid" is what unique-identifier points to in both package versions; change them
// together.
std::string dc_lines(std::string_view identifier, std::string_view title, std::string_view language) {
    return fmt::format("    <dc:identifier id=\"bookid\">{}</dc:identifier>\n"
                       "    <dc:title>{}</dc:title>\n"
                       "    <dc:language>{}</dc:language>\n",
                       text::escape_text(identifier), text::escape_text(title), text::escape_text(language));
}

}  // namespace

// The EPUB 2 package document. The table of contents is tied in twice: the manifest item with id
// "ncx" and the spine's toc attribute naming that id.
std::string epub2_package(std::string_view identifier, std::string_view title, std::string_view language,
                          std::string_view author, const std::vector<EpubContentDoc>& docs,
                          const std::vector<EpubImage>& images) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += fmt::format("<package xmlns=\"{}\" version=\"2.0\" unique-identifier=\"bookid\">\n", kOpfNs);
    // The opf prefix is declared beside the default namespace because a default namespace doesn't
    // reach attributes, and opf:role below needs one.
    out += fmt::format("  <metadata xmlns:dc=\"{}\" xmlns:opf=\"{}\">\n", kDcNs, kOpfNs);
    out += dc_lines(identifier, title, language);
    out += fmt::format("    <dc:creator opf:role=\"aut\">{}</dc:creator>\n", text::escape_text(author));
    // The content is the picture's manifest id, not its path. The first cover found ends the
    // search, so there is at most one such line.
    for (const auto& image : images)
        if (image.is_cover) {
            out += fmt::format("    <meta name=\"cover\" content=\"{}\"/>\n", text::escape_attribute(image.id));
            break;
        }
    out += "  </metadata>\n  <manifest>\n";
    out += "    <item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>\n";
    out += content_items(docs, false);
    out += write_manifest_items(images, false);
    out += "  </manifest>\n  <spine toc=\"ncx\">\n";
    out += itemrefs(docs);
    out += "  </spine>\n</package>\n";
    return out;
}

// The uid has to equal the package's identifier; write_epub_book passes the same string to both.
// The depth is 1 because the entries form a flat list.
std::string epub2_ncx(std::string_view identifier, std::string_view title, const std::vector<EpubContentDoc>& docs) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += fmt::format("<ncx xmlns=\"{}\" version=\"2005-1\">\n  <head>\n", kNcxNs);
    out += fmt::format("    <meta name=\"dtb:uid\" content=\"{}\"/>\n", text::escape_attribute(identifier));
    out += "    <meta name=\"dtb:depth\" content=\"1\"/>\n"
           "    <meta name=\"dtb:totalPageCount\" content=\"0\"/>\n"
           "    <meta name=\"dtb:maxPageNumber\" content=\"0\"/>\n"
           "  </head>\n";
    out += fmt::format("  <docTitle><text>{}</text></docTitle>\n  <navMap>\n", text::escape_text(title));
    for (std::size_t i = 0; i < docs.size(); ++i) {
        // An XML id can't begin with a digit, hence the "nav" before the number.
        out += fmt::format("    <navPoint id=\"nav{}\" playOrder=\"{}\">\n", i + 1, i + 1);
        out += fmt::format("      <navLabel><text>{}</text></navLabel>\n", text::escape_text(docs[i].title));
        out += fmt::format("      <content src=\"{}\"/>\n", text::escape_attribute(docs[i].href));
        out += "    </navPoint>\n";
    }
    out += "  </navMap>\n</ncx>\n";
    return out;
}

// The links are written as given, so they must be relative to the place of nav.xhtml, beside the
// content documents.
std::string epub3_nav(std::string_view language, std::string_view title,
                      const std::vector<std::pair<std::string, std::string>>& items) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += fmt::format("<html xmlns=\"{}\" xmlns:epub=\"{}\" xml:lang=\"{}\" lang=\"{}\">\n", kXhtmlNs, kOpsNs,
                       text::escape_attribute(language), text::escape_attribute(language));
    out += fmt::format("<head><title>{}</title></head>\n", text::escape_text(title));
    out += "<body>\n  <nav epub:type=\"toc\" id=\"toc\">\n    <ol>\n";
    for (const auto& [href, label] : items)
        out += fmt::format("      <li><a href=\"{}\">{}</a></li>\n", text::escape_attribute(href), text::escape_text(label));
    out += "    </ol>\n  </nav>\n</body>\n</html>\n";
    return out;
}

// Unlike in EPUB 2, readers find the contents through the item with the "nav" property, so the
// spine has no toc attribute.
std::string epub3_package(std::string_view identifier, std::string_view title, std::string_view language,
                          std::string_view author, const std::vector<EpubContentDoc>& docs,
                          const std::vector<EpubImage>& images) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += fmt::format("<package xmlns=\"{}\" version=\"3.0\" unique-identifier=\"bookid\" xml:lang=\"{}\">\n", kOpfNs,
                       text::escape_attribute(language));
    out += fmt::format("  <metadata xmlns:dc=\"{}\">\n", kDcNs);
    out += dc_lines(identifier, title, language);
    out += fmt::format("    <dc:creator>{}</dc:creator>\n", text::escape_text(author));
    // EPUB 3 requires this element, in UTC and to the second. Being a constant, it doesn't make
    // two builds of one book differ.
    out += "    <meta property=\"dcterms:modified\">2026-06-20T00:00:00Z</meta>\n";
    out += "  </metadata>\n  <manifest>\n";
    out += "    <item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>\n";
    out += content_items(docs, true);
    out += write_manifest_items(images, true);
    out += "  </manifest>\n  <spine>\n";
    out += itemrefs(docs);
    out += "  </spine>\n</package>\n";
    return out;
}

// Version 2 gives EPUB 2, and other values give EPUB 3. Nothing is written to disk before the
// final call.
std::expected<void, std::string> write_epub_book(const opf::Package& package, const fs::path& output,
                                                 const EpubWriterOptions& options, int version) {
    const auto title = resolve_title(options, package.title);
    const auto author = resolve_author(options, package.creator);
    const auto identifier = book_uuid(options, package);
    const std::string language = package.language.empty() ? std::string("en") : package.language;
    auto images = copy_images(package);
    auto written = write_epub_content(package, title, language, images.images, images.map, version == 2);
    if (!written) return std::unexpected(written.error());
    const auto& docs = *written;
    // A spine whose pages were all skipped is an error here, not an empty book.
    if (docs.empty()) return std::unexpected(std::string("No content documents found for EPUB output"));

    std::vector<EpubEntry> entries;
    if (version == 2) {
        entries.push_back({"OEBPS/content.opf", epub2_package(identifier, title, language, author, docs, images.images)});
        entries.push_back({"OEBPS/toc.ncx", epub2_ncx(identifier, title, docs)});
    } else {
        std::vector<std::pair<std::string, std::string>> items;
        for (const auto& d : docs) items.emplace_back(d.href, d.title);
        entries.push_back({"OEBPS/nav.xhtml", epub3_nav(language, title, items)});
        entries.push_back({"OEBPS/content.opf", epub3_package(identifier, title, language, author, docs, images.images)});
    }
    // Links inside the package are relative to OEBPS, while archive names start at the root:
    // "content_01.xhtml" is stored as "OEBPS/content_01.xhtml". Pictures carry the folder in
    // entry_name already.
    for (auto& d : docs) entries.push_back({"OEBPS/" + d.href, std::move(d.xhtml)});
    image_entries(entries, images.images);
    return write_container(output, entries);
}

}  // namespace flintmoor::epub_build
