/*
 * Checks how dictionary CSS turns into inline markup. Simple element rules move out of the style
 * sheet into an ElementStyleMap that the caller owns, and the CSS they leave behind is returned.
 * The filled map then decides which b, i, u and font tags wrap an element's content, and entry
 * rendering combines that with link placeholders. The map is kept between calls, so later rules
 * add to it.
 */
#include "dict/dict_css.hpp"

#include <gtest/gtest.h>

namespace dc = flintmoor::dict_css;

TEST(DictCss, TypeSelectorsAndDeclarations) {
    EXPECT_EQ(dc::parse_type_selector(" P "), "p");
    EXPECT_EQ(dc::parse_type_selector("idx\\:orth"), "idx:orth");
    EXPECT_EQ(dc::parse_type_selector("h5"), "h5");
    // Only a lone element name passes: a digit may follow the first letter, as in h5, but may not
    // lead, and a backslash needs a character after it.
    for (const char* bad : {"p.note", "div p", "*", ".x", "", "  ", "5p", "p\\", "#id", "a:hover"})
        EXPECT_EQ(dc::parse_type_selector(bad), std::nullopt) << bad;
    auto d = dc::parse_declaration("  Font-Weight : bold ");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->name, "font-weight");
    EXPECT_EQ(d->value, "bold");
    // The name is trimmed and lower-cased and the value trimmed, but raw keeps the input byte for
    // byte.
    EXPECT_EQ(d->raw, "  Font-Weight : bold ");
    EXPECT_FALSE(dc::parse_declaration("no colon"));
}

TEST(DictCss, FontSizeLevels) {
    // An empty optional means the size gives no level. Percentages and em share one scale: 50% and
    // .5em both give -3. Sizes close to normal, such as 110%, give none, and neither does 12pt.
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"120%", 1},     {"110%", {}},     {"150%", 2},   {"200%", 3},     {"0.8em", -1},  {"50%", -3},
        {"12pt", {}},    {"1.15em", 1},    {"0.85em", -1}, {"0.7rem", -2}, {"1em", {}},    {"LARGE", 1},
        {"larger", 1},   {"x-large", 2},   {"xx-large", 3}, {"small", -1}, {"smaller", -1}, {"x-small", -2},
        {"xx-small", -3}, {"medium", {}},  {"abc%", {}},   {"+1.5em", 2},  {".5em", -3},   {"2.0EM", 3},
    };
    for (auto [value, level] : cases) {
        auto got = dc::font_size_level(value);
        if (level) EXPECT_EQ(got, *level) << value;
        else EXPECT_FALSE(got.has_value()) << value;
    }
}

TEST(DictCss, AbsorbsSimpleElementRules) {
    dc::ElementStyleMap styles;
    std::string css = dc::absorb_element_rules(
        "b, strong { font-weight: bold; color: red }\np.note { font-weight: bold }\n"
        "i { font-style: italic }\nh5 { font-size: 120%; font-weight: 500 }\nu{text-decoration: underline overline}",
        styles);
    // The i and u rules held nothing else and vanish whole. Weight 500 is not bold, so it stays in
    // the sheet, and p.note is not a plain element name, so its rule is copied unchanged.
    EXPECT_EQ(css, "b, strong { color: red ;}\np.note { font-weight: bold }\nh5 { font-weight: 500 ;}");
    EXPECT_EQ(styles.size(), 5u);
    EXPECT_TRUE(styles["b"].bold);
    EXPECT_TRUE(styles["strong"].bold);
    EXPECT_TRUE(styles["i"].italic);
    EXPECT_TRUE(styles["h5"].has_size);
    EXPECT_EQ(styles["h5"].size_level, 1);
    EXPECT_FALSE(styles["h5"].bold);
    EXPECT_TRUE(styles["u"].underline);

    // A later rule adds to what a name has; a later size replaces the level.
    dc::absorb_element_rules("h5 { font-weight: 700; font-size: 50% }", styles);
    EXPECT_TRUE(styles["h5"].bold);
    EXPECT_EQ(styles["h5"].size_level, -3);
}

