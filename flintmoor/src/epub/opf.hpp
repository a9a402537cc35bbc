#pragma once
// The EPUB input model: unpacking an .epub, the package document and what is read through it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace flintmoor::extracted {
struct PackageCaches;
}

namespace flintmoor::opf {

// Kind of book; the values are stored.
enum class BookKind : std::uint8_t { Reflowable = 0, FixedLayout = 1, Dictionary = 2 };

struct ManifestEntry {
    std::string href;        // as written
    std::string media_type;  // as written
};

struct ManifestItem {
    std::string id;
    std::string href;
    std::string media_type;
    std::string properties;
    std::optional<std::string> fallback;
    std::optional<std::string> fallback_style;
};

struct Itemref {
    std::string idref;
    std::string linear;
    std::string properties;
};

struct SpineEntry {
    std::string idref;
    std::string href;  // href of the manifest item, as written
};

// A reference of the package's <guide>, its attributes as written.
struct GuideReference {
    std::string type;
    std::string title;
    std::string href;
};

struct Package {
    std::filesystem::path opf_path;  // as loaded
    std::filesystem::path base_dir;  // folder of the OPF; hrefs resolve against it
    std::filesystem::path root_dir;  // no file outside this folder is ever read (base_dir unless widened)
    std::string package_version;
    std::string unique_identifier_id;  // the package element's unique-identifier attribute
    BookKind kind = BookKind::Reflowable;

    std::string title;                  // first non-empty dc:title, trimmed
    std::string creator;                // every dc:creator joined with " & "
    std::vector<std::string> creators;  // each dc:creator, trimmed
    std::string language = "en";        // dc:language, "en" when none
    std::string identifier;             // the unique dc:identifier, else the first one
    std::vector<std::string> identifiers;  // every dc:identifier, in document order
    std::vector<std::string> identifier_schemes;  // the scheme attribute of each of them ("" when none)
    std::string date;                   // dc:date, the last one read
    std::string publisher;
    std::string description;
    std::vector<std::string> subjects;
    std::vector<std::string> dc_types;

    std::string dictionary_in_language;  // x-metadata DictionaryInLanguage
    std::string dictionary_out_language;
    std::string default_lookup_index = "default";
    bool fixed_layout = false;
    std::optional<std::string> original_resolution;
    std::string cover_meta;  // content of <meta name="cover">, empty when none

    std::unordered_map<std::string, ManifestEntry> manifest;  // id -> item
    std::vector<ManifestItem> manifest_items;                 // document order, duplicates kept
    std::vector<Itemref> itemrefs;                            // document order
    std::vector<SpineEntry> spine;                            // itemrefs that name a manifest item
    std::string spine_toc;                                    // the spine's toc attribute
    std::string page_progression_direction;
    std::vector<GuideReference> guide;  // every <guide> reference, in document order, at any depth

