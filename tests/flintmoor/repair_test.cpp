// EPUB repair: the four fixes, refusals, the reports and how the output file is written.
#include "epub/repair.hpp"

#include "epub_builder.hpp"
#include "epubout_support.hpp"
#include "epub/opf.hpp"
#include "text.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace fs = std::filesystem;
using flintmoor_test::ZipEntry;
using flintmoor_test::write_zip;
using namespace flintmoor::repair;

namespace {

// The path must equal the name book() gives its package document. Where the two differ, as with
// the gone.opf containers further down, the language step is skipped with a warning.
const std::string kContainer = flintmoor_test::container_xml("OEBPS/content.opf");

// The metadata text is pasted in raw between the title line and the closing tag, so the caller
// supplies its own indentation and newline. Expected outputs are compared byte for byte, so the
// four-space indent and trailing newline of a language line matter: that is the form in which the
// repair writes one.
std::string opf_with(const std::string& metadata) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\">\n"
           "  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n    <dc:title>T</dc:title>\n" +
           metadata +
           "  </metadata>\n  <manifest/>\n  <spine/>\n</package>\n";
}

// A language is already present here, so the language fix stays silent and a test sees only the
// fixes it sets up itself.
const std::string kGoodOpf = opf_with("    <dc:language>en</dc:language>\n");
// This is byte for byte what the repair puts in front of a page without a full declaration. It
// therefore serves twice: as a prefix on inputs that should need no declaration, and in the
// expected text of pages that get one.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// The mimetype entry goes first and uncompressed, so the mimetype fix does not fire. Extras follow
// from index 3 in the order given, and that order matters to callers, because the reported fixes
// follow the order of entries in the archive.
std::vector<ZipEntry> book(std::vector<ZipEntry> extra, const std::string& opf = kGoodOpf) {
    std::vector<ZipEntry> entries = {{"mimetype", "application/epub+zip", false, ZIP_CM_STORE},
                                     {"META-INF/container.xml", kContainer},
                                     {"OEBPS/content.opf", opf}};
    for (auto& e : extra) entries.push_back(std::move(e));
    return entries;
}

// Flattens a report into comparable lines, fixes first and then warnings. The two lists are
// separate in the report, so a warning that comes last here says nothing about when it was raised.
std::vector<std::string> fix_lines(const RepairReport& r) {
    std::vector<std::string> out;
    for (const auto& f : r.fixes) out.push_back(fix_text(f));
    for (const auto& w : r.warnings) out.push_back("warning: " + w.file + ": " + w.message);
    return out;
}

// An absent entry gives the marker text instead of a failure, so the caller's EXPECT_EQ prints it
// beside the expected content. The text is returned by value because the pointer from find_entry
// refers into the local list.
std::string entry_text(const fs::path& epub, const std::string& name) {
    auto entries = epubout_test::read_zip(epub);
    auto* e = epubout_test::find_entry(entries, name);
    return e ? e->data : std::string("<missing>");
}

}  // namespace

