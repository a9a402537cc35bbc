/*
 * Compares whole output strings of the dictionary entry clean-up with expected text, so a change
 * in spacing, attribute order or tag case makes a case fail. Small HTML snippets go through
 * normalize_entry_html first. The list tests add numbering and nesting, and the marker and
 * attribute helpers are then called directly. The last test runs the same inputs serially and
 * under tbb::parallel_for, which only agrees if a call's result depends on its input alone.
 */
#include "dict/entry_markup.hpp"

#include <gtest/gtest.h>

#include <tbb/parallel_for.h>

#include <vector>

namespace mobi = flintmoor::mobi;

TEST(NormalizeEntryHtml, Cases) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Whitespace rules differ by place. A space is added between a closing b and an opening i, but
    // none before a closing p, and a line break between two paragraphs vanishes. An inflection
    // block also takes the whitespace after it, so the text around it joins to "ab". No-break
    // spaces are trimmed at the ends of the input but kept inside a paragraph.
    const Case cases[] = {
        {"  plain \t\n text  ", "plain text"},
        {"<idx:entry><idx:orth>cat</idx:orth> a pet</idx:entry>", "cat a pet<hr/><mbp:pagebreak/>"},
        {"<idx:entry name=\"x\" id=\"e1\">\n <idx:orth value=\"cat\">cat</idx:orth>\n"
         "<idx:infl><idx:iform value=\"cats\"/></idx:infl> a pet\n</idx:entry>",
         "cat a pet<hr/><mbp:pagebreak/>"},
        {"<idx:orth>dog<idx:infl>\n<idx:iform name=\"\" value=\"dogs\" />\n</idx:infl></idx:orth>", "dog"},
        {"a<idx:infl></idx:infl> b", "ab"},
        {"<idx:orth value=\"x\"/>word", "word"},
        {"<idx:short> brief </idx:short>", "brief"},
        {"<b>cat</b><i>noun</i>", "<b>cat</b> <i>noun</i>"},
        {"<b>cat</b></p>", "<b>cat</b></p>"},
        {"<big>cat</big><i>n</i>", "<big>cat</big> <i>n</i>"},
        {"<p>x</p><hr/>", "<p>x</p> <hr/>"},
        {"<br/><b>x</b>", "<br/> <b>x</b>"},
        {"<br/><big>x</big>", "<br/> <big>x</big>"},
        {"<p class=\"a\" style='color:red'>x</p>", "<p>x</p>"},
        {"<p CLASS=\"a\">x</p>", "<p CLASS=\"a\">x</p>"},  // case-sensitive
        {"<script type=\"x\">alert(1)</script>ok<SCRIPT src=\"a\"/>", "ok"},
        {"<?xml version=\"1.0\"?>\n<html xmlns:idx=\"u\" xmlns=\"h\"><body>x</body></html>",
         "x"},
        {"<!DOCTYPE html>\n<html><head><title>t</title><style>p{}</style></head><body><p>x</p></body></html>",
         "<head><style>p{}</style><guide></guide></head><p>x</p>"},
        {"<head><title>t</title></head>x", "<head><guide></guide></head>x"},
        {"<HEAD><title>t</title></HEAD>x", "<HEAD><title>t</title></HEAD>x"},  // the guard is case-sensitive
        {"<Body>x</Body>", "<Body>x</Body>"},
        {"<p>\u00A0x\u00A0</p>", "<p>\u00A0x\u00A0</p>"},
        {"\u00A0 x \u3000", "x"},
        {"<p>a</p>\n  <p>b</p>", "<p>a</p><p>b</p>"},
    };
    for (const auto& c : cases) EXPECT_EQ(mobi::normalize_entry_html(c.in), c.out) << c.in;
}

