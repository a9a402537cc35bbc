/*
 * Turns the bytes of a package document into an OPFDocument: pugixml builds a tree, replay walks
 * it as start, text and end events, and Reader gathers values from them. While events arrive,
 * Reader mostly just collects creators, items, spine ids, refinements and collections. Its finish
 * then joins them by id, so a refinement or an item may stand before or after the element that
 * refers to it. Start and end events must be balanced, and finish comes last, once, because it
 * moves the metadata out of the Reader.
 */
#include "Metadata/OPFParser.hpp"

#include <pugixml.hpp>

#include <charconv>
#include <utility>
#include <vector>

#include "Metadata/PlainText.hpp"
#include "Metadata/TextTools.hpp"

namespace tomery::metadata {

namespace {

using Attributes = std::vector<std::pair<std::string, std::string>>;

// One "item" element with an href. The media type is stored in lower case, which isImage relies
// on; the id is kept as written, since ids are compared exactly.
struct Item {
    std::optional<std::string> id;
    std::string href;
    std::string mediaType;
    std::string properties;
};

// The role is in lower case when present. An absent role or fileAs may still be filled from a
// refinement in finish.
struct Creator {
    std::optional<std::string> id;
    std::string name;
    std::optional<std::string> role;
    std::optional<std::string> fileAs;
};

// The id is the target's, without the leading "#". The property is in lower case, so lookups must
// pass lower-case names.
struct Refinement {
    std::string id;
    std::string property;
    std::string value;
};

struct Collection {
    std::optional<std::string> id;
    std::string name;
};

// Drops the namespace prefix and the case: "dc:Title" and "title" both give "title", whatever
// prefix the document binds.
std::string localName(std::string_view name) {
    const std::size_t colon = name.rfind(':');
    return text::toLower(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

// The placeholder "unknown", in any case, counts as no value, so a later element can still supply
// a real one.
bool usable(std::string_view value) { return !value.empty() && !text::equalsIgnoreCase(value, "unknown"); }

std::optional<std::string> usableText(std::string_view value) {
    if (!usable(value)) return std::nullopt;
    return std::string(value);
}

// A whole-text C-locale floating-point number, no white space around it.
std::optional<double> readNumber(std::string_view value) {
    if (value.empty()) return std::nullopt;
    std::string_view digits = value;
    // from_chars takes no leading "+", so it is removed here. A "-" after it is refused, or "+-1"
    // would be read as -1.
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty() || digits.front() == '-') return std::nullopt;
    }
    double number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The number must use up the whole text: "2.5" gives 2.5, while "2.5a" is absent rather than
    // 2.5.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return number;
}

// Expects lower-case input. The prefix test also lets in names with a suffix, such as "amazon_de".
bool isAmazonScheme(std::string_view lowered) {
    return lowered == "amazon" || lowered == "mobi-asin" || lowered == "asin" || lowered.starts_with("amazon_");
}

// An Amazon scheme makes the whole value the candidate. Otherwise the value must name the scheme
// itself: "urn:asin:B000000000" loses "urn:", splits at the first colon left, and "B000000000"
// goes to kindleASIN. A scheme of another kind does not rule out this second way.
std::optional<std::string> identifierASIN(std::string_view value, const std::optional<std::string>& scheme) {
    if (scheme && isAmazonScheme(text::toLower(*scheme))) return BookMetadata::kindleASIN(std::string(value));
    std::string_view trimmed = text::trim(value, /*newlines=*/false);
    if (text::toLower(trimmed.substr(0, std::min<std::size_t>(4, trimmed.size()))) == "urn:")
        trimmed.remove_prefix(4);
    const std::size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (!isAmazonScheme(text::toLower(trimmed.substr(0, colon)))) return std::nullopt;
    return BookMetadata::kindleASIN(std::string(trimmed.substr(colon + 1)));
}

class Reader {
public:
    void start(std::string_view qualifiedName, Attributes attributes) {
        // Markup inside a description is not interpreted, so a nested "title" can't pass for the
        // book's. The space keeps words of neighbouring elements apart: "<p>a</p><p>b</p>"
        // collects " a b".
        if (depthInDescription_ > 0) {
            ++depthInDescription_;
            text_.push_back(' ');
            return;
        }
        const std::string name = localName(qualifiedName);
        if (name == "description") depthInDescription_ = 1;
        // Kept until the matching end, where the value is complete and both are needed together.
        // Each later start outside a description replaces them.
        attributes_ = std::move(attributes);
        if (name == "package") {
            sawPackage_ = true;
        } else if (name == "metadata") {
            ++depthInMetadata_;
        } else if (name == "itemref") {
            if (auto idref = attribute("idref")) spine_.push_back(std::move(*idref));
        } else if (name == "item") {
            if (auto href = attribute("href")) {
                const auto mediaType = attribute("media-type");
                items_.push_back(Item{attribute("id"), std::move(*href), mediaType ? text::toLower(*mediaType) : "",
                                      attribute("properties").value_or("")});
            }
        }
        // White space between elements, or text before a child element, must not run into the
        // value of the element that starts here.
        text_.clear();
    }