TEST(Repair, FixesOnTinyBooks) {
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
        // The comparison is exact, so an unexpected extra line fails the case as surely as a
        // missing one.
        std::vector<std::string> expected;                          // fix and warning lines in order
        // Lists just the entries worth checking; those left out are not compared.
        std::vector<std::pair<std::string, std::string>> outputs;  // entry -> text after repair
    };
    // The link sits inside an XML comment and is still expected to be rewritten, so the link fix
    // works on the text of the package document and not on its parsed elements.
    const std::string opf_link = opf_with("    <dc:language>en</dc:language>\n    <!-- Text/ch1.xhtml#b1 -->\n");
    // In the first case two equal links in ch2.xhtml give one report line, and the bare "#b1"
    // stays, since it names no file. Reports show just the last path part: "Text/ch1.xhtml#b1"
    // appears as "ch1.xhtml#b1". In the image case three tags go from a.xhtml: an empty src, no
    // src with a ">" inside a quoted alt, and an upper-case IMG. "imgx" is another tag, and a
    // newline before src still counts as having one. In b.html, data-src does not count as src.
    const std::vector<Case> cases = {
        {"body id links in every text entry",
         book({{"OEBPS/Text/ch1.xhtml", kDecl + "<html><BODY class=\"c\" id=\"b1\"><p>x</p></BODY></html>"},
               {"OEBPS/Text/ch2.xhtml", kDecl + "<html><body><a href=\"ch1.xhtml#b1\">1</a><a href=\"ch1.xhtml#b1\">2</a>"
                                                "<a href=\"#b1\">3</a></body></html>"},
               {"OEBPS/toc.ncx", "<ncx><content src=\"Text/ch1.xhtml#b1\"/></ncx>"}},
              opf_link),
         {"rewrote body-id link ch1.xhtml#b1 to ch1.xhtml in OEBPS/Text/ch2.xhtml",
          "rewrote body-id link ch1.xhtml#b1 to ch1.xhtml in OEBPS/content.opf",
          "rewrote body-id link ch1.xhtml#b1 to ch1.xhtml in OEBPS/toc.ncx"},
         {{"OEBPS/Text/ch2.xhtml",
           kDecl + "<html><body><a href=\"ch1.xhtml\">1</a><a href=\"ch1.xhtml\">2</a><a href=\"#b1\">3</a></body></html>"},
          {"OEBPS/toc.ncx", "<ncx><content src=\"Text/ch1.xhtml\"/></ncx>"}}},
        {"empty body id and a bodyguard tag give nothing",
         book({{"OEBPS/a.xhtml", kDecl + "<html><bodyguard id=\"x\"/><body id=\"\"><a href=\"a.xhtml#\">l</a></body></html>"}}),
         {},
         {}},
        {"missing language goes before a capitalised metadata end tag",
         book({}, "<package><METADATA><dc:title>T</dc:title>\n</METADATA></package>"),
         {"added dc:language=en (fallback-en) to OEBPS/content.opf"},
         {{"OEBPS/content.opf",
           "<package><METADATA><dc:title>T</dc:title>\n    <dc:language>en</dc:language>\n  </METADATA></package>"}}},
        {"empty language counts as missing",
         book({}, opf_with("    <dc:language>  </dc:language>\n")),
         {"added dc:language=en (fallback-en) to OEBPS/content.opf"},
         {{"OEBPS/content.opf", opf_with("    <dc:language>en</dc:language>\n")}}},
        {"allowed language with a region", book({}, opf_with("<dc:language>EN-us</dc:language>")), {}, {}},
        {"language outside the list warns",
         book({}, opf_with("<dc:language> ru </dc:language>")),
         {"warning: OEBPS/content.opf: dc:language 'ru' is not in the KDP allowed list; Kindle conversion may fail"},
         {}},
        {"no metadata block",
         book({}, "<package><manifest/></package>"),
         {"warning: OEBPS/content.opf: OPF is missing a <metadata> block; cannot inject dc:language"},
         {}},
        {"stray images",
         book({{"OEBPS/a.xhtml",
                kDecl + "<p><img src=\"\"/>1<img alt=\"a>b\" />2<IMG class=\"x\">3<img src=\"p.png\"/>4<imgx src=\"\"/>"
                        "<img\nsrc='q.png'></p>"},
               {"OEBPS/b.html", kDecl + "<p><img data-src=\"x\"/></p>"}}),
         {"removed 3 stray img tags in OEBPS/a.xhtml", "removed 1 stray img tag in OEBPS/b.html"},
         {{"OEBPS/a.xhtml", kDecl + "<p>123<img src=\"p.png\"/>4<imgx src=\"\"/><img\nsrc='q.png'></p>"},
          {"OEBPS/b.html", kDecl + "<p></p>"}}},
        {"XML declarations",
         book({{"OEBPS/keep.xhtml", "\n  <?xml version='1.0' encoding='UTF-8'?><html/>"},
               {"OEBPS/bare.xhtml", "\n\t<html/>"},
               {"OEBPS/partial.htm", "<?xml version=\"1.0\"?>\n<html/>"},
               {"OEBPS/style.css", "p{}"}}),
         {"added XML declaration to OEBPS/bare.xhtml", "added XML declaration to OEBPS/partial.htm"},
         {{"OEBPS/keep.xhtml", "\n  <?xml version='1.0' encoding='UTF-8'?><html/>"},
          {"OEBPS/bare.xhtml", kDecl + "<html/>"},
          {"OEBPS/partial.htm", kDecl + "<html/>"}}},
    };
    // The declaration case shows what is replaced: bare.xhtml loses its leading newline and tab,
    // and partial.htm, whose declaration lacks an encoding, gets the full one in its place. The
    // page that has both parts keeps even its leading whitespace, and the stylesheet gets none.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own folder, so an out.epub from an earlier case can't satisfy a later
        // one.
        testsupport::TempDir tmp;
        write_zip(tmp / "in.epub", c.entries);
        auto report = repair_epub(tmp / "in.epub", tmp / "out.epub", false);
        ASSERT_TRUE(report) << report.error().message();
        // Both content and order are checked, and cases with an empty list prove that nothing was
        // reported at all.
        EXPECT_EQ(fix_lines(*report), c.expected);
        for (const auto& [name, text] : c.outputs) EXPECT_EQ(entry_text(tmp / "out.epub", name), text) << name;
        // A second run finds nothing more to fix.
        auto again = repair_epub(tmp / "out.epub", tmp / "again.epub", false);
        ASSERT_TRUE(again);
        // Warnings are left out on purpose: the book in language "ru" is not changed, so the same
        // warning comes back on the second run.
        EXPECT_TRUE(again->fixes.empty());
    }
}

