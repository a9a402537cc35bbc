/*
 * Parses CSS text into rules and declarations, or into a list of facts such as imports, URLs and
 * positions. The text is first decoded to code points, Tokenizer turns these into a token list
 * that ends with EndOfFile, and Parser then walks that list with a single index. Tokens keep byte
 * offsets into the source, so selectors, preludes and values are cut from the original text rather
 * than rebuilt. Syntax errors do not stop the parse: they are collected with their lines while
 * reading goes on. parse_stylesheet and extract_facts run the same parser and differ in whether a
 * CssFacts object is passed along.
 */
#include "markup/css.hpp"
#include "text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace flintmoor::css {

namespace {

// Lies above every code point, so it cannot be confused with input.
constexpr char32_t kEof = 0xFFFFFFFF;
constexpr char32_t kReplacement = 0xFFFD;

// Decodes UTF-8 (each maximal invalid subpart becomes U+FFFD, as the Encoding Standard decodes) and applies the
// input preprocessing: CR LF, CR and FF become LF, NUL becomes U+FFFD. Keeps the byte offset of every code point.
void decode(std::string_view text, std::vector<char32_t>& cps, std::vector<std::size_t>& offsets) {
    cps.reserve(text.size());
    offsets.reserve(text.size() + 1);
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        char32_t c = text::next_scalar(text, i);
        if (c == '\r') {
            // CR LF becomes one code point that keeps the offset of the CR: "a\r\nb" has the
            // offsets 0, 1 and 3, then 4 for the end.
            if (i < text.size() && text[i] == '\n') ++i;
            c = '\n';
        } else if (c == '\f') {
            c = '\n';
        } else if (c == 0) {
            c = kReplacement;
        }
        cps.push_back(c);
        offsets.push_back(start);
    }
    // One more offset than code points, so that a token ending at the end of the input can still
    // look up its end.
    offsets.push_back(text.size());
}

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// kEof has to be excluded by hand, because it would pass the test for 0x80 and above.
bool is_ident_start(char32_t c) { return c != kEof && (is_letter(c) || c >= 0x80 || c == '_'); }
bool is_ident_char(char32_t c) { return is_ident_start(c) || is_digit(c) || c == '-'; }
bool is_whitespace(char32_t c) { return c == '\n' || c == '\t' || c == ' '; }
bool is_non_printable(char32_t c) { return c <= 8 || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F; }
// The end of input after a backslash counts as valid here; consume_escape then reports it and
// yields U+FFFD.
bool valid_escape(char32_t a, char32_t b) { return a == '\\' && b != '\n'; }

// Looks at three code points without consuming them. "-a" and "--" start an identifier, while "-5"
// does not.
bool would_start_ident(char32_t a, char32_t b, char32_t c) {
    if (a == '-') return is_ident_start(b) || b == '-' || valid_escape(b, c);
    if (is_ident_start(a)) return true;
    if (a == '\\') return valid_escape(a, b);
    return false;
}

// A sign or a point needs a digit after it: "+.5" starts a number, "+." does not.
bool starts_number(char32_t a, char32_t b, char32_t c) {
    if (a == '+' || a == '-') return is_digit(b) || (b == '.' && is_digit(c));
    if (a == '.') return is_digit(b);
    return is_digit(a);
}

class Tokenizer {
public:
    Tokenizer(std::string_view text, std::vector<ParseError>* errors) : errors_(errors) {
        decode(text, cps_, offsets_);
    }

    // EndOfFile is pushed before the loop stops, so the list is never empty. Parser relies on that
    // last token to end its loops without checking the index.
    std::vector<Token> run() {
        std::vector<Token> tokens;
        for (;;) {
            Token token = next();
            const bool eof = token.type == TokenType::EndOfFile;
            tokens.push_back(std::move(token));
            if (eof) break;
        }
        return tokens;
    }

private:
    std::vector<char32_t> cps_;
    std::vector<std::size_t> offsets_;
    std::size_t pos_ = 0;
    std::uint32_t line_ = 1;  // line at pos_
    std::vector<ParseError>* errors_;

