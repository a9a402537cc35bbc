/*
 * Builds a small dictionary on disk and in memory and checks the single HTML text made from it.
 * The fixture supplies documents, entries, lead-ins, tails and navigation targets; preparation
 * joins them, and lay_out carries the result on through padding, entry location, link patching and
 * NCX collection. Those later steps work on byte offsets, so their order matters. Other tests
 * compare one thread with many, count sections under the Kindle limits and try the small text
 * helpers.
 */
#include "dict/dict_html.hpp"
#include "dict/dict_layout.hpp"
#include "epub/links.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

namespace mobi = flintmoor::mobi;

namespace {

struct Collect {
    std::string all;
    mobi::MessageSink sink() {
        // The sink keeps a pointer to this object, so the Collect must stay in place for as long
        // as the sink is used.
        return [this](std::string_view s) { all.append(s); };
    }
};

// A small dictionary: two entry documents in Text/, a stylesheet in Styles/, one front-matter document.
struct Fixture {
    // Serves as base_dir, so the href Styles/dict.css is found on disk below it.
    testsupport::TempDir dir;
    std::vector<std::string> documents;
    std::vector<std::string> hrefs;
    std::vector<std::string> entry_html;
    std::vector<std::string> headwords;
    std::vector<mobi::DictionaryEntryInput> entries;
    // Runs parallel to entries: element i is the index in documents of the document that holds
    // entry i. lead_ins is parallel too.
    std::vector<std::uint64_t> entry_documents;
    std::vector<std::string> lead_ins;
    std::vector<mobi::DocumentTail> tails;
    std::vector<mobi::NcxTarget> ncx;

    Fixture() {
        std::filesystem::create_directories(dir / "Styles");
        // One rule of each kind: the b rule can be absorbed into element styles, while the class
        // rule has to stay in the sheet.
        testsupport::writeFile(dir / "Styles" / "dict.css", "b { font-weight: bold } .def { color: gray }");
        const std::string head =
            "<?xml version=\"1.0\"?><html xmlns:idx=\"x\"><head><title>t</title>"
            "<link rel=\"stylesheet\" href=\"../Styles/dict.css\"/><link rel=\"stylesheet\" href=\"kindle:flow:1\"/>"
            "<style>h5 { font-size: 150% } .hw { color: red }</style></head><body>";
        documents.push_back("<html><head><title>front</title></head><body><p id=\"top\">Front matter, see "
                            "<a href=\"a.xhtml#hw_cat\">cat</a>.</p></body></html>");
        // The entries here are repeated in entry_html, and the markup around them in lead_ins and
        // tails, so a change to one needs the same change in the others.
        documents.push_back(head + "<h1>A</h1>\n<idx:entry id=\"e-cat\"><h5><idx:orth>cat</idx:orth></h5> a pet, "
                                   "see <a href=\"b.xhtml#dog\">dog</a></idx:entry>\n<p id=\"mid\">between</p>"
                                   "<idx:entry><h5><idx:orth>cow</idx:orth></h5> milk</idx:entry><p id=\"end\">end</p>"
                                   "</body></html>");
        documents.push_back(head + "<idx:entry name=\"dog\"><h5><idx:orth>dog</idx:orth></h5> barks <span "
                                   "id=\"bark\">woof</span></idx:entry></body></html>");
        hrefs = {"Text/front.xhtml", "Text/a.xhtml", "Text/b.xhtml"};
        entry_html = {"<idx:entry id=\"e-cat\"><h5><idx:orth>cat</idx:orth></h5> a pet, see <a "
                      "href=\"b.xhtml#dog\">dog</a></idx:entry>",
                      "<idx:entry><h5><idx:orth>cow</idx:orth></h5> milk</idx:entry>",
                      "<idx:entry name=\"dog\"><h5><idx:orth>dog</idx:orth></h5> barks <span "
                      "id=\"bark\">woof</span></idx:entry>"};
        headwords = {"cat", "cow", "dog"};
        for (std::size_t i = 0; i < 3; ++i) entries.push_back({headwords[i], entry_html[i]});
        entry_documents = {1, 1, 2};
        // The markup in front of each entry since the body began or the previous entry ended. It
        // is empty for dog, whose entry opens its body.
        lead_ins = {"<h1>A</h1>\n", "\n<p id=\"mid\">between</p>", ""};
        // What follows the last entry of a document, with that document's index.
        tails = {{"<p id=\"end\">end</p>", 1}, {"", 2}};
        // The position in this list is the anchor number. No element has the id hw_dog, so that
        // target has to be found through the dog entry itself. The last one names a file that is
        // not in hrefs, so six of the seven can resolve.
        ncx = {{"Text/front.xhtml", std::nullopt}, {"Text/a.xhtml", std::nullopt}, {"Text/a.xhtml", "mid"},
               {"Text/b.xhtml", "hw_dog"},          {"Text/b.xhtml", "bark"},       {"Text/a.xhtml", "end"},
               {"Text/missing.xhtml", std::nullopt}};
    }