TEST(NormalizeEntryHtml, Lists) {
    struct Case {
        const char* in;
        const char* out;
    };
    const std::string nb3 = "\u00A0\u00A0\u00A0";
    // Decimal lists stay ol elements and get explicit values, counting on from a given one (7,
    // then 8). Letter and roman lists become div elements with the marker written as text, so
    // value 3 gives "c." and the next item "d.". Zero has no letter and leaves a bare dot, while
    // roman falls back to digits. A value too large for 32 bits stays as written.
    const Case cases[] = {
        {"<ol><li>a</li><li>b</li></ol>", "<ol><li value=\"1\">a</li><li value=\"2\">b</li></ol>"},
        {"<ol><li value=\"7\">a</li><li>b</li></ol>", "<ol><li value=\"7\">a</li><li value=\"8\">b</li></ol>"},
        {"<ol type=\"a\"><li>x</li><li>y</li></ol>", "<div><div>a. x</div><div>b. y</div></div>"},
        {"<ol type=\"A\"><li>x</li><li>y</li></ol>", "<div><div>A. x</div><div>B. y</div></div>"},
        {"<OL><LI>x</LI></OL>", "<OL><LI>x</LI></OL>"},  // the guard is case-sensitive
        {"<ol style=\"list-style-type: upper-roman\"><LI>x</LI><LI>y</LI></OL>",
         "<div><div>I. x</div><div>II. y</div></div>"},
        {"<ol type=\"a\"><li value=\"0\">x</li></ol>", "<div><div>. x</div></div>"},
        {"<ol type=\"a\"><li id=\"k\" value='3' title=\"t\">x</li><li>y</li></ol>",
         "<div><div id=\"k\" title=\"t\">c. x</div><div>d. y</div></div>"},
        {"<ol type=\"i\"><li value=\"0\">x</li></ol>", "<div><div>0. x</div></div>"},
        {"<ol type=\"i\"><li value=\"4000\">x</li></ol>", "<div><div>4000. x</div></div>"},
        {"<ol type=\"1\" class=\"c\"><li>x</li></ol>", "<ol type=\"1\"><li value=\"1\">x</li></ol>"},
        {"</ol>", "</ol>"},
        {"<ul class=\"u\"><li>x</li></ul>", "<ul><li>x</li></ul>"},
        {"<li>stray</li>", "<li>stray</li>"},
        {"<ol><li value=\"99999999999\">x</li></ol>", "<ol><li value=\"99999999999\">x</li></ol>"},
    };
    for (const auto& c : cases) EXPECT_EQ(mobi::normalize_entry_html(c.in), c.out) << c.in;

    EXPECT_EQ(mobi::normalize_entry_html("<ol type=\"a\"><li>x<ol type=\"i\"><li>y</li></ol></li></ol>"),
              "<div><div>a. x<div><div>" + nb3 + "i. y</div></div></div></div>");
    // The indent grows with depth: no padding at the top level, three no-break spaces at the
    // second and six at the third. Each level counts with its own style.
    EXPECT_EQ(mobi::normalize_entry_html(
                  "<ol type=\"a\"><li><ol type=\"a\"><li><ol type=\"I\"><li>z</li></ol></li></ol></li></ol>"),
              "<div><div>a. <div><div>" + nb3 + "a. <div><div>" + nb3 + nb3 + "I. z</div></div></div></div></div></div>");
}

TEST(ListMarkers, AlphaAndRoman) {
    // Letters count without a zero digit: 26 is "z", 27 is 1*26+1 or "aa", 702 is 26*26+26 or
    // "zz", and 703 needs a third letter.
    const std::pair<std::uint32_t, const char*> alpha[] = {{0, ""},    {1, "a"},    {26, "z"},  {27, "aa"},
                                                           {28, "ab"}, {702, "zz"}, {703, "aaa"}};
    for (auto [n, s] : alpha) EXPECT_EQ(mobi::alpha_list_marker(n, false), s) << n;
    EXPECT_EQ(mobi::alpha_list_marker(28, true), "AB");
    const std::pair<std::uint32_t, const char*> roman[] = {{0, "0"},     {1, "i"},       {4, "iv"},          {9, "ix"},
                                                           {14, "xiv"},  {40, "xl"},     {1994, "mcmxciv"},  {3999, "mmmcmxcix"},
                                                           {4000, "4000"}};
    for (auto [n, s] : roman) EXPECT_EQ(mobi::roman_list_marker(n, false), s) << n;
    EXPECT_EQ(mobi::roman_list_marker(14, true), "XIV");
    EXPECT_EQ(mobi::list_style_code("LOWER-Latin"), 1);
    EXPECT_EQ(mobi::list_style_code("upper-alpha"), 2);
    EXPECT_EQ(mobi::list_style_code("I"), 4);
    EXPECT_EQ(mobi::list_style_code("decimal"), 0);
    EXPECT_EQ(mobi::list_style_code("1"), 0);
    EXPECT_EQ(mobi::strip_style_class_attrs(" id=\"a\" STYLE=\"x\" class='y'"), " id=\"a\"");
    // The space goes in only when the next tag is not a closing one, so the b closed before the
    // closing p gets none. The lone bracket at the end counts as an opening tag.
    EXPECT_EQ(mobi::space_after_closing_tag("</b><i></b></p></b><", "</b>"), "</b> <i></b></p></b> <");
}

TEST(NormalizeEntryHtml, SameResultOnManyThreads) {
    std::vector<std::string> inputs;
    for (int i = 0; i < 400; ++i)
        inputs.push_back("<idx:entry><idx:orth>w" + std::to_string(i) +
                         "</idx:orth><ol type=\"a\"><li>x</li><li>y</li></ol></idx:entry>");
    // Sized before the parallel loop so that each index writes its own element. Growing the vector
    // inside the loop would be a data race.
    std::vector<std::string> serial, parallel(inputs.size());
    for (const auto& in : inputs) serial.push_back(mobi::normalize_entry_html(in));
    tbb::parallel_for(std::size_t{0}, inputs.size(), [&](std::size_t i) { parallel[i] = mobi::normalize_entry_html(inputs[i]); });
    EXPECT_EQ(serial, parallel);
}
