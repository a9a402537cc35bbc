/*
 * Checks the steps that turn the joined HTML into text records and an index. The guide link is
 * filled in, spaces are added so that 4096-byte records break between tags and characters, entries
 * are located, and link placeholders and navigation anchors are resolved to byte offsets. Padding
 * may only add spaces, and link patching must keep the length, because positions found earlier are
 * still in use. A tag balance report and the text helpers behind the messages are tested at the
 * end.
 */
#include "dict/dict_layout.hpp"
#include "text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <regex>

namespace mobi = flintmoor::mobi;

namespace {

struct Collect {
    std::string all;
    mobi::MessageSink sink() {
        // The lambda captures this object by pointer, so the Collect has to outlive its sink.
        return [this](std::string_view s) { all.append(s); };
    }
};

// Lets padded text be compared with its source, since padding adds nothing but spaces. Newlines
// are kept, so a lost one would still show.
std::string without_spaces(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != ' ') out.push_back(c);
    return out;
}

// Lossy decoding replaces malformed bytes, so text that comes back unchanged was valid.
bool valid_utf8(std::string_view s) { return flintmoor::text::decode_lossy(s) == s; }

// Simple id collector for the tests: id="..." attributes, offset of the element's '<'.
std::vector<std::pair<std::string, std::size_t>> ids(std::string_view text) {
    std::vector<std::pair<std::string, std::size_t>> out;
    // The regex iterators point into this copy and must not outlive it.
    std::string s(text);
    // The white space required before id keeps attributes such as data-id from matching. Group 1
    // is the value, and the match itself starts at the angle bracket.
    std::regex re(R"re(<[a-z0-9]+[^>]*\sid="([^"]*)")re");
    for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it)
        out.emplace_back((*it)[1].str(), static_cast<std::size_t>(it->position(0)));
    return out;
}

}  // namespace

TEST(GuideReference, FilledWithTheFinalOffsetOfTheFirstBold) {
    std::string text = "<html><head><guide></guide></head><body><b>a</b></body></html>";
    std::string filled = mobi::fill_guide_reference(text);
    // The reference element takes 64 bytes, ten of them a fixed-width offset, so writing the real
    // number later does not move the text.
    EXPECT_EQ(filled.size(), text.size() + 64);
    std::string padded = "   " + filled;  // later steps move the text
    // The b tag starts at 40 in the source, at 104 after filling and at 107 behind the three
    // spaces; 107 is the number that must be written.
    mobi::finalize_guide_reference(padded);
    std::size_t bold = padded.find("<b>");
    EXPECT_NE(padded.find(fmt::format("<guide><reference title=\"IndexName\" type=\"index\"  filepos={:010} /></guide>",
                                      bold)),
              std::string::npos);
    // With no b tag to point at, or no guide element to fill, the text stays as it is.
    EXPECT_EQ(mobi::fill_guide_reference("<guide></guide><i>x</i>"), "<guide></guide><i>x</i>");
    EXPECT_EQ(mobi::fill_guide_reference("<b>x</b>"), "<b>x</b>");
}

TEST(PadRecordBoundaries, ExamplesFromTheLayout) {
    std::string small = "<p>short</p>";
    EXPECT_EQ(mobi::pad_record_boundaries(small), small);

    // A window that ends inside a tag is cut before that tag's '<'.
    std::string text = std::string(4090, 'x') + "<span id=\"k\">tail</span>";
    std::string out = mobi::pad_record_boundaries(text);
    EXPECT_EQ(out.substr(0, 4090), std::string(4090, 'x'));
    // The tag starts at 4090, so 4096 - 4090 = 6 spaces fill the record and the tag opens the next
    // one.
    EXPECT_EQ(out.substr(4090, 6), std::string(6, ' '));
    EXPECT_EQ(out.substr(4096), "<span id=\"k\">tail</span>");

    // A character that would straddle the seam moves to the next record (no white space in the window).
    std::string wide = std::string(4095, 'y') + "é" + "z";
    // The two bytes of é would be 4095 and 4096, one on each side of the seam, so a single space
    // takes byte 4095.
    out = mobi::pad_record_boundaries(wide);
    EXPECT_EQ(out.substr(4095, 1), " ");
    EXPECT_EQ(out.substr(4096), "éz");

    // With white space in the window the cut falls after it.
    std::string spaced = std::string(4000, 'y') + " " + std::string(94, 'w') + "€" + "z";
    // The space is byte 4000 and the euro sign covers 4095 to 4097. Cutting after the space, at
    // 4001, takes 95 spaces of padding and puts the run of w at the start of the next record.
    out = mobi::pad_record_boundaries(spaced);
    EXPECT_EQ(out.substr(4096, 94), std::string(94, 'w'));
    EXPECT_EQ(without_spaces(out), without_spaces(spaced));

    // A "><" seam wins over the end of the window.
    std::string seam = std::string(4000, 'q') + "<i>" + std::string(200, 'r') + "</i>";
    out = mobi::pad_record_boundaries(seam);
    EXPECT_EQ(out.substr(4000, 3), "<i>");
}

