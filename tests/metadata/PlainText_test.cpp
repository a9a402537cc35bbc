/*
 * Feeds HTML fragments to PlainText::from and compares the text that comes out, covering tags,
 * white space, entities and malformed markup.
 */
#include <gtest/gtest.h>

#include "Metadata/PlainText.hpp"

using tomery::metadata::PlainText;

TEST(PlainText, Conversions) {
    struct Case {
        const char* html;
        const char* text;
    };
    // Entities are decoded once, so "&amp;lt;" ends as "&lt;". Numbers that are no character stay
    // as written: D800 is a surrogate, and 1114112 is 0x110000, one past the last code point.
    // Names match in exact case, with "&Amp;" accepted but "&AElig;" left alone. A "<" without a
    // closing ">" is ordinary text.
    const Case cases[] = {
        // No "<" and no "&": unchanged, not even trimmed.
        {"  two  spaces\n\nand lines  ", "  two  spaces\n\nand lines  "},
        {"<p>One</p><br class=\"x\"/><p>Two</p>", "One\nTwo"},
        {"<P>One</P>\n\n  <DIV>Two</Div><li>Three</LI>", "One\nTwo\nThree"},
        {"a\t\t b <b>c</b>", "a b c"},
        {"a  \n\t  b<br>", "a\nb"},
        {"&copy; 2020", "\u00A9 2020"},
        {"a&nbsp;&nbsp; b<i></i>", "a b"},
        {"co&shy;op", "coop"},
        {"&#8212;&#x2014;&#X2014;", "\u2014\u2014\u2014"},
        {"&#xD800; &#1114112; &#x110000; &#99999999999;", "&#xD800; &#1114112; &#x110000; &#99999999999;"},
        {"&alpha; &; &#; &#x;", "&alpha; &; &#; &#x;"},
        {"&Eacute;t&Eacute; &Amp; &AElig;", "\u00C9t\u00C9 & &AElig;"},
        {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
        {"&amp;lt;", "&lt;"},
        {"<style>p { color: red }</style>Text", "p { color: red }Text"},
        {"<pre>x</pre>y", "x\ny"},  // </pre starts like </p
        {"a < b <br>c", "a < b\nc"},
        {"<>x<>", "<>x<>"},
        {"x<b", "x<b"},
        {" <p> padded </p> ", "padded"},
        {"a&b<i>c</i>", "a&bc"},
    };
    for (const auto& c : cases) EXPECT_EQ(PlainText::from(c.html), c.text) << c.html;
}
