/*
 * Builds small EPUB archives entry by entry in a temporary folder and checks what EPUBFile reads
 * from them. The helpers make a package document, XHTML documents and a whole book, and a test
 * writes the built bytes to disk before it calls a reader by path. The cases run from broken
 * containers and packages through href resolution, files lying beside the book, covers and spine
 * text to cancellation and archives that claim or expand to very large sizes. Entry order in the
 * builder matters, since two tests reach entries by index.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Metadata/EPUBFile.hpp"
#include "TestSupport.hpp"
#include "ZipBuilder.hpp"

using tomery::metadata::BookAuthor;
using tomery::metadata::EPUBFile;
using tomery::metadata::ZipArchive;
using metadatatest::ZipBuilder;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

std::string opf(std::string_view metadata, std::string_view manifest = "", std::string_view spine = "") {
    return std::string(R"(<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" )"
                       R"(xmlns:dc="http://purl.org/dc/elements/1.1/" version="3.0"><metadata>)") +
           std::string(metadata) + "</metadata><manifest>" + std::string(manifest) + "</manifest><spine>" +
           std::string(spine) + "</spine></package>";
}

std::string xhtml(std::string_view body) {
    return "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>Head title</title>"
           "<style>p{}</style></head><body>" +
           std::string(body) + "</body></html>";
}

// A book with its package at OEBPS/content.opf holding `documents` as a.xhtml, b.xhtml, ... in the spine.
ZipBuilder book(std::string_view metadata, const std::vector<std::string>& documents = {}) {
    std::string manifest, spine;
    ZipBuilder zip;
    // Entries are laid down as mimetype (0), container.xml (1), the documents from index 2, and
    // the package last. TextOfTheSpine erases by index and depends on this order.
    zip.stored("mimetype", "application/epub+zip");
    zip.deflated("META-INF/container.xml", metadatatest::container("OEBPS/content.opf"));
    for (std::size_t i = 0; i < documents.size(); ++i) {
        const std::string id(1, static_cast<char>('a' + i));
        manifest += "<item id=\"" + id + "\" href=\"Text/" + id + ".xhtml\" media-type=\"application/xhtml+xml\"/>";
        spine += "<itemref idref=\"" + id + "\"/>";
        zip.deflated("OEBPS/Text/" + id + ".xhtml", xhtml(documents[i]));
    }
    zip.deflated("OEBPS/content.opf", opf(metadata, manifest, spine));
    return zip;
}

// The default limits of 1000 exceed the length of the short test books, so calls without limits
// get the whole text. A failed read and a book without text both return nullopt, but the failed
// read also records a test failure, so a check against nullopt can't pass by accident.
std::optional<std::string> textOf(const std::filesystem::path& path, std::uint64_t opening = 1000,
                                  std::uint64_t closing = 1000) {
    auto text = EPUBFile::readText(path, opening, closing);
    EXPECT_TRUE(text) << (text ? "" : text.error().message());
    return text ? *text : std::nullopt;
}

}  // namespace

TEST(EPUBFile, PackageErrorsReachEveryOperation) {
    TempDir dir;
    // A valid ZIP without container.xml fails at the first step the six readers share, so they
    // must all report the same error.
    writeFile(dir / "none.epub", ZipBuilder().stored("mimetype", "application/epub+zip").build());
    const auto missing = EPUBFile::Error::zipFailure(ZipArchive::Failure::missingEntry("META-INF/container.xml"));
    EXPECT_EQ(EPUBFile::readMetadata(dir / "none.epub").error(), missing);
    EXPECT_EQ(EPUBFile::readEmbedded(dir / "none.epub").error(), missing);
    EXPECT_EQ(EPUBFile::readEmbeddedWithCover(dir / "none.epub").error(), missing);
    EXPECT_EQ(EPUBFile::readCover(dir / "none.epub").error(), missing);
    EXPECT_EQ(EPUBFile::readMetadataWithCover(dir / "none.epub").error(), missing);
    EXPECT_EQ(EPUBFile::readText(dir / "none.epub", 1, 1).error(), missing);

    writeFile(dir / "text.epub", "just some text, not an archive");
    EXPECT_EQ(EPUBFile::readMetadata(dir / "text.epub").error(),
              EPUBFile::Error::zipFailure(ZipArchive::Failure::notAZip()));
    EXPECT_EQ(EPUBFile::readMetadata(dir / "absent.epub").error().kind, EPUBFile::Error::Kind::file);
    // Opening a FIFO for reading normally blocks until a writer comes, and none exists here, so a
    // reader that simply opened the path would hang the test.
    ASSERT_EQ(mkfifo((dir / "pipe.epub").c_str(), 0600), 0);
    EXPECT_EQ(EPUBFile::readMetadata(dir / "pipe.epub").error().kind, EPUBFile::Error::Kind::file);

    // A truncated book: the end record is gone.
    std::string whole = book("<dc:title>T</dc:title>").build();
    writeFile(dir / "cut.epub", whole.substr(0, whole.size() / 2));
    EXPECT_EQ(EPUBFile::readMetadata(dir / "cut.epub").error(),
              EPUBFile::Error::zipFailure(ZipArchive::Failure::notAZip()));

    ZipBuilder noPath;
    noPath.stored("META-INF/container.xml", "<container><rootfile path=\"x.opf\"/></container>");
    writeFile(dir / "nopath.epub", noPath.build());
    EXPECT_EQ(EPUBFile::readMetadata(dir / "nopath.epub").error(), EPUBFile::Error::noPackage());

    ZipBuilder notPackage;
    // The named entry exists and parses, but its root is html, which gives noPackage. When the
    // entry itself is absent, as in the next case, the error is missingEntry with the name taken
    // from the container.
    notPackage.stored("META-INF/container.xml", metadatatest::container("x.opf")).stored("x.opf", "<html/>");
    writeFile(dir / "notpackage.epub", notPackage.build());
    EXPECT_EQ(EPUBFile::readMetadata(dir / "notpackage.epub").error(), EPUBFile::Error::noPackage());

    ZipBuilder missingPackage;
    missingPackage.stored("META-INF/container.xml", metadatatest::container("x.opf"));
    writeFile(dir / "missingpackage.epub", missingPackage.build());
    EXPECT_EQ(EPUBFile::readMetadata(dir / "missingpackage.epub").error(),
              EPUBFile::Error::zipFailure(ZipArchive::Failure::missingEntry("x.opf")));
}

// The second form has spaces round the equals sign and two rootfile elements. The first one wins:
// other.opf is not in the archive, so following it would end in a missing entry.
TEST(EPUBFile, ContainerForms) {
    TempDir dir;
    const char* containers[] = {
        "<container><rootfiles><rootfile full-path='P/b.opf' media-type='x'/></rootfiles></container>",
        "<container><rootfile full-path = \"P/b.opf\"/><rootfile full-path=\"other.opf\"/></container>",
    };
    for (const char* text : containers) {
        ZipBuilder zip;
        zip.stored("META-INF/container.xml", text).stored("P/b.opf", opf("<dc:title>Found</dc:title>"));
        writeFile(dir / "b.epub", zip.build());
        auto metadata = EPUBFile::readEmbedded(dir / "b.epub");
        ASSERT_TRUE(metadata) << text;
        EXPECT_EQ(metadata->title, "Found");
    }
}

TEST(EPUBFile, HrefsResolveAgainstThePackage) {
    struct Case {
        const char* href;
        const char* package;
        const char* name;
    };
    // An href is joined to the package's folder and percent-decoded. From OEBPS/content.opf,
    // ../Images/c.jpg drops OEBPS and gives Images/c.jpg, and surplus .. steps stop at the archive
    // root. A leading slash still means the package folder. An escape that is malformed (%zz) or
    // gives invalid UTF-8 (%ff) stays as written, and a fragment is not cut off.
    const Case cases[] = {
        {"Text/ch%201.xhtml", "OEBPS/content.opf", "OEBPS/Text/ch 1.xhtml"},
        {"../Images/c.jpg", "OEBPS/content.opf", "Images/c.jpg"},
        {"../../../x.jpg", "OEBPS/content.opf", "x.jpg"},
        {"./a//b.jpg", "content.opf", "a/b.jpg"},
        {"/abs.jpg", "OPS/p.opf", "OPS/abs.jpg"},
        {"bad%zz.jpg", "p.opf", "bad%zz.jpg"},
        {"bad%ff.jpg", "p.opf", "bad%ff.jpg"},
        {"c.xhtml#frag", "p.opf", "c.xhtml#frag"},
    };
    for (const auto& c : cases) EXPECT_EQ(EPUBFile::resolveHref(c.href, c.package), c.name) << c.href;
}

TEST(EPUBFile, SidecarFilesBesideALoneBook) {
    TempDir dir;
    // One opening gives what the two reads give, whichever sidecar files are there.
    const auto readsAgree = [&](const char* what) {
        auto both = EPUBFile::readMetadataWithCover(dir / "book.epub");
        ASSERT_TRUE(both) << what;
        EXPECT_EQ(both->metadata, EPUBFile::readMetadata(dir / "book.epub").value()) << what;
        EXPECT_EQ(both->cover, EPUBFile::readCover(dir / "book.epub").value()) << what;
    };
    ZipBuilder zip;
    zip.stored("META-INF/container.xml", metadatatest::container("OEBPS/content.opf"));
    zip.stored("OEBPS/Images/my cover.jpg", "INNER-COVER");
    // The href is percent-encoded while the entry name holds a real space, so the cover is found
    // only if the href is decoded.
    zip.deflated("OEBPS/content.opf",
                 opf("<dc:title>Inside</dc:title><dc:publisher>Book House</dc:publisher>",
                     R"(<item id="c" href="Images/my%20cover.jpg" media-type="image/jpeg"/>)"));
    writeFile(dir / "book.epub", zip.build());
    // The sidecar has no publisher, which makes the merge visible: title and authors come from
    // metadata.opf, the publisher falls back to the one inside the book.
    writeFile(dir / "metadata.opf", opf("<dc:title>Sidecar</dc:title><dc:creator>Side Author</dc:creator>"));
    writeFile(dir / "cover.jpg", "SIDECAR-COVER");
    // A dot file ending in .epub must not count as a second book, or the sidecar would be off
    // below.
    writeFile(dir / ".hidden.epub", "ignored");

    auto details = EPUBFile::readMetadata(dir / "book.epub");
    ASSERT_TRUE(details);
    EXPECT_EQ(details->title, "Sidecar");
    EXPECT_EQ(details->publisher, "Book House");
    EXPECT_EQ(details->authors, std::vector<BookAuthor>{BookAuthor("Side Author")});
    EXPECT_EQ(EPUBFile::readEmbedded(dir / "book.epub")->title, "Inside");
    EXPECT_EQ(EPUBFile::readCover(dir / "book.epub").value(), "SIDECAR-COVER");
    auto embedded = EPUBFile::readEmbeddedWithCover(dir / "book.epub");
    ASSERT_TRUE(embedded);
    EXPECT_EQ(embedded->cover, "INNER-COVER");
    readsAgree("sidecar package and cover");
    EXPECT_EQ(EPUBFile::readMetadataWithCover(dir / "book.epub")->cover, "SIDECAR-COVER");
    std::filesystem::rename(dir / "cover.jpg", dir / "kept.jpg");
    readsAgree("sidecar package, no sidecar cover");
    EXPECT_EQ(EPUBFile::readMetadataWithCover(dir / "book.epub")->cover, "INNER-COVER");
    std::filesystem::rename(dir / "kept.jpg", dir / "cover.jpg");

    // Without metadata.opf the cover.jpg is not taken.
    std::filesystem::remove(dir / "metadata.opf");
    EXPECT_EQ(EPUBFile::readCover(dir / "book.epub").value(), "INNER-COVER");
    readsAgree("no sidecar package");

    // A second EPUB in the folder turns the sidecar off.
    writeFile(dir / "metadata.opf", opf("<dc:title>Sidecar</dc:title>"));
    // Only the name counts: the extension matches in upper case and the content is no ZIP. Both
    // sidecar files are in place at this point, so the inner values show that they are passed
    // over.
    writeFile(dir / "second.EPUB", "x");
    EXPECT_EQ(EPUBFile::readMetadata(dir / "book.epub")->title, "Inside");
    EXPECT_EQ(EPUBFile::readCover(dir / "book.epub").value(), "INNER-COVER");
    readsAgree("two books in the folder");
}

TEST(EPUBFile, CoverThatIsMissingIsAbsent) {
    TempDir dir;
    ZipBuilder zip;
    zip.stored("META-INF/container.xml", metadatatest::container("p.opf"));
    zip.stored("p.opf", opf("", R"(<item id="cover" href="gone.jpg" media-type="image/jpeg"/>)"));
    writeFile(dir / "a.epub", zip.build());
    EXPECT_EQ(EPUBFile::readCover(dir / "a.epub").value(), std::nullopt);
    EXPECT_EQ(EPUBFile::readEmbeddedWithCover(dir / "a.epub")->cover, std::nullopt);
    EXPECT_EQ(EPUBFile::readMetadataWithCover(dir / "a.epub")->cover, std::nullopt);
}

TEST(EPUBFile, TextOfTheSpine) {
    TempDir dir;
    ZipBuilder zip = book("", {"<p>First</p>", "<p>Second</p>", "<p>Third &amp; last</p>"});
    // The manifest and the spine still list the erased document, so the reader has to skip it
    // without leaving an empty line.
    zip.entries.erase(zip.entries.begin() + 3);  // b.xhtml is missing
    writeFile(dir / "three.epub", zip.build());
    EXPECT_EQ(textOf(dir / "three.epub"), "First\nThird & last");

    // Script and style go together with their content, whatever the case of the tag names. Only
    // whitespace can remain, and that yields nullopt rather than an empty string.
    writeFile(dir / "markup.epub",
              book("", {"<script>var x = 1;</script><STYLE type='text/css'>p{}</Style>", "<div><br/></div>"}).build());
    EXPECT_EQ(textOf(dir / "markup.epub"), std::nullopt);

    // <header> is not <head>; an unclosed <script> stays as text.
    writeFile(dir / "near.epub", book("", {"<header>Kept</header>", "<script>unclosed"}).build());
    EXPECT_EQ(textOf(dir / "near.epub"), "Kept\nunclosed");
}

TEST(EPUBFile, OpeningAndClosing) {
    TempDir dir;
    writeFile(dir / "15.epub", book("", {"abcdefghij", "klmn"}).build());          // 10 + "\n" + 4 = 15
    writeFile(dir / "16.epub", book("", {"abcdefghij", "klmno"}).build());         // 16
    writeFile(dir / "accents.epub", book("", {"e\u0301e\u0301e\u0301xyz\u00E9\u00E9"}).build());
    // The limits 10 and 5 add up to 15, which covers the whole text, so no mark appears. With 16
    // characters the mark comes in, and only the newline between the documents is left out.
    EXPECT_EQ(textOf(dir / "15.epub", 10, 5), "abcdefghij\nklmn");
    EXPECT_EQ(textOf(dir / "16.epub", 10, 5), "abcdefghij\n[\u2026]\nklmno");
    EXPECT_EQ(textOf(dir / "16.epub", 11, 0), "abcdefghij\n\n[\u2026]\n");
    EXPECT_EQ(textOf(dir / "16.epub", 0, 0), "\n[\u2026]\n");
    EXPECT_EQ(textOf(dir / "16.epub", 3, 7), "abc\n[\u2026]\nj\nklmno");
    // Characters are user-perceived: a letter with a combining accent is one.
    EXPECT_EQ(textOf(dir / "accents.epub", 2, 3), "e\u0301e\u0301\n[\u2026]\nz\u00E9\u00E9");
}

TEST(EPUBFile, ReadTextStopsWhenCancelled) {
    TempDir dir;
    writeFile(dir / "a.epub", book("", {"one", "two"}).build());
    std::stop_source source;
    source.request_stop();
    EXPECT_EQ(EPUBFile::readText(dir / "a.epub", 10, 10, source.get_token()).error(), EPUBFile::Error::cancelledError());
}

TEST(EPUBFile, BombsStayBounded) {
    TempDir dir;
    // One 64 MiB entry of zeros, listed under 40 names that share its data, each named 5 times in the spine,
    // plus an entry that declares more than the largest size.
    ZipBuilder zip;
    zip.stored("META-INF/container.xml", metadatatest::container("p.opf"));
    zip.zeros("z0.xhtml", 64u << 20);
    std::string manifest = R"(<item id="huge" href="huge.xhtml" media-type="application/xhtml+xml"/>)";
    std::string spine = R"(<itemref idref="huge"/>)";
    for (int i = 0; i < 40; ++i) {
        const std::string id = "z" + std::to_string(i);
        manifest += "<item id=\"" + id + "\" href=\"" + id + ".xhtml\" media-type=\"application/xhtml+xml\"/>";
        for (int k = 0; k < 5; ++k) spine += "<itemref idref=\"" + id + "\"/>";
        if (i > 0) {
            // Index 1 is z0.xhtml, because container.xml went in first. The copy drops the
            // payload, since it will share the data of the original.
            zip.entries.push_back(zip.entries[1]);
            zip.last().name = id + ".xhtml";
            zip.last().payload.clear();
            zip.last().headerOffset = 0;  // patched below once offsets are known
        }
    }
    zip.deflated("huge.xhtml", "x");
    // The data is one byte, but the declared size is 256 MiB plus 1. This entry stands first in
    // the spine and must be passed over without ending the read.
    zip.last().uncompressedSize = 268'435'457;
    zip.stored("p.opf", opf("<dc:title>Bomb</dc:title>", manifest, spine));
    // The shared entries point at z0's local header.
    const std::string first = zip.build();
    // A ZIP local header has 30 fixed bytes before the name, so it starts 30 bytes ahead of the
    // first match. The package and the central directory also hold this name, but they come later
    // in the archive.
    const auto z0Offset = static_cast<std::uint32_t>(first.find("z0.xhtml") - 30);
    for (auto& entry : zip.entries)
        if (entry.name != "z0.xhtml" && entry.name.starts_with("z")) entry.headerOffset = z0Offset;
    writeFile(dir / "bomb.epub", zip.build());

    auto text = EPUBFile::readText(dir / "bomb.epub", 100, 100);
    ASSERT_TRUE(text);
    ASSERT_TRUE(*text);
    // Size counts bytes. The mark takes 7 in UTF-8, as the ellipsis needs 3, so the total is 100 +
    // 7 + 100 = 207.
    EXPECT_EQ((*text)->size(), 100 + std::string("\n[\u2026]\n").size() + 100);
    EXPECT_EQ(EPUBFile::readMetadata(dir / "bomb.epub")->title, "Bomb");

    // A package document that claims more than the largest entry, and one that is 64 MiB of zeros.
    ZipBuilder hugePackage;
    hugePackage.stored("META-INF/container.xml", metadatatest::container("p.opf"));
    hugePackage.deflated("p.opf", opf("<dc:title>x</dc:title>"));
    // An oversized package is an error, unlike the oversized spine document above, which is
    // skipped.
    hugePackage.last().uncompressedSize = 268'435'457;
    writeFile(dir / "huge-package.epub", hugePackage.build());
    EXPECT_EQ(EPUBFile::readMetadata(dir / "huge-package.epub").error(),
              EPUBFile::Error::zipFailure(ZipArchive::Failure::tooLarge()));
    ZipBuilder zeroPackage;
    zeroPackage.stored("META-INF/container.xml", metadatatest::container("p.opf"));
    // This size is below the entry limit, so the package is read and then rejected because zeros
    // are no package document.
    zeroPackage.zeros("p.opf", 64u << 20);
    writeFile(dir / "zero-package.epub", zeroPackage.build());
    EXPECT_EQ(EPUBFile::readMetadata(dir / "zero-package.epub").error(), EPUBFile::Error::noPackage());
}