    // Looking past the end gives kEof, so lookahead needs no bounds checks.
    char32_t peek(std::size_t k = 0) const { return pos_ + k < cps_.size() ? cps_[pos_ + k] : kEof; }
    char32_t consume() {
        if (pos_ >= cps_.size()) return kEof;
        const char32_t c = cps_[pos_++];
        if (c == '\n') ++line_;
        return c;
    }
    // Steps back over the code point just consumed and restores the line count. It must not follow
    // a consume that returned kEof, because that one did not move pos_.
    void reconsume() {
        --pos_;
        if (cps_[pos_] == '\n') --line_;
    }
    void error(std::string message) {
        if (errors_) errors_->push_back({std::move(message), line_});
    }

    // The token ends at the current position, so this must be called after everything belonging to
    // the token has been consumed.
    Token make(TokenType type, std::size_t begin, std::uint32_t line) const {
        Token t;
        t.type = type;
        t.begin = offsets_[begin];
        t.end = offsets_[pos_];
        t.line = line;
        return t;
    }

    void consume_comments() {
        while (peek() == '/' && peek(1) == '*') {
            const std::uint32_t start_line = line_;
            consume();
            consume();
            bool closed = false;
            while (peek() != kEof) {
                if (peek() == '*' && peek(1) == '/') {
                    consume();
                    consume();
                    closed = true;
                    break;
                }
                consume();
            }
            if (!closed) {
                if (errors_) errors_->push_back({"unterminated comment", start_line});
                return;
            }
        }
    }

    // The backslash has already been consumed by the caller.
    char32_t consume_escape() {
        char32_t c = consume();
        if (c == kEof) {
            error("escape at end of input");
            return kReplacement;
        }
        if (is_hex(c)) {
            char32_t value = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
            // At most six hex digits belong to the escape, so "\000041B" is the letter A followed
            // by a plain B. Six digits also keep the value well within 32 bits.
            for (int n = 1; n < 6 && is_hex(peek()); ++n) {
                const char32_t h = consume();
                value = value * 16 + (is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
            }
            // One white space after the digits ends the escape and is swallowed: "\41 B" reads as
            // "AB".
            if (is_whitespace(peek())) consume();
            if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return kReplacement;
            return value;
        }
        return c;
    }

    // Returns an empty string when nothing fits, so callers check the start first wherever a name
    // is required.
    std::string consume_ident_sequence() {
        std::string out;
        for (;;) {
            const char32_t c = peek();
            if (is_ident_char(c)) {
                text::append_utf8(out, consume());
            } else if (valid_escape(c, peek(1))) {
                consume();
                text::append_utf8(out, consume_escape());
            } else {
                return out;
            }
        }
    }

    void consume_number(Token& t) {
        std::string repr;
        bool integer = true;
        if (peek() == '+' || peek() == '-') text::append_utf8(repr, consume());
        while (is_digit(peek())) text::append_utf8(repr, consume());
        // The point is taken only with a digit behind it; "1." leaves the point for the next
        // token.
        if (peek() == '.' && is_digit(peek(1))) {
            integer = false;
            text::append_utf8(repr, consume());
            while (is_digit(peek())) text::append_utf8(repr, consume());
        }
        // The letter e is an exponent only if digits follow, with or without a sign. In "1em" it
        // therefore stays and becomes part of the unit, while "1e3" is 1000 and not an integer.
        if ((peek() == 'e' || peek() == 'E') &&
            (is_digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && is_digit(peek(2))))) {
            integer = false;
            text::append_utf8(repr, consume());
            // Takes the sign or the first digit, whichever the condition above found.
            text::append_utf8(repr, consume());
            while (is_digit(peek())) text::append_utf8(repr, consume());
        }
        t.value = repr;
        t.number = std::strtod(repr.c_str(), nullptr);
        t.is_integer = integer;
    }

