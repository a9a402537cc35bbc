// The package document rewrite of EPUBTagger: the OPF is edited as an XML tree and written out again.
#include "Metadata/EPUBTagger.hpp"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>

#include "Metadata/TextTools.hpp"

namespace tomery::metadata {

namespace {

// These are bound to prefixes on the metadata element: dc on every rewrite, opf only when neither
// that element nor an ancestor declares the prefix already.
constexpr const char* dcNamespace = "http://purl.org/dc/elements/1.1/";
constexpr const char* opfNamespace = "http://www.idpf.org/2007/opf";

// pugixml parses with whitespace-only text, comments, processing instructions and the doctype kept, so every node
// the rewrite does not touch is written out again.
constexpr unsigned parseOptions = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_declaration |
                                  pugi::parse_doctype | pugi::parse_pi | pugi::parse_comments;

// Cuts after the last colon and lowercases, so "dc:Title" and "title" both give "title". Elements
// are thus matched whatever prefix the book uses; the namespace itself is not compared.
std::string localName(std::string_view name) {
    const std::size_t colon = name.rfind(':');
    return text::asciiLower(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

bool isElement(const pugi::xml_node& node) { return node.type() == pugi::node_element; }

// `wanted` has to be given in lowercase, since only the node's own name is lowered before the
// comparison.
bool hasLocalName(const pugi::xml_node& node, std::string_view wanted) {
    return isElement(node) && localName(node.name()) == wanted;
}

// Looks at direct children only and answers an empty node, which tests false, when none matches.
pugi::xml_node firstChild(const pugi::xml_node& parent, std::string_view wanted) {
    for (auto child : parent.children())
        if (hasLocalName(child, wanted)) return child;
    return {};
}

// The vector holds handles into the tree, not copies: changing one changes the document, and a
// handle is dead once its node has been removed.
std::vector<pugi::xml_node> childElements(const pugi::xml_node& parent) {
    std::vector<pugi::xml_node> result;
    for (auto child : parent.children())
        if (isElement(child)) result.push_back(child);
    return result;
}

// All character data inside an element.
std::string textOf(const pugi::xml_node& node) {
    std::string out;
    struct Gather : pugi::xml_tree_walker {
        std::string* out;
        bool for_each(pugi::xml_node& n) override {
            // CDATA sections are nodes of their own kind beside plain text, so both are gathered;
            // returning true keeps the walk going through nested elements.
            if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) out->append(n.value());
            return true;
        }
    } gather;
    gather.out = &out;
    pugi::xml_node walked = node;
    walked.traverse(gather);
    return out;
}

// A value as XML text: valid UTF-8, without the control characters XML 1.0 can't hold.
std::string xmlText(std::string_view value) {
    // Decoding comes first so that the loop can step by whole code points. It moves on only by the
    // length codePointAt reports, which therefore must be at least 1. The bytes "A", 0x01, "B"
    // come out as "AB".
    std::string decoded = text::decodeUTF8(value);
    std::string out;
    out.reserve(decoded.size());
    for (std::size_t i = 0; i < decoded.size();) {
        std::size_t length = 0;
        const char32_t c = text::codePointAt(decoded, i, length);
        const bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                             (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
        if (allowed) out.append(decoded, i, length);
        i += length;
    }
    return out;
}

bool isBlank(std::string_view value) { return text::trim(value, /*newlines=*/true).empty(); }

// The shortest decimal that reads back as the number, with ".0" for whole numbers (2 gives 2.0).
std::string decimalText(double value) {
    // Negative zero compares equal to 0 and is replaced by plain zero, so the text is "0.0" and
    // not "-0.0".
    std::string out = fmt::format("{}", value == 0 ? 0.0 : value);
    // The search also finds the exponent in 1e+30 and the n in inf and nan, which must not get a
    // suffix; 2.5 has its point already.
    if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
    return out;
}

// Entity references in a text or attribute value as written (before decoding): only XML's own five and
// character references to characters XML allows. Anything else would be written back changed.
bool referencesAreKnown(std::string_view raw) {
    // Every ampersand has to open a complete reference. "a &amp; b" passes, while "&nbsp;" fails
    // because the name is neither one of the five nor starts with "#", and a bare "&" with no
    // later semicolon fails at once.
    for (std::size_t at = raw.find('&'); at != std::string_view::npos; at = raw.find('&', at + 1)) {
        const std::size_t semicolon = raw.find(';', at);
        if (semicolon == std::string_view::npos) return false;
        const std::string_view name = raw.substr(at + 1, semicolon - at - 1);
        if (name == "lt" || name == "gt" || name == "amp" || name == "quot" || name == "apos") continue;
        if (name.size() < 2 || name[0] != '#') return false;
        // Only a lowercase x marks a hexadecimal reference in XML; with "X" the letter is taken
        // for a decimal digit and refused below.
        const bool hex = name[1] == 'x';
        const std::string_view digits = name.substr(hex ? 2 : 1);
        // Eight digits at most keep `code` within 32 bits: hexadecimal reaches 0xFFFFFFFF and
        // decimal 99999999. For "&#x41;" the digits are "41" and the code is 4 * 16 + 1 = 65.
        if (digits.empty() || digits.size() > 8) return false;
        std::uint32_t code = 0;
        for (const char d : digits) {
            int v = -1;
            if (d >= '0' && d <= '9') v = d - '0';
            else if (hex && d >= 'a' && d <= 'f') v = d - 'a' + 10;
            else if (hex && d >= 'A' && d <= 'F') v = d - 'A' + 10;
            if (v < 0) return false;
            code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
        }
        const bool allowed = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
                             (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
        if (!allowed) return false;
    }
    return true;
}

// Walks a tree parsed without decoding and checks text and attribute values. CDATA and comments
// are passed over because an ampersand is literal there. Returning false ends the walk at the
// first node with an unknown reference.
struct ReferenceCheck : pugi::xml_tree_walker {
    bool known = true;
    bool for_each(pugi::xml_node& node) override {
        if (node.type() == pugi::node_pcdata && !referencesAreKnown(node.value())) known = false;
        if (node.type() == pugi::node_element)
            for (auto attribute : node.attributes())
                if (!referencesAreKnown(attribute.value())) known = false;
        return known;
    }
};

// Parses the package document. A document with no element at all answers an empty tree (no root).
std::expected<void, EPUBTagger::Error> parse(pugi::xml_document& document, std::string_view bytes) {
    {
        // The document is parsed twice. This first tree leaves references undecoded so that
        // ReferenceCheck can see them. pugixml keeps an unknown one such as "&nbsp;" as literal
        // text, and saving would then turn it into "&amp;nbsp;". The block frees this tree before
        // the second parse.
        pugi::xml_document raw;
        const auto result = raw.load_buffer(bytes.data(), bytes.size(), parseOptions & ~pugi::parse_escapes);
        // Succeeds with `document` left as it was passed in. rewritePackage then reports
        // notAPackageDocument for the missing root, while coverItemHrefs gives an empty list.
        if (result.status == pugi::status_no_document_element) return {};
        if (!result)
            return std::unexpected(
                EPUBTagger::Error::xmlError(fmt::format("{} at byte {}", result.description(), result.offset)));
        ReferenceCheck check;
        raw.traverse(check);
        if (!check.known) return std::unexpected(EPUBTagger::Error::xmlError("undefined entity reference"));
    }
    // The tree the callers work on has its references decoded, so values can be compared and
    // replaced as plain text; saving escapes them again.
    const auto result = document.load_buffer(bytes.data(), bytes.size(), parseOptions);
    if (!result && result.status != pugi::status_no_document_element)
        return std::unexpected(
            EPUBTagger::Error::xmlError(fmt::format("{} at byte {}", result.description(), result.offset)));
    return {};
}

// Whether the prefix is declared on the element or one of its ancestors.
bool declaresPrefix(pugi::xml_node node, std::string_view prefix) {
    const std::string attribute = "xmlns:" + std::string(prefix);
    // The document node above the root is not an element, so the climb ends there.
    for (; node && isElement(node); node = node.parent())
        if (node.attribute(attribute.c_str())) return true;
    return false;
}

// An existing attribute keeps its place and gets the new value; otherwise one is added at the end.
// The copy into a std::string supplies the terminating zero that a string_view may lack.
void setAttribute(pugi::xml_node node, const char* name, std::string_view value) {
    auto attribute = node.attribute(name);
    if (!attribute) attribute = node.append_attribute(name);
    attribute.set_value(std::string(value).c_str());
}

// Returns the new element so that the caller can add attributes to it. The text is passed through
// xmlText here, but attribute values set later are not.
pugi::xml_node appendElement(pugi::xml_node parent, const std::string& name, std::string_view text) {
    auto element = parent.append_child(name.c_str());
    if (!text.empty()) element.append_child(pugi::node_pcdata).set_value(xmlText(text).c_str());
    return element;
}

// Each node must be a direct child of `parent` and be listed only once, because removing it frees
// it. No handle in `nodes` may be used afterwards.
void removeAll(pugi::xml_node parent, const std::vector<pugi::xml_node>& nodes) {
    for (const auto& node : nodes) parent.remove_child(node);
}

// Removes the metadata's elements of a local name with the metas refining them, then appends one "dc:" element
// per non-blank value. Nothing changes when no value passes and `clear` is off.
void replaceElements(pugi::xml_node metadata, std::string_view local, const std::vector<std::string_view>& values,
                     bool clear) {
    std::vector<std::string_view> passing;
    for (const auto value : values)
        if (!isBlank(value)) passing.push_back(value);
    // Title and language are passed with `clear` off, so a record without them leaves the book's
    // own elements in place.
    if (passing.empty() && !clear) return;

    // Two passes are needed because a refining meta may stand before the element it refines. A
    // title with id "t1" puts "#t1" in the set, and the second pass then dooms a meta whose
    // refines is "#t1".
    std::vector<pugi::xml_node> doomed;
    std::set<std::string> refined;
    for (auto child : childElements(metadata)) {
        if (localName(child.name()) != local) continue;
        doomed.push_back(child);
        if (auto id = child.attribute("id")) refined.insert("#" + std::string(id.value()));
    }
    for (auto child : childElements(metadata)) {
        if (localName(child.name()) != "meta") continue;
        if (auto refines = child.attribute("refines"); refines && refined.contains(refines.value()))
            doomed.push_back(child);
    }
    removeAll(metadata, doomed);
    // The new elements go to the end of the metadata in the order of the values. Their fixed
    // prefix relies on rewritePackage having bound xmlns:dc before the first call.
    const std::string name = "dc:" + std::string(local);
    for (const auto value : passing) appendElement(metadata, name, value);
}

// The view points into the caller's string, so the record has to outlive the result. An absent
// value gives an empty list, which replaceElements treats like blank values.
std::vector<std::string_view> valuesOf(const std::optional<std::string>& value) {
    if (!value) return {};
    return {*value};
}

// Drops the old series details in both notations, the calibre name/content metas and the
// belongs-to-collection metas with what refines them, and then writes the record's series. With a
// blank series name it only removes, and only when `clear` is on.
void rewriteSeries(pugi::xml_node root, pugi::xml_node metadata, const BookMetadata& record, bool clear) {
    const bool hasSeries = record.seriesName && !isBlank(*record.seriesName);
    if (!hasSeries && !clear) return;

    std::vector<pugi::xml_node> doomed;
    std::set<std::string> collections;
    for (auto child : childElements(metadata)) {
        if (localName(child.name()) != "meta") continue;
        const std::string_view name = child.attribute("name").value();
        const bool collection = std::string_view(child.attribute("property").value()) == "belongs-to-collection";
        if (name == "calibre:series" || name == "calibre:series_index" || collection) doomed.push_back(child);
        if (collection)
            if (auto id = child.attribute("id")) collections.insert("#" + std::string(id.value()));
    }
    // All collection ids have to be known before this pass, since a refining meta may come first
    // in the document.
    for (auto child : childElements(metadata)) {
        if (localName(child.name()) != "meta") continue;
        if (auto refines = child.attribute("refines"); refines && collections.contains(refines.value()))
            doomed.push_back(child);
    }
    // A meta can be listed twice, for instance a collection that itself refines another
    // collection, and removing it twice would touch freed memory. Sorting by node address brings
    // the duplicates together, as unique drops only neighbours.
    std::sort(doomed.begin(), doomed.end(),
              [](const pugi::xml_node& a, const pugi::xml_node& b) { return a.internal_object() < b.internal_object(); });
    doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());
    removeAll(metadata, doomed);
    if (!hasSeries) return;

    const std::string name = xmlText(*record.seriesName);
    // An infinite or NaN position counts as none, so neither notation gets an index; a position of
    // 2 is written as "2.0".
    const std::optional<std::string> index = record.seriesIndex && std::isfinite(*record.seriesIndex)
                                                 ? std::optional(decimalText(*record.seriesIndex))
                                                 : std::nullopt;
    auto series = metadata.append_child("meta");
    setAttribute(series, "name", "calibre:series");
    setAttribute(series, "content", name);
    if (index) {
        auto position = metadata.append_child("meta");
        setAttribute(position, "name", "calibre:series_index");
        setAttribute(position, "content", *index);
    }
    // The refines and property attributes below belong to EPUB 3. A version of "2.0", or no
    // version at all, ends here with the calibre metas alone.
    if (!std::string_view(root.attribute("version").value()).starts_with('3')) return;
    // The id is the same on each tagging. A collection left by an earlier one was removed above,
    // so tagging a book twice doesn't repeat it.
    const std::string refines = "#" + std::string(EPUBTagger::seriesCollectionID);
    auto collection = appendElement(metadata, "meta", name);
    setAttribute(collection, "property", "belongs-to-collection");
    setAttribute(collection, "id", EPUBTagger::seriesCollectionID);
    auto type = appendElement(metadata, "meta", "series");
    setAttribute(type, "refines", refines);
    setAttribute(type, "property", "collection-type");
    if (index) {
        auto position = appendElement(metadata, "meta", *index);
        setAttribute(position, "refines", refines);
        setAttribute(position, "property", "group-position");
    }
}

// Replaces the identifiers recognised as ISBNs and leaves others, such as a UUID, alone.
void rewriteISBN(pugi::xml_node root, pugi::xml_node metadata, const BookMetadata& record, bool clear) {
    const bool hasISBN = record.isbn && !isBlank(*record.isbn);
    if (!hasISBN && !clear) return;
    const auto uniqueIdentifier = root.attribute("unique-identifier");
    std::vector<pugi::xml_node> doomed;
    for (auto child : childElements(metadata)) {
        if (localName(child.name()) != "identifier") continue;
        // The package's root points at this identifier by id. It stays even when it is an ISBN,
        // because removing it would leave unique-identifier pointing at nothing.
        if (uniqueIdentifier) {
            if (auto id = child.attribute("id"); id && std::string_view(id.value()) == uniqueIdentifier.value())
                continue;
        }
        // Either sign is enough: a scheme attribute equal to "isbn" under any prefix, or "isbn"
        // anywhere in the text, as in "urn:isbn:...". A bare number without a scheme is not
        // recognised and stays.
        bool isbn = false;
        for (auto attribute : child.attributes())
            if (localName(attribute.name()) == "scheme" && text::asciiLower(attribute.value()) == "isbn") isbn = true;
        if (!isbn) isbn = text::toLower(textOf(child)).find("isbn") != std::string::npos;
        if (isbn) doomed.push_back(child);
    }
    removeAll(metadata, doomed);
    if (hasISBN) appendElement(metadata, "dc:identifier", "urn:isbn:" + *record.isbn);
}

// Makes the new file the only cover the package names. It edits the tree alone; the files of
// earlier covers are found through coverItemHrefs.
void rewriteCover(pugi::xml_node manifest, pugi::xml_node metadata, const EPUBTagger::CoverFile& cover) {
    std::vector<pugi::xml_node> doomed;
    for (auto item : childElements(manifest)) {
        const std::string_view id = item.attribute("id").value();
        // Items from earlier taggings go, so that the item appended below doesn't repeat their id.
        if (item.attribute("id") && (id == EPUBTagger::coverItemID || id == EPUBTagger::oldCoverItemID)) {
            doomed.push_back(item);
            continue;
        }
        auto properties = item.attribute("properties");
        if (!properties) continue;
        // Rebuilds the space-separated list without "cover-image": "nav cover-image" becomes
        // "nav", and a list holding nothing else loses the attribute. The pieces are collected
        // apart because `value` views the attribute's own memory.
        std::string kept;
        const std::string_view value = properties.value();
        std::size_t start = 0;
        // The last piece has no space after it, so its end is taken as the size and `start`
        // becomes size + 1, which ends the loop. Doubled spaces give empty pieces, which are
        // skipped.
        while (start <= value.size()) {
            std::size_t space = value.find(' ', start);
            if (space == std::string_view::npos) space = value.size();
            const std::string_view piece = value.substr(start, space - start);
            if (!piece.empty() && piece != "cover-image") {
                if (!kept.empty()) kept.push_back(' ');
                kept.append(piece);
            }
            start = space + 1;
        }
        if (kept.empty()) item.remove_attribute(properties);
        else properties.set_value(kept.c_str());
    }
    removeAll(manifest, doomed);

    doomed.clear();
    for (auto child : childElements(metadata))
        if (localName(child.name()) == "meta" && std::string_view(child.attribute("name").value()) == "cover")
            doomed.push_back(child);
    removeAll(metadata, doomed);

    // The cover is named in two ways: EPUB 3 readers look for the cover-image property, older ones
    // for a meta named "cover" whose content is the manifest id. Both must use the same id.
    auto item = manifest.append_child("item");
    setAttribute(item, "id", EPUBTagger::coverItemID);
    setAttribute(item, "href", xmlText(cover.fileName));
    setAttribute(item, "media-type", cover.mediaType);
    setAttribute(item, "properties", "cover-image");
    auto meta = metadata.append_child("meta");
    setAttribute(meta, "name", "cover");
    setAttribute(meta, "content", EPUBTagger::coverItemID);
}

// The declaration names the encoding the document is written in.
void declareUTF8(pugi::xml_document& document) {
    // A declaration without an encoding is left alone, as XML then defaults to UTF-8. One that
    // says ISO-8859-1 has to change, or readers would misread the UTF-8 bytes that saving
    // produces.
    for (auto node : document.children()) {
        if (node.type() != pugi::node_declaration) continue;
        if (auto encoding = node.attribute("encoding"); encoding && !text::asciiEqualsIgnoreCase(encoding.value(), "utf-8"))
            encoding.set_value("UTF-8");
    }
}

}  // namespace

// Parses, checks that the needed sections exist, edits the tree field by field and saves it to a
// new string. The input is never changed, so a failure leaves nothing half-edited.
std::expected<std::string, EPUBTagger::Error> EPUBTagger::rewritePackage(std::string_view package,
                                                                         const BookMetadata& record,
                                                                         const std::optional<CoverFile>& cover,
                                                                         bool clear) {
    pugi::xml_document document;
    if (auto parsed = parse(document, package); !parsed) return std::unexpected(parsed.error());
    auto root = document.document_element();
    if (!root) return std::unexpected(Error::taggerFailure(Failure::notAPackageDocument()));
    auto metadata = firstChild(root, "metadata");
    if (!metadata) return std::unexpected(Error::taggerFailure(Failure::notAPackageDocument()));
    // The manifest is touched only for a cover, so a package without one can still have its
    // details rewritten.
    pugi::xml_node manifest;
    if (cover) {
        manifest = firstChild(root, "manifest");
        if (!manifest) return std::unexpected(Error::taggerFailure(Failure::notAPackageDocument()));
    }

    while (auto old = metadata.attribute("xmlns:dc")) metadata.remove_attribute(old);
    // Bound on the metadata element itself once its old bindings are gone, so that the appended
    // "dc:" elements resolve even in a book that uses another prefix or binds dc elsewhere.
    metadata.append_attribute("xmlns:dc").set_value(dcNamespace);

    replaceElements(metadata, "title", valuesOf(record.title), false);

    std::vector<std::string_view> names;
    for (const auto& author : record.authors) names.push_back(author.name);
    replaceElements(metadata, "creator", names, clear);
    // The sort name needs a creator element to sit on, and there may be none when the names are
    // blank. This has to follow the replacement above, which would discard an attribute set
    // earlier.
    if (!record.authors.empty() && record.authors.front().sortName) {
        if (auto creator = firstChild(metadata, "creator")) {
            if (!declaresPrefix(metadata, "opf")) metadata.append_attribute("xmlns:opf").set_value(opfNamespace);
            setAttribute(creator, "opf:file-as", xmlText(*record.authors.front().sortName));
        }
    }

    replaceElements(metadata, "publisher", valuesOf(record.publisher), clear);
    replaceElements(metadata, "description", valuesOf(record.summary), clear);
    replaceElements(metadata, "language", valuesOf(record.language), false);
    replaceElements(metadata, "date", valuesOf(record.published), clear);
    std::vector<std::string_view> tags(record.tags.begin(), record.tags.end());
    replaceElements(metadata, "subject", tags, clear);

    rewriteSeries(root, metadata, record, clear);
    rewriteISBN(root, metadata, record, clear);
    if (cover) rewriteCover(manifest, metadata, *cover);

    declareUTF8(document);
    std::ostringstream out;
    // Raw format adds no indentation, since the parser kept the document's own whitespace as text.
    // The encoding has to agree with what declareUTF8 put in the declaration.
    document.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return std::move(out).str();
}

// Must be given the package as it was before rewritePackage, whose result already names the new
// cover. A document without a root or manifest gives an empty list here, not an error.
std::expected<std::vector<std::string>, EPUBTagger::Error> EPUBTagger::coverItemHrefs(std::string_view package) {
    pugi::xml_document document;
    if (auto parsed = parse(document, package); !parsed) return std::unexpected(parsed.error());
    std::vector<std::string> hrefs;
    auto root = document.document_element();
    if (!root) return hrefs;
    auto manifest = firstChild(root, "manifest");
    if (!manifest) return hrefs;
    for (auto item : childElements(manifest)) {
        const auto id = item.attribute("id");
        const std::string_view value = id.value();
        // A missing id also reads as empty text, so the attribute itself is tested before its
        // value.
        if (!id || (value != coverItemID && value != oldCoverItemID)) continue;
        if (auto href = item.attribute("href")) hrefs.emplace_back(href.value());
    }
    return hrefs;
}

// Judges by the leading bytes alone, not by decoding the image; empty or shorter input matches
// neither signature.
std::optional<EPUBTagger::CoverFile> EPUBTagger::coverFileFor(std::string_view image) {
    if (image.starts_with(std::string_view("\xFF\xD8", 2))) return CoverFile{"tomery-cover.jpg", "image/jpeg"};
    if (image.starts_with(std::string_view("\x89PNG", 4))) return CoverFile{"tomery-cover.png", "image/png"};
    return std::nullopt;
}

}  // namespace tomery::metadata
