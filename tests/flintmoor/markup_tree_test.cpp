// Walks over deeply nested markup, the nesting estimate taken before HTML parsing, and the parse limits.
#include "markup/css.hpp"
#include "epub_builder.hpp"
#include "markup/markup_tree.hpp"
#include "epub/nav.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace flintmoor;
using flintmoor_test::repeat;

namespace {

// Elements nested `depth` deep, each holding a letter before its child.
std::string nested(std::size_t depth) { return repeat("<d>x", depth) + repeat("</d>", depth); }

}  // namespace

// A walk that called itself for each level would be likely to run out of stack at this depth, so a
// crash here, not a failed expectation, is the sign that recursion has crept in.
TEST(MarkupTree, WalksAndTextOfTreesFarDeeperThanAnyStack) {
    constexpr std::size_t kDepth = 300000;
    pugi::xml_document doc;
    const std::string xml = "<r>" + nested(kDepth) + "<tail>end</tail></r>";
    ASSERT_TRUE(doc.load_buffer(xml.data(), xml.size()));

    EXPECT_EQ(markup_tree::element_depth(doc, 10), 11u);  // stops counting past the limit
    // The extra level is the r element around the 300000 nested ones; the tail element sits beside
    // them and adds nothing.
    EXPECT_EQ(markup_tree::element_depth(doc, kDepth + 10), kDepth + 1);
    EXPECT_TRUE(markup_tree::deeper_than(doc, markup_tree::kMaxContentDepth));
    EXPECT_EQ(markup_tree::inner_text(doc), repeat("x", kDepth) + "end");
    EXPECT_EQ(markup_tree::inner_text(doc.first_child(), "d"), "end");  // skipped elements take their text along
    EXPECT_EQ(std::string(markup_tree::find_element(doc, "tail").child_value()), "end");
    EXPECT_FALSE(markup_tree::find_element(doc, "none"));

    // enter/leave pair up in document order; skipping children skips their leave too.
    std::string trace;
    const std::string small = "<a><b><c/></b><d>t</d></a>";
    pugi::xml_document s;
    ASSERT_TRUE(s.load_buffer(small.data(), small.size()));
    // The walk begins with the children of the node it is given. If the document node itself
    // reached the first callback, it would be turned down as a non-element and the trace would
    // stay empty.
    markup_tree::walk(
        s,
        [&](const pugi::xml_node& n) {
            // Turning down a text node also spares it the leave call, which would otherwise add a
            // bare minus sign to the trace.
            if (n.type() != pugi::node_element) return false;
            trace += std::string("+") + n.name();
            return std::string_view(n.name()) != "b";
        },
        [&](const pugi::xml_node& n) { trace += std::string("-") + n.name(); });
    // b is entered but refused, so neither c nor a closing -b shows up, and the walk goes on with
    // its sibling d.
    EXPECT_EQ(trace, "+a+b+d-d-a");
}

TEST(MarkupTree, NestingEstimateFollowsHowHtmlParsersCloseElements) {
    struct Case {
        const char* what;
        std::string markup;
        std::size_t most;  // the estimate stays at or below this
        std::size_t least;
    };
    // Deep cases must reach at least 1001, one past the content limit of 1000, or the parse would
    // let them through. Flat cases have a low ceiling, so that long ordinary pages with unclosed
    // tags are not taken for deep ones: 5000 unclosed paragraphs count as 2 at most, since each
    // new one closes the last.
    const Case cases[] = {
        {"nested divs", repeat("<div>", 5000), 5000, 1001},
        {"self-closed divs nest in HTML", repeat("<div/>", 5000), 5000, 1001},
        {"unclosed formatting elements", repeat("<font size=2>", 3000), 3000, 1001},
        {"page markers inside paragraphs", repeat("<p>text<span id=\"pg\"/> more</p>", 5000), 3, 1},
        {"paragraphs never closed", repeat("<p>text", 5000), 2, 1},
        {"list items never closed", "<ul>" + repeat("<li>a<li>b", 3000) + "</ul>", 3, 1},
        {"definition terms and data", "<dl>" + repeat("<dt>a<dd>b", 3000) + "</dl>", 3, 1},
        {"table cells and rows never closed", "<table>" + repeat("<tr><td>a<td>b", 3000) + "</table>", 4, 1},
        {"anchors never closed", repeat("<a name=\"n\">x", 4000), 2, 1},
        {"svg shapes", "<svg>" + repeat("<path d=\"M0 0\"/>", 5000) + "</svg>", 2, 1},
        {"block closes an open paragraph", repeat("<p>a<div>b</div>", 3000), 3, 1},
        {"script text is no markup", "<script>" + repeat("if (a <b) x;", 3000) + "</script>", 1, 0},
        {"comments are no markup", "<!--" + repeat("<div>", 3000) + "-->", 0, 0},
        {"end tags close everything opened after them",
         repeat("<div><b><i><u>x</div>", 3000), 4, 4},
    };
    for (const auto& c : cases) {
        const auto scan = markup_tree::scan_markup(c.markup, 1000000, 1000000);
        EXPECT_LE(scan.depth, c.most) << c.what;
        EXPECT_GE(scan.depth, c.least) << c.what;
    }
    // The four are a, b, c and d: the space inside 'x y' starts no new attribute, c counts without
    // a value, and the > inside the quotes does not end the tag.
    EXPECT_EQ(markup_tree::scan_markup("<p a=1 b='x y' c d=\"q>\">", 10, 10).attributes, 4u);
    EXPECT_EQ(markup_tree::scan_markup("<p " + repeat("a ", 5000) + "/>", 10, 100).attributes, 5000u);
}