    void characters(std::string_view data) { text_.append(data); }

    void end(std::string_view qualifiedName) {
        // Depth 1 is the description itself and 2 or more is an element within it. Only the end of
        // the description itself goes on to store the collected text.
        if (depthInDescription_ >= 2) {
            --depthInDescription_;
            return;
        }
        depthInDescription_ = 0;
        const std::string name = localName(qualifiedName);
        if (name == "metadata") --depthInMetadata_;
        // Values count only inside "metadata". The end of the outermost one has just brought the
        // depth to 0 and leaves here too.
        if (depthInMetadata_ < 1) return;
        const std::string value(text::trim(text_, /*newlines=*/true));
        auto& m = metadata_;
        if (name == "title") {
            // The first usable title wins. An empty or "unknown" one leaves the field absent, so
            // the next is tried; publisher and summary work the same way.
            if (!m.title) m.title = usableText(value);
        } else if (name == "creator") {
            if (usable(value)) {
                // Matched by local name, so both "opf:role" and plain "role" are found.
                const auto role = attributeByLocalName("role");
                creators_.push_back(Creator{attribute("id"), value,
                                            role ? std::optional(text::toLower(*role)) : std::nullopt,
                                            attributeByLocalName("file-as")});
            }
        } else if (name == "publisher") {
            if (!m.publisher) m.publisher = usableText(value);
        } else if (name == "date") {
            // Dates that are too short or start with "0" are passed over, leaving room for a later
            // one. Ten characters keep the day and drop the time: "2011-05-03T00:00:00Z" becomes
            // "2011-05-03".
            if (!m.published && text::graphemeCount(value) >= 4 && !value.starts_with('0'))
                m.published = std::string(text::graphemePrefix(value, 10));
        } else if (name == "language") {
            if (!m.language && !value.empty()) m.language = value;
        } else if (name == "description") {
            // The XML parser has already decoded one level of escaping, so "&lt;p&gt;" in the file
            // is "<p>" by now and is handled as HTML here.
            if (!m.summary) m.summary = usableText(PlainText::from(value));
        } else if (name == "subject") {
            subjects(value);
        } else if (name == "identifier") {
            identifier(value);
        } else if (name == "meta") {
            meta(value);
        }
        text_.clear();
    }

    std::optional<OPFDocument> finish() {
        if (!sawPackage_) return std::nullopt;
        OPFDocument document;
        // Attributes on the creator itself win; refinements only fill gaps. This must come before
        // the choice of authors, which depends on the roles.
        for (auto& creator : creators_) {
            if (!creator.role)
                if (auto role = refinementValue(creator.id, "role")) creator.role = text::toLower(*role);
            if (!creator.fileAs) creator.fileAs = refinementValue(creator.id, "file-as");
        }
        std::vector<const Creator*> chosen;
        // Creators without a role count as authors. With roles "aut" and "trl" only the first is
        // kept; if a lone creator is "edt", nothing is chosen and the fallback below takes every
        // creator.
        for (const auto& creator : creators_)
            if (!creator.role || *creator.role == "aut") chosen.push_back(&creator);
        if (chosen.empty())
            for (const auto& creator : creators_) chosen.push_back(&creator);
        metadata_.authors.clear();
        for (const Creator* creator : chosen) metadata_.authors.emplace_back(creator->name, creator->fileAs);

        // A Calibre series outranks collections. Its index is used only together with its name,
        // never with the name of a collection.
        if (calibreSeries_) {
            metadata_.seriesName = calibreSeries_;
            metadata_.seriesIndex = calibreSeriesIndex_;
        } else {
            // Takes the first collection that is not of type "set"; one without a type is
            // accepted. A position that is no number leaves the index absent but keeps the name.
            for (const auto& collection : collections_) {
                const auto type = refinementValue(collection.id, "collection-type");
                if (type && text::toLower(*type) == "set") continue;
                metadata_.seriesName = collection.name;
                const auto position = refinementValue(collection.id, "group-position");
                metadata_.seriesIndex = position ? readNumber(*position) : std::nullopt;
                break;
            }
        }

        // Follows the order of the itemrefs, not of the manifest. An idref without an item is
        // dropped, and the first item wins when ids repeat.
        for (const auto& idref : spine_) {
            for (const auto& item : items_) {
                if (item.id && *item.id == idref) {
                    document.spine.push_back(item.href);
                    break;
                }
            }
        }
        if (const Item* cover = coverItem()) document.coverHref = cover->href;
        document.metadata = std::move(metadata_);
        return document;
    }

private:
    std::optional<std::string> attribute(std::string_view key) const {
        for (const auto& [name, value] : attributes_)
            if (name == key) return value;
        return std::nullopt;
    }

