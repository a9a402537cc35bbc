// EPUB output: the EPUB3 dictionary layer (dictentry articles and a search key map).
#include "dict/dict_regex.hpp"
#include "text.hpp"
#include "epub/epub_build.hpp"

#include <fmt/core.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <unordered_map>

namespace flintmoor::epub_build {
namespace fs = std::filesystem;

namespace {

// Builds an EPUB3 dictionary container from the spine documents of a loaded package. The writer
// makes two passes: the first parses the source documents, gives articles their ids and records
// where each headword ended up; the second renders the article pages and the search key map side
// by side. The split lets a link point to an article in a later document, because all targets are
// known before rendering starts. One set of used ids spans the whole book, not one page. The
// container is written as the last step, so an earlier error returns before that call.
constexpr std::string_view kOpfNs = "http://www.idpf.org/2007/opf";
constexpr std::string_view kDcNs = "http://purl.org/dc/elements/1.1/";
constexpr std::string_view kXhtmlNs = "http://www.w3.org/1999/xhtml";
constexpr std::string_view kOpsNs = "http://www.idpf.org/2007/ops";

// The html member holds the fragment as parsed; cleaning, link rewriting and image rewriting wait
// until the second pass.
struct Article {
    std::string headword;
    std::vector<std::string> forms;
    std::string html;
    std::string id;
};

// Keeps both names of a page: file_name is the output name that links and the manifest use, while
// source_href is the original spine href, needed to rewrite image sources.
struct Document {
    std::string file_name;
    std::string title;
    std::string source_href;
    std::vector<Article> articles;
};

// Walks the text by code point, so Unicode spaces count as well as ASCII ones. An empty string
// gives true, and a malformed UTF-8 sequence gives false because U8_NEXT then yields a negative
// value.
bool all_space(std::string_view s) {
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(s.data(), i, n, c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return false;
    }
    return true;
}

}  // namespace

// Keeps letters, numbers, hyphen, dot and underscore, and writes any other code point as an
// underscore plus its hex value. "ice cream" becomes "hw_ice_20cream"; a second one becomes
// "hw_ice_20cream_2". The result is added to used, so calls that share the set never return the
// same id twice.
std::string headword_id(std::string_view headword, std::unordered_set<std::string>& used) {
    std::string id = "hw_";
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(headword.size());
    while (i < n) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(headword.data(), i, n, c);
        // Malformed bytes are treated as U+FFFD and so appear in the id as "_fffd" instead of
        // being copied through.
        if (c < 0) c = 0xFFFD;
        const bool keep = c == '-' || c == '.' || c == '_' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                          u_charType(c) == U_DECIMAL_DIGIT_NUMBER || u_charType(c) == U_LETTER_NUMBER ||
                          u_charType(c) == U_OTHER_NUMBER;
        // U8_NEXT has already moved i past the whole sequence, so start to i covers all bytes of a
        // multi-byte character.
        if (keep && c != 0xFFFD) id.append(headword.data() + start, static_cast<std::size_t>(i - start));
        else id += fmt::format("_{:x}", static_cast<std::uint32_t>(c));
    }
    if (used.contains(id)) {
        // Each candidate is checked too, since a headword such as "run_2" may already have taken
        // the id that a second "run" would get.
        for (std::size_t k = 2;; ++k) {
            auto candidate = fmt::format("{}_{}", id, k);
            if (!used.contains(candidate)) {
                id = std::move(candidate);
                break;
            }
        }
    }
    used.insert(id);
    return id;
}

