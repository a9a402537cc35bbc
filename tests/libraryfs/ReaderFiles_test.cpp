// Reader file access: which file a book opens with, the copy-protection tests, reads confined to their root folder
// (dot segments, encoded dot segments and symbolic links that lead out are refused), and MIME types.
#include <gtest/gtest.h>

#include <fstream>

#include "../metadata/ZipBuilder.hpp"
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Stores/BookStore.hpp"
#include "LibraryFS/Files/ReaderFiles.hpp"
#include "TestSupport.hpp"

using namespace tomery;
using libraryfs::ReaderFiles;
using metadatatest::ZipBuilder;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// An output stream doesn't create folders, so the parents come first. The temporary stream closes
// at the end of its statement, so the bytes are on file before the caller reads them. Binary mode
// keeps newline bytes as given.
void make(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Each attribute value arrives with its own quotes, which lets a case choose the quote style. One
// EncryptedData element is written per value, so a list of two stands for two encrypted resources.
std::string encryptionDocument(const std::vector<std::string>& algorithmAttributes) {
    std::string xml = R"(<encryption xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)";
    for (const auto& attribute : algorithmAttributes)
        xml += "<EncryptedData><EncryptionMethod Algorithm=" + attribute + "/></EncryptedData>";
    return xml + "</encryption>";
}

// The mimetype entry comes first and uncompressed, as the EPUB container format asks. The second
// entry is deflated, so its content has to be inflated before it can be examined.
std::string epubWith(const std::string& name, const std::string& content) {
    return ZipBuilder().stored("mimetype", "application/epub+zip").deflated(name, content).build();
}

// A PalmDB file whose first record starts at `recordZero`, with the PalmDOC encryption field set to `encryption`.
std::string palmDB(std::uint16_t encryption, std::uint32_t recordZero = 86) {
    // Room for 16 bytes of the first record, 102 in all by default. The default start of 86 is the
    // 78-byte PalmDB header plus one 8-byte record entry. Whatever isn't set below stays zero.
    std::string bytes(recordZero + 16, '\0');
    // PalmDB numbers are big-endian: 86 becomes 00 00 00 56 in hexadecimal. The casts keep just
    // the low byte of each shifted value.
    bytes[78] = static_cast<char>(recordZero >> 24);
    bytes[79] = static_cast<char>(recordZero >> 16);
    bytes[80] = static_cast<char>(recordZero >> 8);
    bytes[81] = static_cast<char>(recordZero);
    // The encryption field is the two bytes at offset 12 of the record, so bytes 98 and 99 with
    // the default start.
    bytes[recordZero + 12] = static_cast<char>(encryption >> 8);
    bytes[recordZero + 13] = static_cast<char>(encryption);
    return bytes;
}

}  // namespace