// These inputs end the repair with an error, unlike the books further down that are written with
// warnings. The line between them is fine: a container without a usable rootfile is an error,
// while one that names an absent package document only costs the language fix.
TEST(Repair, RefusalsAndErrors) {
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;  // empty: the file is no ZIP at all
        std::string message;
    };
    // The first book has no container at all, so getting the DRM message shows which check runs
    // first. The "rootfiles" case guards against matching the longer tag name as "rootfile", and
    // its real rootfile carries "path" where "full-path" is needed. An unquoted attribute value
    // counts as no value.
    const std::vector<Case> cases = {
        {"encryption file in any letter case, checked before the container",
         {{"mimetype", "application/epub+zip"},
          {"meta-inf/Encryption.XML", "<encryption><EncryptedData><EncryptionMethod "
                                      "Algorithm=\"http://www.w3.org/2001/04/xmlenc#aes128-cbc\"/></EncryptedData></encryption>"}},
         "EPUB is DRM-encrypted; refusing to repair"},
        {"rights file", book({{"META-INF/rights.xml", "<rights/>"}}), "EPUB is DRM-encrypted; refusing to repair"},
        {"no container", {{"mimetype", "application/epub+zip"}, {"a.xhtml", "<html/>"}}, "input is not a valid EPUB archive"},
        {"not a ZIP", {}, "input is not a valid EPUB archive"},
        {"rootfiles element is no rootfile",
         {{"META-INF/container.xml", "<container><rootfiles><rootfile path=\"x.opf\"/></rootfiles></container>"}},
         "malformed OPF: no rootfile in container.xml"},
        {"unquoted full-path",
         {{"META-INF/container.xml", "<container><rootfiles><rootfile full-path=x.opf/></rootfiles></container>"}},
         "malformed OPF: no rootfile in container.xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir tmp;
        // An empty entry list is the signal to write plain text under the .epub name, so the
        // archive reader itself has to reject it.
        if (c.entries.empty()) testsupport::writeFile(tmp / "in.epub", "plain text, no archive");
        else write_zip(tmp / "in.epub", c.entries);
        auto report = repair_epub(tmp / "in.epub", tmp / "out.epub", false);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().message(), c.message);
        // An error must not leave an empty or half-written output behind.
        EXPECT_FALSE(fs::exists(tmp / "out.epub"));
    }
    testsupport::TempDir tmp;
    auto missing = repair_epub(tmp / "absent.epub", tmp / "out.epub", false);
    ASSERT_FALSE(missing);
    // Only the prefix is compared, since the rest of the message comes from the operating system.
    EXPECT_TRUE(missing.error().message().starts_with("I/O error: ")) << missing.error().message();
}

TEST(Repair, CleanInputIsCopiedAndInPlaceRepairReplacesTheFile) {
    testsupport::TempDir tmp;
    write_zip(tmp / "clean.epub", book({{"OEBPS/a.xhtml", kDecl + "<html><body/></html>"}}));
    // The bytes are read before any repair, because a later step passes this same path as input
    // and output and would otherwise be compared with itself.
    const auto original = testsupport::readFile(tmp / "clean.epub");

    auto copied = repair_epub(tmp / "clean.epub", tmp / "copy.epub", false);
    ASSERT_TRUE(copied) << copied.error().message();
    // Whole files are compared, not entries. Rebuilding the archive could change compression or
    // timestamps even with equal content, so a book without fixes has to be copied as it is.
    EXPECT_EQ(testsupport::readFile(tmp / "copy.epub"), original);

    // Same file: nothing is written, the input is untouched.
    auto same = repair_epub(tmp / "clean.epub", tmp / "clean.epub", false);
    ASSERT_TRUE(same);
    EXPECT_EQ(testsupport::readFile(tmp / "clean.epub"), original);

    // A broken book repaired in place: the input is replaced whole, no temporary file is left.
    write_zip(tmp / "broken.epub", book({{"OEBPS/a.xhtml", "<html><body><img/></body></html>"}}));
    auto fixed = repair_epub(tmp / "broken.epub", tmp / "broken.epub", false);
    ASSERT_TRUE(fixed) << fixed.error().message();
    // The page needs two fixes: the img without a src goes, and the XML declaration is added.
    EXPECT_EQ(fixed->fixes.size(), 2u);
    EXPECT_EQ(entry_text(tmp / "broken.epub", "OEBPS/a.xhtml"), kDecl + "<html><body></body></html>");
    std::vector<std::string> names;
    // Listing the folder catches a leftover temporary file whatever its name. The names are sorted
    // because directory iteration has no defined order.
    for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"broken.epub", "clean.epub", "copy.epub"}));
}

