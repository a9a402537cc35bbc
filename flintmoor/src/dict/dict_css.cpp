/*
 * Turns simple CSS rules on element names into font, b, i and u tags inside the entry HTML, and
 * links into filepos placeholders. rewrite_head_styles cuts the style blocks out of the head and
 * passes each to absorb_element_rules, which splits it into rules and lets rewrite_rule move what
 * it can into the shared ElementStyleMap; the CSS that cannot be moved is returned. render_entry
 * later reads that map, so the styles must be collected before entries are rendered. The rendering
 * itself wraps elements, normalizes the result and rewrites links last.
 */
#include "dict/dict_css.hpp"

#include "markup/css.hpp"
#include "dict/entry_markup.hpp"
#include "epub/links.hpp"
#include "text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace flintmoor::dict_css {
namespace {

// An empty string counts as blank. The cast matters because isspace is undefined for negative char
// values, which bytes outside ASCII can have.
bool is_blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// Reads a plain decimal number that must fill the whole trimmed string. from_chars does not accept
// a leading "+", so it is removed first, and the fixed format leaves "1e3" unfinished and
// therefore rejected.
std::optional<double> parse_number(std::string_view s) {
    s = text::trim_ascii(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::fixed);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Weights from 600 up count as bold, so "600" and "+700" do and "500" does not.
bool is_bold_weight(std::string_view value) {
    if (value == "bold" || value == "bolder") return true;
    std::string_view digits = value;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    unsigned long long n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A run of digits too long for the integer type is certainly above 600, so overflow counts as
    // bold rather than as a parse failure.
    return ec == std::errc::result_out_of_range || (ec == std::errc() && n >= 600);
}

// Compares whole words between spaces: "underline dotted" matches, "underlined" does not.
bool has_underline_word(std::string_view value) {
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
        std::size_t start = i;
        while (i < value.size() && !std::isspace(static_cast<unsigned char>(value[i]))) ++i;
        if (value.substr(start, i - start) == "underline") return true;
    }
    return false;
}

// One simple element rule (selector S, declarations D): absorbed effects go to the map; the kept declarations
// are written back. `written` is the rule's source text through its closing brace.
std::string rewrite_rule(std::string_view selector_written, std::string_view selector_parsed,
                         const std::vector<std::string_view>& declaration_parts, std::string_view written,
                         ElementStyleMap& styles) {
    // The names are collected before the map is touched. If one part of the list is not a plain
    // element name, as in "b, .x", the whole rule goes back as written and no style changes.
    std::vector<std::string> names;
    std::size_t from = 0;
    while (true) {
        std::size_t comma = selector_parsed.find(',', from);
        // For "b,i" the comma is at 1, so the first piece has length 1; the second starts at 2 and
        // runs to the end, because npos as a length means the rest.
        auto name = parse_type_selector(selector_parsed.substr(from, comma == std::string_view::npos ? comma : comma - from));
        if (!name) return std::string(written);
        names.push_back(*name);
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    ElementStyle effect;
    bool absorbed = false;
    std::vector<std::string> kept;
    for (std::string_view part : declaration_parts) {
        if (is_blank(part)) continue;
        auto declaration = parse_declaration(part);
        // A part without a colon is not a declaration and is left out of the rewritten rule.
        if (!declaration) continue;
        const std::string& name = declaration->name;
        const std::string& value = declaration->value;
        bool taken = false;
        if (name == "font-size") {
            // A size without a level, such as one in px, is not taken and stays in the CSS.
            if (auto level = font_size_level(value)) {
                effect.has_size = true;
                effect.size_level = *level;
                taken = true;
            }
        } else if (name == "font-style") {
            // Only values that switch an effect on are absorbed. "normal" has no tag to stand for
            // it and stays a declaration, as it does for the weight below.
            if (value == "italic" || value == "oblique") effect.italic = taken = true;
        } else if (name == "font-weight") {
            if (is_bold_weight(value)) effect.bold = taken = true;
        } else if (name == "text-decoration" || name == "text-decoration-line") {
            if (has_underline_word(value)) effect.underline = taken = true;
        }
        if (taken) absorbed = true;
        else kept.push_back(declaration->raw);
    }
    if (absorbed) {
        for (const std::string& name : names) {
            // A name seen for the first time takes the effect as it is. For a known name the flags
            // add up while the later size wins: "large" followed by "small" for the same element
            // ends at level -1.
            auto [it, inserted] = styles.try_emplace(name, effect);
            if (inserted) continue;
            ElementStyle& style = it->second;
            style.bold |= effect.bold;
            style.italic |= effect.italic;
            style.underline |= effect.underline;
            if (effect.has_size) {
                style.has_size = true;
                style.size_level = effect.size_level;
            }
        }
    }
    // An empty result tells the caller to drop the rule. This also happens to a rule that had no
    // declarations at all.
    if (kept.empty()) return {};
    std::string out(selector_written);
    out += "{";
    // With the selector "p " and the parts "color:red" and "font-weight:bold", the bold goes to
    // the map and "p {color:red;}" comes back.
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) out += ";";
        out += kept[i];
    }
    out += ";}";
    return out;
}

