// StarDict export: word order, clean-up, the four files, the command, and sdcv as an independent reader.
#include "dict/stardict.hpp"

#include "epub_builder.hpp"
#include "epubout_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>

namespace fs = std::filesystem;
using namespace flintmoor::stardict;

namespace {

// Builds a package document whose manifest ids run d0, d1 and so on, with the spine naming the
// same ids, so the order of docs is the reading order. The metadata string goes in as raw XML,
// which lets a test add elements such as x-metadata. Nothing is escaped.
std::string opf_text(const std::string& metadata, const std::vector<std::string>& docs) {
    std::string manifest, spine;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        manifest += "<item id=\"d" + std::to_string(i) + "\" href=\"" + docs[i] + "\" media-type=\"application/xhtml+xml\"/>";
        spine += "<itemref idref=\"d" + std::to_string(i) + "\"/>";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\">"
           "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">" +
           metadata + "</metadata><manifest>" + manifest + "</manifest><spine>" + spine + "</spine></package>";
}

// Puts the inflection group inside idx:orth and leaves it out altogether when there are no forms.
// An empty string among the forms still yields an iform with an empty value, which the bundle test
// relies on. Values are pasted in unescaped, so pass text that needs no XML escaping.
std::string entry(const std::string& headword, const std::vector<std::string>& forms, const std::string& body) {
    std::string infl;
    if (!forms.empty()) {
        infl = "<idx:infl>";
        for (const auto& f : forms) infl += "<idx:iform value=\"" + f + "\"/>";
        infl += "</idx:infl>";
    }
    return "<idx:entry name=\"default\"><idx:orth value=\"" + headword + "\">" + infl + "</idx:orth>" + body +
           "</idx:entry>\n";
}

std::string html(const std::string& entries) {
    return "<html xmlns:idx=\"www.mobipocket.com\"><body>\n" + entries + "</body></html>";
}

// One decoded index record. The first number is an offset into the .dict file for an .idx record,
// and the position of a headword in the .idx for a .syn record.
struct IdxRecord {
    std::string word;
    std::uint32_t a = 0;
    std::uint32_t b = 0;  // size (idx) or unused (syn)
};

// Walks records of a NUL-terminated word followed by one 32-bit number (syn) or two (idx). For an
// idx record "run" at 0 the NUL is at 3, the numbers start at 4 and 8, and the next record starts
// at 12. The input must hold whole records.
std::vector<IdxRecord> parse_records(const std::string& bytes, bool with_size) {
    std::vector<IdxRecord> out;
    std::size_t i = 0;
    // Numbers are stored high byte first. Each byte passes through uint8_t because a plain char
    // may be signed, and a value from 0x80 up would otherwise spread its sign over the higher
    // bits.
    auto u32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
    };
    while (i < bytes.size()) {
        auto nul = bytes.find('\0', i);
        IdxRecord r;
        r.word = bytes.substr(i, nul - i);
        r.a = u32(nul + 1);
        if (with_size) r.b = u32(nul + 5);
        i = nul + (with_size ? 9 : 5);
        out.push_back(r);
    }
    return out;
}

}  // namespace