// The seven input entries are in an awkward order: mimetype is fourth, and there is an entry for
// the folder "OEBPS/". The output should have six, with mimetype moved to the front, the folder
// entry dropped and the rest in their old order.
TEST(Repair, RebuiltArchiveLayout) {
    testsupport::TempDir tmp;
    // The lone byte E9 followed by "<" is not valid UTF-8. The page also lacks a declaration, so
    // it would be reported and changed if it were handled as text.
    const std::string latin1 = "<html><body>caf\xE9</body></html>";  // not UTF-8: left alone
    write_zip(tmp / "in.epub", {{"META-INF/container.xml", kContainer},
                                {"OEBPS/", ""},
                                {"OEBPS/content.opf", kGoodOpf},
                                {"mimetype", "application/epub+zip", false, ZIP_CM_STORE},
                                {"OEBPS/latin1.xhtml", latin1},
                                {"OEBPS/a.xhtml", "<html/>"},
                                {"OEBPS/img.png", std::string("\x89PNG\0\0", 6)}});
    auto report = repair_epub(tmp / "in.epub", tmp / "out.epub", false);
    ASSERT_TRUE(report);
    // The mimetype line comes after the page's line although that entry is written first: the
    // report does not follow the order of the output. ASSERT is used because the indexes below
    // depend on this layout.
    ASSERT_EQ(fix_lines(*report), (std::vector<std::string>{"added XML declaration to OEBPS/a.xhtml",
                                                             "rewrote mimetype as the first entry, stored, "
                                                             "\"application/epub+zip\" (was: not first)"}));
    auto entries = epubout_test::read_zip(tmp / "out.epub");
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"mimetype", "META-INF/container.xml", "OEBPS/content.opf",
                                               "OEBPS/latin1.xhtml", "OEBPS/a.xhtml", "OEBPS/img.png"}));
    EXPECT_TRUE(entries[0].stored);
    // The image is compressed like the pages; mimetype is the one entry that is stored.
    for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_FALSE(entries[i].stored) << entries[i].name;
    for (const auto& e : entries) {
        // A DOS date holds the years since 1980 from bit 9, the month from bit 5 and the day in
        // the low five bits. Month 1 and day 1 give 32 + 1 = 33, which is 1 January 1980, and time
        // 0 is midnight. With a constant stamp the output bytes don't depend on the clock.
        EXPECT_EQ(e.dos_date, (1 << 5) | 1) << e.name;
        EXPECT_EQ(e.dos_time, 0) << e.name;
    }
    // The indexes follow the output order checked above: 3 is the Latin-1 page and 5 the image.
    EXPECT_EQ(entries[3].data, latin1);
    // The length is passed explicitly because the data contains NUL bytes, which would otherwise
    // end the string after "PNG".
    EXPECT_EQ(entries[5].data, std::string("\x89PNG\0\0", 6));

}

std::vector<std::string> entry_names(const fs::path& epub) {
    std::vector<std::string> names;
    for (const auto& e : epubout_test::read_zip(epub)) names.push_back(e.name);
    return names;
}