// These elements have no end tag. Without this test they would stay on the stack of
// apply_element_styles and their wrappers would close much too late.
bool is_void_element(std::string_view name) {
    static constexpr std::string_view kVoid[] = {"area", "base", "br",   "col",   "embed",  "hr",    "img",
                                                  "input", "link", "meta", "param", "source", "track", "wbr"};
    return std::find(std::begin(kVoid), std::end(kVoid), name) != std::end(kVoid);
}

// The sign is forced, so level 1 gives "+1" and level -2 gives "-2", sizes relative to the
// surrounding text. Level 0 produces no font tag.
std::string opening_wrappers(const ElementStyle& s) {
    std::string out;
    if (s.has_size && s.size_level != 0) out += fmt::format("<font size=\"{:+d}\">", s.size_level);
    if (s.bold) out += "<b>";
    if (s.italic) out += "<i>";
    if (s.underline) out += "<u>";
    return out;
}

// Must mirror opening_wrappers in reverse order and under the same conditions, or the tags would
// cross or stay open.
std::string closing_wrappers(const ElementStyle& s) {
    std::string out;
    if (s.underline) out += "</u>";
    if (s.italic) out += "</i>";
    if (s.bold) out += "</b>";
    if (s.has_size && s.size_level != 0) out += "</font>";
    return out;
}

}  // namespace

// Accepts a single element name and nothing else: classes, ids, combinators and "*" give nullopt.
// A backslash takes the next character literally, so "idx\:entry" becomes "idx:entry".
std::optional<std::string> parse_type_selector(std::string_view selector) {
    selector = text::trim_ascii(selector);
    if (selector.empty()) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < selector.size(); ++i) {
        char c = selector[i];
        if (c == '\\') {
            if (i + 1 >= selector.size()) return std::nullopt;
            out.push_back(selector[++i]);
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return std::nullopt;
        out.push_back(c);
    }
    // The string cannot be empty here, since each pass of the loop either adds a character or
    // returns.
    char first = out.front();
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return std::nullopt;
    // Lower case, to match the names that apply_element_styles looks up.
    return text::ascii_lower(out);
}

// Splits at the first colon, so later colons stay in the value. The name is lowered for
// comparison, while raw keeps the exact source text for rules that are written back.
std::optional<ParsedDeclaration> parse_declaration(std::string_view declaration) {
    std::size_t colon = declaration.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return ParsedDeclaration{text::ascii_lower(text::trim_ascii(declaration.substr(0, colon))),
                             std::string(text::trim_ascii(declaration.substr(colon + 1))), std::string(declaration)};
}

// Maps a size to a level from -3 to 3, or to nothing when it has no usable level. "120%" is the
// factor 1.2 and gives 1, and "0.8em" gives -1.
std::optional<std::int8_t> font_size_level(std::string_view raw) {
    std::string value = text::ascii_lower(raw);
    if (value == "large" || value == "larger") return 1;
    if (value == "x-large") return 2;
    if (value == "xx-large") return 3;
    if (value == "small" || value == "smaller") return -1;
    if (value == "x-small") return -2;
    if (value == "xx-small") return -3;
    std::optional<double> factor;
    std::string_view v = value;
    if (v.ends_with('%')) {
        if (auto n = parse_number(v.substr(0, v.size() - 1))) factor = *n / 100.0;
    } else if (v.ends_with("rem")) {
        factor = parse_number(v.substr(0, v.size() - 3));
    } else if (v.ends_with("em")) {
        factor = parse_number(v.substr(0, v.size() - 2));
    }
    if (!factor) return std::nullopt;
    double f = *factor;
    // The order of the tests makes the ranges: downwards for the large sizes, upwards for the
    // small ones. A factor between 0.85 and 1.15, such as "1em", matches none and stays in the
    // CSS.
    if (f >= 2) return 3;
    if (f >= 1.5) return 2;
    if (f >= 1.15) return 1;
    if (f <= 0.5) return -3;
    if (f <= 0.7) return -2;
    if (f <= 0.85) return -1;
    return std::nullopt;
}