TEST(StarDict, WordOrderNamesAndValues) {
    // Expected order ignores ASCII case first and falls back to byte order for ties, hence APPLE,
    // Apple, apple. The digit in "apple2" sorts before the "s" of "applesauce", and "ápple" comes
    // last because its first UTF-8 byte is above the ASCII range.
    std::vector<std::string> words = {"ápple", "applesauce", "apple", "APPLE", "apple2", "Apple"};
    std::sort(words.begin(), words.end(), [](const auto& a, const auto& b) { return compare_words(a, b) < 0; });
    EXPECT_EQ(words, (std::vector<std::string>{"APPLE", "Apple", "apple", "apple2", "applesauce", "ápple"}));
    EXPECT_EQ(compare_words("same", "same"), 0);

    struct Name {
        const char* name;
        const char* in;
        const char* out;
        const char* expected;
    };
    // The suffix is the lower-cased code pair. It is left out when the name already holds that
    // pair in any case, or when a language is empty. Spelled-out language names or an unrelated
    // hyphen do not count as the pair, and an empty name gets no leading space.
    const Name names[] = {
        {"Webster", "EN", "De", "Webster (en-de)"},
        {"Lexicon EN-FR", "en", "fr", "Lexicon EN-FR"},
        {"English-French Dictionary", "en", "fr", "English-French Dictionary (en-fr)"},
        {"Webster", "en", "", "Webster"},
        {"", "en", "fr", "(en-fr)"},
        {"mydict-stardict", "en", "fr", "mydict-stardict (en-fr)"},
    };
    for (const auto& n : names) EXPECT_EQ(decorate_bookname(n.name, n.in, n.out), n.expected) << n.name;

    // The .ifo file holds one key per line, so a line break inside a value would start a bogus
    // key. CR and LF each become a space, which is why "\r\n" leaves two. Markup stays as it is.
    EXPECT_EQ(ifo_value("a\r\nb\nc<br>"), "a  b c<br>");
    // A non-empty option wins over the package value. An empty option counts as not given, and
    // when both are empty there is no value at all.
    EXPECT_EQ(choose_value(std::string(""), "pkg"), "pkg");
    EXPECT_EQ(choose_value(std::nullopt, ""), std::nullopt);
    EXPECT_EQ(choose_value(std::string("o"), "pkg"), "o");

    // Trailing slashes and "." parts are ignored when the name is taken from the path. Paths that
    // leave no usable name, such as "/" or "a/..", fall back to "dict".
    const std::pair<const char*, const char*> bases[] = {
        {".", "dict"}, {"/", "dict"}, {"a/..", "dict"}, {"out/mydict/", "mydict"}, {"./x/.", "x"}, {"x", "x"}, {"./", "dict"}};
    for (const auto& [path, base] : bases) EXPECT_EQ(base_name(path), base) << path;
}

TEST(StarDict, DefinitionCleanUp) {
    struct Case {
        std::string html;
        std::string headword;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"<idx:entry><idx:orth value=\"a&amp;b\"/></idx:entry>", "a&b", "<b>a&amp;b</b>"},
        {"<idx:entry>\n  <idx:orth>a&lt;b</idx:orth></idx:entry>", "a<b", "a&lt;b"},
        {"<idx:entry><idx:orth value=\"x\"></idx:orth></idx:entry>", "a<b\"&", "<b>a&lt;b&quot;&amp;</b>"},
        {"<idx:entry> <a href=\"content_3.html#hw_run\">r</a> <a href = \"#hw_run\">s</a> <a href=\"#other\">t</a>"
         "</idx:entry>",
         "x", "<a href=\"bword://run\">r</a> <a href=\"bword://run\">s</a> <a href=\"#other\">t</a>"},
        {"<idx:entry><p>one</p>\n\n\n<p>two</p>\n \n</idx:entry>", "x", "<p>one</p>\n<p>two</p>"},
        {"<idx:entry><idx:short><mbp:pagebreak/><p>s</p></idx:short><mbp:frameset>f</mbp:frameset>"
         "<idx:infl><idx:iform value=\"a\"/></idx:infl> <idx:iform value=\"b\"/></idx:entry>",
         "x", "<p>s</p>f"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_definition(c.html, c.headword), c.expected) << c.html;
}