// Entries that would land outside the folder the book is unpacked into, and links, are refused: nothing is
// written, also in dry-run mode.
TEST(Repair, RefusesUnsafeEntries) {
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
        std::string error;
    };
    const std::string broken_page = "<html><body><img/></body></html>";
    // A single bad entry refuses the whole book, even when another page could be mended. Names are
    // judged after percent-decoding: "OEBPS/%2e%2e/%2e%2e/y.txt" becomes "OEBPS/../../y.txt", one
    // level above the root. Several bad entries share one "cannot repair: " prefix and are joined
    // by "; " in archive order. The last book also lacks its mimetype and package document, which
    // alone would give warnings, so the entry check has to win over those.
    const std::vector<Case> cases = {
        {"an entry that climbs out of the archive", book({{"OEBPS/a.xhtml", broken_page}, {"../evil.txt", "x"}}),
         "cannot repair: entry ../evil.txt points outside the archive"},
        {"an absolute entry and a percent-encoded climb",
         book({{"/etc/x.txt", "x"}, {"OEBPS/%2e%2e/%2e%2e/y.txt", "y"}}),
         "cannot repair: entry /etc/x.txt points outside the archive; entry OEBPS/%2e%2e/%2e%2e/y.txt points outside the archive"},
        {"a symbolic link", book({{"OEBPS/a.xhtml", broken_page}, {"OEBPS/link.css", "/etc/passwd", true}}),
         "cannot repair: entry OEBPS/link.css is a symbolic link"},
        {"an unsafe entry in a book without mimetype",
         {{"META-INF/container.xml", flintmoor_test::container_xml("gone.opf")}, {"../x", "x"}},
         "cannot repair: entry ../x points outside the archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir tmp;
        write_zip(tmp / "in.epub", c.entries);
        // The dry run must give the same error as the real one, so that it can be relied on to
        // predict the outcome.
        for (bool dry_run : {true, false}) {
            auto report = repair_epub(tmp / "in.epub", tmp / "out.epub", dry_run);
            ASSERT_FALSE(report);
            EXPECT_EQ(report.error().message(), c.error);
            EXPECT_FALSE(fs::exists(tmp / "out.epub"));
        }
    }
    // Through the command: the error line, status 1, no output file.
    testsupport::TempDir tmp;
    write_zip(tmp / "in.epub", cases.front().entries);
    auto run = epubout_test::run_flintmoor({"repair", (tmp / "in.epub").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: " + cases.front().error + "\n");
    // Without an output argument the command writes beside the input and puts "-fixed" before the
    // extension, so this is the path a wrongly accepted book would appear at.
    EXPECT_FALSE(fs::exists(tmp / "in-fixed.epub"));
}

// What the fixes cannot mend does not stop the others: the output is written as far as it can be mended, and
// the report names what was left.
TEST(Repair, WritesWhatItCanMendAndNamesTheRest) {
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
        std::vector<std::string> expected;  // fix and warning lines in order
    };
    // This page has two faults of its own, a stray img and no declaration, and its body id is also
    // the target of linking_page. The id stays after the repair; only links to it change.
    const std::string broken_page = "<html><body id=\"top\"><img/></body></html>";
    // The declaration is already there, so this page can give one fix only, the link.
    const std::string linking_page = kDecl + "<p><a href=\"a.xhtml#top\">x</a></p>";
    const std::string no_mimetype =
        "warning: mimetype: the archive has no mimetype entry; none was added";
    // In the first book b.xhtml comes before a.xhtml, yet its link to a body id in a.xhtml is
    // rewritten, so the ids must be gathered before links are edited. Within one page the img line
    // precedes the declaration line. In "<package><metadata></package>" the tags take 9 and 10
    // characters, so the end tag starts at offset 19 and its name at 21, the offset in the
    // message. That document gets two warnings, one for the block not found and one for the XML.
    const std::vector<Case> cases = {
        {"no mimetype entry",
         {{"META-INF/container.xml", kContainer}, {"OEBPS/b.xhtml", linking_page}, {"OEBPS/content.opf", opf_with("")},
          {"OEBPS/a.xhtml", broken_page}},
         {"rewrote body-id link a.xhtml#top to a.xhtml in OEBPS/b.xhtml",
          "added dc:language=en (fallback-en) to OEBPS/content.opf", "removed 1 stray img tag in OEBPS/a.xhtml",
          "added XML declaration to OEBPS/a.xhtml", no_mimetype}},
        {"a container naming a missing package document: only the language fix is skipped",
         {{"mimetype", "application/epub+zip", false, ZIP_CM_STORE},
          {"META-INF/container.xml", flintmoor_test::container_xml("OEBPS/gone.opf")},
          {"OEBPS/a.xhtml", broken_page}, {"OEBPS/b.xhtml", linking_page}},
         {"rewrote body-id link a.xhtml#top to a.xhtml in OEBPS/b.xhtml", "removed 1 stray img tag in OEBPS/a.xhtml",
          "added XML declaration to OEBPS/a.xhtml",
          "warning: OEBPS/gone.opf: container.xml names this package document, which is not in the archive; the "
          "language fix was skipped"}},
        {"nothing to fix but no mimetype and no package",
         {{"META-INF/container.xml", flintmoor_test::container_xml("gone.opf")}, {"OEBPS/b.xhtml", kDecl + "<p/>"}},
         {no_mimetype,
          "warning: gone.opf: container.xml names this package document, which is not in the archive; the language "
          "fix was skipped"}},
        {"a package document that is not well-formed", book({{"OEBPS/a.xhtml", broken_page}}, "<package><metadata></package>"),
         {"removed 1 stray img tag in OEBPS/a.xhtml", "added XML declaration to OEBPS/a.xhtml",
          "warning: OEBPS/content.opf: OPF is missing a <metadata> block; cannot inject dc:language",
          "warning: OEBPS/content.opf: the package document is not well-formed XML (Start-end tags mismatch at offset "
          "21); not mended"}},
        {"a package document that is not UTF-8",
         book({}, "<package><metadata><dc:title>caf\xE9</dc:title></metadata></package>"),
         {"warning: OEBPS/content.opf: the package document is not UTF-8 text; the language fix was skipped"}},
        {"a percent-encoded package path that names an entry",
         {{"mimetype", "application/epub+zip", false, ZIP_CM_STORE},
          {"META-INF/container.xml", flintmoor_test::container_xml("OEBPS/my%20book.opf")},
          {"OEBPS/my book.opf", kGoodOpf}, {"OEBPS/a.xhtml", kDecl + "<p/>"}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir tmp;
        write_zip(tmp / "in.epub", c.entries);
        // The dry run goes first, while no output exists, so the check that nothing was written
        // means something. Its report must equal that of the real run.
        auto dry = repair_epub(tmp / "in.epub", tmp / "out.epub", true);
        ASSERT_TRUE(dry) << dry.error().message();
        EXPECT_EQ(fix_lines(*dry), c.expected);
        EXPECT_FALSE(fs::exists(tmp / "out.epub"));
        auto report = repair_epub(tmp / "in.epub", tmp / "out.epub", false);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(fix_lines(*report), c.expected);
        // Only the last warning is checked for the flag, because in each case with warnings the
        // last one names something that was left as it was.
        if (!report->warnings.empty()) EXPECT_TRUE(report->warnings.back().unmended);
        // Entries keep their order; no mimetype is added.
        std::vector<std::string> names;
        for (const auto& e : c.entries) names.push_back(e.name);
        // The output is written even when there is nothing but warnings, so this holds for the
        // books without fixes too.
        EXPECT_EQ(entry_names(tmp / "out.epub"), names);
        // In this table each book with fixes contains a.xhtml built from broken_page, so one
        // expected text serves them all. Books without fixes may have no such entry.
        if (!report->fixes.empty()) {
            EXPECT_EQ(entry_text(tmp / "out.epub", "OEBPS/a.xhtml"), kDecl + "<html><body id=\"top\"></body></html>");
        }
        auto again = repair_epub(tmp / "out.epub", tmp / "again.epub", false);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->fixes.empty());
    }
    // The command says what it left, on standard error in both report forms, and still succeeds.
    testsupport::TempDir tmp;
    // The checks below rely on the first case being the book without a mimetype entry, with four
    // fixes and one warning.
    write_zip(tmp / "in.epub", cases.front().entries);
    const std::string in = (tmp / "in.epub").string(), out = (tmp / "in-fixed.epub").string();
    auto text = epubout_test::run_flintmoor({"repair", in});
    EXPECT_EQ(text.status, 0);
    // The count covers fixes only: four are counted and the warning is not. The leading newline in
    // the searched text makes sure that the warning starts a line of its own.
    EXPECT_NE(text.err.find("\n" + no_mimetype + "\nRepaired 4 issues in " + in + "\nOutput written to " + out + "\n"),
              std::string::npos)
        << text.err;
    // The output of the run before is still there, so status 0 also shows that an existing output
    // file does not stop the command.
    auto json = epubout_test::run_flintmoor({"repair", in, "--report-json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_NE(json.out.find(",\"warnings\":[{\"file\":\"mimetype\",\"message\":\"the archive has no mimetype entry; "
                            "none was added\"}]}\n"),
              std::string::npos)
        << json.out;
    // With the JSON form the fix lines and the summary are gone from standard error, and the
    // warning alone remains.
    EXPECT_EQ(json.err, no_mimetype + "\n");
}

// A mimetype entry that readers would refuse is written first, stored, exactly "application/epub+zip".
TEST(Repair, MendsTheMimetypeEntry) {
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
        std::string fix;  // empty: nothing to mend
    };
    const std::string rest_opf = "OEBPS/content.opf";
    // Builds a book that needs no other fix, so the mimetype line is the only one to expect. A
    // misplaced entry goes in at index 2, between the package document and the page: not first,
    // but not last either.
    auto with_mimetype = [&](ZipEntry mimetype, bool first) {
        std::vector<ZipEntry> entries = {{"META-INF/container.xml", kContainer}, {rest_opf, kGoodOpf},
                                         {"OEBPS/a.xhtml", kDecl + "<p/>"}};
        entries.insert(first ? entries.begin() : entries.begin() + 2, std::move(mimetype));
        return entries;
    };
    // The text stops after "(was: ", so each case adds its own problems and the closing bracket.
    const std::string kFix = "rewrote mimetype as the first entry, stored, \"application/epub+zip\" (was: ";
    // Several problems are joined by commas in a set order: deflated, not first, content. The
    // content is quoted only when it is wrong, with line ends escaped, so a trailing CRLF shows up
    // as \r\n in the message.
    const std::vector<Case> cases = {
        {"a good one", with_mimetype({"mimetype", "application/epub+zip", false, ZIP_CM_STORE}, true), ""},
        {"deflated", with_mimetype({"mimetype", "application/epub+zip", false, ZIP_CM_DEFLATE}, true), kFix + "deflated)"},
        {"misplaced", with_mimetype({"mimetype", "application/epub+zip", false, ZIP_CM_STORE}, false), kFix + "not first)"},
        {"CRLF-terminated", with_mimetype({"mimetype", "application/epub+zip\r\n", false, ZIP_CM_STORE}, true),
         kFix + "content \"application/epub+zip\\r\\n\")"},
        {"wrong, deflated and last",
         [&] {
             auto e = with_mimetype({"mimetype", "application/zip", false, ZIP_CM_DEFLATE}, false);
             // Before this the order is container, package, mimetype, page. Rotating the last two
             // swaps them, which puts mimetype at the very end.
             std::rotate(e.begin() + 2, e.begin() + 3, e.end());
             return e;
         }(),
         kFix + "deflated, not first, content \"application/zip\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir tmp;
        write_zip(tmp / "in.epub", c.entries);
        auto report = repair_epub(tmp / "in.epub", tmp / "out.epub", false);
        ASSERT_TRUE(report) << report.error().message();
        // An empty text stands for an empty report and must not become a list holding one empty
        // line.
        EXPECT_EQ(fix_lines(*report), c.fix.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.fix});
        auto entries = epubout_test::read_zip(tmp / "out.epub");
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries[0].name, "mimetype");
        EXPECT_TRUE(entries[0].stored);
        EXPECT_EQ(entries[0].data, "application/epub+zip");
        // The local header starts the file: "PK\3\4", then the name at offset 30 and the content right after it.
        const auto bytes = testsupport::readFile(tmp / "out.epub");
        // A ZIP local header has 30 fixed bytes, then the name, an optional extra field and the
        // data. The name takes 8 bytes and the content 20, so finding both in the 28 bytes at
        // offset 30 proves that there is no extra field between them and that the content is not
        // compressed.
        EXPECT_EQ(bytes.substr(30, 28), "mimetypeapplication/epub+zip");
        // An equal count shows that the old entry was moved or replaced, not kept beside a new
        // one.
        EXPECT_EQ(entries.size(), c.entries.size());
        auto again = repair_epub(tmp / "out.epub", tmp / "again.epub", false);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->fixes.empty());
        // With nothing left to mend the second run copies the file, so the bytes must match and
        // not just the entries.
        EXPECT_EQ(testsupport::readFile(tmp / "again.epub"), bytes);
    }
    // The JSON form names the kind and what was wrong.
    testsupport::TempDir tmp;
    // Index 1 is the deflated case, so the order of the table matters here. In the JSON the
    // problems are one string, not an array.
    write_zip(tmp / "in.epub", cases[1].entries);
    auto json = epubout_test::run_flintmoor({"repair", (tmp / "in.epub").string(), "--dry-run", "--report-json"});
    EXPECT_NE(json.out.find("\"fixes_applied\":[{\"kind\":\"mended_mimetype\",\"file\":\"mimetype\",\"problems\":"
                            "\"deflated\"}]"),
              std::string::npos)
        << json.out;
}

