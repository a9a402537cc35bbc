#pragma once
// Generic EPUB output: shared foundations (title, identifier, escaping, images, the ZIP container),
// content document conversion, the EPUB2/EPUB3 book packages and the EPUB3 dictionary layer.
#include "epub/opf.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct GumboInternalNode;

namespace flintmoor::epub_build {

struct EpubWriterOptions {
    std::optional<std::string> title;
    std::optional<std::string> author;
    std::optional<std::string> identifier_source;
};

struct EpubImage {
    std::string entry_name;  // "OEBPS/images/img_NN.ext"
    std::string href;        // "images/img_NN.ext"
    std::string id;          // "img_NN"
    std::string media_type;
    std::string bytes;
    bool is_cover = false;
};

// Resolved source path (decoded, normalised, relative to the package) -> index into the images.
using ImageMap = std::unordered_map<std::string, std::size_t>;

struct EpubEntry {
    std::string name;
    std::string bytes;
};

struct EpubContentDoc {
    std::string href;  // "content_NN.xhtml"
    std::string title;
    std::string id;  // "content_NN"
    std::string xhtml;
    std::string properties;  // the EPUB 3 manifest properties its content calls for ("mathml svg", ...)
};

// ---- Foundations

std::string resolve_title(const EpubWriterOptions& options, std::string_view package_title);
std::string resolve_author(const EpubWriterOptions& options, std::string_view package_creator);
// "urn:uuid:" identifier derived from a source text (FNV-1a both ways).
std::string uuid_from_source(std::string_view source);
std::string book_uuid(const EpubWriterOptions& options, const opf::Package& package);

struct CopiedImages {
    std::vector<EpubImage> images;
    ImageMap map;
};
CopiedImages copy_images(const opf::Package& package);
std::string write_manifest_items(const std::vector<EpubImage>& images, bool epub3);
void image_entries(std::vector<EpubEntry>& entries, const std::vector<EpubImage>& images);

// The whole archive: "mimetype" (stored), "META-INF/container.xml", then the entries, all at 1980-01-01.
std::expected<std::string, std::string> container_bytes(const std::vector<EpubEntry>& entries);
// container_bytes written to `output` (missing folders created) through a temporary file and rename.
std::expected<void, std::string> write_container(const std::filesystem::path& output,
                                                 const std::vector<EpubEntry>& entries);

// Two-digit (at least) zero-padded number.
std::string number2(std::size_t n);

// ---- Content documents

std::string strip_kindle_markup(std::string_view html);
// Re-parses an HTML body fragment and writes it back as XHTML; refuses a fragment nested too deep or with too
// many attributes on one element (markup_tree), naming it `what` in the error.
// `xhtml11`: the XHTML 1.1 of EPUB 2, whose vocabulary lacks the elements HTML5 added: those become a div or a
// span with the element's name as a class.
std::expected<std::string, std::string> normalize_fragment(std::string_view html, std::string_view what,
                                                           bool xhtml11 = false);
void serialize_node(const GumboInternalNode* node, std::string& out, bool xhtml11 = false);
// XHTML's self-closed elements (`<a id="x"/>`) written as start and end tag, which an HTML parser reads the
// same way; void elements (`<br/>`) stay as they are.
std::string expand_self_closing(std::string_view xhtml);
// MathML and SVG elements written with a prefix (`<m:math>` where xmlns:m names MathML) without it, as an
// HTML parser knows them.
std::string drop_foreign_prefixes(std::string_view xhtml);
// Drops href attributes that point at headword anchors ("#hw_…"), with the white space before them.
std::string remove_headword_links(std::string_view text);
std::string rewrite_image_sources(std::string_view text, std::string_view document_href,
                                  const std::vector<EpubImage>& images, const ImageMap& map);
std::expected<std::vector<EpubContentDoc>, std::string> write_epub_content(const opf::Package& package,
                                                                         std::string_view title,
                                                                         std::string_view language,
                                                                         const std::vector<EpubImage>& images,
                                                                         const ImageMap& map, bool xhtml11 = false);

// ---- Book packages (version 2 or 3)

std::string epub2_package(std::string_view identifier, std::string_view title, std::string_view language,
                          std::string_view author, const std::vector<EpubContentDoc>& docs,
                          const std::vector<EpubImage>& images);
std::string epub2_ncx(std::string_view identifier, std::string_view title, const std::vector<EpubContentDoc>& docs);
std::string epub3_package(std::string_view identifier, std::string_view title, std::string_view language,
                          std::string_view author, const std::vector<EpubContentDoc>& docs,
                          const std::vector<EpubImage>& images);
// The navigation document; each item is (href, label).
std::string epub3_nav(std::string_view language, std::string_view title,
                      const std::vector<std::pair<std::string, std::string>>& items);
std::expected<void, std::string> write_epub_book(const opf::Package& package, const std::filesystem::path& output,
                                                 const EpubWriterOptions& options, int version);

// ---- EPUB3 dictionary layer

// "hw_" + the headword with every character but letters, digits, "-", "." and "_" written as
// "_" + lower-case hex code point; made unique against `used` ("_2", "_3", …) and added to it.
std::string headword_id(std::string_view headword, std::unordered_set<std::string>& used);
std::expected<void, std::string> write_epub3_dictionary(const opf::Package& package,
                                                        const std::filesystem::path& output,
                                                        const EpubWriterOptions& options, std::string_view source,
                                                        std::string_view target);

}  // namespace flintmoor::epub_build
