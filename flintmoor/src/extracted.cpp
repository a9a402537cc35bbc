/*
 * Reads a book's text files and boils style sheets down to facts: imports, URLs, font faces,
 * positioning, certain media features and the first syntax error. A sheet is looked up by href,
 * read, checked as UTF-8 and then passed once through a recursive scanner that fills a CssFacts as
 * it goes. Texts and facts are kept in the package's optional caches, which share one mutex.
 * Failed lookups are cached as well, so a file that could not be read is not tried again through
 * the same caches.
 */
#include "extracted.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

namespace flintmoor::extracted {
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMaxTextBytes = 256ull << 20;

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_ws(s[b])) ++b;
    while (e > b && is_ws(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

// Bytes from 0x80 up count as name characters, so UTF-8 letters in names pass without being
// decoded.
bool is_ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// A recursive-descent scanner in which all methods share the cursor i_, each leaving it at the
// next unread character. Errors are noted and scanning goes on, so facts after a mistake are still
// gathered. It holds a view of the text and a reference to the facts, and both must outlive it.
class CssScanner {
public:
    // Newline positions are gathered in ascending order, which the binary search in line() depends
    // on.
    explicit CssScanner(std::string_view s, CssFacts& facts) : s_(s), f_(facts) {
        for (std::size_t k = 0; k < s_.size(); ++k)
            if (s_[k] == '\n') newlines_.push_back(k);
    }

    void run() { rules(false); }

private:
    using Urls = std::vector<std::pair<int, std::string>>;

    int line(std::size_t pos) const {
        return static_cast<int>(std::lower_bound(newlines_.begin(), newlines_.end(), pos) - newlines_.begin()) + 1;
    }

    void error(std::size_t pos, std::string_view message) {
        // The first error is kept, since later ones are often just its consequences.
        if (!f_.parse_error) f_.parse_error = fmt::format("line {}: {}", line(pos), message);
    }

    bool at_end() const { return i_ >= s_.size(); }

    void skip_comment() {
        auto end = s_.find("*/", i_ + 2);
        if (end == std::string_view::npos) {
            error(i_, "unclosed comment");
            i_ = s_.size();
        } else {
            i_ = end + 2;
        }
    }

    void skip_ws_comments() {
        while (!at_end()) {
            if (is_ws(s_[i_])) ++i_;
            else if (s_.substr(i_, 2) == "/*") skip_comment();
            else break;
        }
    }

    // A quoted string starting at i_; returns its content.
    std::string string_token() {
        // Expects i_ on the opening quote. Content is returned as written, with escapes not
        // decoded.
        char q = s_[i_];
        std::size_t start = i_;
        std::string out;
        ++i_;
        while (!at_end()) {
            char c = s_[i_];
            // A backslash and the character after it are taken as a pair, so an escaped quote does
            // not end the string and an escaped newline does not break it.
            if (c == '\\' && i_ + 1 < s_.size()) {
                out.push_back(c);
                out.push_back(s_[i_ + 1]);
                i_ += 2;
                continue;
            }
            if (c == q) {
                ++i_;
                return out;
            }
            // A bare newline ends the string as an error and is left unread, which limits the
            // damage of a missing quote to one line.
            if (c == '\n') {
                error(start, "unclosed string");
                return out;
            }
            out.push_back(c);
            ++i_;
        }
        error(start, "unclosed string");
        return out;
    }

    bool at_url() const {
        if (i_ + 4 > s_.size() || lower_ascii(s_.substr(i_, 4)) != "url(") return false;
        // The character before must not belong to a name, or "myurl(" would be taken for a URL.
        return i_ == 0 || !is_ident_char(s_[i_ - 1]);
    }

    // url( at i_; returns the reference.
    std::string url_token() {
        // A quoted reference is read as a string; an unquoted one is all that stands before the
        // next ')', trimmed, so "url( a.png )" gives "a.png".
        std::size_t start = i_;
        i_ += 4;
        while (!at_end() && is_ws(s_[i_])) ++i_;
        std::string value;
        if (!at_end() && (s_[i_] == '"' || s_[i_] == '\'')) {
            value = string_token();
            while (!at_end() && is_ws(s_[i_])) ++i_;
            if (at_end() || s_[i_] != ')') {
                // Recovery skips to the next ')', ';' or '}' and consumes just the ')', so the
                // caller still sees the end of the declaration or block.
                error(start, "unclosed url()");
                while (!at_end() && s_[i_] != ')' && s_[i_] != ';' && s_[i_] != '}') ++i_;
                if (!at_end() && s_[i_] == ')') ++i_;
                return value;
            }
            ++i_;
            return value;
        }
        auto close = s_.find(')', i_);
        if (close == std::string_view::npos) {
            error(start, "unclosed url()");
            i_ = s_.size();
            return value;
        }
        value = trim(s_.substr(i_, close - i_));
        i_ = close + 1;
        return value;
    }

    // Scans to the first of `stops` outside strings, comments, url() and brackets; returns that
    // character (not consumed) or 0 at the end. Urls met on the way go to `urls`, strings to `strings`.
    char scan(std::string_view stops, Urls* urls, std::vector<std::string>* strings, std::string* text) {
        // Comments, strings and URLs are consumed before the stop test, so a ';' or '}' within
        // them has no effect, and neither has one inside brackets. Any output pointer may be null.
        int depth = 0;
        while (!at_end()) {
            char c = s_[i_];
            if (s_.substr(i_, 2) == "/*") {
                skip_comment();
                if (text) text->push_back(' ');
                continue;
            }
            if (c == '"' || c == '\'') {
                auto v = string_token();
                if (strings) strings->push_back(v);
                // Strings and URLs leave placeholders in `text`, so their content cannot be
                // mistaken for a property name, value or media feature.
                if (text) text->append("\"\"");
                continue;
            }
            if (at_url()) {
                // The line is taken first because url_token moves the cursor.
                int l = line(i_);
                auto v = url_token();
                if (urls) urls->emplace_back(l, v);
                // URLs are added to the strings too, which lets at_rule treat @import "a.css" and
                // @import url(a.css) alike.
                if (strings) strings->push_back(v);
                if (text) text->append("url()");
                continue;
            }
            if (depth == 0 && stops.find(c) != std::string_view::npos) return c;
            if (c == '(' || c == '[') ++depth;
            if ((c == ')' || c == ']') && depth > 0) --depth;
            if (text) text->push_back(c);
            ++i_;
        }
        return 0;
    }

    // Looks at the first name after each opening bracket: "(hover: hover)" is recorded as "hover",
    // while "(min-width: 600px)" is passed over.
    void media_prelude(std::string_view prelude, std::size_t prelude_start) {
        static const std::vector<std::string> unsupported{"hover", "pointer", "color-gamut", "prefers-color-scheme"};
        for (std::size_t k = 0; k < prelude.size(); ++k) {
            if (prelude[k] != '(') continue;
            std::size_t p = k + 1;
            while (p < prelude.size() && is_ws(prelude[p])) ++p;
            std::size_t b = p;
            while (p < prelude.size() && is_ident_char(prelude[p])) ++p;
            auto name = lower_ascii(prelude.substr(b, p - b));
            if (std::find(unsupported.begin(), unsupported.end(), name) != unsupported.end())
                f_.media_features.emplace_back(line(prelude_start + k), name);
        }
    }

    // Starts on the '@', reads the name and the prelude, then picks the block's grammar by name.
    void at_rule() {
        std::size_t start = i_;
        ++i_;
        std::size_t nb = i_;
        while (!at_end() && is_ident_char(s_[i_])) ++i_;
        auto name = lower_ascii(s_.substr(nb, i_ - nb));
        int l = line(start);
        std::size_t prelude_start = i_;
        // URLs in these two rules stay out of the general list: an import's target goes to
        // `imports`, and a namespace URL is an identifier, not a file.
        bool plain = name == "import" || name == "namespace";
        Urls urls;
        std::vector<std::string> strings;
        std::string text;
        char stop = scan("{;}", &urls, &strings, &text);
        if (name == "import") {
            if (!strings.empty()) f_.imports.emplace_back(l, strings.front());
        } else if (name == "namespace") {
            f_.namespace_lines.push_back(l);
        } else if (name == "media") {
            media_prelude(text, prelude_start);
        }
        if (!plain) f_.urls.insert(f_.urls.end(), urls.begin(), urls.end());
        if (stop == 0) {
            // These three have no block, so the end of the sheet may stand in for their final ';'.
            // For others it is an error.
            if (name != "import" && name != "namespace" && name != "charset") error(start, "unexpected end of stylesheet");
            return;
        }
        if (stop == ';') {
            ++i_;
            return;
        }
        // The '}' is left unread because the enclosing loop needs it to end its own block.
        if (stop == '}') return;  // the enclosing block ends; a statement at-rule without ';'
        ++i_;  // '{'
        if (name == "font-face") {
            FontFaceBlock block;
            block.line = l;
            bool has_src = false;
            declarations(&block, &has_src);
            // has_src is set by any src declaration, even one without a URL, so a block with just
            // src: local(...) has an empty list but does not count as lacking src.
            block.has_no_src = !has_src;
            f_.font_faces.push_back(std::move(block));
        } else if (name == "media" || name == "supports" || name == "document" || name == "-moz-document" ||
                   name == "layer" || name == "container" || name.ends_with("keyframes")) {
            // These blocks hold rules of their own. The suffix test also covers prefixed forms
            // such as -webkit-keyframes, whose steps like "50%" are read as selectors. Other
            // blocks, such as @page, are read as declarations.
            rules(true);
        } else {
            declarations(nullptr, nullptr);
        }
    }

    // A list of rules; inside a block it ends at the matching '}'.
    void rules(bool in_block) {
        while (true) {
            skip_ws_comments();
            if (at_end()) {
                if (in_block) error(s_.size(), "unclosed block");
                return;
            }
            char c = s_[i_];
            if (c == '}') {
                if (in_block) {
                    ++i_;
                    return;
                }
                // At the top level a stray '}' closes nothing; it is reported and stepped over so
                // that the rules after it are still read.
                error(i_, "unexpected '}'");
                ++i_;
                continue;
            }
            if (c == '@') {
                at_rule();
                continue;
            }
            // CSS allows these HTML comment marks between top-level rules, left from sheets
            // embedded in pages, so they are skipped without an error.
            if (s_.substr(i_, 4) == "<!--" || s_.substr(i_, 3) == "-->") {
                i_ += s_[i_] == '<' ? 4 : 3;
                continue;
            }
            std::size_t start = i_;
            Urls urls;
            char stop = scan("{;}", &urls, nullptr, nullptr);
            f_.urls.insert(f_.urls.end(), urls.begin(), urls.end());
            if (stop == '{') {
                ++i_;
                declarations(nullptr, nullptr);
            } else if (stop == 0) {
                error(start, "unexpected end of stylesheet in a selector");
                return;
            } else {
                error(start, "selector without a declaration block");
                // A '}' stays unread for the next turn of the loop, which either ends the block or
                // reports it as unexpected.
                if (stop == ';') ++i_;
            }
        }
    }

    // Declarations up to and including the block's '}'.
    void declarations(FontFaceBlock* font_face, bool* has_src) {
        // Reads a name up to ':' and a value up to ';' or '}'. Nested rules and at-rules recurse,
        // and the closing '}' is handled at the top of the loop alone. font_face and has_src are
        // either both given or both null.
        while (true) {
            skip_ws_comments();
            if (at_end()) {
                error(s_.size(), "unclosed block");
                return;
            }
            char c = s_[i_];
            if (c == '}') {
                ++i_;
                return;
            }
            if (c == ';') {
                ++i_;
                continue;
            }
            if (c == '@') {
                at_rule();
                continue;
            }
            std::size_t start = i_;
            Urls urls;
            std::string name_text;
            char stop = scan(":;{}", &urls, nullptr, &name_text);
            f_.urls.insert(f_.urls.end(), urls.begin(), urls.end());
            if (stop == '{') {  // a nested rule
                ++i_;
                // Nested blocks get null pointers, so a src inside them is not credited to the
                // enclosing font face.
                declarations(nullptr, nullptr);
                continue;
            }
            if (stop != ':') {
                // At the end of the text the top of the loop reports the unclosed block.
                if (stop == 0) continue;
                if (!trim(name_text).empty()) error(start, "declaration without a value");
                if (stop == ';') ++i_;
                continue;
            }
            ++i_;  // ':'
            auto property = lower_ascii(trim(name_text));
            Urls value_urls;
            std::string value;
            stop = scan(";{}", &value_urls, nullptr, &value);
            // In "a:hover { color: red }" the first scan stops at the colon with "a" as the name,
            // and the '{' found next shows that it was a selector and not a property.
            if (stop == '{') {  // nested rule whose selector held a ':'
                f_.urls.insert(f_.urls.end(), value_urls.begin(), value_urls.end());
                ++i_;
                declarations(nullptr, nullptr);
                continue;
            }
            f_.urls.insert(f_.urls.end(), value_urls.begin(), value_urls.end());
            if (property == "position") {
                auto v = lower_ascii(trim(value));
                // Cuts off a priority mark, so "Fixed !important" is compared as "fixed".
                if (auto bang = v.find('!'); bang != std::string::npos) v = trim(v.substr(0, bang));
                if (v == "fixed" || v == "absolute" || v == "sticky") f_.positions.emplace_back(line(start), v);
            }
            if (font_face && property == "src") {
                *has_src = true;
                font_face->srcs.insert(font_face->srcs.end(), value_urls.begin(), value_urls.end());
            }
            if (stop == ';') ++i_;
        }
    }

    std::string_view s_;
    CssFacts& f_;
    std::size_t i_ = 0;
    std::vector<std::size_t> newlines_;
};

}  // namespace

// Decodes each character to test its value as well as its byte pattern. For E2 82 AC, n is 2 and
// cp goes from 0x2 to 0x82 to 0x20AC. An empty string is valid.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n;
        char32_t cp;
        if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07;
        else return false;
        // i + n is the index of the last byte needed, so a sequence cut off by the end of the text
        // fails.
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Rejects overlong forms such as C0 80, which would decode to 0, values beyond the Unicode
        // range, and surrogates.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// A sheet with errors still yields the facts found in it; parse_error tells whether there was one.
CssFacts scan_css(std::string_view css) {
    CssFacts facts;
    CssScanner(css, facts).run();
    return facts;
}

// Gives nullopt when the href does not resolve, the file is too large or unreadable, or the bytes
// are not UTF-8. The lock is not held while reading, so two threads may read the same file at
// once; emplace then keeps the entry stored first.
std::optional<std::string> read_text(const opf::Package& package, const std::string& href) {
    if (package.caches) {
        std::lock_guard lock(package.caches->mutex);
        if (auto it = package.caches->texts.find(href); it != package.caches->texts.end()) return it->second;
    }
    std::optional<std::string> result;
    if (auto path = opf::resolve_file(package, href)) {
        std::error_code ec;
        auto size = fs::file_size(*path, ec);
        if (!ec && size <= kMaxTextBytes) {
            std::ifstream in(*path, std::ios::binary);
            std::string data(size, '\0');
            if (in.read(data.data(), static_cast<std::streamsize>(size)) && is_valid_utf8(data)) result = std::move(data);
        }
    }
    if (package.caches) {
        std::lock_guard lock(package.caches->mutex);
        package.caches->texts.emplace(href, result);
    }
    return result;
}

// nullopt means that the text could not be read, whereas an empty sheet gives empty facts. The
// lock must be released before read_text is called, because that function takes the same mutex.
std::optional<CssFacts> extract_css_facts(const opf::Package& package, const std::string& href) {
    if (package.caches) {
        std::lock_guard lock(package.caches->mutex);
        if (auto it = package.caches->css.find(href); it != package.caches->css.end()) return it->second;
    }
    std::optional<CssFacts> result;
    if (auto text = read_text(package, href)) result = scan_css(*text);
    if (package.caches) {
        std::lock_guard lock(package.caches->mutex);
        package.caches->css.emplace(href, result);
    }
    return result;
}

}  // namespace flintmoor::extracted