    // The number and unit are gathered in a temporary, because make can record the right end only
    // after the unit or percent sign is consumed. "12.5px" gives the value "12.5" and the unit
    // "px".
    Token consume_numeric(std::size_t begin, std::uint32_t line) {
        Token t;
        consume_number(t);
        TokenType type = TokenType::Number;
        if (would_start_ident(peek(), peek(1), peek(2))) {
            t.unit = consume_ident_sequence();
            type = TokenType::Dimension;
        } else if (peek() == '%') {
            consume();
            type = TokenType::Percentage;
        }
        Token out = make(type, begin, line);
        out.value = std::move(t.value);
        out.number = t.number;
        out.is_integer = t.is_integer;
        out.unit = std::move(t.unit);
        return out;
    }

    // Skips to the closing parenthesis so that tokenizing resumes behind the broken url(). Escapes
    // are consumed whole, so an escaped ")" does not end the skipping.
    void consume_bad_url_remnants() {
        for (;;) {
            const char32_t c = consume();
            if (c == ')' || c == kEof) return;
            if (valid_escape(c, peek())) consume_escape();
        }
    }

    // Reads the unquoted form, with "url(" already consumed. When the input ends early, the error
    // is recorded but what was read so far is still returned as a Url token.
    Token consume_url(std::size_t begin, std::uint32_t line) {
        std::string value;
        while (is_whitespace(peek())) consume();
        for (;;) {
            const char32_t c = consume();
            if (c == ')') break;
            if (c == kEof) {
                error("unterminated url()");
                break;
            }
            // White space may stand only before the closing parenthesis; followed by anything
            // else, it makes the whole token a BadUrl.
            if (is_whitespace(c)) {
                while (is_whitespace(peek())) consume();
                if (peek() == ')' || peek() == kEof) {
                    // The peek above allows just ")" or the end, so this consume either closes the
                    // token or finds the input unterminated.
                    if (consume() == kEof) error("unterminated url()");
                    break;
                }
                error("white space inside url()");
                consume_bad_url_remnants();
                return make(TokenType::BadUrl, begin, line);
            }
            if (c == '"' || c == '\'' || c == '(' || is_non_printable(c)) {
                error("invalid character inside url()");
                consume_bad_url_remnants();
                return make(TokenType::BadUrl, begin, line);
            }
            if (c == '\\') {
                if (valid_escape(c, peek())) {
                    text::append_utf8(value, consume_escape());
                } else {
                    error("invalid escape inside url()");
                    consume_bad_url_remnants();
                    return make(TokenType::BadUrl, begin, line);
                }
                continue;
            }
            text::append_utf8(value, c);
        }
        Token t = make(TokenType::Url, begin, line);
        t.value = std::move(value);
        return t;
    }

    Token consume_ident_like(std::size_t begin, std::uint32_t line) {
        std::string name = consume_ident_sequence();
        if (text::ascii_lower(name) == "url" && peek() == '(') {
            consume();
            while (is_whitespace(peek()) && is_whitespace(peek(1))) consume();
            // The loop above stops with at most one white space left, so two code points are
            // enough to see whether a quote follows.
            const char32_t a = peek();
            const char32_t b = peek(1);
            // A quoted address makes this an ordinary Function token, with the string as a
            // separate token behind it. Code that looks for URLs therefore has to handle both the
            // Url token and the function form.
            if (a == '"' || a == '\'' || (is_whitespace(a) && (b == '"' || b == '\''))) {
                Token t = make(TokenType::Function, begin, line);
                t.value = std::move(name);
                return t;
            }
            return consume_url(begin, line);
        }
        if (peek() == '(') {
            consume();
            Token t = make(TokenType::Function, begin, line);
            t.value = std::move(name);
            return t;
        }
        Token t = make(TokenType::Ident, begin, line);
        t.value = std::move(name);
        return t;
    }

