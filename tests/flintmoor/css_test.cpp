// The CSS tokenizer, the rule parser on top of it, and the stylesheet facts.
#include <gtest/gtest.h>

#include "markup/css.hpp"

using namespace flintmoor::css;

namespace {

// Reduces tokenize() to its sequence of types. Whitespace is dropped so the tables can space their
// input freely, but EndOfFile stays, so every expected list must end with it.
std::vector<TokenType> types(std::string_view text) {
    std::vector<TokenType> out;
    for (const auto& t : tokenize(text)) {
        if (t.type != TokenType::Whitespace) out.push_back(t.type);
    }
    return out;
}

}  // namespace

TEST(CssTokenizer, TokenKinds) {
    using T = TokenType;
    struct Case {
        std::string_view text;
        std::vector<T> expected;
    };
    // Signs belong to the number, so "-3 +.5" gives two Number tokens and no Delim. An unquoted
    // url(a.png) is one Url token, while a quoted argument makes url( an ordinary Function
    // followed by String and RightParen. A raw line break ends 'abc as BadString, and scanning
    // resumes with x as an Ident.
    const Case cases[] = {
        {"a{color:red}", {T::Ident, T::LeftCurly, T::Ident, T::Colon, T::Ident, T::RightCurly, T::EndOfFile}},
        {"@media (hover){}", {T::AtKeyword, T::LeftParen, T::Ident, T::RightParen, T::LeftCurly, T::RightCurly, T::EndOfFile}},
        {"#id .c", {T::Hash, T::Delim, T::Ident, T::EndOfFile}},
        {"1.5em 50% -3 +.5", {T::Dimension, T::Percentage, T::Number, T::Number, T::EndOfFile}},
        {"url(a.png) url( \"b.png\" )", {T::Url, T::Function, T::String, T::RightParen, T::EndOfFile}},
        {"url(a b)", {T::BadUrl, T::EndOfFile}},
        {"'abc\nx", {T::BadString, T::Ident, T::EndOfFile}},
        {"<!-- a -->", {T::CDO, T::Ident, T::CDC, T::EndOfFile}},
        {"/* c */x/**/y", {T::Ident, T::Ident, T::EndOfFile}},
        {"--custom -x \\41 b", {T::Ident, T::Ident, T::Ident, T::EndOfFile}},  // the escape eats one space
        {"rgb(1,2)", {T::Function, T::Number, T::Comma, T::Number, T::RightParen, T::EndOfFile}},
    };
    // Whole vectors are compared, so a missing or extra token fails the row. EXPECT lets the
    // remaining rows run, and the streamed text names the row that failed.
    for (const auto& c : cases) EXPECT_EQ(types(c.text), c.expected) << c.text;
}

TEST(CssTokenizer, ValuesLinesAndOffsets) {
    const auto tokens = tokenize("a{\r\n  margin: -1.5em;\n  content: \"\\41 b\";}\n@import url(x\\).css);");
    ASSERT_GE(tokens.size(), 10u);
    EXPECT_EQ(tokens[0].value, "a");
    // Returns a copy of the first token of the type, or a default Token if there is none, so a
    // missing token shows up as failed value checks.
    const auto find = [&](TokenType t) {
        for (const auto& tok : tokens)
            if (tok.type == t) return tok;
        return Token{};
    };
    const Token dim = find(TokenType::Dimension);
    // -1.5 has an exact binary form, so comparing for equality is sound here.
    EXPECT_EQ(dim.number, -1.5);
    EXPECT_EQ(dim.unit, "em");
    EXPECT_EQ(dim.line, 2u);
    const Token str = find(TokenType::String);
    EXPECT_EQ(str.value, "Ab");
    EXPECT_EQ(str.line, 3u);
    const Token url = find(TokenType::Url);
    // The escaped parenthesis is part of the address; only the unescaped one after "css" closes
    // the url.
    EXPECT_EQ(url.value, "x).css");
    EXPECT_EQ(url.line, 4u);
    // Offsets point into the original bytes.
    const std::string text = "p { color: red }";
    // begin and end form a half-open byte range: "color" starts at byte 4 and ends at 9, so the
    // length is end - begin = 5.
    for (const auto& t : tokenize(text)) {
        if (t.type == TokenType::Ident && t.value == "color") {
            EXPECT_EQ(text.substr(t.begin, t.end - t.begin), "color");
        }
    }
}

TEST(CssTokenizer, MalformedInputNeverFails) {
    std::vector<ParseError> errors;
    // The unclosed comment is reported through the optional error list; the call itself still
    // returns normally.
    tokenize("/* open", &errors);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "unterminated comment");
    errors.clear();
    // The explicit length 6 is needed because the third byte is NUL, where a plain C string would
    // stop. The input ends in a lone backslash, an escape with nothing after it, and the token
    // list must still be closed by EndOfFile.
    const auto tokens = tokenize(std::string("\xFF\xFE\0a{\\", 6), &errors);
    EXPECT_EQ(tokens.back().type, TokenType::EndOfFile);
}