    std::optional<std::string> attributeByLocalName(std::string_view wanted) const {
        for (const auto& [name, value] : attributes_)
            if (localName(name) == wanted) return value;
        return std::nullopt;
    }

    // The first match in document order wins. Elements without an id can't be refined and give an
    // absent value.
    std::optional<std::string> refinementValue(const std::optional<std::string>& id, std::string_view property) const {
        if (!id) return std::nullopt;
        for (const auto& refinement : refinements_)
            if (refinement.id == *id && refinement.property == property) return refinement.value;
        return std::nullopt;
    }

    // Splits at commas and adds tags not yet present, across all subjects: "a, b,a" adds "a" and
    // "b". The comparison is exact, so tags differing in case both stay. With "a," the last part
    // starts at the end of the text, is empty and is skipped.
    void subjects(std::string_view value) {
        std::size_t start = 0;
        while (start <= value.size()) {
            std::size_t comma = value.find(',', start);
            if (comma == std::string_view::npos) comma = value.size();
            const std::string_view part = text::trim(value.substr(start, comma - start), /*newlines=*/true);
            if (!part.empty()) {
                bool seen = false;
                for (const auto& tag : metadata_.tags) seen = seen || tag == part;
                if (!seen) metadata_.tags.emplace_back(part);
            }
            start = comma + 1;
        }
    }

    // Gathers the digits and "X" from the whole value, so prefixes and hyphens don't matter:
    // "urn:isbn:978-0-306-40615-7" gives "9780306406157", whose 13 characters fit. An ISBN also
    // needs the scheme or the text to say "isbn"; of the number itself only the length is checked.
    void identifier(std::string_view value) {
        std::string digits;
        for (std::size_t i = 0; i < value.size();) {
            std::size_t length = 0;
            const char32_t c = text::codePointAt(value, i, length);
            if (c == U'X' || text::isNumeric(c)) digits.append(value.substr(i, length));
            i += length;
        }
        const auto scheme = attributeByLocalName("scheme");
        const bool isISBN = (scheme && text::equalsIgnoreCase(*scheme, "isbn")) ||
                            text::toLower(value).find("isbn") != std::string::npos;
        if (!metadata_.isbn && isISBN) {
            const auto count = text::graphemeCount(digits);
            if (count == 10 || count == 13) metadata_.isbn = digits;
        }
        if (!metadata_.asin)
            if (auto asin = identifierASIN(value, scheme)) metadata_.asin = std::move(asin);
    }

    void meta(const std::string& value) {
        const auto name = attribute("name");
        const auto content = attribute("content");
        // The EPUB 2 form holds its value in attributes. Any meta with both ends here, known name
        // or not; when a known name repeats, the last one counts.
        if (name && content) {
            const std::string key = text::toLower(*name);
            if (key == "cover") coverID_ = *content;
            else if (key == "calibre:series") calibreSeries_ = usableText(*content);
            else if (key == "calibre:series_index") calibreSeriesIndex_ = readNumber(*content);
            return;
        }
        const auto property = attribute("property");
        if (!property || value.empty()) return;
        const std::string key = text::toLower(*property);
        // Tested before "refines", so a collection that itself refines something is still recorded
        // as a collection.
        if (key == "belongs-to-collection") {
            collections_.push_back(Collection{attribute("id"), value});
            return;
        }
        const auto refines = attribute("refines");
        // Only references within this document are usable: "#creator01" is stored as "creator01",
        // ready to compare with an id.
        if (refines && refines->starts_with('#')) refinements_.push_back(Refinement{refines->substr(1), key, value});
    }

    static bool isImage(const Item& item) {
        return item.mediaType.starts_with("image/") && item.mediaType != "image/svg+xml";
    }

