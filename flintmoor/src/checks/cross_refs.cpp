// References of a book: fragments in manifest hrefs, and the src, href and xlink:href values of spine documents.
#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "checks/checks.hpp"
#include "epub/links.hpp"
#include "text.hpp"

namespace flintmoor::checks {

namespace {

// The whole type is compared, so a value with a parameter such as a charset does not count as
// XHTML.
bool is_xhtml_media_type(std::string_view type) {
    const std::string t = text::ascii_lower(type);
    return t == "text/html" || t == "application/xhtml+xml";
}
bool is_svg_media_type(std::string_view type) { return text::ascii_lower(type) == "image/svg+xml"; }

// A href without # comes back whole, because substr accepts npos as a length.
std::string strip_fragment(std::string_view href) { return std::string(href.substr(0, href.find('#'))); }

// The slash lets a self-closed br yield the name br. It also makes the name of an end tag empty,
// which is how the tag scanners pass over end tags.
bool name_end(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>'; }

// Position of the first ">" at or after `from` that is outside quotes.
std::size_t tag_end(std::string_view t, std::size_t from) {
    // Each kind of quote is ignored inside the other, so the apostrophe in a double-quoted "it's"
    // opens nothing. A quote left open gives npos, and the callers then stop scanning.
    bool dq = false, sq = false;
    for (std::size_t i = from; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '"' && !sq) {
            dq = !dq;
        } else if (c == '\'' && !dq) {
            sq = !sq;
        } else if (c == '>' && !dq && !sq) {
            return i;
        }
    }
    return std::string_view::npos;
}

std::string attribute_form(std::string_view name, std::string_view value) { return fmt::format("{}=\"{}\"", name, value); }

// local_name has lost its namespace prefix (svg:a becomes a), while attr keeps its own, so that
// findings show xlink:href as written.
struct LinkRef {
    std::string local_name;
    std::string attr;
    std::string value;
};

// Walks the text once and returns the references in document order. Markup cut off at the end
// stops the walk but keeps what was collected before it.
std::vector<LinkRef> collect_references(std::string_view t) {
    std::vector<LinkRef> refs;
    std::size_t i = 0;
    for (;;) {
        const std::size_t lt = t.find('<', i);
        if (lt == std::string_view::npos) break;
        if (t.substr(lt + 1, 3) == "!--") {
            // Comments are handled before other tags so that links inside them are not collected.
            // The search is for the full end mark, since a plain > may occur within the comment.
            const std::size_t end = t.find("-->", lt);
            if (end == std::string_view::npos) break;
            i = end + 3;
            continue;
        }
        std::size_t name_stop = lt + 1;
        while (name_stop < t.size() && !name_end(t[name_stop])) ++name_stop;
        const std::string_view name = t.substr(lt + 1, name_stop - lt - 1);
        if (name.empty()) {
            i = lt + 1;
            continue;
        }
        if (name[0] == '!' || name[0] == '?') {
            const std::size_t gt = t.find('>', lt);
            if (gt == std::string_view::npos) break;
            i = gt + 1;
            continue;
        }
        const std::size_t colon = name.find_last_of(':');
        const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
        const std::size_t gt = tag_end(t, name_stop);
        if (gt == std::string_view::npos) break;
        for (auto& [attr, value] : cross_refs::parse_attributes(t.substr(name_stop, gt - name_stop))) {
            // Names are compared exactly. The attribute list belongs to this loop, so its strings
            // can be moved out instead of copied.
            if (attr == "src" || attr == "href" || attr == "xlink:href")
                refs.push_back({std::string(local), std::move(attr), std::move(value)});
        }
        i = gt + 1;
    }
    return refs;
}

std::string headword_text(std::string_view body) {
    std::string out;
    // Text counts at depth 0, outside any tag, so a headword wrapped in bold markup comes out
    // bare. The guard below keeps a stray > from driving the depth negative, which would lose the
    // text after it.
    int depth = 0;
    for (char c : body) {
        if (c == '<') {
            ++depth;
        } else if (c == '>') {
            if (depth > 0) --depth;
        } else if (depth == 0) {
            out += c;
        }
    }
    return std::string(text::trim_unicode(out));
}

// Gathers what a fragment may point to in one document: hw_ plus the headword for each idx:orth
// entry, then the id attributes. An entry with the value run can be reached as hw_run. The text is
// scanned as it stands, without a parser.
std::unordered_set<std::string> declared_ids(std::string_view t) {
    std::unordered_set<std::string> ids;
    if (t.find("<idx:orth") != std::string_view::npos) {
        std::size_t pos = 0;
        for (;;) {
            const std::size_t at = t.find("<idx:orth", pos);
            if (at == std::string_view::npos) break;
            const std::size_t gt = t.find('>', at);
            if (gt == std::string_view::npos) break;
            bool has_value = false;
            for (const auto& [name, value] : cross_refs::parse_attributes(t.substr(at + 1, gt - at - 1))) {
                if (name == "value") {
                    ids.insert("hw_" + value);
                    has_value = true;
                    break;
                }
            }
            // The element's body is the fallback when there is no value attribute. A self-closed
            // tag has no body, and searching on from it would take the text up to a later entry's
            // end tag as its headword.
            if (!has_value && t[gt - 1] != '/') {
                const std::size_t close = t.find("</idx:orth>", gt + 1);
                if (close != std::string_view::npos) {
                    const std::string word = headword_text(t.substr(gt + 1, close - gt - 1));
                    if (!word.empty()) ids.insert("hw_" + word);
                }
            }
            pos = gt;
        }
    }
    std::size_t pos = 0;
    for (;;) {
        const std::size_t lt = t.find('<', pos);
        if (lt == std::string_view::npos) break;
        const std::size_t gt = tag_end(t, lt + 1);
        if (gt == std::string_view::npos) break;
        // The slice begins with the tag name, which parse_attributes drops because no equals sign
        // follows it.
        for (const auto& [name, value] : cross_refs::parse_attributes(t.substr(lt + 1, gt - lt - 1))) {
            const std::size_t colon = name.find_last_of(':');
            const std::string_view local =
                colon == std::string::npos ? std::string_view(name) : std::string_view(name).substr(colon + 1);
            // The prefix is gone by now, so xml:id counts as well as id.
            if (local == "id") ids.insert(value);
        }
        pos = gt + 1;
    }
    return ids;
}

// References that start with one of these get no further checks. The colon belongs to the prefix,
// so a local file such as about.html is still checked. Entries must be lower case, as they are
// compared with a lowered value.
constexpr std::array<std::string_view, 9> ENDING_SCHEMES = {"http:", "https:", "mailto:", "tel:", "urn:",
                                                            "ftp:",  "javascript:", "about:", "kindle:"};

bool has_invalid_char(std::string_view value) {
    std::size_t pos = 0;
    while (pos < value.size()) {
        // Works on whole code points because UTF-8 continuation bytes overlap the range 0x7F to
        // 0x9F: É is stored as C3 89, and a byte test would reject the 89.
        const char32_t c = text::next_scalar(value, pos);
        if (c < 0x20 || c == ' ' || (c >= 0x7F && c <= 0x9F) || c == '<' || c == '>') return true;
    }
    return false;
}

}  // namespace

namespace cross_refs {

// Returns the quoted attributes of a tag's inside in written order, repeats included, with values
// left as they stand and entities not decoded. A name without an equals sign is dropped, so img
// src="a.png" hidden gives the single pair src and a.png. A quote that is not closed ends the
// list.
std::vector<std::pair<std::string, std::string>> parse_attributes(std::string_view t) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = 0;
    const auto sep = [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/'; };
    while (i < t.size()) {
        while (i < t.size() && sep(t[i])) ++i;
        if (i >= t.size()) break;
        std::size_t end = i;
        while (end < t.size() && !sep(t[end]) && t[end] != '=' && t[end] != '>') ++end;
        // A stray = or > gives an empty name; stepping over it keeps the loop from standing still.
        if (end == i) {
            ++i;
            continue;
        }
        const std::string_view name = t.substr(i, end - i);
        i = end;
        while (i < t.size() && (t[i] == '\t' || t[i] == ' ')) ++i;
        // i already stands on the next name here, so nothing is skipped.
        if (i >= t.size() || t[i] != '=') continue;
        ++i;
        while (i < t.size() && (t[i] == '\t' || t[i] == ' ')) ++i;
        if (i >= t.size()) break;
        if (t[i] == '"' || t[i] == '\'') {
            // The value ends at the same kind of quote that opened it, so the other kind may occur
            // inside.
            const std::size_t close = t.find(t[i], i + 1);
            if (close == std::string_view::npos) break;
            out.emplace_back(std::string(name), std::string(t.substr(i + 1, close - i - 1)));
            i = close + 1;
        } else {
            while (i < t.size() && t[i] != '\t' && t[i] != ' ' && t[i] != '>') ++i;
        }
    }
    return out;
}

// Returns the inside of each matching tag, name included and brackets left off, ready for
// parse_attributes. Case and prefix are ignored, so svg:use matches use. The length test limits
// matches to three-letter names, such as the img and use asked for below.
std::vector<std::string> find_elements(std::string_view t, std::string_view local_name) {
    std::vector<std::string> tags;
    std::size_t i = 0;
    for (;;) {
        const std::size_t lt = t.find('<', i);
        if (lt == std::string_view::npos) break;
        std::size_t name_stop = lt + 1;
        while (name_stop < t.size() && !name_end(t[name_stop])) ++name_stop;
        const std::string_view name = t.substr(lt + 1, name_stop - lt - 1);
        if (name.empty()) {
            i = lt + 1;
            continue;
        }
        const std::size_t colon = name.find_last_of(':');
        const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
        if (local.size() == 3 && text::iequals_ascii(local, local_name)) {
            const std::size_t gt = tag_end(t, name_stop);
            if (gt == std::string_view::npos) break;
            tags.emplace_back(t.substr(lt + 1, gt - lt - 1));
            i = gt + 1;
        } else {
            // Goes on right after the name without looking for the tag's end, so an unclosed quote
            // in some other element does not stop the search.
            i = name_stop;
        }
    }
    return tags;
}

// The fragment is cut off first, because a ? after the # belongs to it: a.html?x#y?z gives path
// a.html, query x and fragment y?z. An absent part stays nullopt, unlike an empty one.
UrlParts split_url(std::string_view value) {
    UrlParts parts;
    const std::size_t hash = value.find('#');
    std::string_view before = value;
    if (hash != std::string_view::npos) {
        parts.fragment = std::string(value.substr(hash + 1));
        before = value.substr(0, hash);
    }
    const std::size_t q = before.find('?');
    if (q != std::string_view::npos) {
        parts.query = std::string(before.substr(q + 1));
        before = before.substr(0, q);
    }
    parts.path = std::string(before);
    return parts;
}

// For directory text and path ../img/a.png the string text/../img/a.png is normalized. A path with
// a leading slash ignores the directory.
std::string normalize_path(std::string_view directory, std::string_view path) {
    if (directory.empty() || path.starts_with('/')) return links::normalize_segments(path, true);
    return links::normalize_segments(std::string(directory) + "/" + std::string(path), true);
}

// Looks at the first whole segment, so ../a escapes and ..a/b does not. The path has to be
// normalized first, or a climb further in goes unseen.
bool escapes_root(std::string_view normalized) { return normalized.substr(0, normalized.find('/')) == ".."; }

}  // namespace cross_refs

// Reports fragments in manifest hrefs, then builds lookup tables from the manifest and spine, then
// walks the spine documents. The tables must be complete before the walk, since a link may lead to
// a later document.
void check_cross_refs(const Book& book, Findings& findings) {
    const std::string opf_path = book.opf_path.string();
    const auto& manifest = book.manifest();
    for (const auto& item : manifest) {
        const std::size_t hash = item.href.find('#');
        if (hash == std::string::npos) continue;
        const std::string detail = fmt::format("Manifest item href is '{}'.", item.href);
        kdp_rules::push_finding(findings, "R9.11", detail, opf_path);
        // A href that is nothing but a fragment gets both findings.
        if (hash == 0) kdp_rules::push_finding(findings, "R9.12", detail, opf_path);
    }

    // Keys are hrefs without their fragment, the same form as the targets looked up later. When
    // two items share a file, the last one's type stands.
    std::unordered_map<std::string, std::string> media;
    for (const auto& item : manifest) media[strip_fragment(item.href)] = item.media_type;
    std::unordered_set<std::string> spine_set;
    for (const auto& entry : book.spine) spine_set.insert(strip_fragment(entry.href));
    std::unordered_map<std::string, std::unordered_set<std::string>> ids;
    for (const auto& item : manifest) {
        if (!is_xhtml_media_type(item.media_type)) continue;
        const std::string path = strip_fragment(item.href);
        const auto& content = book.read_text(path);
        // An unreadable document gets an empty set rather than no entry, so a fragment pointing
        // into it is reported as R9.3.
        ids[path] = content ? declared_ids(*content) : std::unordered_set<std::string>{};
    }

    const auto check_fragment = [&](const std::string& doc, const std::string& target, const std::string& fragment,
                                    const std::string& attr) {
        // A bare # names no target and is accepted.
        if (fragment.empty()) return;
        const auto m = media.find(target);
        if (m != media.end() && !is_xhtml_media_type(m->second) && !is_svg_media_type(m->second)) {
            kdp_rules::push_finding(findings, "R9.4", attribute_form(attr, target + "#" + fragment), doc);
            return;
        }
        const auto known = ids.find(target);
        // A target without an id set is passed over: it is either not in the manifest or an SVG
        // file, whose ids are not collected.
        if (known == ids.end() || known->second.contains(fragment)) return;
        kdp_rules::push_finding(findings, "R9.3", attribute_form(attr, target + "#" + fragment), doc);
    };

    for (const auto& entry : book.spine) {
        const std::string doc = strip_fragment(entry.href);
        // The first manifest item with the same file supplies the type. Entries without an item,
        // of another type or with unreadable text are skipped.
        const ManifestItem* item = nullptr;
        for (const auto& candidate : manifest) {
            if (candidate.href == entry.href || strip_fragment(candidate.href) == doc) {
                item = &candidate;
                break;
            }
        }
        if (!item) continue;
        const bool svg = is_svg_media_type(item->media_type);
        if (!svg && !is_xhtml_media_type(item->media_type)) continue;
        const auto& content_opt = book.read_text(doc);
        if (!content_opt) continue;
        const std::string_view content = *content_opt;
        const std::size_t slash = doc.find_last_of('/');
        // text/ch1.xhtml gives text; a document at the top level gives an empty string, which
        // normalize_path accepts.
        const std::string directory = slash == std::string::npos ? std::string() : doc.substr(0, slash);

        if (svg) {
            for (const auto& tag : cross_refs::find_elements(content, "use")) {
                const auto attrs = cross_refs::parse_attributes(tag);
                std::optional<std::string> value;
                // Two passes make xlink:href win over href whatever their order in the tag.
                for (const auto& [name, v] : attrs) {
                    if (name == "xlink:href") {
                        value = v;
                        break;
                    }
                }
                if (!value) {
                    for (const auto& [name, v] : attrs) {
                        if (name == "href") {
                            value = v;
                            break;
                        }
                    }
                }
                // A use element has to name an element, so a value without # is reported.
                if (value && value->find('#') == std::string::npos)
                    kdp_rules::push_finding(findings, "R9.5", attribute_form("xlink:href", *value), doc);
            }
        }
        for (const auto& tag : cross_refs::find_elements(content, "img")) {
            for (const auto& [name, value] : cross_refs::parse_attributes(tag)) {
                if (name != "src") continue;
                const std::size_t hash = value.find('#');
                if (hash != std::string::npos) {
                    const std::string path = text::ascii_lower(value.substr(0, hash));
                    // A fragment suits an SVG image: icons.svg#star passes, while photo.png#x and
                    // a lone #x are reported.
                    if (path.empty() || !(path.ends_with(".svg") || path.ends_with(".svgz")))
                        kdp_rules::push_finding(findings, "R9.1", attribute_form("src", value), doc);
                }
                // Just the first src of a tag is judged.
                break;
            }
        }

        for (const auto& ref : collect_references(content)) {
            const std::string& value = ref.value;
            if (value.empty()) continue;
            // Comes before the scheme tests, so a malformed value gets this one finding and no
            // others.
            if (has_invalid_char(value)) {
                kdp_rules::push_finding(findings, "R9.6",
                                        fmt::format("Value '{}' contains whitespace or a control char.", value), doc);
                continue;
            }
            const std::string lower = text::ascii_lower(value);
            if (lower.starts_with("data:")) {
                std::string shown = value;
                // Shortens long data for the message. Counting code points keeps the cut from
                // splitting a character, and the length test makes sure there are 80 to step over.
                if (text::count_scalars(value) > 80) {
                    std::size_t pos = 0;
                    for (int k = 0; k < 80; ++k) text::next_scalar(value, pos);
                    shown = value.substr(0, pos) + "...";
                }
                kdp_rules::push_finding(findings, "R9.8", attribute_form(ref.attr, shown), doc);
                continue;
            }
            if (lower.starts_with("file:")) {
                kdp_rules::push_finding(findings, "R9.9", attribute_form(ref.attr, value), doc);
                continue;
            }
            bool ends = false;
            for (std::string_view scheme : ENDING_SCHEMES) ends = ends || lower.starts_with(scheme);
            if (ends) continue;
            if (value.starts_with('#')) {
                // A lone fragment points into the document itself, so doc serves as both source
                // and target.
                check_fragment(doc, doc, value.substr(1), ref.attr);
                continue;
            }
            // In text/ch1.xhtml, ../notes.xhtml#n3 splits into path ../notes.xhtml and fragment
            // n3, and the path is then taken relative to text.
            const auto parts = cross_refs::split_url(value);
            // A query is reported but does not end the checks; the path and fragment are still
            // examined.
            if (parts.query) kdp_rules::push_finding(findings, "R9.10", attribute_form(ref.attr, value), doc);
            if (parts.path.empty()) continue;
            const std::string resolved = cross_refs::normalize_path(directory, parts.path);
            if (cross_refs::escapes_root(resolved)) {
                kdp_rules::push_finding(findings, "R9.7", attribute_form(ref.attr, value), doc);
                // A target above the package root cannot be matched with the manifest, so the
                // remaining tests are skipped.
                continue;
            }
            std::string target = resolved;
            for (char& c : target) {
                if (c == '\\') c = '/';
            }
            if (ref.local_name == "a" && ref.attr == "href") {
                const auto m = media.find(target);
                // Applies to a elements, prefixed or not: the linked page is in the manifest but
                // missing from the spine. A target that the manifest does not list gets no finding
                // here.
                if (m != media.end() && is_xhtml_media_type(m->second) && !spine_set.contains(target))
                    kdp_rules::push_finding(findings, "R9.2", attribute_form("href", value), doc);
            }
            if (parts.fragment) check_fragment(doc, target, *parts.fragment, ref.attr);
        }
    }
}

}  // namespace flintmoor::checks