TEST(PadRecordBoundaries, EverySeamFallsBetweenTagsAndCharacters) {
    // The fixed seed yields the same texts on each run, so a failing round can be repeated.
    std::mt19937 rng(12345);
    // The pieces mix characters of one to four bytes with tags, some with attributes, and none
    // holds a stray angle bracket, which the check below relies on.
    const std::vector<std::string> pieces = {"<b>", "</b>", "<p class=\"a b\">", "</p>", "<hr/>", "word", "é", "€",
                                             "😀",   " ",    "\n", "<mbp:pagebreak/>", "日本語", "x",   "<a href=\"#k\">"};
    for (int round = 0; round < 20; ++round) {
        std::string text;
        while (text.size() < 60000) text += pieces[rng() % pieces.size()];
        std::string out = mobi::pad_record_boundaries(text);
        ASSERT_EQ(without_spaces(out), without_spaces(text)) << round;
        for (std::size_t start = 0; start < out.size(); start += 4096) {
            std::string_view record = std::string_view(out).substr(start, 4096);
            ASSERT_TRUE(valid_utf8(record)) << "record at " << start;
            // A last opening bracket with no closing one after it means that the record stops
            // inside a tag.
            std::size_t lt = record.rfind('<'), gt = record.rfind('>');
            ASSERT_FALSE(lt != std::string_view::npos && (gt == std::string_view::npos || lt > gt))
                << "record at " << start << " ends inside a tag";
        }
    }
}

// The opening tag is 5012 bytes long and starts at byte 0. Cutting in front of it would leave an
// empty record, so the text passes through without padding.
TEST(PadRecordBoundaries, ATagLongerThanARecordIsSplit) {
    std::string text = "<p title=\"" + std::string(5000, 'a') + "\">x</p>";
    std::string out = mobi::pad_record_boundaries(text);
    EXPECT_EQ(out, text);
}

TEST(LocateEntries, PrefixesHeadwordsAndReports) {
    // The 300 spaces keep the first entry away from the start of the text, where is_entry_start
    // accepts a position without a separator before it.
    std::string text = std::string(300, ' ') + "<hr/><b>bank</b> one<hr/><mbp:pagebreak/><b>bank</b> two<hr/>" +
                       "<h5><b>a&amp;b</b> amp<hr/>" + "<hr/><big>big</big> word<mbp:pagebreak/>tail";
    // The list covers a repeated headword, one that is escaped in the text, one set in a big
    // element and one that does not occur.
    std::vector<std::string> headwords = {"bank", "bank", "a&b", "big", "gone"};
    // Empty prefixes leave nothing to match by, so all five entries go through the headword
    // search.
    std::vector<std::string> lead_ins(5), prefixes(5);
    Collect log;
    auto got = mobi::locate_entries(text, headwords, lead_ins, prefixes, {}, log.sink());
    ASSERT_TRUE(got.has_value());
    auto& p = *got;
    std::size_t first = text.find("<b>bank</b>");
    std::size_t second = text.find("<b>bank</b>", first + 1);
    EXPECT_EQ(p[0], (mobi::EntryPosition{first, text.find("<hr/>", first) - first}));
    // The search moves forward, so the second bank takes the second occurrence and not the first
    // again.
    EXPECT_EQ(p[1].start, second);
    EXPECT_EQ(p[2].start, text.find("<b>a&amp;b</b>"));
    EXPECT_EQ(p[3].start, text.find("<big>big</big>"));
    // An entry ends at the next rule or page break; no rule follows this one, so the page break
    // ends it.
    EXPECT_EQ(p[3].length, text.find("<mbp:pagebreak/>", p[3].start) - p[3].start);
    // An entry that is not found keeps the default position, and the others keep their index.
    EXPECT_EQ(p[4], mobi::EntryPosition{});
    EXPECT_NE(log.all.find("Finding entry positions...\n"), std::string::npos);
    EXPECT_NE(log.all.find("Note: 5 of 5 entries fell back to headword search"), std::string::npos);
    EXPECT_NE(log.all.find("Warning: 1 / 5 entries could not be located in the text blob and will render as blank "
                           "lookups on device\n  Not found: \"gone\"\n"),
              std::string::npos);
    EXPECT_NE(log.all.find("  The dictionary was still written. Set FLINTMOOR_STRICT_ENTRIES=1 to fail the build on "
                           "this instead.\n"),
              std::string::npos);
}