    // Tries the strongest evidence first: the "cover-image" property, the id named by the "cover"
    // meta, then "cover" in an image's href, then in its id. The result points into items_, so it
    // holds only while that vector is unchanged.
    const Item* coverItem() const {
        for (const auto& item : items_) {
            std::size_t start = 0;
            const std::string_view properties = item.properties;
            while (start <= properties.size()) {
                std::size_t space = properties.find(' ', start);
                if (space == std::string_view::npos) space = properties.size();
                // Compares whole words, so "svg cover-image" matches but "cover-image-x" does not.
                if (properties.substr(start, space - start) == "cover-image") return &item;
                start = space + 1;
            }
        }
        if (coverID_) {
            for (const auto& item : items_) {
                if (item.id && *item.id == *coverID_) {
                    if (isImage(item)) return &item;
                    // The id may name something that is no image, such as a cover page in XHTML;
                    // the search then goes on by name below.
                    break;
                }
            }
        }
        for (const auto& item : items_)
            if (isImage(item) && text::toLower(item.href).find("cover") != std::string::npos) return &item;
        for (const auto& item : items_)
            if (isImage(item) && text::toLower(item.id.value_or("")).find("cover") != std::string::npos) return &item;
        return nullptr;
    }

    bool sawPackage_ = false;
    // A count rather than a flag, so that the end of a nested "metadata" doesn't close the outer
    // one.
    int depthInMetadata_ = 0;
    int depthInDescription_ = 0;
    // Text since the last cleared start or end, collected in pieces, as one element may hold
    // several text and CDATA nodes.
    std::string text_;
    Attributes attributes_;
    BookMetadata metadata_;
    std::vector<Creator> creators_;
    std::vector<Item> items_;
    std::vector<std::string> spine_;
    std::optional<std::string> coverID_;
    std::vector<Refinement> refinements_;
    std::vector<Collection> collections_;
    std::optional<std::string> calibreSeries_;
    std::optional<double> calibreSeriesIndex_;
};

// Replays the parsed tree as start, text and end events in document order, without recursion.
void replay(const pugi::xml_node& root, Reader& reader) {
    struct Frame {
        pugi::xml_node node;
        // False when the node is first met, true when it is back on the stack waiting for its end
        // event.
        bool entered;
    };
    std::vector<Frame> stack;
    for (pugi::xml_node child = root.last_child(); child; child = child.previous_sibling()) stack.push_back({child, false});
    while (!stack.empty()) {
        Frame frame = stack.back();
        stack.pop_back();
        const pugi::xml_node node = frame.node;
        switch (node.type()) {
        case pugi::node_element:
            if (frame.entered) {
                reader.end(node.name());
                break;
            }
            {
                Attributes attributes;
                for (const auto& attribute : node.attributes())
                    attributes.emplace_back(text::decodeUTF8(std::string_view(attribute.name())),
                                            text::decodeUTF8(std::string_view(attribute.value())));
                reader.start(text::decodeUTF8(std::string_view(node.name())), std::move(attributes));
            }
            // Put back below its children, so its end comes after all of theirs. The children go
            // on last to first, because the stack hands them out in reverse.
            stack.push_back({node, true});
            for (pugi::xml_node child = node.last_child(); child; child = child.previous_sibling())
                stack.push_back({child, false});
            break;
        case pugi::node_pcdata:
        case pugi::node_cdata:
            reader.characters(text::decodeUTF8(std::string_view(node.value())));
            break;
        default:
            break;
        }
    }
}

}  // namespace

// Parses a copy, so the caller's bytes stay as they are. White-space-only text nodes are kept, so
// line breaks between elements of a description reach the Reader.
std::optional<OPFDocument> OPFParser::parse(std::string_view bytes) {
    pugi::xml_document document;
    // DOCTYPE declarations are skipped, so no entity is ever expanded; a parse error keeps what came before it.
    document.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_auto);
    Reader reader;
    replay(document, reader);
    return reader.finish();
}

std::optional<OPFDocument> OPFParser::parseBuffer(std::string&& bytes) {
    // The tree points into this buffer, so it must outlive the document; declared first, it is
    // destroyed last. The result holds its own strings and needs neither.
    std::string buffer = std::move(bytes);
    pugi::xml_document document;
    document.load_buffer_inplace(buffer.data(), buffer.size(), pugi::parse_default | pugi::parse_ws_pcdata,
                                 pugi::encoding_auto);
    Reader reader;
    replay(document, reader);
    return reader.finish();
}

}  // namespace tomery::metadata