// Walks the tokens but copies from the source text, so what is kept retains its spelling. copied
// marks how far the source has been dealt with, and the gap between it and the next rule is
// written only together with that rule.
std::string absorb_element_rules(std::string_view css_text, ElementStyleMap& styles) {
    using css::TokenType;
    const std::vector<css::Token> tokens = css::tokenize(css_text);
    std::string out;
    std::size_t copied = 0;  // source bytes before this have been handled
    std::size_t i = 0;
    // Must be called on an opening token, which brings the depth to 1. One counter serves all
    // bracket kinds, and a function token counts because it includes its opening parenthesis.
    // Without a closing token the index of the end is returned.
    auto skip_block = [&](std::size_t open) {  // index of the token after the block's closing brace
        int depth = 0;
        std::size_t k = open;
        for (; k < tokens.size() && tokens[k].type != TokenType::EndOfFile; ++k) {
            auto t = tokens[k].type;
            if (t == TokenType::LeftCurly || t == TokenType::LeftParen || t == TokenType::LeftSquare ||
                t == TokenType::Function)
                ++depth;
            else if (t == TokenType::RightCurly || t == TokenType::RightParen || t == TokenType::RightSquare)
                if (--depth == 0) return k + 1;
        }
        return k;
    };
    while (i < tokens.size() && tokens[i].type != TokenType::EndOfFile) {
        const css::Token& first = tokens[i];
        if (first.type == TokenType::Whitespace || first.type == TokenType::CDO || first.type == TokenType::CDC) {
            ++i;
            continue;
        }
        std::string_view gap = css_text.substr(copied, first.begin - copied);
        std::size_t k = i;
        if (first.type == TokenType::AtKeyword) {
            // An at-rule, with its nested block when it has one, is copied as written.
            for (; k < tokens.size() && tokens[k].type != TokenType::EndOfFile; ++k) {
                // A statement such as an import ends at its semicolon; one with a block ends where
                // skip_block says. Rules inside the block are therefore not absorbed, since their
                // effect depends on the condition around them.
                if (tokens[k].type == TokenType::Semicolon) {
                    ++k;
                    break;
                }
                if (tokens[k].type == TokenType::LeftCurly) {
                    k = skip_block(k);
                    break;
                }
            }
            std::size_t end = k < tokens.size() ? (k > 0 ? tokens[k - 1].end : 0) : css_text.size();
            out.append(gap);
            out.append(css_text.substr(first.begin, end - first.begin));
            copied = end;
            i = k;
            continue;
        }
        // A qualified rule: the prelude up to '{' at depth 0, then its block.
        std::string selector_parsed;
        int depth = 0;
        for (; k < tokens.size() && tokens[k].type != TokenType::EndOfFile; ++k) {
            auto t = tokens[k].type;
            // A brace inside parentheses or square brackets belongs to the selector and does not
            // open the block.
            if (depth == 0 && t == TokenType::LeftCurly) break;
            if (t == TokenType::LeftParen || t == TokenType::LeftSquare || t == TokenType::Function) ++depth;
            if ((t == TokenType::RightParen || t == TokenType::RightSquare) && depth > 0) --depth;
            // Built from token spans, so source bytes that belong to no token are left out of the
            // text that is parsed. selector_written below keeps them for output.
            selector_parsed.append(css_text.substr(tokens[k].begin, tokens[k].end - tokens[k].begin));
        }
        if (k >= tokens.size() || tokens[k].type != TokenType::LeftCurly) {
            // Trailing text without a block: kept as written unless blank.
            std::string_view rest = css_text.substr(first.begin);
            out.append(gap);
            if (!is_blank(rest)) out.append(rest);
            // Marks the source as finished, or the code after the loop would append the same rest
            // again.
            copied = css_text.size();
            break;
        }
        const std::size_t open = k;
        std::size_t after = skip_block(open);
        const bool closed = after > open && after - 1 < tokens.size() && tokens[after - 1].type == TokenType::RightCurly;
        if (!closed) after = tokens.size() - 1;  // an unclosed block runs to the end of the text
        const std::size_t end = closed ? tokens[after - 1].end : css_text.size();
        const std::size_t body_end = closed ? tokens[after - 1].begin : css_text.size();
        // Declarations: the block split at ';' outside nested parentheses, brackets and blocks.
        std::vector<std::string_view> parts;
        std::size_t part_start = tokens[open].end;
        int nested = 0;
        // For a closed block the loop stops before its brace: with open = 3 and after = 9 it
        // visits 4 to 7, and the brace is token 8. An unclosed block has no brace to leave out.
        for (std::size_t m = open + 1; m + (closed ? 1 : 0) < after; ++m) {
            auto t = tokens[m].type;
            if (t == TokenType::LeftCurly || t == TokenType::LeftParen || t == TokenType::LeftSquare ||
                t == TokenType::Function)
                ++nested;
            else if ((t == TokenType::RightCurly || t == TokenType::RightParen || t == TokenType::RightSquare) && nested > 0)
                --nested;
            else if (t == TokenType::Semicolon && nested == 0) {
                parts.push_back(css_text.substr(part_start, tokens[m].begin - part_start));
                part_start = tokens[m].end;
            }
        }
        // The last declaration needs no semicolon. If one was there, this part is blank and
        // rewrite_rule skips it.
        parts.push_back(css_text.substr(part_start, body_end - part_start));
        std::string_view selector_written = css_text.substr(first.begin, tokens[open].begin - first.begin);
        std::string_view written = css_text.substr(first.begin, end - first.begin);
        std::string rewritten = rewrite_rule(selector_written, selector_parsed, parts, written, styles);
        // When a rule was absorbed completely, the gap before it disappears as well.
        if (!rewritten.empty()) {
            out.append(gap);
            out.append(rewritten);
        }
        copied = end;
        i = after;
    }
    if (copied < css_text.size()) {
        std::string_view rest = css_text.substr(copied);
        if (!is_blank(rest)) out.append(rest);
    }
    return out;
}