TEST(LocateEntries, PrefixAndLeadIn) {
    std::string text = "<p>intro</p> <p>lead</p><b>cat</b> a pet<hr/><mbp:pagebreak/><b>cat</b> again<hr/>";
    std::vector<std::string> headwords = {"cat", "cat"};
    std::vector<std::string> lead_ins = {"<p>lead</p>", ""};
    std::vector<std::string> prefixes = {"<b>cat</b> a pet", "<b>cat</b> again"};
    Collect log;
    auto got = mobi::locate_entries(text, headwords, lead_ins, prefixes, {}, log.sink());
    ASSERT_TRUE(got);
    // The lead-in only helps to find the place; the entry itself starts after it, at its own b
    // tag.
    EXPECT_EQ((*got)[0].start, text.find("<b>cat</b>"));
    EXPECT_EQ((*got)[1].start, text.rfind("<b>cat</b>"));
    // With no fallback note in the log, both entries were found by their prefixes.
    EXPECT_EQ(log.all, "Finding entry positions...\n");
    // find_spaced allows spaces between the pieces of a needle
    EXPECT_EQ(mobi::find_spaced("a <p>  <b>x", "<p><b>x", 0), 2u);
    // Spaces are what padding may insert, so only they are skipped; a newline breaks the match.
    EXPECT_EQ(mobi::find_spaced("<p>\n<b>x", "<p><b>x", 0), std::nullopt);
}

TEST(LocateEntries, ManyMissingAndStrict) {
    std::vector<std::string> headwords;
    for (int i = 0; i < 25; ++i) headwords.push_back("w" + std::to_string(i));
    std::vector<std::string> empty(25);
    Collect log;
    auto got = mobi::locate_entries("nothing here", headwords, empty, empty, {}, log.sink());
    ASSERT_TRUE(got);
    // The report names the first twenty, w0 to w19, and counts the other 25 - 20 = 5.
    EXPECT_NE(log.all.find("\n  Not found: \"w19\"\n  ... and 5 more\n"), std::string::npos);
    EXPECT_EQ(log.all.find("w20"), std::string::npos);
    EXPECT_NE(log.all.find("Note: 25 of 25 entries fell back"), std::string::npos);

    // In strict mode the same report comes back as the error instead of a result.
    auto strict = mobi::locate_entries("nothing", headwords, empty, empty, {true}, log.sink());
    ASSERT_FALSE(strict);
    EXPECT_TRUE(strict.error().ends_with("\n  ... and 5 more\n  Aborting because FLINTMOOR_STRICT_ENTRIES is set."));

    // Only 1 and the word true, in either of the spellings below, switch strict mode on.
    setenv("FLINTMOOR_STRICT_ENTRIES", "yes", 1);
    EXPECT_FALSE(mobi::strict_entries_from_env());
    for (const char* on : {"1", "true", "TRUE"}) {
        setenv("FLINTMOOR_STRICT_ENTRIES", on, 1);
        EXPECT_TRUE(mobi::strict_entries_from_env()) << on;
    }
    // The variable belongs to the whole process and would otherwise reach later tests.
    unsetenv("FLINTMOOR_STRICT_ENTRIES");
}

TEST(IsEntryStart, Table) {
    // Moves the candidates well past the start, where offset 2 counts as an entry start with no
    // tag before it. Here a rule, h5 or frameset tag must come first, with spaces allowed between;
    // a p tag or bare spaces will not do.
    std::string pad(300, 'x');
    EXPECT_TRUE(mobi::is_entry_start("abc", 2));
    EXPECT_TRUE(mobi::is_entry_start(pad + "<hr/>  <b>", 307));
    EXPECT_TRUE(mobi::is_entry_start(pad + "<h5><b>", 304));
    EXPECT_TRUE(mobi::is_entry_start(pad + "<mbp:frameset><b>", 314));
    EXPECT_FALSE(mobi::is_entry_start(pad + "<p><b>", 303));
    EXPECT_FALSE(mobi::is_entry_start(std::string(300, ' ') + "<b>", 300));
}