    // The opening quote has been consumed and is passed in, so the other kind of quote is plain
    // content.
    Token consume_string(char32_t quote, std::size_t begin, std::uint32_t line) {
        std::string value;
        for (;;) {
            const char32_t c = consume();
            if (c == quote) break;
            if (c == kEof) {
                error("unterminated string");
                break;
            }
            if (c == '\n') {
                // The line break goes back to become a white space token, and the error gets the
                // line on which the string broke off.
                reconsume();
                error("line break inside a string");
                Token t = make(TokenType::BadString, begin, line);
                return t;
            }
            if (c == '\\') {
                // A backslash at the very end adds nothing; the next turn of the loop reports the
                // unterminated string.
                if (peek() == kEof) continue;
                // An escaped line break continues the string and leaves no character in its value.
                if (peek() == '\n') {
                    consume();
                    continue;
                }
                text::append_utf8(value, consume_escape());
                continue;
            }
            text::append_utf8(value, c);
        }
        Token t = make(TokenType::String, begin, line);
        t.value = std::move(value);
        return t;
    }

    Token next() {
        // Comments go first, so that begin and line below belong to the token itself.
        consume_comments();
        const std::size_t begin = pos_;
        const std::uint32_t line = line_;
        const char32_t c = consume();
        if (c == kEof) return make(TokenType::EndOfFile, begin, line);
        if (is_whitespace(c)) {
            while (is_whitespace(peek())) consume();
            return make(TokenType::Whitespace, begin, line);
        }
        const auto delim = [&]() {
            Token t = make(TokenType::Delim, begin, line);
            text::append_utf8(t.value, c);
            return t;
        };
        switch (c) {
            case '"':
            case '\'':
                return consume_string(c, begin, line);
            case '#':
                if (is_ident_char(peek()) || valid_escape(peek(), peek(1))) {
                    // Has to be decided before the name is consumed. "#a1" can be an id, whereas
                    // "#1a" is a hash token that cannot.
                    const bool id = would_start_ident(peek(), peek(1), peek(2));
                    std::string name = consume_ident_sequence();
                    Token t = make(TokenType::Hash, begin, line);
                    t.value = std::move(name);
                    t.hash_is_id = id;
                    return t;
                }
                return delim();
            case '(': return make(TokenType::LeftParen, begin, line);
            case ')': return make(TokenType::RightParen, begin, line);
            case '[': return make(TokenType::LeftSquare, begin, line);
            case ']': return make(TokenType::RightSquare, begin, line);
            case '{': return make(TokenType::LeftCurly, begin, line);
            case '}': return make(TokenType::RightCurly, begin, line);
            case ',': return make(TokenType::Comma, begin, line);
            case ':': return make(TokenType::Colon, begin, line);
            case ';': return make(TokenType::Semicolon, begin, line);
            case '+':
            case '.':
                if (starts_number(c, peek(), peek(1))) {
                    // The sign or point goes back because consume_numeric reads the number from
                    // its first character.
                    reconsume();
                    return consume_numeric(begin, line);
                }
                return delim();
            case '-':
                if (starts_number(c, peek(), peek(1))) {
                    reconsume();
                    return consume_numeric(begin, line);
                }
                // Must come before the identifier test, which would accept the two hyphens of
                // "-->" as the start of a name.
                if (peek() == '-' && peek(1) == '>') {
                    consume();
                    consume();
                    return make(TokenType::CDC, begin, line);
                }
                if (would_start_ident(c, peek(), peek(1))) {
                    reconsume();
                    return consume_ident_like(begin, line);
                }
                return delim();
            case '<':
                if (peek() == '!' && peek(1) == '-' && peek(2) == '-') {
                    consume();
                    consume();
                    consume();
                    return make(TokenType::CDO, begin, line);
                }
                return delim();
            case '@':
                if (would_start_ident(peek(), peek(1), peek(2))) {
                    std::string name = consume_ident_sequence();
                    Token t = make(TokenType::AtKeyword, begin, line);
                    t.value = std::move(name);
                    return t;
                }
                return delim();
            case '\\':
                if (valid_escape(c, peek())) {
                    reconsume();
                    return consume_ident_like(begin, line);
                }
                error("invalid escape");
                return delim();
            default:
                break;
        }
        if (is_digit(c)) {
            reconsume();
            return consume_numeric(begin, line);
        }
        if (is_ident_start(c)) {
            reconsume();
            return consume_ident_like(begin, line);
        }
        return delim();
    }
};