// Copies the head text through and replaces only the contents of style elements. An element whose
// CSS was absorbed entirely is left out, tags included.
std::string rewrite_head_styles(std::string_view blocks, ElementStyleMap& styles) {
    // Lowering ASCII letters keeps the length, so offsets found in this copy also hold in blocks.
    const std::string lower = text::ascii_lower(blocks);
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t open = lower.find("<style", pos);
        // npos is passed along these lines, so a missing tag end or closing tag ends in the one
        // test below and the rest is copied untouched.
        std::size_t tag_end = open == std::string::npos ? open : lower.find('>', open);
        std::size_t close = tag_end == std::string::npos ? tag_end : lower.find("</style>", tag_end);
        if (close == std::string::npos) {
            out.append(blocks.substr(pos));
            break;
        }
        out.append(blocks.substr(pos, open - pos));
        std::string css = absorb_element_rules(blocks.substr(tag_end + 1, close - tag_end - 1), styles);
        if (!is_blank(css)) {
            out.append(blocks.substr(open, tag_end + 1 - open));
            out.append(css);
            out.append("</style>");
        }
        // 8 is the length of "</style>".
        pos = close + 8;
    }
    return out;
}

// Puts wrappers just inside the styled element: with italic set for "dfn", "<dfn>x</dfn>" becomes
// "<dfn><i>x</i></dfn>". The original tags and their attributes stay as they are.
std::string apply_element_styles(std::string_view html, const ElementStyleMap& styles) {
    if (styles.empty()) return std::string(html);
    struct Open {
        std::string name;
        // Points into the caller's map and is null for an element without a style. Such elements
        // are stacked too, so that closing tags find the right partner.
        const ElementStyle* style;
    };
    std::vector<Open> stack;
    std::string out;
    out.reserve(html.size() + html.size() / 8);
    std::size_t pos = 0;
    while (pos < html.size()) {
        std::size_t lt = html.find('<', pos);
        if (lt == std::string_view::npos) break;
        if (html.substr(lt, 4) == "<!--") {
            std::size_t end = html.find("-->", lt);
            // Tags inside a comment are not markup, so it is copied in one piece, up to the end of
            // the text if it is not closed.
            std::size_t stop = end == std::string_view::npos ? html.size() : end + 3;
            out.append(html.substr(pos, stop - pos));
            pos = stop;
            continue;
        }
        std::size_t gt = html.find('>', lt);
        if (gt == std::string_view::npos) break;
        std::string_view tag = html.substr(lt, gt - lt + 1);
        out.append(html.substr(pos, lt - pos));
        pos = gt + 1;
        bool closing = tag.size() > 1 && tag[1] == '/';
        std::size_t n = closing ? 2 : 1;
        std::size_t name_end = n;
        // The colon belongs to the name, so prefixed elements such as "idx:entry" are looked up
        // whole.
        while (name_end < tag.size() && (std::isalnum(static_cast<unsigned char>(tag[name_end])) || tag[name_end] == ':' ||
                                         tag[name_end] == '-' || tag[name_end] == '_'))
            ++name_end;
        std::string name = text::ascii_lower(tag.substr(n, name_end - n));
        // Declarations such as a doctype and processing instructions have no name here and are
        // copied without touching the stack.
        if (name.empty()) {
            out.append(tag);
            continue;
        }
        if (closing) {
            // Searches from the innermost element outwards. A closing tag without an open partner
            // is copied and leaves the stack alone; popping for it would close wrappers of
            // elements that are still open.
            auto found = std::find_if(stack.rbegin(), stack.rend(), [&](const Open& o) { return o.name == name; });
            if (found != stack.rend()) {
                // Close the wrappers of this element and of every element left open inside it.
                while (!stack.empty()) {
                    Open top = stack.back();
                    stack.pop_back();
                    if (top.style) out += closing_wrappers(*top.style);
                    if (top.name == name) break;
                }
            }
            out.append(tag);
            continue;
        }
        out.append(tag);
        bool self_closing = tag.size() >= 2 && tag[tag.size() - 2] == '/';
        // No content follows inside such an element, so there is nothing to wrap and no closing
        // tag to wait for.
        if (self_closing || is_void_element(name)) continue;
        auto style = styles.find(name);
        const ElementStyle* s = style == styles.end() ? nullptr : &style->second;
        if (s) out += opening_wrappers(*s);
        stack.push_back({name, s});
    }
    out.append(html.substr(pos));
    // Elements still open at the end of the text get their wrappers closed, innermost first, so no
    // formatting runs on into what follows.
    while (!stack.empty()) {
        if (stack.back().style) out += closing_wrappers(*stack.back().style);
        stack.pop_back();
    }
    return out;
}