TEST(CrossReferences, PriorityAndPatching) {
    std::string entry0 = "<b>alpha</b> see <a href=\"filepos=XXXXXXXXXX\">x</a><hr/>";
    std::string entry1 = "<b>beta</b><span id=\"hw_alpha\">in beta</span> <a filepos=XXXXXXXXXX>y</a><hr/>";
    std::string entry2 = "<b>gamma</b> <a filepos=XXXXXXXXXX>z</a> <a filepos=XXXXXXXXXX>w</a><hr/>";
    // The text has four placeholders, one in each of the first two entries and two in the third.
    // They are paired with crossrefs purely by order.
    std::string text = entry0 + entry1 + entry2;
    std::vector<mobi::EntryPosition> pos = {{0, entry0.size()},
                                            {entry0.size(), entry1.size()},
                                            {entry0.size() + entry1.size(), entry2.size()}};
    // Entries 0 and 1 share document 0, and entry 2 is the first of document 1, so a link to the
    // whole of document 1 lands on entry 2.
    std::vector<std::uint64_t> docs = {0, 0, 1};
    std::vector<mobi::EntryRef> refs = {{"alpha", "<idx:entry id=\"e-a\">"}, {"beta", ""}, {"gamma", "<idx:entry name='g'>"}};
    using CR = mobi::CrossReference;
    // In order: an id that exists in the text and also matches a headword, a whole document, a
    // target that does not exist, and the name of an entry.
    std::vector<CR> crossrefs = {{0, std::string("hw_alpha")}, {1, CR::WholeDocument{}}, {0, std::string("missing")},
                                 {1, std::string("g")}};
    Collect log;
    std::string out = mobi::resolve_cross_references(text, refs, pos, docs, crossrefs, ids, log.sink());
    // Ten digits replace ten placeholder characters, so the offsets just written stay true.
    ASSERT_EQ(out.size(), text.size());
    // The id inside entry 1 wins over entry 0's "hw_" name.
    std::size_t span = text.find("<span");
    EXPECT_NE(out.find(fmt::format("filepos={:010}", span)), std::string::npos);
    EXPECT_NE(out.find(fmt::format("filepos={:010}>y", pos[2].start)), std::string::npos);
    // An unresolved link keeps its placeholder, and the next reference still goes to the next
    // placeholder.
    EXPECT_NE(out.find("filepos=XXXXXXXXXX>z"), std::string::npos);
    EXPECT_NE(out.find(fmt::format("filepos={:010}>w", pos[2].start)), std::string::npos);
    EXPECT_EQ(log.all, "1 dictionary cross-reference(s) could not be resolved and will not navigate; they name a file "
                       "outside the spine or a headword this dictionary does not have\n");

    // More references than placeholders: the rest count as unresolved.
    Collect log2;
    // Six references meet four placeholders, which leaves two.
    std::vector<CR> many(6, CR{0, CR::WholeDocument{}});
    mobi::resolve_cross_references(text, refs, pos, docs, many, ids, log2.sink());
    EXPECT_TRUE(log2.all.starts_with("2 dictionary cross-reference(s)"));

    // An id wins only under its exact attribute name, in either kind of quotes, and name serves
    // when there is no id. An unquoted value or an unfinished tag gives nothing.
    EXPECT_EQ(mobi::idx_entry_id("<idx:entry data-id=\"no\" id='yes'>"), "yes");
    EXPECT_EQ(mobi::idx_entry_id("<idx:entry name=\"n\">"), "n");
    EXPECT_EQ(mobi::idx_entry_id("<idx:entry id=x>"), std::nullopt);
    EXPECT_EQ(mobi::idx_entry_id("<idx:entry id=\"x\""), std::nullopt);
}