// Compares exact lower-case names, so the caller has to lower-case first.
bool is_media_feature_never_matched(std::string_view name) {
    return name == "hover" || name == "pointer" || name == "color-gamut" || name == "prefers-color-scheme";
}

// Walks the token list as CSS Syntax consumes rules, declarations and blocks.
class Parser {
public:
    Parser(std::string_view text, Stylesheet& sheet, CssFacts* facts)
        : text_(text), sheet_(sheet), facts_(facts), tokens_(tokenize(text, &sheet.errors)) {}

    void run() {
        rule_list(true);
        // The tokenizer reported all its errors before the parser found its own, so the two runs
        // are merged by line here. The sort is stable: on the same line, tokenizer errors stay
        // ahead of parser errors.
        std::stable_sort(sheet_.errors.begin(), sheet_.errors.end(),
                         [](const ParseError& a, const ParseError& b) { return a.line < b.line; });
    }

private:
    std::string_view text_;
    Stylesheet& sheet_;
    CssFacts* facts_;
    std::vector<Token> tokens_;
    std::size_t i_ = 0;
    // Preludes of the @media blocks open around the current token, outermost first; each style
    // rule gets a copy.
    std::vector<std::string> media_;
    std::size_t depth_ = 0;  // at-rule blocks open around the current token

    const Token& tok() const { return tokens_[i_]; }
    TokenType type() const { return tokens_[i_].type; }
    void error(std::string message, std::uint32_t line) { sheet_.errors.push_back({std::move(message), line}); }

    // Cuts the source text of the tokens from from_token up to, but not including, to_token.
    // Comments and escapes between them stay as written, and the space around the result is
    // trimmed. An empty range gives an empty string.
    std::string slice(std::size_t from_token, std::size_t to_token) const {
        if (to_token <= from_token) return {};
        const std::size_t b = tokens_[from_token].begin;
        const std::size_t e = tokens_[to_token - 1].end;
        return std::string(text::trim_html_space(text_.substr(b, e - b)));
    }

    // A Function token already includes its opening parenthesis, so it is closed by ")" like a
    // LeftParen.
    static std::optional<TokenType> closer_of(TokenType t) {
        switch (t) {
            case TokenType::LeftParen:
            case TokenType::Function: return TokenType::RightParen;
            case TokenType::LeftSquare: return TokenType::RightSquare;
            case TokenType::LeftCurly: return TokenType::RightCurly;
            default: return std::nullopt;
        }
    }

    // One component value: a token, or a whole (), [], {} or function block, nested blocks kept on the heap.
    void component() {
        if (type() == TokenType::EndOfFile) return;
        struct Open {
            TokenType opener;
            TokenType closer;
            std::uint32_t line;
        };
        std::vector<Open> open;
        do {
            if (type() == TokenType::EndOfFile) {
                // All blocks still open are reported, each at the line of its own opener.
                for (auto it = open.rbegin(); it != open.rend(); ++it)  // innermost first
                    error(it->opener == TokenType::LeftCurly ? "unclosed block" : "unclosed parenthesis or bracket",
                          it->line);
                return;
            }
            // Only the closer of the innermost block closes anything. In "(a]b)" the "]" is
            // reported and passed over, and the ")" still ends the block.
            if (!open.empty() && type() == open.back().closer) {
                open.pop_back();
            } else if (auto closer = closer_of(type())) {
                open.push_back({type(), *closer, tok().line});
            } else if (!open.empty() && (type() == TokenType::RightParen || type() == TokenType::RightSquare ||
                                         type() == TokenType::RightCurly)) {
                error("unbalanced closing bracket", tok().line);
            }
            // Except at the end of the input at least one token is consumed, which keeps the
            // callers' loops moving.
            ++i_;
        } while (!open.empty());
    }

