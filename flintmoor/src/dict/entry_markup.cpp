/*
 * Reduces the XHTML of a dictionary entry to plainer markup by a fixed chain of regex passes over
 * one string. normalize_entry_html drops scripts, idx wrappers, document tags and class and style
 * attributes, and tidies white space; most passes run only if a quick substring search finds their
 * target. rewrite_lists is the one pass with state: a stack of open lists lets it number items and
 * turn lettered and roman lists into div elements with typed-out markers. It has to run before the
 * style attributes go, since it reads the list type from them.
 */
#include "dict/entry_markup.hpp"

#include "dict/dict_regex.hpp"
#include "text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

namespace flintmoor::mobi {
namespace {

using dict_regex::Match;
using dict_regex::Regex;

// Compiled once per process, on first use, and shared by every thread.
struct Patterns {
    Regex script{R"((?is)<script\b[^>]*?(?:/>|>.*?</script\s*>))"};
    Regex xml_prolog{R"(<\?xml[^?]*\?>\s*)"};
    Regex xmlns{R"(\s+xmlns:\w+="[^"]*")"};
    Regex head{R"((?s)<head\b[^>]*>.*?</head>)"};
    Regex style_element{R"((?s)<style[^>]*>.*?</style>)"};
    Regex iform{R"(<idx:iform[^/]*/>\s*)"};
    Regex empty_infl{R"(<idx:infl>\s*</idx:infl>\s*)"};
    Regex infl{R"((?s)\s*<idx:infl>.*?</idx:infl>\s*)"};
    Regex orth_empty{R"(<idx:orth[^>]*/>)"};
    Regex orth_open{R"(<idx:orth[^>]*>)"};
    Regex orth_close{R"(</idx:orth>)"};
    Regex short_open{R"(<idx:short>\s*)"};
    Regex short_close{R"(\s*</idx:short>)"};
    Regex entry_open{R"(<idx:entry[^>]*>\s*)"};
    Regex entry_close{R"(\s*</idx:entry>)"};
    // The groups are the slash, the name and the attributes, and rewrite_lists reads them by
    // number. The word boundary keeps a tag such as link from matching as li.
    Regex list_tag{R"((?i)<(/?)(ol|ul|li)\b([^>]*)>)"};
    // These four run over the whole entry and are case-sensitive; the attr_ ones below ignore case
    // and run on the attribute string of a single tag.
    Regex class_dq{R"(\s+class\s*=\s*"[^"]*")"};
    Regex class_sq{R"(\s+class\s*=\s*'[^']*')"};
    Regex style_dq{R"(\s+style\s*=\s*"[^"]*")"};
    Regex style_sq{R"(\s+style\s*=\s*'[^']*')"};
    Regex doctype{R"((?i)<!DOCTYPE[^>]*>\s*)"};
    Regex html_open{R"((?i)<html\b[^>]*>\s*)"};
    Regex html_close{R"((?i)\s*</html\s*>)"};
    Regex body_open{R"((?i)<body\b[^>]*>\s*)"};
    Regex body_close{R"((?i)\s*</body\s*>)"};
    Regex ascii_space{R"([ \t\n\r\x0B\x0C]+)"};
    Regex between_tags{R"(>\s+<)"};
    // Attribute helpers
    Regex attr_style_dq{R"((?i)\s+style\s*=\s*"[^"]*")"};
    Regex attr_style_sq{R"((?i)\s+style\s*=\s*'[^']*')"};
    Regex attr_class_dq{R"((?i)\s+class\s*=\s*"[^"]*")"};
    Regex attr_class_sq{R"((?i)\s+class\s*=\s*'[^']*')"};
    Regex list_style_type{
        R"((?i)list-style-type\s*:\s*(lower-alpha|lower-latin|upper-alpha|upper-latin|lower-roman|upper-roman|decimal))"};
    Regex type_attr{R"((?i)\s+type\s*=\s*["']?([aAiI1])["']?)"};
    Regex value_attr{R"((?i)\bvalue\s*=\s*["']?(\d+))"};
    // The whole value attribute, with its white space and closing quote, so that removing it leaves sound markup.
    Regex value_attr_whole{R"((?i)\s*\bvalue\s*=\s*(?:"\d+"|'\d+'|\d+))"};
};

const Patterns& patterns() {
    static const Patterns instance;
    return instance;
}

bool has(std::string_view text, std::string_view guard) { return text.find(guard) != std::string_view::npos; }

// Styles 1 to 4 are the lettered and roman lists. The code relies on kListDecimal and
// kListUnordered lying outside this range.
bool styled(ListStyle s) { return s >= 1 && s <= 4; }

struct OpenList {
    ListStyle style;
    // Number for the next item that carries no usable value attribute.
    std::uint32_t next;
};

// Tags are handled from left to right, so the stack always describes the lists around the current
// tag. An ol with type "a" and one item x becomes a div that holds a div with the text "a. x". End
// tags carry no style, so they consult the stack to match what the start tag became.
std::string rewrite_lists(std::string_view text) {
    const Patterns& p = patterns();
    std::vector<OpenList> stack;
    return p.list_tag.replace_all(text, [&](const Match& m) -> std::string {
        bool closing = !m.group(1).empty();
        std::string name = text::ascii_lower(m.group(2));
        std::string_view attributes = m.group(3);
        if (closing) {
            if (name == "li") return !stack.empty() && styled(stack.back().style) ? "</div>" : "</li>";
            if (stack.empty()) return "</" + name + ">";
            ListStyle top = stack.back().style;
            // Any list end tag closes the innermost open list, whichever of ol and ul it names.
            stack.pop_back();
            return styled(top) ? std::string("</div>") : "</" + name + ">";
        }
        if (name == "ul") {
            stack.push_back({kListUnordered, 1});
            return "<ul" + strip_style_class_attrs(attributes) + ">";
        }
        if (name == "ol") {
            ListStyle style = kListDecimal;
            // A list-style-type wins over a type attribute. Both are read from the raw attributes,
            // because stripping would already have removed the style.
            if (auto t = p.list_style_type.search(attributes)) style = list_style_code(t->group(1));
            else if (auto a = p.type_attr.search(attributes)) style = list_style_code(a->group(1));
            stack.push_back({style, 1});
            if (!styled(style)) return "<ol" + strip_style_class_attrs(attributes) + ">";
            return "<div" + p.type_attr.remove_all(strip_style_class_attrs(attributes)) + ">";
        }
        // li
        std::string a = strip_style_class_attrs(attributes);
        if (stack.empty() || stack.back().style == kListUnordered) return "<li" + a + ">";
        OpenList& top = stack.back();
        std::uint32_t number = top.next;
        auto value = p.value_attr.search(a);
        if (value) {
            std::string_view digits = value->group(1);
            std::uint32_t parsed = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
            // Digits too large for 32 bits make from_chars fail, and the item then keeps the
            // running number. A valid value also moves the count: after value 5 the next item is
            // 6.
            if (ec == std::errc() && end == digits.data() + digits.size()) number = parsed;
        }
        top.next = number + 1;
        if (top.style == kListDecimal) {
            if (value) return "<li" + a + ">";
            return fmt::format("<li value=\"{}\"{}>", number, a);
        }
        // The number now stands in the marker text, so the attribute is dropped from the div.
        a = p.value_attr_whole.remove_all(a);
        std::string marker = top.style <= 2 ? alpha_list_marker(number, top.style == 2)
                                            : roman_list_marker(number, top.style == 4);
        // Counts the lettered and roman lists around this one, leaving out the list itself. Each
        // adds three no-break spaces, so an item two such levels down is indented by six; these
        // survive the later white-space pass, which collapses ASCII space only.
        std::size_t depth = static_cast<std::size_t>(
            std::count_if(stack.begin(), stack.end() - 1, [](const OpenList& l) { return styled(l.style); }));
        std::string indent;
        for (std::size_t i = 0; i < 3 * depth; ++i) indent += "\u00A0";
        return "<div" + a + ">" + indent + marker + ". ";
    });
}

// Goes on after each hit and does not search the inserted text again. The string from must not be
// empty, or the position would never advance.
std::string replace_literal(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace

// Each pattern also takes the white space before the attribute, so no gap is left behind. Only
// quoted values are matched.
std::string strip_style_class_attrs(std::string_view attributes) {
    const Patterns& p = patterns();
    std::string s = p.attr_style_dq.remove_all(attributes);
    s = p.attr_style_sq.remove_all(s);
    s = p.attr_class_dq.remove_all(s);
    return p.attr_class_sq.remove_all(s);
}

// A single letter is case-sensitive, since "a" and "A" mean different styles, while the CSS names
// are not. Everything else, "1" included, counts as decimal.
ListStyle list_style_code(std::string_view text) {
    if (text.size() == 1) {
        switch (text[0]) {
        case 'a': return 1;
        case 'A': return 2;
        case 'i': return 3;
        case 'I': return 4;
        default: return kListDecimal;
        }
    }
    std::string lower = text::ascii_lower(text);
    if (lower == "lower-alpha" || lower == "lower-latin") return 1;
    if (lower == "upper-alpha" || lower == "upper-latin") return 2;
    if (lower == "lower-roman") return 3;
    if (lower == "upper-roman") return 4;
    return kListDecimal;
}

// Letters have no zero, hence the n - 1 in each step: 26 gives "z", and 28 gives "b", then n = 27
// / 26 = 1 gives "a", reversed to "ab". For 0 the result is empty.
std::string alpha_list_marker(std::uint32_t n, bool upper) {
    std::string out;
    while (n > 0) {
        std::uint32_t c = n - 1;
        out.push_back(static_cast<char>((upper ? 'A' : 'a') + c % 26));
        n = c / 26;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// Takes the largest value that still fits, over and over; with pairs such as 900 and 4 in the
// table, 1994 comes out as "mcmxciv". Zero and numbers from 4000 up are returned as decimal
// digits.
std::string roman_list_marker(std::uint32_t n, bool upper) {
    if (n == 0 || n >= 4000) return std::to_string(n);
    static constexpr std::pair<std::uint32_t, const char*> kPairs[] = {
        {1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"}, {90, "xc"}, {50, "l"},
        {40, "xl"},  {10, "x"},   {9, "ix"},  {5, "v"},    {4, "iv"},  {1, "i"}};
    std::string out;
    for (auto [value, letters] : kPairs) {
        while (n >= value) {
            out += letters;
            n -= value;
        }
    }
    if (upper)
        for (char& c : out) c = static_cast<char>(c - 32);
    return out;
}

// Adds a space only if another start tag follows directly: "</b><i>" is parted, "</b></p>" is not.
// An empty tag returns the text unchanged, as the search would otherwise never move on.
std::string space_after_closing_tag(std::string_view text, std::string_view tag) {
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = text.find(tag, pos);
        if (hit == std::string_view::npos || tag.empty()) break;
        std::size_t after = hit + tag.size();
        out.append(text.substr(pos, after - pos));
        if (after < text.size() && text[after] == '<' && text.substr(after, 2) != "</") out.push_back(' ');
        pos = after;
    }
    out.append(text.substr(pos));
    return out;
}

std::string normalize_entry_html(std::string_view html) {
    const Patterns& p = patterns();
    // Scripts go first, so that text inside them which looks like markup cannot affect the later
    // passes.
    std::string text = p.script.remove_all(html);
    if (has(text, "<?xml")) text = p.xml_prolog.remove_all(text);
    if (has(text, "xmlns:")) text = p.xmlns.remove_all(text);
    if (has(text, "<head")) {
        std::string styles;
        // Style elements from the first head are copied out before the text is replaced, and then
        // put into the new head.
        if (auto head = p.head.search(text))
            p.style_element.for_each(head->group(0), [&](const Match& m) { styles.append(m.group(0)); });
        std::string replacement =
            styles.empty() ? std::string("<head><guide></guide></head>") : "<head>" + styles + "<guide></guide></head>";
        text = p.head.replace_all(text, replacement);
    }
    if (has(text, "<idx:iform")) text = p.iform.remove_all(text);
    if (has(text, "<idx:infl")) {
        text = p.empty_infl.remove_all(text);
        text = p.infl.remove_all(text);
    }
    if (has(text, "<idx:orth")) {
        text = p.orth_empty.remove_all(text);
        text = p.orth_open.remove_all(text);
    }
    if (has(text, "</idx:orth>")) text = p.orth_close.remove_all(text);
    if (has(text, "<idx:short>")) text = p.short_open.remove_all(text);
    if (has(text, "</idx:short>")) text = p.short_close.remove_all(text);
    if (has(text, "<idx:entry")) text = p.entry_open.remove_all(text);
    if (has(text, "</idx:entry>")) text = p.entry_close.replace_all(text, "<hr/><mbp:pagebreak/>");
    if (has(text, "<ol") || has(text, "<ul") || has(text, "<li")) text = rewrite_lists(text);
    if (has(text, "class")) {
        text = p.class_dq.remove_all(text);
        text = p.class_sq.remove_all(text);
    }
    if (has(text, "style")) {
        text = p.style_dq.remove_all(text);
        text = p.style_sq.remove_all(text);
    }
    if (has(text, "<!DOCTYPE") || has(text, "<!doctype")) text = p.doctype.remove_all(text);
    if (has(text, "<html") || has(text, "<HTML")) text = p.html_open.remove_all(text);
    if (has(text, "</html") || has(text, "</HTML")) text = p.html_close.remove_all(text);
    if (has(text, "<body") || has(text, "<BODY")) text = p.body_open.remove_all(text);
    if (has(text, "</body") || has(text, "</BODY")) text = p.body_close.remove_all(text);
    text = p.ascii_space.replace_all(text, " ");
    // This must come before the steps below, which put single spaces back at chosen places; run
    // after them, it would delete those again.
    text = p.between_tags.replace_all(text, "><");
    if (has(text, "</b><")) text = space_after_closing_tag(text, "</b>");
    if (has(text, "</big><")) text = space_after_closing_tag(text, "</big>");
    if (has(text, "</p><hr")) text = replace_literal(text, "</p><hr", "</p> <hr");
    if (has(text, "/><b>")) text = replace_literal(text, "/><b>", "/> <b>");
    if (has(text, "/><big>")) text = replace_literal(text, "/><big>", "/> <big>");
    return std::string(text::trim_unicode(text));
}

}  // namespace flintmoor::mobi