TEST(NcxRecords, SortedResolvedAndReported) {
    // The anchors stand in the order 1, 0, 2, 26, unlike the labels, because records must be
    // sorted by their place in the text. 0x1A is 26, the last label.
    std::string text = "<p>" + mobi::ncx_anchor(1) + "one</p><p>" + mobi::ncx_anchor(0) + mobi::ncx_anchor(2) +
                       "two</p>" + mobi::ncx_anchor(0x1A) + "end";
    std::vector<mobi::NavigationLabel> nav(27, {"x", 0});
    nav[0] = {"zero", 1};
    nav[1] = {"one", 0};
    nav[2] = {"two", 2};
    nav[26] = {"last", 0};
    Collect log;
    auto records = mobi::collect_ncx_records(text, nav, log.sink());
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].label, "one");
    EXPECT_EQ(records[1].label, "zero");  // ends where the next anchor's target starts
    // A record starts behind its own anchor, so between the targets of 0 and 2 there is only the
    // anchor of 2.
    EXPECT_EQ(records[1].length, mobi::ncx_anchor(2).size());
    EXPECT_EQ(records[2].label, "two");
    EXPECT_EQ(records[2].depth, 2u);
    EXPECT_EQ(records[3].label, "last");
    // The last record runs to the end of the text, and the others meet without gaps.
    EXPECT_EQ(records[3].start + records[3].length, text.size());
    EXPECT_EQ(records[0].start + records[0].length, records[1].start);
    // Of 27 labels, four have an anchor, which leaves 23.
    EXPECT_EQ(log.all, "Dictionary NCX: 23 navigation target(s) could not be resolved and were omitted\n"
                       "Dictionary NCX: 4 table-of-contents entries\n");
    // An anchor as the very last bytes of the text gives an empty range and no record.
    Collect tail;
    std::vector<mobi::NavigationLabel> one = {{"only", 0}};
    EXPECT_TRUE(mobi::collect_ncx_records("x" + mobi::ncx_anchor(0), one, tail.sink()).empty());
    Collect none;
    EXPECT_TRUE(mobi::collect_ncx_records("text", nav, none.sink()).empty());
    EXPECT_TRUE(none.all.ends_with("Dictionary NCX: no navigation targets resolved; writing no NCX index\n"));
    Collect quiet;
    mobi::collect_ncx_records("text", {}, quiet.sink());
    EXPECT_EQ(quiet.all, "");
}

TEST(RecordTagBalance, Issues) {
    // A bracket inside a quoted attribute does not end the tag, a self-closed b opens nothing, and
    // tags inside a comment do not count.
    EXPECT_TRUE(mobi::check_record_tag_balance("<p a=\"x>y\"><b>x</b><b/></p><!-- <b> -->").empty());
    auto lines = mobi::check_record_tag_balance("</i><i><b>x");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "<b> is left open 1 time(s) at the end of the text");
    EXPECT_EQ(lines[1], "</i> at byte 0 closes an element that was never opened (record 0)");
    // The early closing i and the open b make two unbalanced tags; the i opened after byte 0 gets
    // no line of its own.
    EXPECT_EQ(lines[2], "summary: 2 of 4 tracked tags unbalanced across the whole text, 0 record(s) ending mid-tag, 1 records");
    std::string split = std::string(4094, 'x') + "<b>y</b>";
    lines = mobi::check_record_tag_balance(split);
    ASSERT_EQ(lines.size(), 2u);
    // Byte 4095 is the b of the tag, so its closing bracket falls into record 1. The tail shows
    // the last 40 bytes: 38 x and the two of the tag.
    EXPECT_EQ(lines[0], "record 0 (0..4096): ends inside an HTML tag, tail=\"" + std::string(38, 'x') + "<b\"");
    EXPECT_EQ(lines[1], "summary: 0 of 4 tracked tags unbalanced across the whole text, 1 record(s) ending mid-tag, 2 records");
    // This length is 65001 times 4096; at 8192 bytes a record it needs only 32501.
    EXPECT_EQ(mobi::text_record_size(0xFDE9000), 8192u);
    EXPECT_EQ(mobi::text_record_size(100), 4096u);
}

TEST(Messages, DebugQuoteAndLossyUtf8) {
    // Control characters without a short escape are written as a hexadecimal code point, while the
    // apostrophe and é pass through.
    EXPECT_EQ(mobi::debug_quote("a\"b\\c\n\t\x01'é"), "\"a\\\"b\\\\c\\n\\t\\u{1}'é\"");
    // The two bytes of an unfinished three-byte character become one replacement character, not
    // two.
    EXPECT_EQ(flintmoor::text::decode_lossy("ab\xE2\x82"), "ab\uFFFD");
    EXPECT_EQ(flintmoor::text::decode_lossy("\xFFz\xC3\xA9"), "\uFFFDzé");
}