    // Tests that change the fixture do so before calling this, and keep the fixture alive while
    // they use the result.
    mobi::DictionaryHtmlInput input() const {
        mobi::DictionaryHtmlInput in;
        in.base_dir = dir.path();
        in.documents = documents;
        in.document_hrefs = hrefs;
        in.entries = entries;
        in.entry_documents = entry_documents;
        in.lead_ins = lead_ins;
        in.tails = tails;
        // Documents 1 and 2 hold entries; document 0 is left out and is therefore laid out as a
        // front-matter body.
        in.entry_document_set = {1, 2};
        in.ncx_targets = ncx;
        return in;
    }
};

// What one run produces, messages included, so that two runs can be compared field by field.
struct Laid {
    std::string text;
    std::vector<mobi::EntryPosition> positions;
    std::vector<mobi::NcxRecord> ncx;
    std::string messages;
};

Laid lay_out(const Fixture& f) {
    Collect log;
    mobi::DictionaryHtml html = mobi::prepare_dictionary_html(f.input(), log.sink());
    // The guide grows the text, and padding then moves it, so the guide's offset can be written
    // only after both. Entries are located after that, when nothing shifts the bytes any more.
    std::string text = mobi::fill_guide_reference(html.text);
    text = mobi::pad_record_boundaries(text);
    mobi::finalize_guide_reference(text);
    // The default options leave strict mode off, so entries that are missing are reported and the
    // result still holds positions.
    auto positions = mobi::locate_entries(text, f.headwords, html.lead_ins, html.entry_prefixes, {}, log.sink());
    std::vector<mobi::EntryRef> refs;
    // The resolver needs the source markup because the idx:entry tags, with their id and name, are
    // gone from the rendered text.
    for (std::size_t i = 0; i < f.entries.size(); ++i) refs.push_back({f.headwords[i], f.entry_html[i]});
    text = mobi::resolve_cross_references(text, refs, *positions, f.entry_documents, html.cross_references,
                                          flintmoor::links::collect_anchor_ids, log.sink());
    std::vector<mobi::NavigationLabel> nav;
    // Label k belongs to anchor k, so there is one label for each target, even for the one that
    // cannot resolve.
    for (std::size_t k = 0; k < f.ncx.size(); ++k) nav.push_back({"n" + std::to_string(k), 0});
    auto records = mobi::collect_ncx_records(text, nav, log.sink());
    return {text, *positions, records, log.all};
}

}  // namespace