TEST(DictCss, NestedAtRulesCommentsAndStringsSurvive) {
    dc::ElementStyleMap styles;
    const std::string media = "@media screen and (min-width: 10em) { p { font-weight: bold } .x { color: blue } }";
    std::string css = dc::absorb_element_rules("@charset \"utf-8\";\n" + media +
                                                   "\n/* b { } */ b { content: \"a;b}\"; font-weight: bold }",
                                               styles);
    // The braces in the comment and the semicolon and brace in the quoted string must not end
    // anything; only the font-weight declaration goes.
    EXPECT_EQ(css, "@charset \"utf-8\";\n" + media + "\n/* b { } */ b { content: \"a;b}\";}");
    EXPECT_TRUE(styles["b"].bold);
    EXPECT_FALSE(styles.contains("p"));  // rules inside @media are not absorbed

    std::string unclosed = dc::absorb_element_rules("p { color: red", styles);
    EXPECT_EQ(unclosed, "p { color: red;}");
}

TEST(DictCss, HeadStylesDropAbsorbedElements) {
    dc::ElementStyleMap styles;
    std::string out = dc::rewrite_head_styles(
        "<style type=\"text/css\">b { font-weight: bold }</style><STYLE>p { color: red }</STYLE>x<style>", styles);
    // A style element left with no rules disappears with its tags, and one that is never closed is
    // copied as it stands.
    EXPECT_EQ(out, "<STYLE>p { color: red ;}</style>x<style>");
    EXPECT_TRUE(styles["b"].bold);
}

TEST(DictCss, AppliesElementStyles) {
    dc::ElementStyleMap styles;
    // The values are has_size, size_level, bold, italic and underline, in that order.
    styles["idx:orth"] = {false, 0, true, false, false};
    styles["span"] = {true, 2, false, true, true};
    styles["br"] = {false, 0, true, false, false};
    // The lower-case key matches SPAN too; br has no content to wrap, so its bold adds nothing.
    EXPECT_EQ(dc::apply_element_styles("<idx:orth value=\"a\">cat</idx:orth> <SPAN>x<br/></span>", styles),
              "<idx:orth value=\"a\"><b>cat</b></idx:orth> <SPAN><font size=\"+2\"><i><u>x<br/></u></i></font></span>");
    EXPECT_EQ(dc::apply_element_styles("<span>open <i>x", styles), "<span><font size=\"+2\"><i><u>open <i>x</u></i></font>");
    // The closing p also ends the open span, so the wrappers close before it and the tags stay
    // nested.
    EXPECT_EQ(dc::apply_element_styles("<p><span>a</p>b", styles), "<p><span><font size=\"+2\"><i><u>a</u></i></font></p>b");
}

TEST(DictCss, RendersEntriesWithLinks) {
    dc::ElementStyleMap styles;
    styles["idx:orth"] = {false, 0, true, false, false};
    std::map<std::string, std::size_t> files = {{"text/a.xhtml", 0}, {"text/b.xhtml", 1}};
    dc::HrefRewriter rewrite = dc::file_index_rewriter(files);
    // Entry 0 lies in document 1, text/b.xhtml, so the relative a.xhtml resolves to text/a.xhtml,
    // which is document 0.
    std::vector<std::uint64_t> docs = {1};
    std::vector<std::string> hrefs = {"text/a.xhtml", "text/b.xhtml"};
    dc::RenderContext context{styles, docs, hrefs, rewrite};
    auto out = dc::render_entry(0,
                                "<idx:entry><idx:orth>cat</idx:orth> see <a href=\"a.xhtml#hw_dog\">dog</a>, "
                                "<a href=\"a.xhtml\">a</a>, <a href=\"http://x.org/\">web</a></idx:entry>",
                                context);
    EXPECT_EQ(out.text, "<b>cat</b> see <a filepos=XXXXXXXXXX>dog</a>, <a filepos=XXXXXXXXXX>a</a>, "
                        "<a href=\"http://x.org/\">web</a><hr/><mbp:pagebreak/>");
    // There is one reference per placeholder, in text order; the web link gets neither.
    ASSERT_EQ(out.references.size(), 2u);
    EXPECT_EQ(out.references[0].document, 0u);
    EXPECT_EQ(std::get<std::string>(out.references[0].target), "hw_dog");
    EXPECT_TRUE(std::holds_alternative<flintmoor::mobi::CrossReference::WholeDocument>(out.references[1].target));
}
