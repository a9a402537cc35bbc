// Further navigation checks: page list, remote links, TOC order, the NCX book identifier, empty NCX labels, guide
// targets and the spine's toc attribute.
#include <unordered_map>

#include <fmt/format.h>

#include "checks/checks.hpp"
#include "text.hpp"

namespace flintmoor::checks {

namespace {

// The media type by which the rules below recognise an NCX: it picks the NCX out of the manifest,
// is accepted for guide targets in R5.10 and is demanded of the spine's toc target in R5.11.
constexpr std::string_view NCX_MEDIA_TYPE = "application/x-dtbncx+xml";

// Calls on_tag with the text between each occurrence of `start` and the next ">"; on_tag returns false to stop.
template <typename F>
void tag_scan(std::string_view content, std::string_view start, F&& on_tag) {
    std::size_t pos = 0;
    for (;;) {
        // The start text is matched as a bare prefix, so "<item" also stops at "<itemref" and "<a"
        // at "<aside". Callers tell such elements apart by the attributes they ask for.
        const std::size_t at = content.find(start, pos);
        if (at == std::string_view::npos) return;
        const std::size_t close = content.find('>', at + start.size());
        if (close == std::string_view::npos) return;
        // The callback gets the text strictly between the start text and ">", plus the offset of
        // that ">" in content, from which a caller can work out where the element's body begins.
        if (!on_tag(content.substr(at + start.size(), close - at - start.size()), close)) return;
        // Going on from the ">" guarantees progress, and since the start texts begin with "<" none
        // of them can match at that spot again.
        pos = close;
    }
}

// Compares whole whitespace-separated tokens, so "bodymatter toc" holds "toc" but "toc-brief" does
// not. A plain substring search would accept both.
bool has_token(std::string_view value, std::string_view token) {
    for (std::string_view t : text::split_unicode_ws(value)) {
        if (t == token) return true;
    }
    return false;
}

// Reads each epub:type value straight from the text, first the double-quoted ones and then the
// single-quoted ones, and stops at the first value holding the pagebreak token. No parser is
// involved, so documents that are not well-formed get an answer too.
bool document_has_pagebreak(std::string_view content) {
    for (char quote : {'"', '\''}) {
        const std::string needle = std::string("epub:type=") + quote;
        std::size_t pos = 0;
        for (;;) {
            const std::size_t at = content.find(needle, pos);
            if (at == std::string_view::npos) break;
            const std::size_t start = at + needle.size();
            const std::size_t end = content.find(quote, start);
            // A value without its closing quote ends the pass for this quote style only; the other
            // style is still tried.
            if (end == std::string_view::npos) break;
            if (has_token(content.substr(start, end - start), "pagebreak")) return true;
            pos = end + 1;
        }
    }
    return false;
}

}  // namespace

namespace toc_extras {

// Makes four passes: double-quoted href, single-quoted href, double-quoted src, single-quoted src.
// The result is grouped in that order rather than in document order, and a link that occurs twice
// is listed twice.
std::vector<std::string> remote_links(std::string_view content) {
    std::vector<std::string> links;
    for (std::string_view name : {"href", "src"}) {
        for (char quote : {'"', '\''}) {
            const std::string needle = std::string(name) + "=" + quote;
            std::size_t pos = 0;
            for (;;) {
                const std::size_t at = content.find(needle, pos);
                if (at == std::string_view::npos) break;
                const std::size_t start = at + needle.size();
                const std::size_t end = content.find(quote, start);
                if (end == std::string_view::npos) break;
                const std::string_view value = content.substr(start, end - start);
                // Relative paths, bare fragments and other schemes such as mailto are passed over;
                // only values with an http or https scheme are kept.
                if (value.starts_with("http://") || value.starts_with("https://")) links.emplace_back(value);
                pos = end + 1;
            }
        }
    }
    return links;
}

}  // namespace toc_extras

// Gathers the shared inputs first (OPF text, nav href, NCX item and the text of both), then runs
// one block per rule. Each block skips itself when its input is absent, so a book without an NCX
// or a nav document produces no finding from the rules that read it.
void check_toc_extras(const Book& book, Findings& findings) {
    std::unordered_map<std::string, std::string> media_by_href;
    // emplace does not overwrite, so when two manifest items share an href the media type of the
    // first one counts.
    for (const auto& item : book.manifest()) media_by_href.emplace(item.href, item.media_type);
    const auto& opf_bytes = book.opf_bytes();
    // opf is a view into the bytes behind opf_bytes, and all the OPF scans below cut further views
    // from it, so opf_bytes has to stay in scope until the end of the function.
    const std::string_view opf = opf_bytes && text::is_valid_utf8(*opf_bytes) ? std::string_view(*opf_bytes) : "";
    const std::string opf_path = book.opf_path.string();

    std::optional<std::string> nav_href;
    // The first item that has both the nav property and an href is taken. An item with the
    // property but no href does not end the scan.
    tag_scan(opf, "<item", [&](std::string_view tag, std::size_t) {
        const auto props = helpers::attr_value(tag, "properties");
        if (props && has_token(*props, "nav")) {
            if (auto href = helpers::attr_value(tag, "href")) {
                nav_href = std::move(href);
                return false;
            }
        }
        return true;
    });
    // The rules that read NCX text look at the first item with this media type in manifest order
    // and at no other.
    const ManifestItem* ncx = nullptr;
    for (const auto& item : book.manifest()) {
        if (item.media_type == NCX_MEDIA_TYPE) {
            ncx = &item;
            break;
        }
    }
    // The joined paths are used only as the file named in findings. Reading goes through
    // read_text, which is given the href as it stands in the manifest.
    const std::string nav_path = nav_href ? (book.base_dir / *nav_href).string() : std::string();
    const std::string ncx_path = ncx ? (book.base_dir / ncx->href).string() : std::string();
    // A named empty optional gives both conditionals below something to refer to when there is no
    // nav or NCX. Later blocks can then test nav_text and ncx_text in the same way whether the
    // item is absent or its text could not be read.
    const std::optional<std::string> no_text;
    const auto& nav_text = nav_href ? book.read_text(*nav_href) : no_text;
    const auto& ncx_text = ncx ? book.read_text(ncx->href) : no_text;

    // R5.4
    if (nav_href) {
        bool pagebreak = false;
        // A page list is asked for only if some spine document marks a page break, so the spine is
        // searched until the first document that does.
        for (const auto& entry : book.spine) {
            const auto& content = book.read_text(entry.href);
            if (content && document_has_pagebreak(*content)) {
                pagebreak = true;
                break;
            }
        }
        // Without the nav text nothing can be said about a missing page list, so no finding is
        // made.
        if (pagebreak && nav_text) {
            bool page_list = false;
            tag_scan(*nav_text, "<nav", [&](std::string_view tag, std::size_t) {
                const auto type = helpers::attr_value(tag, "epub:type");
                if (type && has_token(*type, "page-list")) page_list = true;
                // Returning false ends the scan as soon as one nav element has the page-list
                // token.
                return !page_list;
            });
            if (!page_list) kdp_rules::push_finding(findings, "R5.4", "", nav_path);
        }
    }
    // R5.5
    if (nav_href && nav_text) {
        // Every occurrence gets its own finding, as remote_links keeps duplicates.
        for (const auto& link : toc_extras::remote_links(*nav_text))
            kdp_rules::push_finding(findings, "R5.5", fmt::format("Nav document references '{}'.", link), nav_path);
    }
    if (ncx && ncx_text) {
        for (const auto& link : toc_extras::remote_links(*ncx_text))
            kdp_rules::push_finding(findings, "R5.5", fmt::format("NCX references '{}'.", link), ncx_path);
    }
    // R5.6
    if (nav_href && nav_text) {
        const std::string_view nav = *nav_text;
        std::optional<std::size_t> body_start;
        // Only the first nav element with the toc token is examined; links in a page list or in
        // landmarks have an order of their own. body_start is the offset just after that element's
        // ">".
        tag_scan(nav, "<nav", [&](std::string_view tag, std::size_t close) {
            const auto type = helpers::attr_value(tag, "epub:type");
            if (type && has_token(*type, "toc")) {
                body_start = close + 1;
                return false;
            }
            return true;
        });
        if (body_start) {
            // The closing tag bounds the link scan. If there is none, entries stays empty and the
            // order is not judged.
            const std::size_t end = nav.find("</nav>", *body_start);
            std::vector<std::string> entries;
            if (end != std::string_view::npos) {
                tag_scan(nav.substr(*body_start, end - *body_start), "<a", [&](std::string_view tag, std::size_t) {
                    if (const auto href = helpers::attr_value(tag, "href")) {
                        // Order is judged by document, so the fragment is cut off: "ch2.xhtml#s3"
                        // counts as "ch2.xhtml". A link that is nothing but a fragment leaves an
                        // empty path and is dropped.
                        std::string path = nav_links::strip_fragment(*href);
                        if (!path.empty()) entries.push_back(std::move(path));
                    }
                    return true;
                });
            }
            if (entries.size() >= 2) {
                std::unordered_map<std::string, std::size_t> positions;
                // When a document is listed twice in the spine, emplace keeps its first position.
                for (std::size_t i = 0; i < book.spine.size(); ++i) positions.emplace(book.spine[i].href, i);
                std::vector<std::pair<std::string, std::size_t>> pairs;
                for (auto& entry : entries) {
                    const auto it = positions.find(entry);
                    // Entries that are not in the spine have no position and are left out, so two
                    // neighbours in pairs may have had other entries between them in the TOC. The
                    // entry can be moved from because entries is not read again.
                    if (it != positions.end()) pairs.emplace_back(std::move(entry), it->second);
                }
                for (std::size_t i = 1; i < pairs.size(); ++i) {
                    // Spine positions 0, 3, 1 give one finding for the step from 3 to 1. Equal
                    // positions pass, since several entries may lead into the same document. The
                    // loop stops at the first step backwards, so a book gets at most one R5.6
                    // finding.
                    if (pairs[i].second < pairs[i - 1].second) {
                        kdp_rules::push_finding(findings, "R5.6",
                                                fmt::format("Nav TOC entry '{}' (spine pos {}) precedes '{}' (spine pos {}).",
                                                            pairs[i - 1].first, pairs[i - 1].second, pairs[i].first,
                                                            pairs[i].second),
                                                nav_path);
                        break;
                    }
                }
            }
        }
    }
    // R5.8, R5.7
    if (ncx && ncx_text) {
        std::optional<std::string> uid;
        bool found = false;
        tag_scan(*ncx_text, "<meta", [&](std::string_view tag, std::size_t) {
            // The first meta named dtb:uid decides. If it has no content attribute, uid stays
            // unset and both R5.8 and R5.7 are skipped.
            if (helpers::attr_value(tag, "name") == std::optional<std::string>("dtb:uid")) {
                found = true;
                uid = helpers::attr_value(tag, "content");
                return false;
            }
            return true;
        });
        if (found && uid) {
            // trimmed is a view into *uid, so uid must not be changed while trimmed is in use.
            const std::string_view trimmed = text::trim_unicode(*uid);
            // Trimming can only shorten the value, so a smaller size means surrounding whitespace:
            // " abc" has 4 bytes and its trimmed form 3.
            if (trimmed.size() < uid->size())
                kdp_rules::push_finding(findings, "R5.8", fmt::format("dtb:uid is '{}'.", *uid), ncx_path);
            std::optional<std::string> unique_id;
            // The package element's unique-identifier attribute gives the id of the identifier
            // element that the NCX value has to match. The 8 is the length of "<package".
            if (const std::size_t pkg = opf.find("<package"); pkg != std::string_view::npos) {
                const std::size_t close = opf.find('>', pkg + 8);
                if (close != std::string_view::npos)
                    unique_id = helpers::attr_value(opf.substr(pkg + 8, close - pkg - 8), "unique-identifier");
            }
            if (unique_id) {
                // The identifier element's text, from "<dc:identifier" or else "<identifier" elements.
                std::optional<std::string> identifier;
                for (std::string_view element : {"dc:identifier", "identifier"}) {
                    const std::string open = "<" + std::string(element);
                    const std::string close_tag = "</" + std::string(element) + ">";
                    bool matched = false, broken = false;
                    std::size_t pos = 0;
                    for (;;) {
                        const std::size_t at = opf.find(open, pos);
                        if (at == std::string_view::npos) break;
                        const std::size_t close = opf.find('>', at + open.size());
                        // An unterminated tag sets broken, which also prevents the second element
                        // name from being tried.
                        if (close == std::string_view::npos) {
                            broken = true;
                            break;
                        }
                        const std::string id =
                            helpers::attr_value(opf.substr(at + open.size(), close - at - open.size()), "id").value_or("");
                        if (id == *unique_id) {
                            matched = true;
                            // The identifier is the raw text between the end of the start tag and
                            // its closing tag. If the closing tag is missing, identifier stays
                            // unset and R5.7 is not judged.
                            const std::size_t end = opf.find(close_tag, close + 1);
                            if (end == std::string_view::npos) {
                                broken = true;
                            } else {
                                identifier = std::string(opf.substr(close + 1, end - close - 1));
                            }
                            break;
                        }
                        pos = close;
                    }
                    // The plain "identifier" name is tried only when the text was intact and no
                    // "dc:identifier" element had the wanted id.
                    if (matched || broken) break;
                }
                // Both sides are trimmed, so padding alone is not a mismatch: " abc" in the NCX
                // against "abc" in the OPF gives R5.8 but not R5.7.
                if (identifier && trimmed != text::trim_unicode(*identifier)) {
                    kdp_rules::push_finding(findings, "R5.7",
                                            fmt::format("NCX dtb:uid '{}' does not match OPF dc:identifier '{}'.", trimmed,
                                                        *identifier),
                                            ncx_path);
                }
            }
        }
    }
    // R5.9
    if (ncx && ncx_text) {
        const std::string_view ncx_content = *ncx_text;
        // Line numbers are collected during the scan and turned into findings after it.
        std::vector<std::uint32_t> empty_labels;
        std::size_t pos = 0;
        for (;;) {
            const std::size_t s = ncx_content.find("<navPoint", pos);
            if (s == std::string_view::npos) break;
            const std::size_t e = ncx_content.find("</navPoint>", s);
            if (e == std::string_view::npos) break;
            const std::string_view block = ncx_content.substr(s, e - s);
            const std::size_t t_rel = block.find("<text");
            if (t_rel == std::string_view::npos) {
                // With no text element to point at, the finding gets the line of the navPoint
                // itself; the cases below use the line of the text element.
                empty_labels.push_back(text::line_at(ncx_content, s));
            } else {
                // t_rel counts from the start of block, while line_at and the searches below need
                // an offset into the whole NCX. The 5 added to t next is the length of "<text".
                const std::size_t t = s + t_rel;
                const std::size_t close = ncx_content.find('>', t + 5);
                if (close != std::string_view::npos) {
                    const std::string_view tag = ncx_content.substr(t + 5, close - t - 5);
                    // A tag that ends in "/", with or without whitespace after it, is self-closed
                    // and therefore empty. It must be caught here, because the search for
                    // "</text>" would otherwise run on to the end of some later label.
                    if (text::trim_unicode_end(tag).ends_with('/')) {
                        empty_labels.push_back(text::line_at(ncx_content, t));
                    } else {
                        // A label counts as empty when nothing but whitespace stands between its
                        // tags. One without a closing tag is not reported.
                        const std::size_t end = ncx_content.find("</text>", close + 1);
                        if (end != std::string_view::npos &&
                            text::trim_unicode(ncx_content.substr(close + 1, end - close - 1)).empty())
                            empty_labels.push_back(text::line_at(ncx_content, t));
                    }
                }
            }
            // 11 is the length of "</navPoint>".
            pos = e + 11;
        }
        for (std::uint32_t line : empty_labels) kdp_rules::push_finding(findings, "R5.9", "", ncx_path, line);
    }
    // R5.10
    {
        // The guide is located in a lower-cased copy, so its tags are found in either case. ASCII
        // lower-casing keeps offsets, which lets g and h cut the original text, where the hrefs
        // still have their own case.
        const std::string lower = text::ascii_lower(opf);
        const std::size_t g = lower.find("<guide");
        if (g != std::string::npos) {
            std::size_t h = lower.find("</guide>", g);
            // A guide without a closing tag is taken to run to the end of the OPF.
            if (h == std::string::npos) h = opf.size();
            std::vector<std::string> hrefs;
            tag_scan(opf.substr(g, h - g), "<reference", [&](std::string_view tag, std::size_t) {
                if (auto href = helpers::attr_value(tag, "href")) hrefs.push_back(std::move(*href));
                return true;
            });
            for (const auto& href : hrefs) {
                // The manifest lookup needs the bare path; the message further down shows the href
                // as it was written.
                const std::string path = nav_links::strip_fragment(href);
                if (path.empty()) continue;
                const auto it = media_by_href.find(path);
                // A target that is not in the manifest has no known media type, so this rule does
                // not judge it.
                if (it == media_by_href.end()) continue;
                if (it->second == "application/xhtml+xml" || it->second == NCX_MEDIA_TYPE) continue;
                kdp_rules::push_finding(findings, "R5.10",
                                        fmt::format("Guide reference '{}' has media-type '{}', not application/xhtml+xml.",
                                                    href, it->second),
                                        opf_path);
            }
        }
    }
    // R5.11
    if (const std::size_t spine = opf.find("<spine"); spine != std::string_view::npos) {
        // 6 is the length of "<spine". A spine without a toc attribute produces no finding.
        const std::size_t close = opf.find('>', spine + 6);
        if (close != std::string_view::npos) {
            if (const auto toc = helpers::attr_value(opf.substr(spine + 6, close - spine - 6), "toc")) {
                const ManifestItem* target = nullptr;
                for (const auto& item : book.manifest()) {
                    if (item.id == *toc) {
                        target = &item;
                        break;
                    }
                }
                // Two separate failures are told apart: the id belongs to no manifest item, or it
                // belongs to an item that is not an NCX. In the second case the message names the
                // media type found.
                if (!target) {
                    kdp_rules::push_finding(findings, "R5.11",
                                            fmt::format("spine toc='{}' does not match any manifest item.", *toc), opf_path);
                } else if (target->media_type != NCX_MEDIA_TYPE) {
                    kdp_rules::push_finding(findings, "R5.11",
                                            fmt::format("spine toc='{}' targets manifest item with media-type '{}'.", *toc,
                                                        target->media_type),
                                            opf_path);
                }
            }
        }
    }
}

}  // namespace flintmoor::checks