// Obfuscated fonts are no DRM: the book is repaired and the fonts and encryption.xml are carried over unchanged.
TEST(Repair, ObfuscatedFontsAreKept) {
    // Writes one EncryptedData element per URI, all with the same algorithm, so a single call
    // makes either a book with scrambled fonts or one with real encryption.
    auto encryption = [](const std::string& algorithm, const std::vector<std::string>& uris) {
        std::string out = "<?xml version=\"1.0\"?>\n<encryption xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\" "
                          "xmlns:enc=\"http://www.w3.org/2001/04/xmlenc#\">";
        for (const auto& uri : uris)
            out += "<enc:EncryptedData><enc:EncryptionMethod Algorithm=\"" + algorithm +
                   "\"/><enc:CipherData><enc:CipherReference URI=\"" + uri + "\"/></enc:CipherData></enc:EncryptedData>";
        return out + "</encryption>";
    };
    const std::string font("\x13\x99\x01obfuscated font bytes \x00\xff", 26);
    // It has the same faults as a.xhtml but is listed in encryption.xml, so the two pages differ
    // only in whether the repair may touch them.
    const std::string odd_page = "<html><body><img/></body></html>";  // obfuscated: never edited as text
    for (const std::string& algorithm : {"http://www.idpf.org/2008/embedding", "http://ns.adobe.com/pdf/enc#RC"}) {
        SCOPED_TRACE(algorithm);
        testsupport::TempDir tmp;
        // The URI spells the space in the font's name as %20, while the archive entry has a real
        // space.
        const std::string xml = encryption(algorithm, {"OEBPS/fonts/f%20a.otf", "OEBPS/odd.xhtml"});
        write_zip(tmp / "in.epub", book({{"META-INF/encryption.xml", xml},
                                         {"OEBPS/fonts/f a.otf", font},
                                         {"OEBPS/odd.xhtml", odd_page},
                                         {"OEBPS/a.xhtml", "<html><body><img/></body></html>"}}));
        auto report = repair_epub(tmp / "in.epub", tmp / "out.epub", false);
        ASSERT_TRUE(report) << report.error().message();
        // Only a.xhtml appears. A line for odd.xhtml would mean that a listed entry had been
        // edited.
        EXPECT_EQ(fix_lines(*report), (std::vector<std::string>{"removed 1 stray img tag in OEBPS/a.xhtml",
                                                                "added XML declaration to OEBPS/a.xhtml"}));
        EXPECT_EQ(entry_text(tmp / "out.epub", "META-INF/encryption.xml"), xml);
        EXPECT_EQ(entry_text(tmp / "out.epub", "OEBPS/fonts/f a.otf"), font);
        EXPECT_EQ(entry_text(tmp / "out.epub", "OEBPS/odd.xhtml"), odd_page);
    }
    // Real encryption, and an encryption.xml that cannot be read, are still refused.
    for (const std::string& xml : {encryption("http://www.w3.org/2001/04/xmlenc#aes128-cbc", {"OEBPS/a.xhtml"}),
                                  std::string("<encryption><enc:EncryptedData>")}) {
        testsupport::TempDir tmp;
        write_zip(tmp / "in.epub", book({{"META-INF/encryption.xml", xml}, {"OEBPS/a.xhtml", "<html/>"}}));
        auto report = repair_epub(tmp / "in.epub", tmp / "out.epub", false);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().message(), "EPUB is DRM-encrypted; refusing to repair");
        EXPECT_FALSE(fs::exists(tmp / "out.epub"));
    }
}