    // Reads rules until the end of the input or, inside a block, until a "}", which is left for
    // close_block. At the top level no block is open, so a "}" is reported and skipped.
    void rule_list(bool top) {
        for (;;) {
            switch (type()) {
                case TokenType::EndOfFile: return;
                case TokenType::RightCurly:
                    if (!top) return;
                    error("unexpected '}'", tok().line);
                    ++i_;
                    break;
                case TokenType::Whitespace:
                case TokenType::CDO:
                case TokenType::CDC:
                case TokenType::Semicolon: ++i_; break;
                case TokenType::AtKeyword: at_rule(); break;
                default: qualified_rule(); break;
            }
        }
    }

    // Called after a list has returned, when the current token is either "}" or the end of the
    // input. The line passed in is that of the opening brace.
    void close_block(std::uint32_t line) {
        if (type() == TokenType::RightCurly) {
            ++i_;
        } else {
            error("unclosed block", line);
        }
    }

    void at_rule() {
        AtRule rule;
        rule.name = text::ascii_lower(tok().value);
        rule.line = tok().line;
        ++i_;
        const std::size_t prelude_begin = i_;
        // A "}" ends the prelude without being consumed, since it belongs to the block around this
        // rule. Brackets opened within the prelude go through component, so a ";" or "{" inside
        // them does not end it.
        while (type() != TokenType::Semicolon && type() != TokenType::LeftCurly && type() != TokenType::EndOfFile &&
               type() != TokenType::RightCurly) {
            if (type() == TokenType::RightParen || type() == TokenType::RightSquare) {
                error("unbalanced closing bracket", tok().line);
                ++i_;
                continue;
            }
            component();
        }
        const std::size_t prelude_end = i_;
        rule.prelude = slice(prelude_begin, prelude_end);
        rule.has_block = type() == TokenType::LeftCurly;
        // Recorded before the block is read, so an outer at-rule comes ahead of those nested in
        // it.
        sheet_.at_rules.push_back(rule);
        if (facts_) at_rule_facts(rule, prelude_begin, prelude_end);
        if (type() == TokenType::Semicolon) {
            ++i_;
            return;
        }
        if (!rule.has_block) return;
        // Every recursive path between the rule readers passes through at_rule, so this limit
        // bounds the depth of the call stack. The component call skips the block through its
        // matching "}", and for that reason close_block is not called here.
        if (depth_ >= kMaxBlockDepth) {  // the rules inside are not read
            error(fmt::format("blocks nested deeper than {} levels", kMaxBlockDepth), tok().line);
            component();
            return;
        }
        const std::uint32_t block_line = tok().line;
        ++i_;
        ++depth_;
        const std::string& name = rule.name;
        if (name == "media") {
            // Must be popped after the list, or later rules would carry this condition too.
            media_.push_back(rule.prelude);
            rule_list(false);
            media_.pop_back();
        } else if (name == "supports" || name == "document" || name == "-moz-document" || name == "layer" ||
                   name == "container" || name == "scope" || name == "starting-style" ||
                   name.ends_with("keyframes")) {
            // The contents are read as rules. For names ending in "keyframes", prefixed ones
            // included, a step such as "from" is thus recorded as a style rule with the selector
            // "from".
            rule_list(false);
        } else {
            // The last field starts as true and is cleared when a src declaration turns up.
            if (facts_ && name == "font-face") facts_->font_faces.push_back(FontFaceBlock{{}, rule.line, true});
            std::vector<Declaration> ignored;
            // The size after the push is the 1-based number of the new block. A number stays valid
            // if an at-rule nested inside adds another font face and the vector grows, whereas a
            // pointer might not.
            declaration_list(ignored, facts_ && name == "font-face" ? facts_->font_faces.size() : 0);
        }
        --depth_;
        close_block(block_line);
    }