TEST(MarkupTree, HtmlParsesRefuseDeepNestingAndAttributeFloods) {
    struct Case {
        const char* what;
        std::string html;
        const char* error;  // nullptr: parses
    };
    // The flood repeats one attribute name, so repeats count towards the limit. The 900 open b
    // elements stay under 1000 even with html and body added. The tag soup has 100000 start tags
    // and still parses, because its elements keep closing each other.
    const Case cases[] = {
        {"deep divs", "<html><body>" + repeat("<div>", 200000) + "x</body></html>",
         "doc nests elements deeper than 1000 levels"},
        {"deep self-closed divs", "<body>" + repeat("<div/>", 200000), "doc nests elements deeper than 1000 levels"},
        {"attribute flood", "<p " + repeat("a=v ", 50000) + ">x", "doc has an element with more than 1024 attributes"},
        {"formatting soup just inside the limit", repeat("<b>", 900) + "x", nullptr},
        {"tag soup", repeat("<p>one<li>two<a name=x>three<td>four<span/>", 20000), nullptr},
    };
    for (const auto& c : cases) {
        auto tree = markup_tree::HtmlTree::parse(c.html, "doc");
        if (!c.error) {
            // The message is built only when the expectation fails, so error() is not read from a
            // parse that worked.
            EXPECT_TRUE(tree) << c.what << ": " << tree.error();
            continue;
        }
        ASSERT_FALSE(tree) << c.what;
        EXPECT_EQ(tree.error(), c.error) << c.what;
    }

    // A tree at the limit (html and body around the elements) is walked whole, its text in order.
    auto tree = markup_tree::HtmlTree::parse(repeat("<i>", 998) + "deep", "doc");
    // 998 i elements plus html and body make exactly 1000 levels; the 999 in the last expectation
    // of this test make 1001 and are refused.
    ASSERT_TRUE(tree) << tree.error();
    std::string text;
    std::size_t depth = 0, deepest = 0;
    markup_tree::walk_html(
        tree->output().document,
        [&](const GumboNode* n) {
            if (n->type == GUMBO_NODE_TEXT) text += n->v.text.text;
            // The document node is let through without counting as a level, while other nodes that
            // are not elements are not descended into.
            if (n->type != GUMBO_NODE_ELEMENT) return n->type == GUMBO_NODE_DOCUMENT;
            deepest = std::max(deepest, ++depth);
            return true;
        },
        [&](const GumboNode* n) {
            // Only elements raised the depth, so only they may lower it; an unsigned count taken
            // below zero would wrap round to a huge value.
            if (n->type == GUMBO_NODE_ELEMENT) --depth;
        });
    EXPECT_EQ(text, "deep");
    EXPECT_EQ(deepest, markup_tree::kMaxContentDepth);
    EXPECT_FALSE(markup_tree::HtmlTree::parse(repeat("<i>", 999) + "deeper", "doc"));
}

TEST(MarkupTree, NavigationAndStylesheetsNestedWithoutBound) {
    // A navigation document nested past the limit counts as unreadable; one inside it is read whole.
    auto nav_doc = [](std::size_t depth) {
        // Each step adds two levels, li and ol, so 300 steps come to about 600 and stay inside the
        // limit of 1000.
        return "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\"><body>"
               "<nav epub:type=\"toc\"><ol>" +
               repeat("<li><a href=\"c.xhtml\">x</a><ol>", depth) + repeat("</ol></li>", depth) + "</ol></nav></body></html>";
    };
    EXPECT_TRUE(nav::parse_nav_document(nav_doc(100000), "nav.xhtml").empty());
    const auto entries = nav::parse_nav_document(nav_doc(300), "nav.xhtml");
    ASSERT_EQ(entries.size(), 300u);
    // Entry depth counts from 0, so the innermost of 300 entries is at 299.
    EXPECT_EQ(entries.back().depth, 299);
    auto ncx = [](std::size_t depth) {
        return "<ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\"><navMap>" +
               repeat("<navPoint><navLabel><text>p</text></navLabel><content src=\"c.xhtml\"/>", depth) +
               repeat("</navPoint>", depth) + "</navMap></ncx>";
    };
    EXPECT_TRUE(nav::parse_ncx(ncx(100000), "toc.ncx").empty());
    // An NCX step adds a single level, navPoint, so 400 of them fit as well.
    EXPECT_EQ(nav::parse_ncx(ncx(400), "toc.ncx").size(), 400u);

    // Blocks inside values nest as deep as the text goes; at-rule blocks past the limit are skipped with an error.
    const auto values = css::extract_facts("a{" + repeat("b{", 100000) + repeat("}", 100000) + "}");
    EXPECT_FALSE(values.parse_error);
    const auto unclosed = css::parse_stylesheet("p{color:" + repeat("(", 100000));
    // Each parenthesis left open is reported on its own, and the parser still comes back from
    // 100000 of them.
    EXPECT_GE(unclosed.errors.size(), 100000u);
    const auto media = css::extract_facts(repeat("@media screen{", 100000) + "p{position:fixed}" + repeat("}", 100000));
    ASSERT_TRUE(media.parse_error);
    EXPECT_EQ(*media.parse_error, "blocks nested deeper than 256 levels at line 1");
    // The p rule lies inside the skipped blocks, so its position must not turn up; with 200
    // blocks, under the limit of 256, it does.
    EXPECT_TRUE(media.positions.empty());
    const auto shallow = css::extract_facts(repeat("@media screen{", 200) + "p{position:fixed}" + repeat("}", 200));
    EXPECT_FALSE(shallow.parse_error);
    EXPECT_EQ(shallow.positions.size(), 1u);
}