std::expected<void, std::string> write_epub3_dictionary(const opf::Package& package, const fs::path& output,
                                                        const EpubWriterOptions& options, std::string_view source,
                                                        std::string_view target) {
    const auto title = resolve_title(options, package.title);
    const auto author = resolve_author(options, package.creator);
    const auto identifier = book_uuid(options, package);
    // The caller's code wins, then the package language, then "und". A missing target falls back
    // to this resolved source, so neither code ends up empty.
    const std::string source_lang =
        !source.empty() ? std::string(source) : !package.language.empty() ? package.language : std::string("und");
    const std::string target_lang = !target.empty() ? std::string(target) : source_lang;

    const auto hrefs = opf::spine_documents(package);
    const auto paths = opf::spine_paths(package);
    auto images = copy_images(package);

    std::vector<Document> docs;
    std::unordered_set<std::string> used_ids;
    std::unordered_map<std::string, std::pair<std::string, std::string>> link_map;
    // The two lists are read in step by index, href for naming and path for reading; the loop
    // stops at the shorter one.
    for (std::size_t d = 0; d < hrefs.size() && d < paths.size(); ++d) {
        auto parsed = opf::parse_dictionary_entries(paths[d]);
        if (!parsed) return std::unexpected(parsed.error());
        Document doc;
        doc.source_href = hrefs[d];
        for (auto& entry : parsed->entries) {
            if (entry.headword.empty()) continue;
            Article a;
            // The id has to be made before the next line moves the headword out of the entry.
            a.id = headword_id(entry.headword, used_ids);
            a.headword = std::move(entry.headword);
            a.forms = std::move(entry.inflections);
            a.html = std::move(entry.html);
            doc.articles.push_back(std::move(a));
        }
        // Pages without articles are skipped before numbering, so output numbers have no gaps and
        // match the i + 1 used later for manifest and spine ids.
        if (doc.articles.empty()) continue;
        doc.file_name = "content_" + number2(docs.size() + 1) + ".xhtml";
        doc.title = doc.articles.front().headword;
        // The key is the raw headword behind "hw_", while the value carries the encoded id:
        // "hw_ice cream" leads to "hw_ice_20cream". With duplicate headwords try_emplace keeps the
        // first, so links go to the earliest article.
        for (const auto& a : doc.articles) link_map.try_emplace("hw_" + a.headword, doc.file_name, a.id);
        docs.push_back(std::move(doc));
    }
    if (docs.empty()) return std::unexpected(std::string("No dictionary entries found in HTML content files"));

    // Accepts a bare fragment or one behind a numbered content file; href="content_3.html#hw_run"
    // captures "hw_run". The file part is dropped because articles live under new page names.
    static const dict_regex::Regex headword_link("href=\"(?:content_\\d+\\.html)?#(hw_[^\"]+)\"");
    std::vector<EpubEntry> content_entries;
    std::string skm = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    skm += fmt::format("<search-key-map xmlns=\"{}\" xml:lang=\"{}\">\n", kOpsNs, text::escape_attribute(source_lang));
    for (const auto& doc : docs) {
        std::string xhtml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        xhtml += fmt::format("<html xmlns=\"{}\" xmlns:epub=\"{}\" xml:lang=\"{}\" lang=\"{}\">\n", kXhtmlNs, kOpsNs,
                             text::escape_attribute(source_lang), text::escape_attribute(source_lang));
        xhtml += fmt::format("<head><title>{}</title></head>\n", text::escape_text(doc.title));
        xhtml += "<body epub:type=\"dictionary\">\n";
        for (const auto& a : doc.articles) {
            auto fragment = normalize_fragment(strip_kindle_markup(a.html), fmt::format("the entry {}", a.headword));
            if (!fragment) return std::unexpected(fragment.error());
            std::string body = std::move(*fragment);
            // An article whose cleaned body is blank still shows its headword as a paragraph.
            if (all_space(body)) body = "<p>" + text::escape_text(a.headword) + "</p>";
            body = headword_link.replace_all(body, [&](const dict_regex::Match& m) -> std::string {
                auto it = link_map.find(std::string(m.group(1)));
                // An unknown target returns an empty replacement, which removes the whole href
                // attribute and leaves the rest of the element in place.
                if (it == link_map.end()) return {};
                return fmt::format("href=\"{}#{}\"", text::escape_attribute(it->second.first), text::escape_attribute(it->second.second));
            });
            body = rewrite_image_sources(body, doc.source_href, images.images, images.map);
            xhtml += fmt::format("    <article epub:type=\"dictentry\" id=\"{}\"><dfn>{}</dfn>{}</article>\n",
                                 text::escape_attribute(a.id), text::escape_text(a.headword), body);

            skm += fmt::format("  <search-key-group href=\"{}#{}\">\n", text::escape_attribute(doc.file_name), text::escape_attribute(a.id));
            // These views point into the article's own strings, which stay unchanged while the
            // group is written.
            std::vector<std::string_view> written;
            // Skips empty values and repeats within one article: headword "run" with forms "run",
            // "ran", "ran" gives two match lines. The same value may still occur in another
            // article's group.
            auto match = [&](std::string_view value) {
                if (value.empty()) return;
                for (auto w : written)
                    if (w == value) return;
                written.push_back(value);
                skm += fmt::format("    <match value=\"{}\"/>\n", text::escape_attribute(value));
            };
            match(a.headword);
            for (const auto& f : a.forms) match(f);
            skm += "  </search-key-group>\n";
        }
        xhtml += "</body>\n</html>\n";
        // Container paths carry the OEBPS prefix, whereas hrefs in the manifest and key map leave
        // it out because those files sit in the same folder.
        content_entries.push_back({"OEBPS/" + doc.file_name, std::move(xhtml)});
    }
    skm += "</search-key-map>\n";

    std::vector<std::pair<std::string, std::string>> nav_items;
    for (const auto& doc : docs) nav_items.emplace_back(doc.file_name, doc.title);

    std::string opf = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    opf += fmt::format("<package xmlns=\"{}\" version=\"3.0\" unique-identifier=\"bookid\" xml:lang=\"{}\">\n", kOpfNs,
                       text::escape_attribute(source_lang));
    opf += fmt::format("  <metadata xmlns:dc=\"{}\">\n", kDcNs);
    opf += fmt::format("    <dc:identifier id=\"bookid\">{}</dc:identifier>\n", text::escape_text(identifier));
    opf += fmt::format("    <dc:title>{}</dc:title>\n", text::escape_text(title));
    opf += fmt::format("    <dc:language>{}</dc:language>\n", text::escape_text(source_lang));
    opf += fmt::format("    <dc:language>{}</dc:language>\n", text::escape_text(target_lang));
    opf += fmt::format("    <dc:creator>{}</dc:creator>\n", text::escape_text(author));
    opf += "    <dc:type>dictionary</dc:type>\n";
    // The time is a fixed string, not read from the clock, so it does not vary between runs.
    opf += "    <meta property=\"dcterms:modified\">2026-06-20T00:00:00Z</meta>\n";
    opf += fmt::format("    <meta property=\"source-language\">{}</meta>\n", text::escape_text(source_lang));
    opf += fmt::format("    <meta property=\"target-language\">{}</meta>\n", text::escape_text(target_lang));
    opf += "  </metadata>\n  <manifest>\n";
    opf += "    <item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>\n";
    // Item ids come from the position in docs, and the spine loop below builds its idrefs the same
    // way; change both together or the references break.
    for (std::size_t i = 0; i < docs.size(); ++i)
        opf += fmt::format("    <item id=\"content_{}\" href=\"{}\" media-type=\"application/xhtml+xml\"/>\n",
                           number2(i + 1), text::escape_attribute(docs[i].file_name));
    opf += "    <item id=\"skm\" href=\"skm.xml\" media-type=\"application/vnd.epub.search-key-map+xml\" "
           "properties=\"search-key-map dictionary\"/>\n";
    opf += write_manifest_items(images.images, true);
    opf += "  </manifest>\n  <spine>\n";
    for (std::size_t i = 0; i < docs.size(); ++i) opf += fmt::format("    <itemref idref=\"content_{}\"/>\n", number2(i + 1));
    opf += "  </spine>\n</package>\n";

    std::vector<EpubEntry> entries;
    entries.push_back({"OEBPS/nav.xhtml", epub3_nav(source_lang, title, nav_items)});
    entries.push_back({"OEBPS/skm.xml", std::move(skm)});
    entries.push_back({"OEBPS/content.opf", std::move(opf)});
    for (auto& e : content_entries) entries.push_back(std::move(e));
    image_entries(entries, images.images);
    return write_container(output, entries);
}

}  // namespace flintmoor::epub_build