    void at_rule_facts(const AtRule& rule, std::size_t begin, std::size_t end) {
        if (rule.name == "import") {
            std::size_t k = begin;
            while (k < end && tokens_[k].type == TokenType::Whitespace) ++k;
            // Only the first token after white space can be the address; what follows it, such as
            // a media condition, is not looked at.
            if (k < end) {
                const Token& t = tokens_[k];
                if (t.type == TokenType::String || t.type == TokenType::Url) {
                    facts_->imports.emplace_back(rule.line, t.value);
                } else if (t.type == TokenType::Function && text::ascii_lower(t.value) == "url") {
                    std::size_t j = k + 1;
                    while (j < end && tokens_[j].type == TokenType::Whitespace) ++j;
                    if (j < end && tokens_[j].type == TokenType::String)
                        facts_->imports.emplace_back(rule.line, tokens_[j].value);
                }
            }
        } else if (rule.name == "namespace") {
            facts_->namespace_lines.push_back(rule.line);
        } else if (rule.name == "media") {
            for (std::size_t k = begin; k < end; ++k) {
                if (tokens_[k].type != TokenType::LeftParen) continue;
                std::size_t j = k + 1;
                while (j < end && tokens_[j].type == TokenType::Whitespace) ++j;
                // Only a name directly behind the parenthesis counts, so "(hover: hover)" is
                // recorded once. In nested parentheses the outer one finds no name and the inner
                // one does.
                if (j < end && tokens_[j].type == TokenType::Ident) {
                    const std::string feature = text::ascii_lower(tokens_[j].value);
                    if (is_media_feature_never_matched(feature))
                        facts_->media_features.emplace_back(tokens_[j].line, feature);
                }
            }
        }
    }

    void qualified_rule() {
        const std::uint32_t line = tok().line;
        const std::size_t prelude_begin = i_;
        for (;;) {
            if (type() == TokenType::EndOfFile) {
                // Reported at the line where the selector began, not at the end of the input.
                error("selector without a declaration block", line);
                return;
            }
            // The "}" stays for the caller and nothing is recorded for the text before it.
            if (type() == TokenType::RightCurly) return;  // ends the enclosing block
            if (type() == TokenType::LeftCurly) break;
            if (type() == TokenType::RightParen || type() == TokenType::RightSquare) {
                error("unbalanced closing bracket", tok().line);
                ++i_;
                continue;
            }
            component();
        }
        StyleRule rule;
        rule.selector = slice(prelude_begin, i_);
        rule.media = media_;
        rule.line = line;
        const std::uint32_t block_line = tok().line;
        ++i_;
        declaration_list(rule.declarations, 0);
        close_block(block_line);
        // Added after its block has been read, so rules inside an at-rule nested in these
        // declarations come before this one.
        sheet_.rules.push_back(std::move(rule));
    }

    // Collects url(...) references of the token range [begin, end).
    void collect_urls(std::size_t begin, std::size_t end, std::vector<std::pair<std::uint32_t, std::string>>& out) {
        for (std::size_t k = begin; k < end; ++k) {
            const Token& t = tokens_[k];
            if (t.type == TokenType::Url) {
                out.emplace_back(t.line, t.value);
            } else if (t.type == TokenType::Function && text::ascii_lower(t.value) == "url") {
                std::size_t j = k + 1;
                while (j < end && tokens_[j].type == TokenType::Whitespace) ++j;
                // In the quoted form the line is that of the string, which may differ from the
                // line of the function name.
                if (j < end && tokens_[j].type == TokenType::String) out.emplace_back(tokens_[j].line, tokens_[j].value);
            }
        }
    }