// The returned function owns its copy of the index, so it can outlive the map it was made from.
HrefRewriter file_index_rewriter(std::map<std::string, std::size_t> file_index) {
    return [files = std::move(file_index)](std::string_view text, std::string_view own_href,
                                           std::uint64_t position) -> RewrittenHtml {
        RewrittenHtml result;
        const std::map<std::string, std::size_t> none;
        std::size_t copied = 0;
        for (const auto& attr : links::find_attr_values(text, "a", "href")) {
            links::ResolvedHref resolved = links::resolve_href(own_href, position, attr.value, files, none);
            // The attribute stays in place and copied does not move, so its text goes out with the
            // next piece.
            if (resolved.kind == links::ResolvedHref::Kind::Unchanged) continue;
            mobi::CrossReference reference;
            // A link to an unknown file still gets a placeholder, tied to its own document and
            // marked unresolvable, so that placeholders and references stay equal in number.
            if (resolved.kind == links::ResolvedHref::Kind::NotFound) {
                reference.document = position;
                reference.target = mobi::CrossReference::Unresolvable{};
            } else {
                reference.document = resolved.file_position;
                // An empty fragment, as in "a.html#", means the same as none: the whole document.
                if (resolved.fragment && !resolved.fragment->empty()) reference.target = *resolved.fragment;
                else reference.target = mobi::CrossReference::WholeDocument{};
            }
            result.text.append(text.substr(copied, attr.begin - copied));
            // The placeholder brings its own attribute name, so it replaces the span from
            // attr.begin to attr.end and not just the value.
            result.text.append(mobi::kFileposPlaceholder);
            copied = attr.end;
            // Pushed in the order of the placeholders: the third reference belongs to the third
            // placeholder in the text.
            result.references.push_back(std::move(reference));
        }
        result.text.append(text.substr(copied));
        return result;
    };
}

// Wrappers are added before normalization, so it sees them as part of the entry. Links come last,
// because the rewriter works on offsets in the text it is given and its placeholders have to reach
// the output unchanged.
RewrittenHtml render_entry(std::size_t entry_number, std::string_view entry_html, const RenderContext& context) {
    std::string styled = apply_element_styles(entry_html, context.styles);
    std::string normalized = mobi::normalize_entry_html(styled);
    // An entry without a listed document is treated as belonging to document 0, and a document
    // without a listed href gets an empty one.
    std::uint64_t document = entry_number < context.entry_documents.size() ? context.entry_documents[entry_number] : 0;
    std::string_view href = document < context.document_hrefs.size() ? std::string_view(context.document_hrefs[document])
                                                                      : std::string_view{};
    // Without a rewriter the links stay as they are and the list of references is empty.
    if (!context.rewrite_hrefs) return {std::move(normalized), {}};
    return context.rewrite_hrefs(normalized, href, document);
}

}  // namespace flintmoor::dict_css