TEST(StarDict, BundleFiles) {
    testsupport::TempDir tmp;
    const auto src = tmp / "src";
    fs::create_directories(src);
    // The forms mix a repeat, a case variant of the headword, an empty string and words shared
    // between entries, so that each filter on the redirects has something to act on.
    testsupport::writeFile(src / "a.html", html(entry("run", {"ran", "Run", "running", "ran", ""}, "<p>move fast</p>") +
                                                entry("Walk", {"walked", "RUNNING", "strolled"}, "<p>move</p>")));
    testsupport::writeFile(src / "b.html", html(entry("stroll", {"strolled"}, "<p>walk slowly</p>") +
                                                entry("", {"orphan"}, "<p>dropped</p>")));
    testsupport::writeFile(src / "front.html", "<html><body><p>About this book</p></body></html>");
    // The spine also lists a page without entries and a file that was never written. Neither may
    // stop the build.
    testsupport::writeFile(src / "dict.opf",
                           opf_text("<dc:title>Tiny</dc:title><dc:creator>A</dc:creator><dc:creator>B</dc:creator>"
                                    "<dc:date>2020</dc:date>",
                                    {"front.html", "a.html", "missing.html", "b.html"}));
    const auto out = tmp / "out" / "tiny";
    fs::create_directories(out);
    // A leftover from an earlier export; its content must be replaced, since the .syn is parsed
    // further down.
    testsupport::writeFile(out / "tiny.syn", "stale");

    StarDictOptions options;
    options.description = "line one\nline two";
    options.email = "";
    std::ostringstream log;
    auto summary = build_stardict(src / "dict.opf", out, options, &log);
    ASSERT_TRUE(summary) << summary.error();
    // The count is taken before clean-up, so it includes the entry with the empty headword. Only
    // three headwords reach the bundle, and the "orphan" form goes with the dropped entry.
    EXPECT_EQ(log.str(), "Parsed 4 dictionary entries\n");
    EXPECT_EQ(summary->headwords, 3u);
    EXPECT_EQ(summary->synonyms, 6u);
    EXPECT_EQ(summary->ifo, out / "tiny.ifo");
    EXPECT_EQ(summary->syn, out / "tiny.syn");

    const auto dict = testsupport::readFile(out / "tiny.dict");
    // Definitions are joined without separators in sorted headword order, not source order. Their
    // lengths are 16, 18 and 11 bytes, so the index must hold offsets 0, 16 and 34 for the substr
    // checks below to match.
    EXPECT_EQ(dict, "<p>move fast</p><p>walk slowly</p><p>move</p>");
    auto idx = parse_records(testsupport::readFile(out / "tiny.idx"), true);
    ASSERT_EQ(idx.size(), 3u);
    EXPECT_EQ(idx[0].word, "run");
    EXPECT_EQ(idx[1].word, "stroll");
    EXPECT_EQ(idx[2].word, "Walk");
    EXPECT_EQ(dict.substr(idx[1].a, idx[1].b), "<p>walk slowly</p>");
    EXPECT_EQ(dict.substr(idx[2].a, idx[2].b), "<p>move</p>");

    auto syn = parse_records(testsupport::readFile(out / "tiny.syn"), false);
    std::vector<std::string> syns;
    // The number is the position in the sorted .idx: 0 is run, 1 is stroll, 2 is Walk. Redirects
    // follow the same word order as headwords, and equal words are ordered by that number.
    for (const auto& s : syn) syns.push_back(s.word + ">" + std::to_string(s.a));
    // "Run" equals a headword, "ran" is listed twice by one entry, "strolled" by two entries.
    EXPECT_EQ(syns, (std::vector<std::string>{"ran>0", "RUNNING>2", "running>0", "strolled>1", "strolled>2", "walked>2"}));

    // The index size must agree with the file on disk, here 12 + 15 + 13 = 40 bytes. Several
    // creators are joined with " & ", the line break in the description turns into a space, and
    // the empty email produces no line.
    EXPECT_EQ(testsupport::readFile(out / "tiny.ifo"),
              "StarDict's dict ifo file\nversion=2.4.2\nbookname=Tiny\nwordcount=3\nsynwordcount=6\nidxfilesize=" +
                  std::to_string(testsupport::readFile(out / "tiny.idx").size()) +
                  "\nauthor=A & B\ndescription=line one line two\ndate=2020\nsametypesequence=h\n");
    // Nothing but the bundle is left in the folder.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
    // Directory iteration has no specified order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"tiny.dict", "tiny.idx", "tiny.ifo", "tiny.syn"}));
}

TEST(StarDict, NoRedirectsNoSynAndFailuresLeaveNothing) {
    testsupport::TempDir tmp;
    // The only form differs from its headword just by case, so it is filtered out and no redirect
    // remains.
    testsupport::writeFile(tmp / "a.html", html(entry("one", {"One"}, "<p>1</p>")));
    testsupport::writeFile(tmp / "dict.opf", opf_text("<dc:title>X</dc:title><x-metadata><DictionaryInLanguage>en"
                                                      "</DictionaryInLanguage><DictionaryOutLanguage>fr"
                                                      "</DictionaryOutLanguage></x-metadata>",
                                                      {"a.html"}));
    fs::create_directories(tmp / "o");
    testsupport::writeFile(tmp / "o" / "o.syn", "stale");
    auto summary = build_stardict(tmp / "dict.opf", tmp / "o", {});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->synonyms, 0u);
    // Without redirects the old .syn has to be deleted, not merely left unwritten; otherwise it
    // would sit beside an index it does not belong to.
    EXPECT_FALSE(fs::exists(tmp / "o" / "o.syn"));
    const auto ifo = testsupport::readFile(tmp / "o" / "o.ifo");
    EXPECT_EQ(ifo.find("synwordcount"), std::string::npos);
    EXPECT_NE(ifo.find("bookname=X (en-fr)\n"), std::string::npos);

    // No entries: no directory is made.
    testsupport::writeFile(tmp / "front.html", "<html><body><p>x</p></body></html>");
    testsupport::writeFile(tmp / "empty.opf", opf_text("", {"front.html"}));
    auto none = build_stardict(tmp / "empty.opf", tmp / "none", {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No dictionary entries found in HTML content files");
    EXPECT_FALSE(fs::exists(tmp / "none"));

    // Every headword empty: the failure leaves no new folder behind either.
    testsupport::writeFile(tmp / "blank.html", html(entry("", {"x"}, "<p>1</p>")));
    testsupport::writeFile(tmp / "blank.opf", opf_text("", {"blank.html"}));
    // Here an entry is parsed but then dropped for its empty headword, so the build fails at a
    // later stage than above and with a different message.
    auto dropped = build_stardict(tmp / "blank.opf", tmp / "deep" / "dropped", {});
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error(), "All dictionary entries dropped during HTML cleanup");
    EXPECT_FALSE(fs::exists(tmp / "deep" / "dropped"));
}