    // font_face: 1-based index into facts_->font_faces when this is a @font-face block, else 0.
    void declaration_list(std::vector<Declaration>& out, std::size_t font_face) {
        for (;;) {
            switch (type()) {
                case TokenType::EndOfFile:
                case TokenType::RightCurly: return;
                case TokenType::Whitespace:
                case TokenType::Semicolon: ++i_; continue;
                // At-rules may stand among declarations; their rules are added to the sheet and
                // not to this list.
                case TokenType::AtKeyword: at_rule(); continue;
                default: break;
            }
            if (type() != TokenType::Ident) {
                // Not a declaration: skip to the next ";" at this level.
                while (type() != TokenType::Semicolon && type() != TokenType::RightCurly &&
                       type() != TokenType::EndOfFile) {
                    if (type() == TokenType::RightParen || type() == TokenType::RightSquare) {
                        error("unbalanced closing bracket", tok().line);
                        ++i_;
                        continue;
                    }
                    // Whole blocks are passed over, so a ";" inside "{}" or "()" does not end the
                    // skipping.
                    component();
                }
                continue;
            }
            Declaration decl;
            decl.name = tok().value;
            decl.line = tok().line;
            ++i_;
            while (type() == TokenType::Whitespace) ++i_;
            const bool has_colon = type() == TokenType::Colon;
            if (has_colon) ++i_;
            const std::size_t value_begin = i_;
            // The value is read even when the colon is missing, so that parsing resumes at the
            // next declaration. Semicolons inside brackets belong to the value.
            while (type() != TokenType::Semicolon && type() != TokenType::RightCurly && type() != TokenType::EndOfFile) {
                if (type() == TokenType::RightParen || type() == TokenType::RightSquare) {
                    error("unbalanced closing bracket", tok().line);
                    ++i_;
                    continue;
                }
                component();
            }
            // A name without a colon is dropped, and no error is recorded for it.
            if (!has_colon) continue;
            std::size_t value_end = i_;
            // "!important" at the end.
            std::size_t k = value_end;
            while (k > value_begin && tokens_[k - 1].type == TokenType::Whitespace) --k;
            // Searched backwards from the end, with white space allowed on both sides of the "!".
            // For "red ! important" the value ends before the "!", and slice trims it to "red".
            if (k > value_begin && tokens_[k - 1].type == TokenType::Ident &&
                text::ascii_lower(tokens_[k - 1].value) == "important") {
                std::size_t j = k - 1;
                while (j > value_begin && tokens_[j - 1].type == TokenType::Whitespace) --j;
                if (j > value_begin && tokens_[j - 1].type == TokenType::Delim && tokens_[j - 1].value == "!") {
                    decl.important = true;
                    value_end = j - 1;
                }
            }
            decl.value = slice(value_begin, value_end);
            // Facts get the shortened range, so the "!important" part is not scanned.
            if (facts_) declaration_facts(decl, value_begin, value_end, font_face);
            out.push_back(std::move(decl));
        }
    }

    void declaration_facts(const Declaration& decl, std::size_t begin, std::size_t end, std::size_t font_face) {
        const std::string name = text::ascii_lower(decl.name);
        // URLs in src go to their own font face and not to the general list, hence the early
        // return.
        if (font_face != 0 && name == "src") {
            FontFaceBlock& face = facts_->font_faces[font_face - 1];
            // Cleared by any src, even one without a URL.
            face.has_no_src = false;
            collect_urls(begin, end, face.srcs);
            return;
        }
        if (name == "position") {
            for (std::size_t k = begin; k < end; ++k) {
                if (tokens_[k].type == TokenType::Whitespace) continue;
                if (tokens_[k].type == TokenType::Ident) {
                    const std::string value = text::ascii_lower(tokens_[k].value);
                    if (value == "fixed" || value == "absolute" || value == "sticky")
                        facts_->positions.emplace_back(decl.line, value);
                }
                // Only the first token that is not white space is examined, so the loop ends here
                // whether or not it matched.
                break;
            }
        }
        collect_urls(begin, end, facts_->urls);
    }
};

}  // namespace

// With a null errors pointer the tokens are the same and the errors are dropped.
std::vector<Token> tokenize(std::string_view text, std::vector<ParseError>* errors) {
    return Tokenizer(text, errors).run();
}

Stylesheet parse_stylesheet(std::string_view text) {
    Stylesheet sheet;
    Parser(text, sheet, nullptr).run();
    return sheet;
}

CssFacts extract_facts(std::string_view text) {
    Stylesheet sheet;
    CssFacts facts;
    Parser(text, sheet, &facts).run();
    // The errors are sorted by line at this point, so the front one is the earliest. The sheet
    // itself is discarded, and parse_error is not assigned when there was no error.
    if (!sheet.errors.empty()) {
        facts.parse_error = fmt::format("{} at line {}", sheet.errors.front().message, sheet.errors.front().line);
    }
    return facts;
}

}  // namespace flintmoor::css