    // Caches of resolve_file, extracted::read_text and extract_css_facts (shared by copies).
    std::shared_ptr<extracted::PackageCaches> caches;
};

// Bounds of one extraction.
struct ExtractLimits {
    std::uint64_t max_total_bytes = 2ull << 30;  // all entries together, as really inflated
    std::uint64_t max_entries = 100000;
};

// An unpacked .epub: a private temporary folder, removed with everything in it when this is
// destroyed (unless released).
class ExtractedEpub {
public:
    ExtractedEpub() = default;
    ExtractedEpub(std::filesystem::path folder, std::filesystem::path opf_path);
    ~ExtractedEpub();
    ExtractedEpub(ExtractedEpub&& other) noexcept;
    ExtractedEpub& operator=(ExtractedEpub&& other) noexcept;
    ExtractedEpub(const ExtractedEpub&) = delete;
    ExtractedEpub& operator=(const ExtractedEpub&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    const std::filesystem::path& opf_path() const { return opf_path_; }
    // Stops owning the folder; the caller removes it.
    std::filesystem::path release();

private:
    std::filesystem::path folder_;
    std::filesystem::path opf_path_;
};

// Unpacks an .epub into a new private temporary folder (removed again on failure), de-obfuscates
// IDPF and Adobe obfuscated fonts and finds the package document through META-INF/container.xml.
// The container's own files (mimetype and the reserved META-INF files) are read, not written out.
// Entries that would leave the folder (absolute, "..", symbolic links) fail the whole extraction.
// On success prints "Extracted EPUB to {} (OPF: {})" to `log` (when given).
std::expected<ExtractedEpub, std::string> open_epub(const std::filesystem::path& epub,
                                                    std::ostream* log = nullptr,
                                                    const ExtractLimits& limits = {});

// The entry's path inside the archive (normalised, "/"-separated) when extracting it stays inside the
// extraction folder: not absolute, no drive letter, no ".." segment (also percent-encoded).
std::optional<std::string> safe_entry_name(std::string_view name);

// Reads the package document. `root_dir` widens the folder that hrefs may reach (the unpacked
// archive's folder); by default it is the OPF's own folder.
std::expected<Package, std::string> load_package(const std::filesystem::path& opf_path);
std::expected<Package, std::string> load_package(const std::filesystem::path& opf_path,
                                                 const std::filesystem::path& root_dir);

// The <guide> references of a package document's text, as Package::guide has them (none when it does not parse).
std::vector<GuideReference> guide_references(std::string_view package_xml);

// The file an href (relative to `base_dir`, percent-encoded or not) names inside `root_dir`, when
// it is a regular file there; hrefs that climb out of `root_dir` (also through symbolic links),
// absolute hrefs and URLs give nothing.
std::optional<std::filesystem::path> resolve_in(const std::filesystem::path& root_dir,
                                                const std::filesystem::path& base_dir, std::string_view href);
// resolve_in for a package (its root and base directories); each href is looked up once.
std::optional<std::filesystem::path> resolve_file(const Package& package, std::string_view href);

// The directory joined with the href when a file exists there, else with the percent-decoded href.
std::optional<std::filesystem::path> resolve_spine_file(const std::filesystem::path& base_dir,
                                                        std::string_view href);
// Spine hrefs (as written) whose files exist, in reading order.
std::vector<std::string> spine_documents(const Package& package);
// Full paths of the same documents, aligned with spine_documents.
std::vector<std::filesystem::path> spine_paths(const Package& package);

struct ContentImage {
    std::string href;        // relative to the package directory, decoded and normalised
    std::string media_type;  // from the extension
};

struct ContentLoad {
    std::vector<std::string> texts;       // spine documents read as UTF-8, in spine order
    std::vector<std::string> text_hrefs;  // the spine href of each text
    std::vector<ContentImage> images;     // local files that <img src> references, first use order
    std::vector<std::string> unlisted;    // local files referenced (src, href) that the manifest lacks
};
ContentLoad load_content(const Package& package);

struct DictEntry {
    std::string headword;
    std::vector<std::string> inflections;
    std::string html;  // from "<idx:entry" through "</idx:entry>", as written
};

struct DictionaryDocument {
    std::vector<DictEntry> entries;
    std::vector<std::string> lead_ins;  // text before each entry
    std::string tail;                   // text after the last entry
};

// Entries of one content document's text.
std::expected<DictionaryDocument, std::string> parse_dictionary_entries(std::string_view text);
std::expected<DictionaryDocument, std::string> parse_dictionary_entries(const std::string& text);
std::expected<DictionaryDocument, std::string> parse_dictionary_entries(const char* text);
// Entries of one content file (read whole as UTF-8).
std::expected<DictionaryDocument, std::string> parse_dictionary_entries(const std::filesystem::path& file);

struct ImageItem {
    std::string id;
    std::string href;
    std::string media_type;
};

// Manifest items whose media type begins "image/" (and is longer), in ascending byte order of ids.
std::vector<ImageItem> image_items(const Package& package);

// Iteration over the manifest table (its own order), image items only.
struct ImageCursor {
    std::unordered_map<std::string, ManifestEntry>::const_iterator it{};
    bool started = false;
};
std::optional<ImageItem> next_image_item(const Package& package, ImageCursor& cursor);

// Href (as written) of the declared cover image: the item with properties cover-image, else the
// image item named by <meta name="cover">, else an image item whose id or href names a cover.
std::optional<std::string> find_cover_image(const Package& package);
// The hrefs each of those rules names, in that order, each once: where the first can't be a cover, the next is.
std::vector<std::string> cover_image_candidates(const Package& package);

// Media type of an image file by its extension ("" when not an image).
std::string image_media_type(std::string_view path);

}  // namespace flintmoor::opf