TEST(StarDict, CommandAndSdcvFindEveryWordAndRedirect) {
    testsupport::TempDir tmp;
    // Six headwords with 3 + 2 + 0 + 1 + 1 + 1 = 8 forms, the totals the command must report. They
    // include a space, non-ASCII letters and a capital, which put the sort order to the test in a
    // real reader.
    std::vector<std::pair<std::string, std::vector<std::string>>> words = {
        {"run", {"ran", "running", "runs"}}, {"walk", {"walked", "walking"}}, {"New York", {}},
        {"café", {"cafés"}},                  {"Zebra", {"zebras"}},           {"apple", {"apples"}},
    };
    std::string entries;
    for (const auto& [w, forms] : words) entries += entry(w, forms, "<p>meaning of " + w + "</p>");
    std::vector<flintmoor_test::ZipEntry> zip = {
        {"mimetype", "application/epub+zip"},
        {"META-INF/container.xml", flintmoor_test::container_xml("OEBPS/dict.opf")},
        {"OEBPS/dict.opf", opf_text("<dc:title>Test Dictionary</dc:title>", {"text/words.html"})},
        {"OEBPS/text/words.html", html(entries)},
    };
    flintmoor_test::write_zip(tmp / "words.epub", zip);

    // No output folder is passed, so the bundle goes to a folder named after the book, beside it,
    // and its files take that folder's name.
    auto run = epubout_test::run_flintmoor({"stardict", (tmp / "words.epub").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto dir = tmp / "words-stardict";
    const std::string d = dir.string();
    EXPECT_TRUE(run.err.ends_with("Wrote StarDict bundle to " + d + ": 6 headwords, 8 inflection redirects\n  " + d +
                                  "/words-stardict.ifo\n  " + d + "/words-stardict.idx\n  " + d +
                                  "/words-stardict.dict\n  " + d + "/words-stardict.syn\n"))
        << run.err;
    // The extraction folder is gone.
    for (const auto& e : fs::directory_iterator(tmp.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".flintmoor_epub")) << e.path();

    // The command's own output has been checked by this point, so a machine without sdcv skips
    // only the lookups.
    if (!fs::exists("/usr/bin/sdcv")) GTEST_SKIP() << "sdcv is not installed";
    // Home and cache point into the temporary folder, so that the lookups do not depend on the
    // user's own settings or cached indexes.
    const std::vector<std::string> env = {"HOME=" + tmp.path().string(), "XDG_CACHE_HOME=" + (tmp / "cache").string()};
    auto lookup = [&](const std::string& word) {
        auto r = epubout_test::run_program("sdcv", {"--data-dir", d, "-n", "-e", "-j", word}, env);
        EXPECT_EQ(r.status, 0) << r.err;
        // An empty string is not valid JSON and would make parse throw, so no output is read as an
        // empty result list.
        return nlohmann::json::parse(r.out.empty() ? "[]" : r.out);
    };
    for (const auto& [w, forms] : words) {
        std::vector<std::string> queries = forms;
        queries.push_back(w);
        for (const auto& q : queries) {
            // Each form must lead back to its headword: querying "ran" returns the word "run".
            // Exactly one hit is required before found[0] is read, which also rules out duplicate
            // redirects.
            auto found = lookup(q);
            ASSERT_EQ(found.size(), 1u) << q << " " << found.dump();
            EXPECT_EQ(found[0]["word"], w) << q;
            EXPECT_EQ(found[0]["dict"], "Test Dictionary");
            EXPECT_NE(found[0]["definition"].get<std::string>().find("<p>meaning of " + w + "</p>"), std::string::npos);
        }
    }
    EXPECT_TRUE(lookup("absent").empty());
}