// An EPUB counts as protected when it holds a rights or sinf entry, or when its encryption
// document names an algorithm other than the two for fonts. A Kindle file counts as protected when
// its encryption field isn't zero; both 1 and 2 are tried. Files that can't be read far enough to
// tell count as unprotected.
TEST(ReaderFilesTest, ProtectionTests) {
    TempDir dir;
    // These two algorithms only scramble embedded fonts and don't lock the book's text, so an EPUB
    // using nothing else stays readable. The AES one encrypts content. The inner quotes are part
    // of the attribute value.
    const std::string idpf = "\"http://www.idpf.org/2008/embedding\"";
    const std::string adobe = "\"http://ns.adobe.com/pdf/enc#RC\"";
    const std::string aes = "\"http://www.w3.org/2001/04/xmlenc#aes128-cbc\"";
    ZipBuilder unreadable;
    unreadable.stored("mimetype", "application/epub+zip").stored("META-INF/encryption.xml", encryptionDocument({aes}));
    // Changed after the entry is added, so the archive lists the file but its content can't be
    // unpacked. The AES algorithm inside would otherwise make the book protected, yet the expected
    // answer is false.
    unreadable.last().method = 12;  // a compression method the reader doesn't know

    struct Case {
        const char* name;
        const char* format;
        std::string bytes;
        bool isProtected;
    };
    // The short file has 81 bytes, one too few for the record offset stored in bytes 78 to 81. The
    // cut file has 90 bytes, so its offset of 86 can be read but the encryption field at 98 lies
    // past the end. The FB2 row holds the bytes of an encrypted Kindle file: the format argument
    // decides which test applies, not the content.
    const std::vector<Case> cases = {
        {"plain.epub", "epub", epubWith("OEBPS/content.opf", "<package/>"), false},
        {"rights.epub", "epub", epubWith("META-INF/rights.xml", "<rights/>"), true},
        {"sinf.epub", "epub", epubWith("META-INF/sinf.xml", "<sinf/>"), true},
        {"idpf-fonts.epub", "epub", epubWith("META-INF/encryption.xml", encryptionDocument({idpf, idpf})), false},
        {"both-fonts.epub", "epub", epubWith("META-INF/encryption.xml", encryptionDocument({adobe, idpf})), false},
        {"aes.epub", "epub", epubWith("META-INF/encryption.xml", encryptionDocument({idpf, aes})), true},
        {"single-quoted.epub", "epub", epubWith("META-INF/encryption.xml", encryptionDocument({"'x'"})), false},
        {"unclosed.epub", "epub", epubWith("META-INF/encryption.xml", "Algorithm=\"urn:other"), true},
        {"unreadable-encryption.epub", "epub", unreadable.build(), false},
        {"not-a-zip.epub", "epub", "just text", false},
        {"free.mobi", "mobi", palmDB(0), false},
        {"encrypted.mobi", "mobi", palmDB(2), true},
        {"encrypted.azw3", "azw3", palmDB(1), true},
        {"short.mobi", "mobi", std::string(81, '\x01'), false},
        {"record-beyond-the-end.mobi", "mobi", palmDB(2).substr(0, 90), false},
        {"encrypted-but-fb2.fb2", "fb2", palmDB(2), false},
    };
    for (const auto& c : cases) {
        make(dir / c.name, c.bytes);
        EXPECT_EQ(ReaderFiles::isProtected(dir / c.name, c.format), c.isProtected) << c.name;
    }
    // A missing file gives false rather than an error.
    EXPECT_FALSE(ReaderFiles::isProtected(dir / "missing.mobi", "mobi"));
}