TEST(PrepareDictionaryHtml, BuildsOneDocument) {
    Fixture f;
    Collect log;
    mobi::DictionaryHtml html = mobi::prepare_dictionary_html(f.input(), log.sink());
    const std::string& t = html.text;
    // The head style element gives up its h5 rule (h5 grows); the linked sheet keeps its class rule.
    EXPECT_TRUE(t.starts_with("<html><head><style> .hw { color: red }</style><style type=\"text/css\"> .def { color: "
                              "gray }</style><guide></guide></head><body>"))
        << t;
    EXPECT_TRUE(t.ends_with("  <mbp:pagebreak/></body></html>"));
    // Both entry documents link the sheet and carry the same style element: each goes in once.
    EXPECT_EQ(t.find(".def"), t.rfind(".def"));
    // First and last find agree when there is a single hit; the check on the opening of the text
    // shows that there is one.
    EXPECT_EQ(t.find(".hw"), t.rfind(".hw"));
    EXPECT_EQ(t.find("kindle:"), std::string::npos);
    // The front matter is a body, followed by a page break and the entries.
    EXPECT_NE(t.find(mobi::ncx_anchor(0) + "<p id=\"top\">Front matter, see <a filepos=XXXXXXXXXX>cat</a>.</p>"
                                           "<mbp:pagebreak/>"),
              std::string::npos)
        << t;
    // Element styles: h5 grows, b absorbed from the linked stylesheet (there is no b in the entries).
    EXPECT_NE(t.find(mobi::ncx_anchor(1) + "<h1>A</h1><h5><font size=\"+2\">cat</font></h5> a pet, see "
                                           "<a filepos=XXXXXXXXXX>dog</a><hr/><mbp:pagebreak/>"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find(mobi::ncx_anchor(2) + "<p id=\"mid\">between</p>"), std::string::npos);
    // Target 3 sits at the start of the dog entry. Target 4 points at an id within it, so its
    // anchor goes inside the entry, just ahead of the span.
    EXPECT_NE(t.find(mobi::ncx_anchor(3) + "<h5><font size=\"+2\">dog</font></h5> barks " + mobi::ncx_anchor(4) +
                     "<span id=\"bark\">"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find(mobi::ncx_anchor(5) + "<p id=\"end\">end</p>"), std::string::npos);
    // The target in the unknown file gets no anchor. Preparation says nothing about it, as the
    // empty log below shows; the message comes when the NCX records are collected.
    EXPECT_EQ(t.find(mobi::ncx_anchor(6)), std::string::npos);
    // References stand in the order of their placeholders: the front matter's link to cat first,
    // then the cat entry's link to dog. The document index is that of the target, not of the page
    // with the link.
    ASSERT_EQ(html.cross_references.size(), 2u);
    EXPECT_EQ(html.cross_references[0].document, 1u);
    EXPECT_EQ(std::get<std::string>(html.cross_references[0].target), "hw_cat");
    EXPECT_EQ(std::get<std::string>(html.cross_references[1].target), "dog");
    ASSERT_EQ(html.entry_prefixes.size(), 3u);
    // The prefix is the start of the rendered entry, cut after 48 bytes here and so in the middle
    // of the page break tag.
    EXPECT_EQ(html.entry_prefixes[1], "<h5><font size=\"+2\">cow</font></h5> milk<hr/><mb");
    // The lead-in is given as it appears in the text, with the NCX anchor added and the leading
    // newline dropped, so that it can be matched there.
    EXPECT_EQ(html.lead_ins[1], mobi::ncx_anchor(2) + "<p id=\"mid\">between</p>");
    EXPECT_EQ(log.all, "");
}

TEST(PrepareDictionaryHtml, LaysOutTheSameBytesOnOneAndManyThreads) {
    Fixture f;
    // Enough entries for several records and parallel chunks.
    for (int i = 0; i < 3000; ++i) {
        f.headwords.push_back("word" + std::to_string(i));
        // Lengths from 0 to 96 and characters of two, three and four bytes make the record seams
        // fall at many different places.
        f.entry_html.push_back("<idx:entry><h5><idx:orth>word" + std::to_string(i) + "</idx:orth></h5> meaning " +
                               std::string(static_cast<std::size_t>(i % 97), 'x') + " é€😀</idx:entry>");
        f.entry_documents.push_back(2);
        f.lead_ins.push_back(i % 5 == 0 ? "<p>section</p>" : "");
    }
    // The strings have been added to and may have moved, so the entries are built afresh from both
    // vectors.
    f.entries.clear();
    for (std::size_t i = 0; i < f.headwords.size(); ++i) f.entries.push_back({f.headwords[i], f.entry_html[i]});
    Laid one, many;
    {
        // The limit lasts only as long as this object, so the second run, outside the block, is
        // back at the default parallelism.
        tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
        one = lay_out(f);
    }
    many = lay_out(f);
    EXPECT_EQ(one.text, many.text);
    EXPECT_EQ(one.positions, many.positions);
    EXPECT_EQ(one.ncx, many.ncx);
    EXPECT_EQ(one.messages, many.messages);
    // Every entry was found where its headword is, both cross-references resolved, the guide points at a <b>.
    for (std::size_t i = 0; i < f.headwords.size(); ++i) {
        // A default-constructed position marks an entry that was not found.
        ASSERT_NE(one.positions[i], mobi::EntryPosition{}) << i;
        std::string_view entry = std::string_view(one.text).substr(one.positions[i].start, one.positions[i].length);
        std::string compact;  // the padding may put spaces at a record seam inside the entry
        for (char c : entry)
            if (c != ' ') compact.push_back(c);
        EXPECT_NE(compact.find(">" + f.headwords[i] + "<"), std::string::npos) << i << " " << entry;
    }
    EXPECT_EQ(one.text.find("XXXXXXXXXX"), std::string::npos);
    EXPECT_EQ(one.messages.find("cross-reference"), std::string::npos) << one.messages.substr(0, 2000);
    EXPECT_EQ(one.messages.find("entries could not be located"), std::string::npos);
    EXPECT_NE(one.messages.find("Dictionary NCX: 1 navigation target(s) could not be resolved"), std::string::npos);
    // Seven targets less the missing file.
    EXPECT_EQ(one.ncx.size(), 6u);
}

TEST(PrepareDictionaryHtml, EntriesOnlyAndKindleLimits) {
    Fixture f;
    f.documents.erase(f.documents.begin());
    f.hrefs.erase(f.hrefs.begin());
    // Without the front matter each document index drops by one, so the entries, the tails and the
    // document set must all shift with it.
    for (auto& d : f.entry_documents) --d;
    for (auto& t : f.tails) --t.document;
    f.ncx.clear();
    auto in = f.input();
    in.entry_document_set = {0, 1};
    in.kindle_limits = true;
    Collect log;
    auto html = mobi::prepare_dictionary_html(in, log.sink());
    EXPECT_NE(html.text.find("<body><h1>A</h1>"), std::string::npos) << html.text;  // no leading page break
    EXPECT_EQ(log.all, "Kindle limits: split 3 entries into 1 sections\n");

    // 300 sections and bodies together pass; 301 warn.
    for (int extra : {299, 300}) {
        Fixture g;
        std::vector<std::string> documents = g.documents, hrefs = g.hrefs;
        // The front matter plus extra - 1 added pages makes extra bodies, and the three entries
        // form one more section: 299 gives 300 in total, 300 gives 301.
        for (int k = 0; k < extra - 1; ++k) {
            documents.push_back("<p>body " + std::to_string(k) + "</p>");
            hrefs.push_back("Text/x" + std::to_string(k) + ".xhtml");
        }
        auto gin = g.input();
        gin.documents = documents;
        gin.document_hrefs = hrefs;
        gin.kindle_limits = true;
        gin.ncx_targets = {};
        Collect glog;
        mobi::prepare_dictionary_html(gin, glog.sink());
        bool warned = glog.all.find("Warning: 301 total HTML sections exceeds the Kindle limit of 300 files\n") !=
                      std::string::npos;
        EXPECT_EQ(warned, extra == 300) << glog.all;
    }
}

TEST(PrepareDictionaryHtml, AHugeEntryFormsASectionOfItsOwn) {
    Fixture f;
    // This entry is too big to share a section with either neighbour, so cat, cow and dog end up
    // in one each.
    f.entry_html[1] = "<idx:entry><h5><idx:orth>cow</idx:orth></h5>" + std::string(31'500'000, 'm') + "</idx:entry>";
    // The entry was made from the old string and has to be set again.
    f.entries[1] = {f.headwords[1], f.entry_html[1]};
    auto in = f.input();
    in.kindle_limits = true;
    in.ncx_targets = {};
    Collect log;
    mobi::prepare_dictionary_html(in, log.sink());
    EXPECT_EQ(log.all, "Kindle limits: split 3 entries into 3 sections\n");
}

TEST(DictionaryHtmlHelpers, AnchorsSeparatorsAndEscapedColons) {
    std::string text = "aé";
    mobi::insert_ncx_anchor(text, 2, 10);  // inside é: refused
    EXPECT_EQ(text, "aé");
    // The a takes one byte and é two, so 3 is the end of the text and a valid place. The anchor
    // number is written in hexadecimal: 10 becomes A.
    mobi::insert_ncx_anchor(text, 3, 10);
    EXPECT_EQ(text, "aé<a id=\"_flintmoor_ncx_A\"></a>");
    // An offset beyond the end leaves the text alone.
    mobi::insert_ncx_anchor(text, 100, 1);
    EXPECT_EQ(text, "aé<a id=\"_flintmoor_ncx_A\"></a>");
    // Stripping stops at the first real content, so the rule after x survives.
    EXPECT_EQ(mobi::strip_leading_separators("  <hr/> <mbp:pagebreak /><hr>x<hr/>"), "x<hr/>");
    // Rules with an escaped colon move to the end of their style element, behind the at-rule as
    // well; the others keep their order.
    EXPECT_EQ(mobi::reorder_escaped_colon_rules("<style>idx\\:orth{a:b}p{c:d}@media x{q{e:f}}</style>"),
              "<style>p{c:d}@media x{q{e:f}}idx\\:orth{a:b}</style>");
    EXPECT_EQ(mobi::reorder_escaped_colon_rules("<style>p{}</style>"), "<style>p{}</style>");
}