TEST(Repair, CommandReports) {
    testsupport::TempDir tmp;
    // The quote in the file name is there for the JSON form, which has to escape it in both paths.
    // The book has an empty metadata block and two stray images on one page, so it gives two
    // fixes.
    write_zip(tmp / "bo\"ok.epub", book({{"OEBPS/a.xhtml", kDecl + "<p><img/><img src=''></p>"}},
                                        "<package><metadata></metadata></package>"));
    const std::string in = (tmp / "bo\"ok.epub").string();

    auto dry = epubout_test::run_flintmoor({"repair", in, "--dry-run", "--report-json"});
    EXPECT_EQ(dry.status, 0);
    EXPECT_EQ(dry.err, "");
    const std::string esc_in = flintmoor::text::json_string(in);
    // In a dry run output_path repeats the input path, since no output is made. The two removed
    // tags form one entry with a count of 2.
    EXPECT_EQ(dry.out, "{\"input_path\":" + esc_in + ",\"output_path\":" + esc_in +
                           ",\"fixes_applied\":[{\"kind\":\"added_language_tag\",\"file\":\"OEBPS/content.opf\","
                           "\"lang\":\"en\",\"source\":\"fallback-en\"},{\"kind\":\"removed_stray_img\",\"file\":"
                           "\"OEBPS/a.xhtml\",\"count\":2}],\"warnings\":[]}\n");
    EXPECT_FALSE(fs::exists(tmp / "bo\"ok-fixed.epub"));

    auto text = epubout_test::run_flintmoor({"repair", in});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out, "");
    const std::string out = (tmp / "bo\"ok-fixed.epub").string();
    // The summary counts fixes and not tags: the language and the one img line make 2, although
    // two images went.
    EXPECT_EQ(text.err, "added dc:language=en (fallback-en) to OEBPS/content.opf\n"
                        "removed 2 stray img tags in OEBPS/a.xhtml\n"
                        "Repaired 2 issues in " + in + "\nOutput written to " + out + "\n");
    EXPECT_TRUE(fs::exists(out));

    auto clean = epubout_test::run_flintmoor({"repair", out, "--dry-run"});
    // The command's own output needs nothing more. The dry run puts its prefix on the line and
    // names no output file.
    EXPECT_EQ(clean.err, "(dry-run) No repairs needed for " + out + "\n");

    auto refused = epubout_test::run_flintmoor({"repair", (tmp / "none.epub").string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with("Error: I/O error: ")) << refused.err;

    EXPECT_EQ(flintmoor::text::json_string("a\"b\\c\td\x01" "é"), "\"a\\\"b\\\\c\\td\\u0001é\"");
}