// Invalid UTF-8 is decoded as the Encoding Standard decodes it: one U+FFFD for each maximal invalid subpart.
TEST(CssTokenizer, InvalidUtf8BecomesOneReplacementPerMaximalSubpart) {
    // E2 82 is a valid start of a three-byte sequence, so the two bytes together become one
    // U+FFFD. In ED A0 80 the second byte may not follow ED, so no two bytes belong together and
    // each becomes its own U+FFFD.
    const struct {
        std::string bytes;
        std::string ident;
    } cases[] = {
        {"a\xE2\x82z", "a\uFFFDz"},          // a sequence cut short by an ASCII letter
        {"a\xF0\x9F\x98z", "a\uFFFDz"},     // three of four bytes
        {"a\x80\x80z", "a\uFFFD\uFFFDz"},   // lone continuation bytes, one each
        {"a\xC0\xAFz", "a\uFFFD\uFFFDz"},   // an overlong lead is no lead
        {"a\xED\xA0\x80z", "a\uFFFD\uFFFD\uFFFDz"},  // a surrogate
        {"a\xE2\x82", "a\uFFFD"},            // cut short by the end
    };
    for (const auto& c : cases) {
        const auto tokens = tokenize(c.bytes);
        // Exactly the Ident and EndOfFile: U+FFFD counts as a name character, so the replacement
        // must not split the identifier.
        ASSERT_EQ(tokens.size(), 2u) << c.ident;
        EXPECT_EQ(tokens[0].type, TokenType::Ident);
        EXPECT_EQ(tokens[0].value, c.ident);
        // The end offset counts source bytes, not decoded ones. In the first row the source has 4
        // bytes, while the decoded value takes 5 in UTF-8.
        EXPECT_EQ(tokens[0].end, c.bytes.size());
    }
}

TEST(CssParser, RulesDeclarationsAndMedia) {
    const auto sheet = parse_stylesheet(
        "@charset \"utf-8\";\nh1, h2 { margin : 0 auto !important; color: red }\n"
        "@media screen and (min-width: 10em) { p.x { text-indent: 1em; } }\n");
    EXPECT_TRUE(sheet.errors.empty());
    ASSERT_EQ(sheet.rules.size(), 2u);
    EXPECT_EQ(sheet.rules[0].selector, "h1, h2");
    ASSERT_EQ(sheet.rules[0].declarations.size(), 2u);
    EXPECT_EQ(sheet.rules[0].declarations[0].name, "margin");
    // The value is trimmed and loses its "!important", which is kept only as the flag checked
    // next.
    EXPECT_EQ(sheet.rules[0].declarations[0].value, "0 auto");
    EXPECT_TRUE(sheet.rules[0].declarations[0].important);
    EXPECT_EQ(sheet.rules[1].selector, "p.x");
    // Rules nested in @media land in the same flat list as top-level rules; the enclosing
    // condition is carried in each rule's media list.
    ASSERT_EQ(sheet.rules[1].media.size(), 1u);
    EXPECT_EQ(sheet.rules[1].media[0], "screen and (min-width: 10em)");
    EXPECT_EQ(sheet.rules[1].line, 3u);
    // The input has two at-rules, @charset and @media, so a @media is recorded here as well as
    // having its inner rules listed above.
    ASSERT_EQ(sheet.at_rules.size(), 2u);
    EXPECT_EQ(sheet.at_rules[0].name, "charset");
}

TEST(CssFacts, FactsOfAStylesheet) {
    const auto facts = extract_facts(
        "@import url(\"other.css\");\n"          // 1
        "@import 'http://x/y.css';\n"             // 2
        "@namespace epub url(http://www.idpf.org/2007/ops);\n"  // 3
        "div { position: sticky; background: url(../img/bg.png) }\n"  // 4
        "@font-face { font-family: F;\n"         // 5
        "  src: url(fonts/f.otf) format('opentype'), local(F); }\n"  // 6
        "@font-face { font-family: G; }\n"       // 7
        "@media (hover: hover) and (prefers-color-scheme: dark) { a { position: relative } }\n"  // 8
        "p { position: ABSOLUTE; }\n");          // 9
    EXPECT_FALSE(facts.parse_error);
    using P = std::vector<std::pair<std::uint32_t, std::string>>;
    EXPECT_EQ(facts.imports, (P{{1, "other.css"}, {2, "http://x/y.css"}}));
    EXPECT_EQ(facts.namespace_lines, (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(facts.positions, (P{{4, "sticky"}, {9, "absolute"}}));
    // Only the background image is listed here: import, namespace and font addresses are kept out
    // of urls.
    EXPECT_EQ(facts.urls, (P{{4, "../img/bg.png"}}));
    ASSERT_EQ(facts.font_faces.size(), 2u);
    // Each src has the line of its own url, 6, while the face has the line of its at-rule, 5. The
    // local() source is not listed.
    EXPECT_EQ(facts.font_faces[0].srcs, (P{{6, "fonts/f.otf"}}));
    EXPECT_FALSE(facts.font_faces[0].has_no_src);
    EXPECT_EQ(facts.font_faces[0].line, 5u);
    EXPECT_TRUE(facts.font_faces[1].has_no_src);
    EXPECT_EQ(facts.media_features, (P{{8, "hover"}, {8, "prefers-color-scheme"}}));
}

TEST(CssFacts, ParseErrors) {
    const struct {
        std::string_view css;
        std::string_view error;
    } cases[] = {
        {"p { color: red; }\n/* never closed", "unterminated comment at line 2"},
        {"p { content: 'a\nb' }", "line break inside a string at line 1"},
        {"p { color: red;\n", "unclosed block at line 1"},
        {"p { color: red; }\n}\n", "unexpected '}' at line 2"},
        {"p { background: url(a b) }", "white space inside url() at line 1"},
    };
    for (const auto& c : cases) {
        const auto facts = extract_facts(c.css);
        ASSERT_TRUE(facts.parse_error) << c.css;
        EXPECT_EQ(*facts.parse_error, c.error);
    }
    // An empty stylesheet is valid, and so are nested blocks and an empty rule with no final line
    // break.
    EXPECT_FALSE(extract_facts("").parse_error);
    EXPECT_FALSE(extract_facts("@media print { p { a: b } }\np{}").parse_error);
}