// EPUB is preferred to AZW3 whatever the stored order, unless a saved position points to another
// file of the same book. Protected files and formats the reader doesn't handle are skipped in both
// steps. The book rows live in an in-memory database, but the files are real, since the protection
// test reads their bytes.
TEST(ReaderFilesTest, WhichFileTheReaderOpens) {
    TempDir dir;
    auto database = catalog::TomeryDatabase::inMemory();
    ASSERT_TRUE(database) << database.error().description();
    auto books = std::make_shared<catalog::BookStore>(*database);
    ReaderFiles reader(books);

    // A file path may belong to one book only: each book gets its own copies.
    auto file = [&](const std::string& name, const std::string& bytes) {
        // The returned string is used both for the database row and for the expected result, so
        // the two compare equal as text.
        make(dir / name, bytes);
        return (dir / name).string();
    };
    const std::string freeEPUB = epubWith("OEBPS/content.opf", "<package/>");
    const std::string lockedEPUB = epubWith("META-INF/rights.xml", "<rights/>");

    // Each book's files in their stored order (main file first).
    std::int64_t next = 0;
    // Ids are counted here instead of being read back, so the books get 1 to 5 in the order of the
    // calls below, and 999 stays free for the case without files.
    auto addBook = [&](const std::vector<std::pair<std::string, std::string>>& files) {
        const std::int64_t id = ++next;
        // The callback hands back the first failed insert. The book row goes in before its files,
        // which refer to it by id.
        auto written = (*database)->write([&](catalog::Connection& c) -> catalog::DbResult<void> {
            if (auto s = c.execute("INSERT INTO \"books\" (\"id\", \"path\", \"fileSize\", \"fileModified\", \"title\", "
                                   "\"sortTitle\", \"author\", \"authorSort\", \"addedAt\") "
                                   "VALUES (?, ?, 1, 1, 'T', 'T', 'A', 'A', 1)",
                                   {id, "/book/" + std::to_string(id)});
                !s)
                return s;
            // Insertion order sets the stored order, so the first pair given is the book's main
            // file.
            for (const auto& [format, path] : files)
                if (auto s = c.execute("INSERT INTO \"bookFiles\" (\"bookID\", \"format\", \"path\", \"size\", "
                                       "\"modified\") VALUES (?, ?, ?, 1, 1)",
                                       {id, format, path});
                    !s)
                    return s;
            return {};
        });
        // An ASSERT can't be used here: it returns without a value, and this lambda returns an id.
        EXPECT_TRUE(written) << written.error().description();
        return id;
    };
    const std::string free = file("1.epub", freeEPUB), freeKindle = file("1.azw3", palmDB(0));
    const std::int64_t kindleFirst = addBook({{"azw3", freeKindle}, {"epub", free}});
    const std::string free2 = file("2.epub", freeEPUB), lockedKindle2 = file("2.azw3", palmDB(2));
    const std::int64_t lockedKindleFirst = addBook({{"azw3", lockedKindle2}, {"epub", free2}});
    const std::string pdf = file("3.pdf", "%PDF"), txt = file("3.txt", "text");
    const std::int64_t pdfAndText = addBook({{"pdf", pdf}, {"txt", txt}});
    // Both files are protected, each in its format's own way: a rights entry in the EPUB and a
    // nonzero encryption field in the AZW3.
    const std::string lockedEPUB4 = file("4.epub", lockedEPUB), lockedKindle4 = file("4.azw3", palmDB(1));
    const std::int64_t onlyLocked = addBook({{"epub", lockedEPUB4}, {"azw3", lockedKindle4}});
    const std::string lockedEPUB5 = file("5.epub", lockedEPUB), freeKindle5 = file("5.azw3", palmDB(0));
    const std::int64_t lockedEPUBFirst = addBook({{"epub", lockedEPUB5}, {"azw3", freeKindle5}});

    // `preferred` is the path of the file with the saved position. An empty `expected` means that
    // the lookup succeeds but finds nothing to open, which is different from a database error.
    struct Case {
        const char* what;
        std::int64_t book;
        std::optional<std::string> preferred;
        std::optional<ReaderFiles::Readable> expected;
    };
    // For `kindleFirst` the stored order is AZW3, then EPUB. Without a saved position the EPUB
    // wins; with one in the AZW3, that file wins; with a path that isn't among the book's files,
    // the choice falls back to the EPUB.
    const std::vector<Case> cases = {
        {"EPUB before AZW3 without a saved position", kindleFirst, std::nullopt, ReaderFiles::Readable{free, "epub"}},
        {"the file of the saved position", kindleFirst, freeKindle, ReaderFiles::Readable{freeKindle, "azw3"}},
        {"a saved position in an unknown file", kindleFirst, "/elsewhere.azw3", ReaderFiles::Readable{free, "epub"}},
        {"a protected file with the saved position is passed over", lockedKindleFirst, lockedKindle2,
         ReaderFiles::Readable{free2, "epub"}},
        {"PDF and plain text are not for the reader", pdfAndText, std::nullopt, std::nullopt},
        {"a saved position in a PDF doesn't make it readable", pdfAndText, pdf, std::nullopt},
        {"every readable file protected", onlyLocked, std::nullopt, std::nullopt},
        {"a protected EPUB gives way to a free AZW3", lockedEPUBFirst, std::nullopt,
         ReaderFiles::Readable{freeKindle5, "azw3"}},
        {"a book without files", 999, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto readable = reader.readable(c.book, c.preferred);
        // The outer result reports a database failure and must be checked before the inner
        // optional is compared.
        ASSERT_TRUE(readable) << readable.error().description();
        EXPECT_EQ(*readable, c.expected) << c.what;
    }
    // The extra parentheses are needed: the preprocessor would take the comma inside the braces as
    // a separator between macro arguments.
    EXPECT_EQ((ReaderFiles::Readable{free, "epub"}.fileName()), "1.epub");

    auto data = ReaderFiles::bookData(freeKindle);
    ASSERT_TRUE(data);
    // Compares the whole content, including the zero bytes that would cut off a C string.
    EXPECT_EQ(*data, palmDB(0));
    EXPECT_EQ(ReaderFiles::bookData(dir / "missing.epub").error(), ReaderFiles::Failure::notFound);
    // A folder is reported like a missing file, as notFound.
    EXPECT_EQ(ReaderFiles::bookData(dir.path()).error(), ReaderFiles::Failure::notFound);
}

// A path is percent-decoded once, then resolved with its dot segments and links, and the result
// must lie below the root. Leaving the root gives outsideRoot; a path that stays inside but names
// no regular file gives notFound.
TEST(ReaderFilesTest, ReaderResourcesStayInsideTheirRoot) {
    TempDir dir;
    const fs::path root = dir / "Reader";
    make(root / "index.html", "<html/>");
    make(root / "sub" / "app.js", "app");
    // Reached through "%252e%252e", which decodes once to the literal name "%2e%2e". Decoding a
    // second time would turn it into ".." and miss this folder.
    make(root / "sub" / "%2e%2e" / "odd.js", "a folder really named %2e%2e");
    make(dir / "secret.txt", "secret");
    // The sibling's name begins with the root's name, so comparing paths as plain text prefixes
    // would wrongly accept it. The comparison has to respect whole path components.
    make(dir / "Reader2" / "sibling.js", "sibling");
    // Two links lead out, one to a file and one to the folder above the root, and one stays
    // inside. Only where a link ends matters, so the inner link is served like the file itself.
    fs::create_symlink(dir / "secret.txt", root / "link-out.txt");
    fs::create_directory_symlink(dir.path(), root / "linked-parent");
    fs::create_symlink(root / "sub" / "app.js", root / "link-in.js");

    using F = ReaderFiles::Failure;
    struct Case {
        std::string path;
        std::expected<std::string, F> expected;
    };
    // Dot segments are allowed as long as the result stays inside, as in "sub/../index.html", and
    // a leading slash means the root given here, not that of the file system. The empty path, "/"
    // and "." name the root itself and are refused as outsideRoot, while the folder "sub" lies
    // inside and gives notFound. An encoded zero byte is refused although "index.html" exists.
    const std::vector<Case> cases = {
        {"index.html", "<html/>"},
        {"/index.html", "<html/>"},
        {"sub/app.js", "app"},
        {"sub/../index.html", "<html/>"},
        {"sub%2Fapp.js", "app"},
        {"link-in.js", "app"},
        {"sub/%252e%252e/odd.js", "a folder really named %2e%2e"},
        {"", std::unexpected(F::outsideRoot)},
        {"/", std::unexpected(F::outsideRoot)},
        {".", std::unexpected(F::outsideRoot)},
        {"../secret.txt", std::unexpected(F::outsideRoot)},
        {"sub/../../secret.txt", std::unexpected(F::outsideRoot)},
        {"%2e%2e/secret.txt", std::unexpected(F::outsideRoot)},
        {"%2E%2E%2Fsecret.txt", std::unexpected(F::outsideRoot)},
        {"sub/%2e%2e/%2e%2e/secret.txt", std::unexpected(F::outsideRoot)},
        {"../Reader2/sibling.js", std::unexpected(F::outsideRoot)},
        {"link-out.txt", std::unexpected(F::outsideRoot)},
        {"linked-parent/secret.txt", std::unexpected(F::outsideRoot)},
        {"index.html%00.js", std::unexpected(F::outsideRoot)},
        {"missing.js", std::unexpected(F::notFound)},
        {"sub", std::unexpected(F::notFound)},
    };
    for (const auto& c : cases) EXPECT_EQ(ReaderFiles::readerResource(root, c.path), c.expected) << c.path;
    // A root given with a trailing slash or dot segments is the same root.
    EXPECT_EQ(ReaderFiles::readerResource(root.string() + "/", "index.html"), "<html/>");
    // This root resolves to the Reader folder, so one step up from it is already outside.
    EXPECT_EQ(ReaderFiles::readerResource(root / "sub" / "..", "../secret.txt").error(), F::outsideRoot);
}

// Extensions come without a dot and match in either case. They must match as a whole: "azw" and
// "htm" don't pass for "azw3" and "html". Whatever isn't listed, including an empty extension,
// gets the generic binary type.
TEST(ReaderFilesTest, MimeTypes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"html", "text/html; charset=utf-8"},
        {"HTML", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"epub", "application/epub+zip"},
        {"mobi", "application/x-mobipocket-ebook"},
        {"AZW3", "application/x-mobipocket-ebook"},
        {"fb2", "application/x-fictionbook+xml"},
        {"cbz", "application/vnd.comicbook+zip"},
        {"azw", "application/octet-stream"},
        {"htm", "application/octet-stream"},
        {"json", "application/octet-stream"},
        {"png", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& [extension, type] : cases) EXPECT_EQ(ReaderFiles::mimeType(extension), type) << extension;
}