// Runs whole books through the repair and then through the program's own EPUB reader, which checks
// more than the text comparisons above: the container must lead to a package document that loads.
TEST(Repair, SampleBooksRepairToOpenableBooksAndStayStable) {
    TOMERY_REQUIRE_FIXTURES();
    const auto folder = testsupport::fixturesDir() / "books";
    testsupport::TempDir tmp;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".epub") continue;
        SCOPED_TRACE(entry.path().filename().string());
        const auto out = tmp / entry.path().filename().string();
        auto report = repair_epub(entry.path(), out, false);
        ASSERT_TRUE(report) << report.error().message();
        auto opened = flintmoor::opf::open_epub(out);
        ASSERT_TRUE(opened) << opened.error();
        auto package = flintmoor::opf::load_package(opened->opf_path(), opened->folder());
        ASSERT_TRUE(package) << package.error();
        // The language step either finds a language or adds "en", so an empty one here would mean
        // that it was skipped.
        EXPECT_FALSE(package->language.empty());
        auto again = repair_epub(out, tmp / "again.epub", false);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_TRUE(again->fixes.empty());
        // Repairing the result again must give the same bytes, so repeated runs can't slowly
        // change a book.
        EXPECT_EQ(testsupport::readFile(tmp / "again.epub"), testsupport::readFile(out));
    }
}
