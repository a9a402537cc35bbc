#pragma once
// A CSS tokenizer (CSS Syntax Level 3 tokenisation), a small rule parser on top of it, and the stylesheet facts
// that the publishing-rule checks judge.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flintmoor::css {

enum class TokenType : std::uint8_t {
    Ident, Function, AtKeyword, Hash, String, BadString, Url, BadUrl, Delim, Number, Percentage, Dimension,
    Whitespace, CDO, CDC, Colon, Semicolon, Comma, LeftSquare, RightSquare, LeftParen, RightParen, LeftCurly,
    RightCurly, EndOfFile
};

struct Token {
    TokenType type = TokenType::EndOfFile;
    // Ident, Function (name without "("), AtKeyword (without "@"), Hash (without "#"), String, Url: the value
    // with escapes resolved; Delim: the code point in UTF-8; numeric tokens: the number as written.
    std::string value;
    std::string unit;         // Dimension only, escapes resolved
    double number = 0;        // numeric tokens
    bool is_integer = false;  // numeric tokens
    bool hash_is_id = false;  // Hash: it would start an identifier
    std::size_t begin = 0;    // byte range of the token in the input
    std::size_t end = 0;
    std::uint32_t line = 1;   // 1-based line of the token's start
};

struct ParseError {
    std::string message;
    std::uint32_t line = 1;
};

// Tokenises a whole stylesheet; the list always ends with one EndOfFile token. Never fails: malformed input
// becomes BadString/BadUrl tokens and entries in `errors` (when given).
std::vector<Token> tokenize(std::string_view text, std::vector<ParseError>* errors = nullptr);

struct Declaration {
    std::string name;   // as written (escapes resolved)
    std::string value;  // source text of the value, trimmed, without "!important"
    bool important = false;
    std::uint32_t line = 1;
};

struct StyleRule {
    std::string selector;             // source text of the prelude, trimmed
    std::vector<Declaration> declarations;
    std::vector<std::string> media;   // preludes of the enclosing @media rules, outermost first
    std::uint32_t line = 1;
};

struct AtRule {
    std::string name;     // lower-cased, without "@"
    std::string prelude;  // source text, trimmed
    bool has_block = false;
    std::uint32_t line = 1;
};

struct Stylesheet {
    std::vector<StyleRule> rules;   // style rules in source order, also those nested in @media/@supports
    std::vector<AtRule> at_rules;   // every at-rule in source order, nested ones included
    std::vector<ParseError> errors; // tokenizer and structure errors in source order
};

// At-rule blocks (@media, @supports, ...) nested deeper than this are skipped with an error.
inline constexpr std::size_t kMaxBlockDepth = 256;

Stylesheet parse_stylesheet(std::string_view text);

struct FontFaceBlock {
    std::vector<std::pair<std::uint32_t, std::string>> srcs;
    std::uint32_t line = 1;
    bool has_no_src = false;
};

// What the publishing-rule checks need to know of one stylesheet. Lines are 1-based.
struct CssFacts {
    std::optional<std::string> parse_error;
    std::vector<std::pair<std::uint32_t, std::string>> positions;  // fixed, absolute or sticky
    std::vector<std::pair<std::uint32_t, std::string>> imports;
    std::vector<std::pair<std::uint32_t, std::string>> urls;
    std::vector<FontFaceBlock> font_faces;
    std::vector<std::uint32_t> namespace_lines;
    std::vector<std::pair<std::uint32_t, std::string>> media_features;  // features Kindle never matches
};

CssFacts extract_facts(std::string_view text);

}  // namespace flintmoor::css
