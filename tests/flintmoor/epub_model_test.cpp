// The EPUB input model: extraction, package, spine, navigation, cover, fonts, links and stylesheets.
#include "epub_builder.hpp"
#include "epub/extracted.hpp"
#include "mobi/kf8.hpp"
#include "epub/fonts.hpp"
#include "epub/links.hpp"
#include "epub/nav.hpp"
#include "epub/opf.hpp"

#include <TestSupport.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace flintmoor;
using flintmoor_test::ScopedTmpDir;
using flintmoor_test::ZipEntry;
namespace fs = std::filesystem;

namespace {

// Reports a failed load without ending the test, because a fatal ASSERT cannot be used in a
// function that returns a value. The caller then goes on with an empty Package, so later checks
// fail as well but nothing reads a missing value.
opf::Package load_ok(const fs::path& opf_path) {
    auto p = opf::load_package(opf_path);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
    return p ? std::move(*p) : opf::Package{};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Every sample book opens with its declared package fields, spine, navigation, cover and fonts.

struct SampleBook {
    // Rows of the table below fill these fields by position, so a new field must go in the same
    // place in every row.
    const char* file;
    const char* title;
    const char* creator;
    const char* language;
    // Number of entries in Package::spine, kept apart from spine_documents because an item may be
    // listed in the spine although its file cannot be found.
    std::size_t spine;
    std::size_t spine_documents;
    // Counts entries at every nesting depth, since parse_nav returns one flat list with a depth on
    // each entry.
    std::size_t nav_entries;
    const char* first_nav_label;
    const char* first_nav_target;
    const char* cover;  // "" when none is declared
    bool fixed_layout;
    // Compared as a whole vector, so the order of the fonts matters and a missing or extra face
    // fails the test.
    std::vector<std::string> fonts;  // "family weight style" per embedded font
};

// Instantiated with the prefix "Fixtures", which makes its suite name Fixtures/SampleBooks. That
// keeps it apart from the plain TEST below that also uses the name SampleBooks.
class SampleBooks : public ::testing::TestWithParam<SampleBook> {};

TEST_P(SampleBooks, OpensWithDeclaredContent) {
    TOMERY_REQUIRE_FIXTURES();
    const auto& b = GetParam();
    // Must exist before the book is opened, so that the extraction folder lands in the counted
    // directory.
    ScopedTmpDir tmp;
    {
        // The inner block ends the life of `ex` before the last check of the test. That check
        // expects zero entries, which proves that destroying the opened book removes its folder.
        auto ex = opf::open_epub(testsupport::sampleBook(b.file));
        ASSERT_TRUE(ex.has_value()) << ex.error();
        // One open book makes exactly one entry in the temporary folder, with no stray helper file
        // beside it.
        EXPECT_EQ(tmp.entries(), 1u);
        // Passing the extraction folder as the root allows hrefs to climb from the package's
        // folder to other parts of the archive, though not beyond it.
        auto pkg = opf::load_package(ex->opf_path(), ex->folder());
        ASSERT_TRUE(pkg.has_value()) << pkg.error();
        EXPECT_EQ(pkg->title, b.title);
        EXPECT_EQ(pkg->creator, b.creator);
        EXPECT_EQ(pkg->language, b.language);
        EXPECT_FALSE(pkg->identifier.empty());
        EXPECT_EQ(pkg->base_dir, ex->opf_path().parent_path());
        EXPECT_EQ(pkg->spine.size(), b.spine);
        auto docs = opf::spine_documents(*pkg);
        // The two lists run in parallel: paths[i] is the file of docs[i]. The size check is fatal
        // because the loop below indexes both with the same i.
        auto paths = opf::spine_paths(*pkg);
        EXPECT_EQ(docs.size(), b.spine_documents);
        ASSERT_EQ(paths.size(), docs.size());
        // Dereferencing the result relies on spine_documents listing only hrefs that resolve to a
        // file.
        for (std::size_t i = 0; i < docs.size(); ++i) EXPECT_EQ(paths[i], *opf::resolve_file(*pkg, docs[i]));

        auto nav = nav::parse_nav(*pkg);
        EXPECT_EQ(nav.size(), b.nav_entries);
        if (!nav.empty()) {
            EXPECT_EQ(nav.front().label, b.first_nav_label);
            EXPECT_EQ(nav.front().target, b.first_nav_target);
            EXPECT_EQ(nav.front().depth, 0);
        }
        // A missing cover becomes "", so one comparison handles both the books with a declared
        // cover and those without.
        EXPECT_EQ(opf::find_cover_image(*pkg).value_or(""), b.cover);
        EXPECT_EQ(pkg->fixed_layout, b.fixed_layout);

        // Each face is flattened to one string, for example family "STIXGeneral", weight 700 and
        // style "italic" give "STIXGeneral 700 italic", so a mismatch prints readably.
        std::vector<std::string> fonts;
        for (const auto& f : fonts::package_fonts(*pkg))
            fonts.push_back(f.family + " " + std::to_string(f.weight) + " " + f.style());
        EXPECT_EQ(fonts, b.fonts);
    }
    EXPECT_EQ(tmp.entries(), 0u) << "extraction folder left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, SampleBooks,
    ::testing::Values(
        SampleBook{"childrens-literature.epub", "Children's Literature", "Charles Madison Curry & Erle Elsworth Clippinger",
                   "en", 3, 3, 22, "SECTION IV FAIRY STORIES—MODERN FANTASTIC TALES", "s04.xhtml", "images/cover.png", false, {}},
        SampleBook{"georgia-cfi.epub", "Georgia", "Various", "en-US", 2, 2, 10, "GEORGIA", "georgia.xhtml",
                   "images/cover.png", false, {}},
        SampleBook{"hefty-water.epub", "Hefty Water", "", "en", 1, 1, 4, "Hefty Water", "heftywater.xhtml", "", false, {}},
        SampleBook{"internallinks.epub", "IDに漢字などを使用したサンプル", "", "ja", 7, 7, 18,
                   "EPUBリーダの数式サポート―iBooks3.0のMathML表示がかなり進化", "0001.xhtml", "cover.png", false, {}},
        // Non-ASCII file names throughout; the navigation document (not the NCX, which also lists the cover
        // page) gives the table of contents.
        SampleBook{"kusamakura-japanese-vertical-writing.epub", "草枕", "夏目 漱石", "ja-jp", 16, 16, 14, "一",
                   "xhtml/一.xhtml", "", false, {"foobar 400 normal"}},
        SampleBook{"linear-algebra.epub", "A First Course in Linear Algebra", "Robert A. Beezer", "en", 94, 94, 94,
                   "A First Course in Linear Algebra", "xhtml/titlepage.xhtml", "", false, {}},
        SampleBook{"moby-dick.epub", "Moby-Dick", "Herman Melville", "en-US", 144, 144, 141, "Moby-Dick", "titlepage.xhtml",
                   "images/9780316000000.jpg", false,
                   {"STIXGeneral 400 normal", "STIXGeneral 400 italic", "STIXGeneral 700 normal", "STIXGeneral 700 italic"}},
        SampleBook{"page-blanche.epub", "Page Blanche", "Boulet", "fr", 10, 10, 2, "Dédicace",
                   "Content/PageBlanche_Page_002.xhtml", "Image/cover.jpg", true, {}},
        SampleBook{"regime-anticancer-arabic.epub", "Le Vrai Régime anti-cancer",
                   "Pr David Khayat & Nathalie Hutter-Lardeau", "ar", 3, 3, 3, "Couverture",
                   "Content/A_cover.xhtml", "Image/cover.jpg", false, {}},
        SampleBook{"trees.epub", "Trees", "", "en", 3, 3, 2, "Classification", "c1.xhtml", "cover.jpg", false, {}},
        SampleBook{"wasteland-otf-obf.epub", "The Waste Land", "T.S. Eliot", "en-US", 1, 1, 6, "I. THE BURIAL OF THE DEAD",
                   "wasteland-content.xhtml", "wasteland-cover.jpg", false,
                   {"Old Standard TT 400 normal", "Old Standard TT 400 italic", "Old Standard TT 700 normal"}},
        SampleBook{"wasteland.epub", "The Waste Land", "T.S. Eliot", "en-US", 1, 1, 6, "I. THE BURIAL OF THE DEAD",
                   "wasteland-content.xhtml", "wasteland-cover.jpg", false, {}}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name, and the
        // names must be unique. The text up to the first dot is kept and other characters are
        // replaced: "georgia-cfi.epub" becomes "georgia_cfi".
        std::string n = info.param.file;
        n = n.substr(0, n.find('.'));
        for (auto& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

// Depth follows the nesting of the lists in the document, not the number of listed ancestors. A
// heading without a link yields no entry of its own but still pushes its children one level down.
TEST(SampleBooks, NavigationKeepsNestingAndFragments) {
    TOMERY_REQUIRE_FIXTURES();
    auto ex = opf::open_epub(testsupport::sampleBook("childrens-literature.epub"));
    ASSERT_TRUE(ex.has_value());
    auto pkg = load_ok(ex->opf_path());
    auto nav = nav::parse_nav(pkg);
    // Fatal, because the checks below index up to nav[3].
    ASSERT_GE(nav.size(), 4u);
    EXPECT_EQ(nav[1].label, "BIBLIOGRAPHY");
    EXPECT_EQ(nav[1].depth, 1);
    EXPECT_EQ(nav[1].fragment.value_or(""), "pgepubid00495");
    // the span heading "Abram S. Isaacs" has no target; its child sits one level deeper
    EXPECT_EQ(nav[3].label, "190 A FOUR-LEAVED CLOVER");
    EXPECT_EQ(nav[3].depth, 2);
}

// ---------------------------------------------------------------------------------------------
// Extraction safety

TEST(OpenEpub, ReportsSuccessAndFindsThePackage) {
    ScopedTmpDir tmp;
    auto epub = tmp.work() / "book.epub";
    flintmoor_test::write_zip(epub, flintmoor_test::minimal_book());
    std::ostringstream log;
    auto ex = opf::open_epub(epub, &log);
    ASSERT_TRUE(ex.has_value()) << ex.error();
    EXPECT_EQ(ex->opf_path(), ex->folder() / "OEBPS" / "content.opf");
    // The whole log is compared, so opening a book may write this one line and nothing else.
    EXPECT_EQ(log.str(), "Extracted EPUB to " + ex->folder().string() + " (OPF: " + ex->opf_path().string() + ")\n");
    // The mask keeps the three permission bits for other users, and none of them may be set. Group
    // permissions are not examined.
    EXPECT_EQ(fs::status(ex->folder()).permissions() & fs::perms::others_all, fs::perms::none);
    // After release() the folder belongs to the caller, so the test deletes it itself. It must
    // still exist at this point although `ex` is alive and has given it up.
    auto released = ex->release();
    EXPECT_TRUE(fs::exists(released));
    fs::remove_all(released);
}

// One archive that must be refused. `name` ends up in the test name, so it may hold only letters,
// digits and underscores; `error_part` needs to match just a piece of the message.
struct BadArchive {
    const char* name;
    std::vector<ZipEntry> entries;
    const char* error_part;
};

class OpenEpubRejects : public ::testing::TestWithParam<BadArchive> {};

// Checks both halves of a refusal: the message names the cause, and neither the extraction folder
// nor any escaped file is left on disk.
TEST_P(OpenEpubRejects, FailsAndLeavesNoFolder) {
    ScopedTmpDir tmp;
    auto epub = tmp.work() / "bad.epub";
    flintmoor_test::write_zip(epub, GetParam().entries);
    auto ex = opf::open_epub(epub);
    ASSERT_FALSE(ex.has_value());
    EXPECT_THAT(ex.error(), ::testing::HasSubstr(GetParam().error_part));
    EXPECT_EQ(tmp.entries(), 0u);
    // An entry that climbed out would land near the temporary folder. From an extraction folder
    // directly inside it, one step up is work()/tmp and two steps up is work(), so both places are
    // checked for the file.
    EXPECT_FALSE(fs::exists(tmp.work() / "evil.txt"));
    EXPECT_FALSE(fs::exists(tmp.work() / "tmp" / "evil.txt"));
}

namespace {
// The rest of the book is valid, so the added entry alone must cause the refusal.
std::vector<ZipEntry> book_plus(ZipEntry extra) {
    auto e = flintmoor_test::minimal_book();
    e.push_back(std::move(extra));
    return e;
}
// Index 1 is META-INF/container.xml in the order that minimal_book uses. The other entries stay
// untouched.
std::vector<ZipEntry> book_with_container(const std::string& container) {
    auto e = flintmoor_test::minimal_book();
    e[1].data = container;
    return e;
}
}  // namespace

// The path rows cover a plain climb, a climb that starts inside a real folder, percent-encoded
// dots and an absolute name. "OEBPS/../../evil.txt" goes down one level and up two, so it ends one
// level above the root. In the symlink row the third initializer sets ZipEntry::symlink, and the
// data is the link's target. The last rows separate a container without a rootfile from one whose
// rootfile escapes or does not exist.
INSTANTIATE_TEST_SUITE_P(
    Archives, OpenEpubRejects,
    ::testing::Values(
        BadArchive{"dotdot", book_plus({"../evil.txt", "x"}), "points outside the archive"},
        BadArchive{"nested_dotdot", book_plus({"OEBPS/../../evil.txt", "x"}), "points outside the archive"},
        BadArchive{"encoded_dotdot", book_plus({"%2e%2e/evil.txt", "x"}), "points outside the archive"},
        BadArchive{"absolute", book_plus({"/tmp/evil.txt", "x"}), "points outside the archive"},
        BadArchive{"symlink", book_plus({"OEBPS/link", "/etc/passwd", true}), "symbolic link"},
        BadArchive{"no_opf", {{"mimetype", "application/epub+zip"}, {"a.txt", "x"}}, "No .opf file found in EPUB archive"},
        BadArchive{"no_rootfile", book_with_container("<container><rootfiles/></container>"),
                   "No rootfile found in container.xml"},
        BadArchive{"rootfile_escapes", book_with_container(flintmoor_test::container_xml("../content.opf")),
                   "EPUB package path points outside the archive"},
        BadArchive{"rootfile_missing", book_with_container(flintmoor_test::container_xml("OEBPS/missing.opf")),
                   "OPF file not found at expected path: OEBPS/missing.opf"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two limits are tried on the same archive, one on the unpacked size and one on the number of
// entries. Both must fail cleanly, with the partly written folder gone.
TEST(OpenEpub, BoundsTheExtraction) {
    ScopedTmpDir tmp;
    auto epub = tmp.work() / "bomb.epub";
    auto entries = flintmoor_test::minimal_book();
    entries.push_back({"OEBPS/zeros.bin", std::string(1 << 20, '\0')});  // compresses to a few KB
    flintmoor_test::write_zip(epub, entries);
    opf::ExtractLimits limits;
    // The added file unpacks to 1 << 20 = 1048576 bytes, twice the limit of 524288, while the
    // archive itself is far smaller. The limit therefore has to count unpacked bytes, and a check
    // of the archive's size would let this through.
    limits.max_total_bytes = 512 * 1024;
    auto ex = opf::open_epub(epub, nullptr, limits);
    ASSERT_FALSE(ex.has_value());
    EXPECT_THAT(ex.error(), ::testing::HasSubstr("more than 524288 bytes"));
    EXPECT_EQ(tmp.entries(), 0u);

    // Resetting to the defaults removes the small byte limit, so the entry count is what fails
    // now: the archive holds 4 + 1 = 5 entries against a maximum of 3.
    limits = {};
    limits.max_entries = 3;
    ex = opf::open_epub(epub, nullptr, limits);
    ASSERT_FALSE(ex.has_value());
    EXPECT_THAT(ex.error(), ::testing::HasSubstr("too many entries"));
    EXPECT_EQ(tmp.entries(), 0u);
}

TEST(OpenEpub, CorruptArchiveAndMissingFileFail) {
    ScopedTmpDir tmp;
    auto epub = tmp.work() / "corrupt.epub";
    testsupport::writeFile(epub, "this is not a zip archive at all");
    auto ex = opf::open_epub(epub);
    ASSERT_FALSE(ex.has_value());
    EXPECT_THAT(ex.error(), ::testing::HasSubstr("Failed to open EPUB archive"));
    EXPECT_FALSE(opf::open_epub(tmp.work() / "missing.epub").has_value());
    // Opening a FIFO for reading normally blocks until something opens it for writing. The kind of
    // file has to be checked without such a wait, or this test would hang here and not fail.
    ASSERT_EQ(mkfifo((tmp.work() / "pipe.epub").c_str(), 0600), 0);
    auto pipe = opf::open_epub(tmp.work() / "pipe.epub");  // must not wait for a writer
    ASSERT_FALSE(pipe.has_value());
    EXPECT_THAT(pipe.error(), ::testing::HasSubstr("not a regular file"));
    // A directory is refused like the other inputs that are not files.
    EXPECT_FALSE(opf::open_epub(tmp.work()).has_value());
    // Covers every attempt above at once: a failed open leaves no folder, whatever the reason.
    EXPECT_EQ(tmp.entries(), 0u);
}

// Cleanup by destructor does not happen when a signal ends the process, so this needs a real child
// that dies from one. The parent then looks at the folder they share.
TEST(OpenEpub, TerminationRemovesTheFolder) {
    ScopedTmpDir tmp;
    auto epub = tmp.work() / "book.epub";
    auto entries = flintmoor_test::minimal_book();
    // The nested folders make sure that the removal is recursive and does not stop at the top
    // level.
    entries.push_back({"OEBPS/deep/er/still/x.css", "p{}"});
    flintmoor_test::write_zip(epub, entries);
    // Both signals run against the same archive and temporary folder, so the count must be back at
    // zero before the second round starts.
    for (int sig : {SIGTERM, SIGINT}) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, with 3 when the book did not open and 4 when it survived
        // the signal. _exit runs no destructors, so neither the opened books nor ScopedTmpDir can
        // tidy up in the child and hide a missing cleanup.
        if (pid == 0) {
            auto ex = opf::open_epub(epub);
            if (!ex) _exit(3);
            // A second book is held open at the same time, so the cleanup must deal with more than
            // one folder.
            auto second = opf::open_epub(epub);
            ::raise(sig);
            _exit(4);
        }
        int status = 0;
        // Waiting for the child first ensures that its cleanup has ended before the folder is
        // counted.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The child must be ended by the signal itself. A handler that cleaned up and then exited
        // normally would fail here, because a parent process could no longer tell that the program
        // was interrupted.
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(tmp.entries(), 0u);
    }
}

TEST(OpenEpub, FindsAnOpfWithoutContainer) {
    ScopedTmpDir tmp;
    auto epub = tmp.work() / "nocontainer.epub";
    auto entries = flintmoor_test::minimal_book();
    // Removes META-INF/container.xml, which is at index 1. The package must then be found by its
    // .opf extension.
    entries.erase(entries.begin() + 1);
    flintmoor_test::write_zip(epub, entries);
    auto ex = opf::open_epub(epub);
    ASSERT_TRUE(ex.has_value()) << ex.error();
    EXPECT_EQ(ex->opf_path().filename(), "content.opf");
}

// The container's own files are read from the archive and not written out; a package that lives in META-INF
// under a name of its own is still a file of the book.
TEST(OpenEpub, ContainerFilesStayInTheArchive) {
    ScopedTmpDir tmp;
    auto entries = flintmoor_test::minimal_book();
    // Adds an explicit directory entry, whose name ends in a slash and which has no data. It must
    // not create a META-INF folder on disk. The insertion shifts all later indexes by one, which
    // is why the list is rebuilt before the second half.
    entries.insert(entries.begin() + 1, {"META-INF/", ""});
    entries.push_back({"META-INF/encryption.xml", "<encryption xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"/>"});
    flintmoor_test::write_zip(tmp.work() / "book.epub", entries);
    auto ex = opf::open_epub(tmp.work() / "book.epub");
    ASSERT_TRUE(ex.has_value()) << ex.error();
    EXPECT_EQ(ex->opf_path(), ex->folder() / "OEBPS" / "content.opf");
    EXPECT_TRUE(fs::is_regular_file(ex->folder() / "OEBPS" / "c1.xhtml"));
    EXPECT_FALSE(fs::exists(ex->folder() / "mimetype"));
    EXPECT_FALSE(fs::exists(ex->folder() / "META-INF"));

    entries = flintmoor_test::minimal_book();
    // Moves the package and its chapter into META-INF together. The manifest href "c1.xhtml" needs
    // no change because it is relative to the package's own folder.
    entries[1].data = flintmoor_test::container_xml("META-INF/book.opf");
    entries[2].name = "META-INF/book.opf";
    entries[3].name = "META-INF/c1.xhtml";
    flintmoor_test::write_zip(tmp.work() / "inside.epub", entries);
    auto inside = opf::open_epub(tmp.work() / "inside.epub");
    ASSERT_TRUE(inside.has_value()) << inside.error();
    EXPECT_EQ(inside->opf_path(), inside->folder() / "META-INF" / "book.opf");
    auto package = opf::load_package(inside->opf_path(), inside->folder());
    ASSERT_TRUE(package) << package.error();
    // Listing the chapter shows that it was written to disk as well, since the spine documents
    // leave out files that do not exist.
    EXPECT_EQ(opf::spine_documents(*package), std::vector<std::string>{"c1.xhtml"});
}

// ---------------------------------------------------------------------------------------------
// Font de-obfuscation and inspection

namespace {
// The font is unpacked from the sample book once, on the first call, and kept for the rest of the
// run. If the book cannot be opened, the empty string is kept as well, so a test has to check for
// it before relying on the bytes.
std::string stix_regular() {
    static std::string bytes = [] {
        auto ex = opf::open_epub(testsupport::sampleBook("moby-dick.epub"));
        if (!ex) return std::string();
        return testsupport::readFile(ex->folder() / "OPS" / "fonts" / "STIXGeneral.otf");
    }();
    return bytes;
}

std::string obfuscated_book_font(bool adobe, const std::string& identifier) {
    const std::string plain = stix_regular();
    std::vector<std::uint8_t> data(plain.begin(), plain.end());
    if (adobe) fonts::deobfuscate_adobe(data, identifier);
    else fonts::deobfuscate_idpf(data, identifier);
    return std::string(data.begin(), data.end());
}
}  // namespace

TEST(Fonts, ObfuscatedFontsAreRestoredOnExtraction) {
    TOMERY_REQUIRE_FIXTURES();
    // An empty font would stay empty through both directions, and the byte comparison below would
    // pass without testing anything.
    ASSERT_FALSE(stix_regular().empty());
    for (bool adobe : {false, true}) {
        SCOPED_TRACE(adobe ? "adobe" : "idpf");
        const std::string uuid = "urn:uuid:12345678-1234-1234-1234-1234567890ab";
        auto entries = flintmoor_test::minimal_book();
        // The replacement package puts a different identifier first and surrounds the real one
        // with line breaks and spaces. The key comes out right only if the identifier is chosen
        // through the package's unique-identifier attribute, "uid", and the white space is
        // dropped. Taking the first identifier would leave the font scrambled.
        entries[2].data = flintmoor_test::opf_xml(
            "<dc:identifier id=\"other\">isbn-0</dc:identifier><dc:identifier id=\"uid\">\n  " + uuid +
                "\n</dc:identifier><dc:title>F</dc:title>",
            "<item id=\"c1\" href=\"c1.xhtml\" media-type=\"application/xhtml+xml\"/>"
            "<item id=\"f\" href=\"fonts/my%20font.otf\" media-type=\"font/otf\"/>",
            "<itemref idref=\"c1\"/>");
        // IDPF keys on the unique identifier without white space; Adobe on the UUID's 16 bytes.
        entries.push_back({"OEBPS/fonts/my font.otf", obfuscated_book_font(adobe, uuid)});
        // The reference is percent-encoded and counted from the root of the archive, while the ZIP
        // entry has a plain space in its name. It must be decoded before the two can match. The
        // manifest href for the same font starts from OEBPS instead.
        entries.push_back({"META-INF/encryption.xml",
                           std::string("<encryption xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
                                       "<EncryptedData xmlns=\"http://www.w3.org/2001/04/xmlenc#\"><EncryptionMethod Algorithm=\"") +
                               (adobe ? "http://ns.adobe.com/pdf/enc#RC" : "http://www.idpf.org/2008/embedding") +
                               "\"/><CipherData><CipherReference URI=\"OEBPS/fonts/my%20font.otf\"/></CipherData>"
                               "</EncryptedData></encryption>"});
        testsupport::TempDir dir;
        flintmoor_test::write_zip(dir / "obf.epub", entries);
        auto ex = opf::open_epub(dir / "obf.epub");
        ASSERT_TRUE(ex.has_value()) << ex.error();
        EXPECT_EQ(testsupport::readFile(ex->folder() / "OEBPS" / "fonts" / "my font.otf"), stix_regular());
        auto pkg = opf::load_package(ex->opf_path(), ex->folder());
        ASSERT_TRUE(pkg.has_value());
        auto faces = fonts::package_fonts(*pkg);
        // The restored font must also be readable as a font through its manifest item, whose href
        // has the encoded space.
        ASSERT_EQ(faces.size(), 1u);
        EXPECT_EQ(faces[0].family, "STIXGeneral");
    }
}

TEST(Fonts, InspectEmbedFont) {
    TOMERY_REQUIRE_FIXTURES();
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "a.otf", stix_regular());
    testsupport::writeFile(dir / "notafont.ttf", "hello, this is text and no font at all");

    // Without a family name from the caller, the name stored inside the font is used.
    auto faces = fonts::inspect_embed_font({dir / "a.otf"}, std::nullopt);
    ASSERT_TRUE(faces.has_value()) << faces.error();
    ASSERT_EQ(faces->size(), 1u);
    EXPECT_EQ((*faces)[0].family, "STIXGeneral");
    EXPECT_EQ((*faces)[0].weight, 400);
    EXPECT_EQ((*faces)[0].style(), "normal");
    // The face carries the complete file and not an extract.
    EXPECT_EQ((*faces)[0].data.size(), stix_regular().size());

    // The same file given twice yields two faces, with no merging of duplicates. The given family
    // replaces the font's own name after trimming, so "  Body  " becomes "Body", and looking at
    // the second face shows that the replacement is not limited to the first.
    auto renamed = fonts::inspect_embed_font({dir / "a.otf", dir / "a.otf"}, std::string("  Body  "));
    ASSERT_TRUE(renamed.has_value());
    EXPECT_EQ((*renamed)[1].family, "Body");

    struct Case {
        std::vector<fs::path> paths;
        std::optional<std::string> family;
        const char* error;
    };
    // A family of one space is empty after trimming and counts as an error, not as a missing
    // option. The other rows separate a file that cannot be read from one that reads well but is
    // not a font; the .ttf extension alone does not make it one.
    for (const auto& c : std::vector<Case>{{{dir / "a.otf"}, std::string(" "), "--font-family must not be empty"},
                                           {{dir / "missing.ttf"}, std::nullopt, "cannot read font"},
                                           {{dir / "notafont.ttf"}, std::nullopt, "is not a TrueType or OpenType font"}}) {
        auto r = fonts::inspect_embed_font(c.paths, c.family);
        ASSERT_FALSE(r.has_value());
        EXPECT_THAT(r.error(), ::testing::HasSubstr(c.error));
    }
}

// ---------------------------------------------------------------------------------------------
// Package document

TEST(LoadPackage, ReadsEveryField) {
    testsupport::TempDir dir;
    // The document is full of traps on purpose: a blank first title, metadata nested in
    // dc-metadata and x-metadata, a repeated manifest id, an itemref to an id that does not exist,
    // and prefixed element names. The dc:language element is left out so that the default shows.
    testsupport::writeFile(dir / "OPS" / "book.opf", R"(<?xml version="1.0" encoding="UTF-8"?>
<opf:package xmlns:opf="http://www.idpf.org/2007/opf" version="2.0" unique-identifier="main">
<opf:metadata xmlns:dc="http://purl.org/dc/elements/1.1/">
  <dc-metadata>
    <dc:title>   </dc:title>
    <dc:title>  Words &amp; More  </dc:title>
    <dc:title>Second</dc:title>
    <dc:creator>One</dc:creator><dc:creator> Two </dc:creator>
    <dc:identifier id="first">isbn:1</dc:identifier>
    <dc:identifier id="main">urn:uuid:abc</dc:identifier>
    <dc:date>2001</dc:date><dc:date>2002-03</dc:date>
    <dc:type>dictionary</dc:type><dc:type>text</dc:type>
  </dc-metadata>
  <x-metadata>
    <DictionaryInLanguage>el</DictionaryInLanguage>
    <DictionaryOutLanguage> en </DictionaryOutLanguage>
    <DefaultLookupIndex>hw</DefaultLookupIndex>
  </x-metadata>
  <meta name="fixed-layout" content="true"/>
  <meta name="original-resolution" content="1072x1448"/>
  <meta name="cover" content="img"/>
</opf:metadata>
<opf:manifest>
  <opf:item id="c1" href="text/c%201.xhtml" media-type="application/xhtml+xml" fallback="c2"/>
  <opf:item id="c2" href="c2.xhtml" media-type="application/xhtml+xml" fallback-style="css"/>
  <opf:item id="c1" href="dup.xhtml" media-type="application/xhtml+xml"/>
  <opf:item id="img" href="cover.jpg" media-type="image/jpeg"/>
</opf:manifest>
<opf:spine toc="ncx" page-progression-direction="rtl">
  <opf:itemref idref="c2" linear="no"/>
  <opf:itemref idref="ghost"/>
  <opf:itemref idref="c1" properties="page-spread-left"/>
</opf:spine>
</opf:package>)");
    // Of the two spine files just this one is created, with a real space in its name. c2.xhtml
    // stays absent.
    testsupport::writeFile(dir / "OPS" / "text" / "c 1.xhtml", flintmoor_test::xhtml("<p>1</p>"));
    auto p = load_ok(dir / "OPS" / "book.opf");
    EXPECT_EQ(p.opf_path, dir / "OPS" / "book.opf");
    EXPECT_EQ(p.base_dir, dir / "OPS");
    EXPECT_EQ(p.package_version, "2.0");
    // The blank title is passed over, the next one wins after trimming and entity decoding, and
    // "Second" is ignored.
    EXPECT_EQ(p.title, "Words & More");
    // Several creators are trimmed and joined with " & " into one string.
    EXPECT_EQ(p.creator, "One & Two");
    EXPECT_EQ(p.language, "en");
    // Chosen because its id equals the package's unique-identifier, "main", although another
    // identifier comes first.
    EXPECT_EQ(p.identifier, "urn:uuid:abc");
    // Unlike the title, a repeated date takes the last value.
    EXPECT_EQ(p.date, "2002-03");
    EXPECT_THAT(p.dc_types, ::testing::ElementsAre("dictionary", "text"));
    EXPECT_EQ(p.dictionary_in_language, "el");
    EXPECT_EQ(p.dictionary_out_language, "en");
    EXPECT_EQ(p.default_lookup_index, "hw");
    EXPECT_TRUE(p.fixed_layout);
    EXPECT_EQ(p.original_resolution.value_or(""), "1072x1448");
    // The list keeps all four items in document order, including the repeated id, while the map
    // holds one item for each id. For "c1" the first item wins, which the href below confirms.
    EXPECT_EQ(p.manifest_items.size(), 4u);
    EXPECT_EQ(p.manifest.size(), 3u);
    EXPECT_EQ(p.manifest.at("c1").href, "text/c%201.xhtml");
    EXPECT_EQ(p.manifest_items[0].fallback.value_or(""), "c2");
    EXPECT_FALSE(p.manifest_items[0].fallback_style.has_value());
    EXPECT_EQ(p.manifest_items[1].fallback_style.value_or(""), "css");
    // itemrefs mirrors the document, so "ghost" is still in it. The spine drops references without
    // a manifest item, which leaves c2 and c1, and so c1 moves from index 2 to index 1. An item
    // marked linear="no" stays in the spine.
    ASSERT_EQ(p.itemrefs.size(), 3u);
    EXPECT_EQ(p.itemrefs[0].linear, "no");
    EXPECT_EQ(p.itemrefs[2].properties, "page-spread-left");
    ASSERT_EQ(p.spine.size(), 2u);
    EXPECT_EQ(p.spine[1].href, "text/c%201.xhtml");
    EXPECT_EQ(p.spine_toc, "ncx");
    EXPECT_EQ(p.page_progression_direction, "rtl");
    // c2.xhtml does not exist; the percent-encoded href resolves through its decoded form
    EXPECT_THAT(opf::spine_documents(p), ::testing::ElementsAre("text/c%201.xhtml"));
    // Takes a folder in place of a package, and gives the path as it is on disk, with the space
    // decoded.
    EXPECT_EQ(opf::resolve_spine_file(p.base_dir, "text/c%201.xhtml").value_or(""), dir / "OPS" / "text" / "c 1.xhtml");
    EXPECT_EQ(opf::find_cover_image(p).value_or(""), "cover.jpg");
}

// An almost empty package must load with usable defaults and no error. The EPUB 3 rendition:layout
// property sets the same fixed_layout flag as the older fixed-layout meta in the test above.
TEST(LoadPackage, DefaultsAndRenditionLayout) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "a.opf", flintmoor_test::opf_xml("<meta property=\"rendition:layout\">pre-paginated</meta>", "", ""));
    auto p = load_ok(dir / "a.opf");
    EXPECT_EQ(p.title, "");
    EXPECT_EQ(p.creator, "");
    EXPECT_EQ(p.language, "en");
    EXPECT_EQ(p.identifier, "");
    EXPECT_EQ(p.default_lookup_index, "default");
    EXPECT_TRUE(p.fixed_layout);
    EXPECT_FALSE(p.original_resolution.has_value());
    EXPECT_TRUE(p.spine.empty());
}

// Keeps illustrators, translators and editors out of the author line. A creator counts as an
// author when it has no role at all or when one of its roles is "aut".
TEST(LoadPackage, OnlyAuthorsAmongTheCreators) {
    struct Case {
        const char* metadata;
        const char* creator;
    };
    // EPUB 3 roles are separate meta elements that point to a creator by id and may stand before
    // it, so roles have to be matched after the whole metadata block is known. In the mixed case
    // "Both" has the roles ill and aut and is kept, giving "Plain & Both".
    const Case cases[] = {
        // role attribute (EPUB 2), any prefix, ASCII case ignored
        {R"(<dc:creator opf:role="aut">Writer</dc:creator><dc:creator opf:role="ill">Drawer</dc:creator>
            <dc:creator opf:role="trl">Translator</dc:creator>)", "Writer"},
        {R"(<dc:creator opf:role="AUT">Writer</dc:creator><dc:creator role="edt">Editor</dc:creator>)", "Writer"},
        // refines role (EPUB 3), before or after the creator
        {R"(<meta refines="#ill" property="role" scheme="marc:relators">ill</meta>
            <dc:creator id="aut">Writer</dc:creator><dc:creator id="ill">Drawer</dc:creator>
            <dc:creator id="trl">Translator</dc:creator>
            <meta refines="#trl" property="role" scheme="marc:relators">trl</meta>
            <meta refines="#aut" property="role" scheme="marc:relators">aut</meta>)", "Writer"},
        // no role at all: an author; a creator with several roles, one of them "aut": an author
        {R"(<dc:creator>Plain</dc:creator><dc:creator id="b">Both</dc:creator>
            <meta refines="#b" property="role">ill</meta><meta refines="#b" property="role">aut</meta>)", "Plain & Both"},
        // nobody with the author role: no author
        {R"(<dc:creator opf:role="ill">Drawer</dc:creator>)", ""},
    };
    for (const auto& c : cases) {
        testsupport::TempDir dir;
        testsupport::writeFile(dir / "a.opf", flintmoor_test::opf_xml(c.metadata, "", ""));
        auto p = load_ok(dir / "a.opf");
        // Prints the metadata of the failing case, since the loop has no other label for it.
        EXPECT_EQ(p.creator, c.creator) << c.metadata;
    }
}

TEST(LoadPackage, ErrorsNameTheFile) {
    testsupport::TempDir dir;
    auto missing = opf::load_package(dir / "missing.opf");
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error(), ::testing::HasSubstr((dir / "missing.opf").string()));
    // The tags do not match, so this fails as XML. The next file is well formed but has the wrong
    // root element, and that needs a message of its own.
    testsupport::writeFile(dir / "bad.opf", "<package><metadata></package>");
    EXPECT_FALSE(opf::load_package(dir / "bad.opf").has_value());
    testsupport::writeFile(dir / "other.opf", "<html/>");
    EXPECT_THAT(opf::load_package(dir / "other.opf").error(), ::testing::HasSubstr("no package element"));
}

// Each rejected href is tried on every route to a file: the spine list, both resolvers and the
// text reader. A rule enforced on one route alone would leave the others open.
TEST(LoadPackage, HrefsNeverLeaveThePackage) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "secret.txt", "outside");
    testsupport::writeFile(dir / "pkg" / "in.xhtml", "inside");
    // The link has an ordinary name inside the package, but its target lies outside. A check on
    // the text of the href would accept it, so the target has to be followed.
    fs::create_symlink(dir / "secret.txt", dir / "pkg" / "link.xhtml");
    testsupport::writeFile(dir / "pkg" / "a.opf",
                           flintmoor_test::opf_xml("",
                                                   "<item id=\"a\" href=\"../secret.txt\" media-type=\"text/plain\"/>"
                                                   "<item id=\"b\" href=\"link.xhtml\" media-type=\"application/xhtml+xml\"/>"
                                                   "<item id=\"c\" href=\"%2e%2e/secret.txt\" media-type=\"text/plain\"/>"
                                                   "<item id=\"d\" href=\"in.xhtml\" media-type=\"application/xhtml+xml\"/>",
                                                   "<itemref idref=\"a\"/><itemref idref=\"b\"/><itemref idref=\"c\"/><itemref idref=\"d\"/>"));
    // Of four spine items only "d" remains. The others are a plain climb, a link and an encoded
    // climb, in that order.
    auto p = load_ok(dir / "pkg" / "a.opf");
    EXPECT_THAT(opf::spine_documents(p), ::testing::ElementsAre("in.xhtml"));
    const std::string absolute = (dir / "secret.txt").string();
    // The last entry is the full path of a file that exists, so it is refused for where it lies
    // and not because it is missing.
    for (const std::string href : {"../secret.txt", "link.xhtml", "%2e%2e/secret.txt", "/etc/passwd", absolute.c_str()}) {
        EXPECT_FALSE(opf::resolve_file(p, href).has_value()) << href;
        EXPECT_FALSE(opf::resolve_spine_file(p.base_dir, href).has_value()) << href;
        EXPECT_FALSE(extracted::read_text(p, href).has_value()) << href;
    }
    // an OPF given by a bare relative name is held to its folder as well
    auto cwd = fs::current_path();
    // The results are collected while the working folder is changed, and checked only after it is
    // restored. A fatal ASSERT returns at once, and would otherwise leave later tests running in a
    // folder that TempDir is about to delete.
    fs::current_path(dir / "pkg");
    auto relative = opf::load_package("a.opf");
    std::vector<std::string> docs = relative ? opf::spine_documents(*relative) : std::vector<std::string>{};
    bool link_rejected = relative && !opf::resolve_file(*relative, "link.xhtml");
    fs::current_path(cwd);
    ASSERT_TRUE(relative.has_value());
    EXPECT_THAT(docs, ::testing::ElementsAre("in.xhtml"));
    EXPECT_TRUE(link_rejected);
    // a wider root lets "../" reach a sibling folder of the same archive
    auto wide = opf::load_package(dir / "pkg" / "a.opf", dir.path());
    ASSERT_TRUE(wide.has_value());
    // With the root set one level higher, "../secret.txt" from pkg/ lands exactly in the root and
    // is allowed. One more "../" goes above it and is refused.
    EXPECT_TRUE(opf::resolve_file(*wide, "../secret.txt").has_value());
    EXPECT_FALSE(opf::resolve_file(*wide, "../../secret.txt").has_value());
}

// An item with the cover-image property comes before the one named by the cover meta. When the
// meta names a page and not an image, the image item is taken instead, and a package without any
// sign of a cover yields nothing.
TEST(Cover, DeclarationOrder) {
    struct Case {
        const char* name;
        const char* meta;
        const char* manifest;
        const char* expected;
    };
    const Case cases[] = {
        {"property wins", "<meta name=\"cover\" content=\"m\"/>",
         "<item id=\"m\" href=\"meta.jpg\" media-type=\"image/jpeg\"/><item id=\"p\" href=\"p.png\" media-type=\"image/png\" properties=\"cover-image\"/>",
         "p.png"},
        {"meta item", "<meta name=\"cover\" content=\"m\"/>",
         "<item id=\"x\" href=\"x.jpg\" media-type=\"image/jpeg\"/><item id=\"m\" href=\"meta.jpg\" media-type=\"image/jpeg\"/>", "meta.jpg"},
        {"meta names a page", "<meta name=\"cover\" content=\"m\"/>",
         "<item id=\"m\" href=\"cover.xhtml\" media-type=\"application/xhtml+xml\"/><item id=\"i\" href=\"img/Cover.JPG\" media-type=\"image/jpeg\"/>",
         "img/Cover.JPG"},
        {"none", "", "<item id=\"i\" href=\"a.jpg\" media-type=\"image/jpeg\"/>", ""},
    };
    // One folder serves all cases: c.opf is overwritten and loaded anew each time, so a case must
    // not depend on the one before.
    testsupport::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::writeFile(dir / "c.opf", flintmoor_test::opf_xml(c.meta, c.manifest, ""));
        auto p = load_ok(dir / "c.opf");
        EXPECT_EQ(opf::find_cover_image(p).value_or(""), c.expected);
    }
}

TEST(Images, ManifestImagesAndContentImages) {
    testsupport::TempDir dir;
    // The item "bad" has the type "image/" with nothing after the slash. It separates the two ways
    // of listing images that are compared below.
    testsupport::writeFile(dir / "o.opf", flintmoor_test::opf_xml(
        "", "<item id=\"z\" href=\"z.png\" media-type=\"image/png\"/><item id=\"a\" href=\"a.jpg\" media-type=\"image/jpeg\"/>"
            "<item id=\"bad\" href=\"b\" media-type=\"image/\"/><item id=\"t\" href=\"t/ch.xhtml\" media-type=\"application/xhtml+xml\"/>",
        "<itemref idref=\"t\"/>"));
    // The chapter sits in t/, so its links are resolved from there. Besides real files it refers
    // to a web image, inline data, a bare fragment, an image inside a comment and a missing file,
    // none of which may show up in the result.
    testsupport::writeFile(dir / "t" / "ch.xhtml",
                           flintmoor_test::xhtml("<img src=\"../img/x%20y.png\"/><img src='pic.gif'/><img src=\"http://e/x.png\"/>"
                                                 "<img src=\"data:image/png;base64,AA\"/><img src=\"#f\"/><!-- <img src=\"c.png\"/> -->"
                                                 "<img src=\"../a.jpg\"/><img src=\"missing.png\"/><a href=\"notes.xhtml#n1\">n</a>"));
    testsupport::writeFile(dir / "img" / "x y.png", "png");
    testsupport::writeFile(dir / "t" / "pic.gif", "gif");
    testsupport::writeFile(dir / "a.jpg", "jpg");
    testsupport::writeFile(dir / "t" / "notes.xhtml", "x");
    auto p = load_ok(dir / "o.opf");

    std::vector<std::string> ids;
    for (const auto& i : opf::image_items(p)) ids.push_back(i.id);
    // The manifest lists z before a, so the result is sorted and does not follow the manifest.
    // "bad" is left out for its incomplete type.
    EXPECT_THAT(ids, ::testing::ElementsAre("a", "z"));

    std::set<std::string> iterated;
    // The cursor keeps the position between calls, and an empty result ends the loop. This route
    // does return "bad". The items go into a set because their order is not part of the check.
    opf::ImageCursor cursor;
    while (auto item = opf::next_image_item(p, cursor)) iterated.insert(item->id);
    EXPECT_EQ(iterated, (std::set<std::string>{"a", "bad", "z"}));

    auto content = opf::load_content(p);
    ASSERT_EQ(content.texts.size(), 1u);
    EXPECT_THAT(content.text_hrefs, ::testing::ElementsAre("t/ch.xhtml"));
    std::vector<std::string> images;
    for (const auto& i : content.images) images.push_back(i.href + " " + i.media_type);
    // Images come from the links in the text, in order of appearance, so z.png is absent although
    // the manifest has it. "../img/x%20y.png" seen from t/ becomes "img/x y.png". The first two
    // are not in the manifest, yet they still get a media type.
    EXPECT_THAT(images, ::testing::ElementsAre("img/x y.png image/png", "t/pic.gif image/gif", "a.jpg image/jpeg"));
    // Files that exist and are referred to but have no manifest item. The linked page notes.xhtml
    // counts as well as the images, while a.jpg is missing here because the manifest lists it.
    EXPECT_THAT(content.unlisted, ::testing::ElementsAre("img/x y.png", "t/pic.gif", "t/notes.xhtml"));
}

// ---------------------------------------------------------------------------------------------
// Dictionary entries

TEST(DictionaryEntries, ParsesEntriesInflectionsAndTextBetween) {
    // The first entry gives its headword in a value attribute, the second only as text with markup
    // inside it. The inflections stand both inside and outside idx:orth.
    const std::string text =
        "<html><body>lead"
        "<idx:entry name=\"default\" scriptable=\"yes\"><idx:orth value=\"caf&#233;\">Café<idx:infl><idx:iform value=\"cafés\"/></idx:infl></idx:orth> def</idx:entry>"
        "\nmid\n"
        "<idx:entry><b><idx:orth>run <i>fast</i><idx:infl><idx:iform value=\"ran\"/><idx:iform value=\"runs\"/></idx:infl></idx:orth></b>"
        "<idx:infl><idx:iform name=\"x\" value=\"running\"/></idx:infl></idx:entry>"
        "tail</body></html>";
    auto doc = opf::parse_dictionary_entries(text);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    ASSERT_EQ(doc->entries.size(), 2u);
    // The value attribute wins over the visible text "Café", with its character reference decoded.
    EXPECT_EQ(doc->entries[0].headword, "café");
    EXPECT_THAT(doc->entries[0].inflections, ::testing::ElementsAre("cafés"));
    // The entry's HTML is the source text from its opening tag to its closing tag, with both tags
    // included.
    EXPECT_TRUE(doc->entries[0].html.starts_with("<idx:entry name=\"default\""));
    EXPECT_TRUE(doc->entries[0].html.ends_with("def</idx:entry>"));
    // Without a value, the text of idx:orth is used with the inner tags removed, and the
    // inflection elements add nothing to it.
    EXPECT_EQ(doc->entries[1].headword, "run fast");
    EXPECT_THAT(doc->entries[1].inflections, ::testing::ElementsAre("ran", "runs", "running"));
    // lead_ins[i] is the text just before entries[i], and the tail is what follows the last entry,
    // so text between entries is not lost.
    EXPECT_THAT(doc->lead_ins, ::testing::ElementsAre("<html><body>lead", "\nmid\n"));
    EXPECT_EQ(doc->tail, "tail</body></html>");

    // An entry that is never closed is an error and is not silently cut short.
    auto unclosed = opf::parse_dictionary_entries("<idx:entry><idx:orth>a</idx:orth>");
    ASSERT_FALSE(unclosed.has_value());
    EXPECT_THAT(unclosed.error(), ::testing::HasSubstr("</idx:entry>"));
    // Names that merely begin like idx:entry must not match. A text without entries is a success
    // with an empty list.
    auto none = opf::parse_dictionary_entries("<p>idx:entryless <idx:entries/></p>");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->entries.empty());

    testsupport::TempDir dir;
    testsupport::writeFile(dir / "d.xhtml", text);
    // Passing a path picks the overload that reads a file, where the call above parsed the string
    // itself.
    auto from_file = opf::parse_dictionary_entries(dir / "d.xhtml");
    ASSERT_TRUE(from_file.has_value());
    EXPECT_EQ(from_file->entries.size(), 2u);
    EXPECT_FALSE(opf::parse_dictionary_entries(dir / "missing.xhtml").has_value());
}

// ---------------------------------------------------------------------------------------------
// Links and paths

TEST(Links, PercentDecodeAndPaths) {
    EXPECT_EQ(links::percent_decode("a%20b%2Fc"), "a b/c");
    EXPECT_EQ(links::percent_decode("caf%C3%A9"), "café");
    // Broken escapes stay as written: "%ZZ" is not hexadecimal and "%2" is one digit short.
    EXPECT_EQ(links::percent_decode("bad%ZZ%2"), "bad%ZZ%2");
    EXPECT_EQ(links::percent_decode("latin%E9"), "latin%E9");  // not UTF-8: unchanged
    // The byte variant makes no demand on the encoding, so it turns %E9 into one byte, where the
    // text variant returns the whole string unchanged. The short "%2" stays in both.
    EXPECT_EQ(links::percent_decode_bytes("latin%E9%2"), "latin\xE9%2");
    // Empty and "." segments vanish and ".." removes the segment before it: a, b, back to a, then
    // c gives "a/c". Without the second argument a climb above the root is dropped, so "../../x"
    // becomes "x".
    EXPECT_EQ(links::normalize_segments("a//./b/../c/"), "a/c");
    EXPECT_EQ(links::normalize_segments("../../x"), "x");
    EXPECT_EQ(links::normalize_segments(""), "");
    // Kept outside: a path that leaves its root still shows it.
    EXPECT_EQ(links::normalize_segments("a/../../x/./y", true), "../x/y");
    EXPECT_EQ(links::normalize_segments("/a/b/../c", true), "a/c");
    // A trailing "#" gives an empty fragment, while no "#" at all gives none. Callers can tell the
    // two apart.
    EXPECT_EQ(links::split_fragment("a.xhtml#"), (std::pair<std::string, std::optional<std::string>>{"a.xhtml", ""}));
    EXPECT_EQ(links::split_fragment("a.xhtml").second, std::nullopt);
    EXPECT_EQ(links::strip_fragment("#x"), "");
    // Schemes are recognised in any letter case and after leading white space.
    for (const char* e : {"http://x", " HTTPS://x", "mailto:a", "kindle:pos", "tel:1", "data:x", "javascript:x", "ftp://x"})
        EXPECT_TRUE(links::is_external_url(e)) << e;
    // None of these has a scheme at its start: one merely begins with the letters http, and
    // another has a scheme inside its fragment.
    for (const char* l : {"a.xhtml", "#x", "httpfoo.xhtml", "file.html#http://"}) EXPECT_FALSE(links::is_external_url(l)) << l;
}

TEST(Links, AttributeScanAndAnchors) {
    // Mixes upper and lower case, both kinds of quotes, an unquoted value, a commented-out anchor
    // and a processing instruction, so the scanner must cope with loose HTML as well as XML.
    const std::string doc =
        "<html id=\"h\"><body id='b'><!-- <a id=\"hidden\"/> --><A HREF=\"one.xhtml#x\">1</A>"
        "<p id=\"p1\">x</p><a name=\"n1\" href='two.xhtml'>2</a><span name=\"notanchor\"/><?pi x?><IMG src=x.png></body></html>";
    auto hrefs = links::find_attr_values(doc, "a", "href");
    ASSERT_EQ(hrefs.size(), 2u);
    EXPECT_EQ(hrefs[0].value, "one.xhtml#x");
    // The range covers the whole attribute from its name to the closing quote, not just the value,
    // so a caller can replace the attribute in place.
    EXPECT_EQ(doc.substr(hrefs[0].begin, hrefs[0].end - hrefs[0].begin), "HREF=\"one.xhtml#x\"");
    EXPECT_EQ(doc.substr(hrefs[1].begin, hrefs[1].end - hrefs[1].begin), "href='two.xhtml'");
    EXPECT_EQ(links::find_attr_values(doc, "img", "SRC").at(0).value, "x.png");

    // An id counts on ordinary elements, and a name counts on the `a` element but not on the span.
    // Ids of html and body are left to collect_root_ids, and the commented anchor is ignored.
    auto ids = links::collect_anchor_ids(doc);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0].first, "p1");
    // The offset points to the "<" of the tag that carries the id, not to the attribute.
    EXPECT_EQ(doc.substr(ids[0].second, 3), "<p ");
    EXPECT_EQ(ids[1].first, "n1");
    EXPECT_EQ(links::collect_root_ids(doc), (std::set<std::string>{"h", "b"}));
}

