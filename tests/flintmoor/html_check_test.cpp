/*
 * Feeds small markup strings to html_self_check and compares the whole list of issue texts it
 * returns, where an empty list means the input passed. Issues arrive in a fixed order (HTML parse,
 * corruption scan, tag balance), so expected lists must keep it, and one damaged input can appear
 * under several of them.
 */
#include "markup/html_check.hpp"

#include <gtest/gtest.h>

using flintmoor::html_check::html_self_check;
using Issues = std::vector<std::string>;

TEST(HtmlSelfCheck, CleanTextAndVoidElementsPass) {
    EXPECT_EQ(html_self_check("<html><body><hr/><br/><img src=\"a\"><mbp:pagebreak><p>x</p></body></html>"), Issues{});
    // The upper-case P is closed by a lower-case p, and Guide stays open, yet neither counts as an
    // issue.
    EXPECT_EQ(html_self_check("<?xml version=\"1.0\"?><!DOCTYPE html><P>a<!-- c --></p><Guide><![CDATA[<]]>"), Issues{});
}

TEST(HtmlSelfCheck, ReportsEachKindOfDamage) {
    struct Case {
        std::string text;
        Issues expected;
    };
    // Byte positions count from 0: in the second case the equals sign is byte 8, while the
    // unfinished tag starts at byte 0.
    const std::vector<Case> cases = {
        {"<p>a<hr/ ></p>",
         {"corruption scan: malformed `<hr/` at byte 4: \"<hr/ ></p>\"", "tag balance: mismatched close </p>, expected </hr/>"}},
        {"<p class=\"x>y</p>",
         {"HTML parse: XML parse error at byte 0: unexpected end of input inside a tag",
          "corruption scan: unclosed attribute quote at byte 8: \"=\\\"x>y</p>\"",
          "tag balance: walker parse error at byte 0: unexpected end of input inside a tag"}},
        {"<div><p></div>", {"tag balance: mismatched close </div>, expected </p>"}},
        {"</p>", {"tag balance: close </p> with no matching open"}},
        {"<div><p>", {"tag balance: unclosed tags at EOF: [\"div\", \"p\"]"}},
        {"<p>a</p ><b", {"HTML parse: XML parse error at byte 9: unexpected end of input inside a tag",
                         "tag balance: walker parse error at byte 9: unexpected end of input inside a tag"}},
        {"<p>\xC3(</p>", {"HTML parse: text blob is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3",
                          "tag balance: text blob is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3"}},
        {"<p>\xE6\x97", {"HTML parse: text blob is not valid UTF-8: incomplete utf-8 byte sequence from index 3",
                         "tag balance: text blob is not valid UTF-8: incomplete utf-8 byte sequence from index 3"}},
    };
    for (const auto& c : cases) EXPECT_EQ(html_self_check(c.text), c.expected) << c.text;
}

TEST(HtmlSelfCheck, QuoteWindowIsBounded) {
    std::string text = "<a href=\"" + std::string(5000, 'x');
    auto issues = html_self_check(text);
    // Must stop here on a short list, since issues[1] is read next. Index 0 holds the HTML parse
    // issue for the unfinished tag.
    ASSERT_GE(issues.size(), 2u);
    EXPECT_TRUE(issues[1].starts_with("corruption scan: unclosed attribute quote (no `\"` within 4096 bytes) at byte 7: "))
        << issues[1];
}