TEST(Links, ResolveHrefAgainstContentFiles) {
    auto files = kf8::file_index_map({"text/ch%201.xhtml", "text/ch2.xhtml", "notes.xhtml", "text/../notes.xhtml"});
    // Keys are decoded and normalised, so "text/../notes.xhtml" becomes "notes.xhtml" and meets
    // the third file. Four names therefore give three keys, and positions still refer to the
    // original list.
    EXPECT_EQ(files.size(), 3u);
    EXPECT_EQ(files.at("notes.xhtml"), 2u);  // the first of two equal keys keeps its position
    EXPECT_EQ(files.at("text/ch 1.xhtml"), 0u);
    const std::map<std::string, std::size_t> none;
    using K = links::ResolvedHref::Kind;
    struct Case {
        const char* href;
        K kind;
        std::size_t pos;
        std::optional<std::string> fragment;
    };
    // The links are seen from text/ch2.xhtml, which has position 1. "#top" stays in that file,
    // "../notes.xhtml" leaves text/ and finds position 2, and "ch%201.xhtml#a%20b" is decoded in
    // both path and fragment. A bare "#" at the end keeps an empty fragment.
    for (const auto& c : std::vector<Case>{{"", K::Unchanged, 0, std::nullopt},
                                           {"http://x.org/a", K::Unchanged, 0, std::nullopt},
                                           {"#top", K::Found, 1, "top"},
                                           {"ch%201.xhtml#a%20b", K::Found, 0, "a b"},
                                           {"../notes.xhtml", K::Found, 2, std::nullopt},
                                           {"./ch2.xhtml#", K::Found, 1, ""},
                                           {"missing.xhtml#x", K::NotFound, 0, std::nullopt}}) {
        SCOPED_TRACE(c.href);
        auto r = links::resolve_href("text/ch2.xhtml", 1, c.href, files, none);
        EXPECT_EQ(r.kind, c.kind);
        // Position and fragment are compared just for links that were found; the values in the
        // other rows are not used.
        if (c.kind == K::Found) {
            EXPECT_EQ(r.file_position, c.pos);
            EXPECT_EQ(r.fragment, c.fragment);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Stylesheets and cached texts

TEST(Css, FactsWithLines) {
    // The numbers on the right are line numbers within the stylesheet, counted from 1, and the
    // expectations below depend on them. Adding or removing a line here shifts all that follow.
    auto f = css::extract_facts(
        "@charset \"utf-8\";\n"                                  // 1
        "@import url(\"base.css\");\n"                            // 2
        "@import 'print.css' print;\n"                            // 3
        "@namespace epub \"http://www.idpf.org/2007/ops\";\n"     // 4
        "/* position: fixed; url(commented.png) */\n"             // 5
        "p { position : Sticky !important; background: url(bg.png) }\n"  // 6
        "@font-face {\n"                                          // 7
        "  font-family: A;\n"                                     // 8
        "  src: url(fonts/a.otf) format('opentype'), url('b.woff');\n"  // 9
        "}\n"                                                     // 10
        "@font-face { font-family: B; }\n"                        // 11
        "@media screen and (hover: hover), (PREFERS-COLOR-SCHEME: dark) {\n"  // 12
        "  div { position: absolute; }\n"                         // 13
        "  span { position: relative; }\n"                        // 14
        "}\n");
    EXPECT_FALSE(f.parse_error.has_value()) << *f.parse_error;
    using P = std::pair<int, std::string>;
    // Both forms of import are read, with url() and with a plain string, and the media condition
    // after the second is not part of its address.
    EXPECT_THAT(f.imports, ::testing::ElementsAre(P{2, "base.css"}, P{3, "print.css"}));
    EXPECT_THAT(f.namespace_lines, ::testing::ElementsAre(4));
    EXPECT_THAT(f.positions, ::testing::ElementsAre(P{6, "sticky"}, P{13, "absolute"}));
    // Font sources are facts of their @font-face block only.
    EXPECT_THAT(f.urls, ::testing::ElementsAre(P{6, "bg.png"}));
    ASSERT_EQ(f.font_faces.size(), 2u);
    EXPECT_EQ(f.font_faces[0].line, 7);
    EXPECT_THAT(f.font_faces[0].srcs, ::testing::ElementsAre(P{9, "fonts/a.otf"}, P{9, "b.woff"}));
    EXPECT_FALSE(f.font_faces[0].has_no_src);
    EXPECT_EQ(f.font_faces[1].line, 11);
    EXPECT_TRUE(f.font_faces[1].has_no_src);
    // Feature names are put in lower case. The media type "screen" is not a feature and is left
    // out.
    EXPECT_THAT(f.media_features, ::testing::ElementsAre(P{12, "hover"}, P{12, "prefers-color-scheme"}));
}

TEST(Css, ParseErrors) {
    // In order: an unclosed block, one brace too many, an open comment, a line break within a
    // string, an unclosed url( and a declaration outside any block.
    for (const char* css : {"p { color: red;", "p { color: red; } }", "/* open", "p { content: \"x\n}", "p { background: url(x.png }",
                            "p color: red;"}) {
        auto f = css::extract_facts(css);
        EXPECT_TRUE(f.parse_error.has_value()) << css;
    }
    // These must pass: an empty sheet, an empty rule, a brace inside a quoted string, which does
    // not close anything, a nested block, and stray semicolons.
    for (const char* css : {"", "a{}", "a:hover > b[x=\"}\"] { c: d }", "@media print { a { b: c } }", "a { b: c; ; }"}) {
        auto f = css::extract_facts(css);
        EXPECT_FALSE(f.parse_error.has_value()) << css << ": " << f.parse_error.value_or("");
    }
}

TEST(Extracted, TextsAreReadOnceAndKept) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "o.opf", flintmoor_test::opf_xml("", "<item id=\"s\" href=\"s.css\" media-type=\"text/css\"/>", ""));
    testsupport::writeFile(dir / "s.css", "a { position: fixed }");
    // A lone 0xE9 byte is Latin-1 and not valid UTF-8, so reading this file as text must give
    // nothing.
    testsupport::writeFile(dir / "latin1.txt", "caf\xE9");
    auto p = load_ok(dir / "o.opf");
    EXPECT_EQ(extracted::read_text(p, "s.css").value_or(""), "a { position: fixed }");
    auto facts = extracted::extract_css_facts(p, "s.css");
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->positions.size(), 1u);
    // Changing the file on disk shows where the answer comes from. A second read through the same
    // package still returns the first text, and so do the facts, since "changed" contains no
    // position at all. Code that rewrites a file must not expect to see the new content through
    // this package.
    testsupport::writeFile(dir / "s.css", "changed");
    EXPECT_EQ(extracted::read_text(p, "s.css").value_or(""), "a { position: fixed }");
    EXPECT_EQ(extracted::extract_css_facts(p, "s.css")->positions.size(), 1u);
    EXPECT_FALSE(extracted::read_text(p, "latin1.txt").has_value());
    EXPECT_FALSE(extracted::extract_css_facts(p, "missing.css").has_value());
}

// ---------------------------------------------------------------------------------------------
// Navigation documents

TEST(Nav, NcxAndNavDocuments) {
    // The second argument is the path of the NCX itself, and targets are resolved from its folder:
    // "text/p%201.xhtml" becomes "toc/text/p 1.xhtml", and "../c.xhtml" leaves toc/ to become
    // "c.xhtml".
    auto ncx = nav::parse_ncx(R"(<?xml version="1.0"?><ncx xmlns="http://www.daisy.org/z3986/2005/ncx/" version="2005-1">
<navMap><navPoint id="a"><navLabel><text> Part
 One </text></navLabel><content src="text/p%201.xhtml#s%201"/>
<navPoint id="b"><navLabel><text>Ch</text></navLabel><content src="../c.xhtml"/></navPoint></navPoint>
<navPoint id="c"><navLabel><text>Web</text></navLabel><content src="http://x.org"/></navPoint></navMap></ncx>)",
                              "toc/toc.ncx");
    // Three points go in and two come out, because the one that leads to a web address is dropped.
    ASSERT_EQ(ncx.size(), 2u);
    // The line break and the spaces around it collapse into one space.
    EXPECT_EQ(ncx[0].label, "Part One");
    EXPECT_EQ(ncx[0].target, "toc/text/p 1.xhtml");
    EXPECT_EQ(ncx[0].fragment.value_or(""), "s 1");
    EXPECT_EQ(ncx[1].target, "c.xhtml");
    EXPECT_EQ(ncx[1].depth, 1);

    // The landmarks list comes first, so taking the first nav element would give the wrong entry.
    // The list has to be chosen by its epub:type, "toc".
    auto navdoc = nav::parse_nav_document(
        flintmoor_test::xhtml("<nav epub:type=\"landmarks\" xmlns:epub=\"http://www.idpf.org/2007/ops\"><ol><li><a href=\"x.xhtml\">L</a></li></ol></nav>"
                              "<nav epub:type=\"toc\" xmlns:epub=\"http://www.idpf.org/2007/ops\"><h1>T</h1><ol><li><a href=\"#self\">Self</a>"
                              "<ol><li><a href=\"a.xhtml\"><span>A</span> one</a></li></ol></li></ol></nav>"),
        "nav/nav.xhtml");
    ASSERT_EQ(navdoc.size(), 2u);
    // A link with only a fragment refers to the navigation document itself.
    EXPECT_EQ(navdoc[0].target, "nav/nav.xhtml");
    EXPECT_EQ(navdoc[0].fragment.value_or(""), "self");
    // The label joins the text across the inner span.
    EXPECT_EQ(navdoc[1].label, "A one");
    EXPECT_EQ(navdoc[1].target, "nav/a.xhtml");
    EXPECT_EQ(navdoc[1].depth, 1);
    // Broken XML gives an empty list and no error, so a caller cannot tell it from a document
    // without entries.
    EXPECT_TRUE(nav::parse_ncx("<not xml", "x").empty());
}
