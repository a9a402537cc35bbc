// WOFF fonts: unwrapping WOFF 1.0 to the sfnt it holds, refusing damaged files, and what a book build does with
// WOFF and WOFF 2 fonts.
#include "epub_builder.hpp"
#include "epub/fonts.hpp"
#include "mobi/mobi_build.hpp"
#include "epub/opf.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>

using namespace flintmoor;
namespace fs = std::filesystem;

namespace {

// Reads a big-endian number, the byte order of sfnt and WOFF. Each byte goes through uint8_t
// first, because a negative char would otherwise spread its sign over the higher bits. The caller
// must make sure that four bytes exist at the position.
std::uint32_t get32(const std::string& b, std::size_t at) {
    return (std::uint32_t{static_cast<std::uint8_t>(b[at])} << 24) | (std::uint32_t{static_cast<std::uint8_t>(b[at + 1])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(b[at + 2])} << 8) | static_cast<std::uint8_t>(b[at + 3]);
}

// Overwrites four existing bytes, highest first, and never grows the string: 0x00010000 is written
// as 00 01 00 00.
void set32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

void set16(std::string& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<char>(v >> 8);
    b[at + 1] = static_cast<char>(v);
}

// Repeatable pseudo-random bytes: the same seed gives the same string. The multiplication wraps as
// unsigned arithmetic, and bits 16 to 23 of each state are used. Such data hardly compresses,
// which makes make_woff store a table as it is.
std::string noise(std::size_t n, unsigned seed) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        out.push_back(static_cast<char>(seed >> 16));
    }
    return out;
}

struct Table {
    std::string tag;
    std::string data;
};

// An sfnt as fonts are laid out: directory sorted by tag, table data in the given order, each padded to 4 bytes
// with zeros, real checksums.
std::string make_sfnt(std::uint32_t flavor, const std::vector<Table>& in_data_order) {
    auto sorted = in_data_order;
    std::sort(sorted.begin(), sorted.end(), [](const Table& a, const Table& b) { return a.tag < b.tag; });
    const std::size_t n = sorted.size();
    // The 12-byte header and 16 bytes per table are reserved first, so out.size() is the offset of
    // the next table's data all through the loop below.
    std::string out(12 + 16 * n, '\0');
    set32(out, 0, flavor);
    set16(out, 4, static_cast<std::uint16_t>(n));
    // Finds the largest power of two not above the table count, for the header's search fields.
    // With three tables power is 2 and log2 is 1, so the fields become 32, 1 and 48 - 32 = 16.
    std::uint16_t power = 1, log2 = 0;
    while (power * 2u <= n) power = static_cast<std::uint16_t>(power * 2), ++log2;
    set16(out, 6, static_cast<std::uint16_t>(power * 16));
    set16(out, 8, log2);
    set16(out, 10, static_cast<std::uint16_t>(n * 16 - power * 16));
    for (const auto& t : in_data_order) {
        // Data is appended in the caller's order while the directory entry goes to the tag's
        // sorted place. The lookup is by tag, so tags must be unique within a font.
        const auto i = static_cast<std::size_t>(std::find_if(sorted.begin(), sorted.end(), [&](const Table& s) { return s.tag == t.tag; }) -
                                                sorted.begin());
        std::string padded = t.data;
        // Rounds up to a multiple of four: 7 becomes 8, 54 becomes 56 and 400 stays 400.
        padded.resize((padded.size() + 3) & ~std::size_t{3}, '\0');
        // The checksum adds the padded data as 32-bit words and wraps on overflow, so the padding
        // has to come first.
        std::uint32_t sum = 0;
        for (std::size_t k = 0; k < padded.size(); k += 4) sum += get32(padded, k);
        const std::size_t entry = 12 + 16 * i;
        out.replace(entry, 4, t.tag);
        set32(out, entry + 4, sum);
        // The offset must be taken before the data is appended. The length beside it is the
        // unpadded one, which is how a reader tells data from padding.
        set32(out, entry + 8, static_cast<std::uint32_t>(out.size()));
        set32(out, entry + 12, static_cast<std::uint32_t>(t.data.size()));
        out += padded;
    }
    return out;
}

// The WOFF 1.0 file of an sfnt: tables compressed where that makes them smaller, in the sfnt's data order.
std::string make_woff(const std::string& sfnt) {
    // The table count is the 16-bit field at byte 4 of the sfnt header.
    const std::size_t n = static_cast<std::uint8_t>(sfnt[4]) << 8 | static_cast<std::uint8_t>(sfnt[5]);
    // A WOFF header takes 44 bytes and each directory entry 20. Fields not set below, such as
    // those for metadata and private data, stay zero, meaning absent.
    std::string out(44 + 20 * n, '\0');
    out.replace(0, 4, "wOFF");
    set32(out, 4, get32(sfnt, 0));
    set16(out, 12, static_cast<std::uint16_t>(n));
    // The size of the font once unwrapped, padding included. For sample_tables it is 12 + 48 + 56
    // + 8 + 400 = 524.
    set32(out, 16, static_cast<std::uint32_t>(sfnt.size()));
    set16(out, 20, 1);
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    // Sorts by data offset, with empty tables first among equals. An empty table has the same
    // offset as the one after it: with an empty "loca" before "glyf" both start at 60, and only
    // the second key keeps "loca" in front, as in the sfnt.
    auto place = [&](std::size_t i) { return std::pair(get32(sfnt, 12 + 16 * i + 8), get32(sfnt, 12 + 16 * i + 12) != 0); };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return place(a) < place(b); });
    for (std::size_t i : order) {
        const std::size_t entry = 12 + 16 * i;
        const auto data = sfnt.substr(get32(sfnt, entry + 8), get32(sfnt, entry + 12));
        // compressBound gives the worst-case size, so compress2 has room even for noise. The
        // variable goes in as the capacity and comes back as the number of bytes written.
        uLongf size = compressBound(static_cast<uLong>(data.size()));
        std::string packed(size, '\0');
        compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(), 9);
        packed.resize(size);
        // The packed form must be strictly smaller. Equal compressed and original lengths are
        // WOFF's mark for a table stored as it is, so a packed table of the same size would be
        // misread.
        const std::string& stored = packed.size() < data.size() ? packed : data;
        const std::size_t w = 44 + 20 * i;
        // The entry is addressed by the table's directory index, not its place in the loop, so the
        // WOFF directory stays sorted by tag while the data follows the sfnt's order.
        out.replace(w, 4, sfnt.substr(entry, 4));
        set32(out, w + 4, static_cast<std::uint32_t>(out.size()));
        set32(out, w + 8, static_cast<std::uint32_t>(stored.size()));
        set32(out, w + 12, static_cast<std::uint32_t>(data.size()));
        // The checksum is carried over from the sfnt directory, as it covers the uncompressed
        // table.
        set32(out, w + 16, get32(sfnt, entry + 4));
        out += stored;
        // Every table is padded, the last one included, so each offset and the total length are
        // multiples of four.
        out.resize((out.size() + 3) & ~std::size_t{3}, '\0');
    }
    // The total length is known only after all tables are written, so this field comes last.
    set32(out, 8, static_cast<std::uint32_t>(out.size()));
    return out;
}

// Tables in the order a font stores them, which is not their tag order: "cmap" compresses, "head" (odd length)
// and "name" do not.
std::vector<Table> sample_tables() {
    // Sorted by tag these become "cmap", "head", "name", so their WOFF entries start at 44, 64 and
    // 84; the tests below rely on those positions. Lengths 54 and 7 also need padding.
    return {{"head", noise(54, 1)}, {"name", noise(7, 2)}, {"cmap", flintmoor_test::repeat("glyph map ", 40)}};
}

constexpr std::uint32_t kTrueType = 0x00010000u;
constexpr std::uint32_t kCff = 0x4F54544Fu;  // "OTTO"

}  // namespace

TEST(Woff, UnwrapsToTheSfntItHolds) {
    for (std::uint32_t flavor : {kTrueType, kCff}) {
        // Besides the sample, a font with a single one-byte table and one with an empty table
        // sharing its offset with the next are tried, the two layouts where padding and ordering
        // matter most.
        for (const auto& tables : {sample_tables(), std::vector<Table>{{"glyf", noise(1, 3)}},
                                   std::vector<Table>{{"loca", ""}, {"glyf", flintmoor_test::repeat("z", 4096)}, {"post", noise(9, 5)}}}) {
            const auto sfnt = make_sfnt(flavor, tables);
            const auto woff = make_woff(sfnt);
            ASSERT_EQ(fonts::font_wrapping(woff), fonts::FontWrapping::Woff);
            auto unwrapped = fonts::unwrap_woff(woff);
            ASSERT_TRUE(unwrapped) << unwrapped.error();
            // Compared inside EXPECT_TRUE so that a failure prints the flavor and first tag and
            // not two binary strings.
            EXPECT_TRUE(*unwrapped == sfnt) << "flavor " << flavor << ", first table " << tables.front().tag;
            EXPECT_EQ(fonts::font_wrapping(*unwrapped), fonts::FontWrapping::None);
        }
    }
    // The sample really stores one table compressed and the others as they are.
    const auto woff = make_woff(make_sfnt(kTrueType, sample_tables()));
    // In an entry, the field at 8 is the stored length and the one at 12 the original length;
    // smaller means compressed, equal means stored as it is.
    EXPECT_LT(get32(woff, 44 + 8), get32(woff, 44 + 12));      // cmap
    EXPECT_EQ(get32(woff, 64 + 8), get32(woff, 64 + 12));      // head
    EXPECT_EQ(get32(woff, 84 + 8), get32(woff, 84 + 12));      // name
    // The signature alone decides the kind here, as the remaining 40 bytes are zero.
    EXPECT_EQ(fonts::font_wrapping(std::string("wOF2") + std::string(40, '\0')), fonts::FontWrapping::Woff2);
}

// Damaged or hostile files are refused, never read past their end or inflated past what they announce.
TEST(Woff, RefusesInconsistentFiles) {
    const auto good = make_woff(make_sfnt(kTrueType, sample_tables()));
    const std::size_t cmap = 44, head = 64;  // directory entries: tag, offset, compLength, origLength, checksum
    // Each damage changes a good file just enough to reach one particular check, and reason is a
    // part of that check's message. For instance "head" is stored with both lengths 54; lowering
    // the original length to 53 makes the table longer compressed than its original.
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"shorter than a header", [](std::string& w) { w.resize(40); }, "not a WOFF file"},
        {"WOFF 2", [](std::string& w) { w.replace(0, 4, "wOF2"); }, "not a WOFF file"},
        {"cut short", [](std::string& w) { w.resize(w.size() - 4); }, "gives a length of"},
        {"length field too large", [](std::string& w) { set32(w, 8, get32(w, 8) + 4); }, "gives a length of"},
        {"reserved field set", [](std::string& w) { set16(w, 14, 1); }, "reserved field"},
        {"no tables", [](std::string& w) { set16(w, 12, 0); }, "no tables"},
        {"directory past the end", [](std::string& w) { set16(w, 12, 60000); }, "runs past the end"},
        {"table past the end", [](std::string& w) { set32(w, head + 4, get32(w, 8) - 4); }, "lies outside the file"},
        {"table offset overflowing", [](std::string& w) { set32(w, head + 4, 0xFFFFFFF0u); }, "lies outside the file"},
        {"table inside the directory", [](std::string& w) { set32(w, head + 4, 44); }, "lies outside the file"},
        {"compressed longer than original", [&](std::string& w) { set32(w, head + 12, get32(w, head + 8) - 1); },
         "longer compressed than its original"},
        {"sfnt size disagrees", [](std::string& w) { set32(w, 16, get32(w, 16) + 4); }, "sfnt size of"},
        {"sfnt size over the limit", [](std::string& w) { set32(w, 16, 0xFFFFFFFFu); }, "would be larger than"},
        {"huge original length", [&](std::string& w) { set32(w, cmap + 12, 0xFFFFFFF0u); }, "sfnt size of"},
        {"tags out of order", [&](std::string& w) { w.replace(cmap, 4, "zzzz"); }, "not sorted by tag"},
        {"damaged compressed table", [&](std::string& w) { w[get32(w, cmap + 4)] = '\xff'; }, "does not decompress"},
        {"table shorter than stated",
         [&](std::string& w) {
             // The original length goes from 400 to 404 and the announced sfnt size grows by the
             // same 4. Without the second change the size check would refuse the file before any
             // decompression.
             set32(w, cmap + 12, get32(w, cmap + 12) + 4);
             set32(w, 16, get32(w, 16) + 4);
         },
         "does not decompress"},
        {"table longer than stated",
         [&](std::string& w) {
             // The opposite case: 400 becomes 396, so the data inflates to more than the entry
             // announces, while the sfnt size still agrees with the directory.
             set32(w, cmap + 12, get32(w, cmap + 12) - 4);
             set32(w, 16, get32(w, 16) - 4);
         },
         "does not decompress"},
    };
    // The undamaged file must unwrap, or the refusals below would prove nothing about the damage.
    ASSERT_TRUE(fonts::unwrap_woff(good));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from its own copy, so damages do not add up.
        auto woff = good;
        c.damage(woff);
        auto unwrapped = fonts::unwrap_woff(woff);
        ASSERT_FALSE(unwrapped);
        // Looks for the reason as well as the refusal, because a file turned away by some other
        // check would leave the intended one untested.
        EXPECT_NE(unwrapped.error().find(c.reason), std::string::npos) << unwrapped.error();
    }
}

// In a book, a WOFF font goes in as its sfnt with a TrueType mime type, which an independent reader extracts
// byte for byte; a WOFF 2 font is left out with a warning and the build goes on.
TEST(Woff, BookCarriesTheUnwrappedFont) {
    // Kept to the end as the reference for the bytes the reader extracts.
    const auto sfnt = make_sfnt(kTrueType, sample_tables());
    testsupport::TempDir dir;
    const auto root = dir / "OEBPS";
    testsupport::writeFile(root / "fonts/plain.woff", make_woff(sfnt));
    // Only the signature is real; the rest is noise, which is enough for a font that is to be left
    // out.
    testsupport::writeFile(root / "fonts/packed.woff2", std::string("wOF2") + noise(60, 4));
    testsupport::writeFile(root / "style.css", "@font-face { font-family: \"Plain\"; src: url('fonts/plain.woff') format(\"woff\"); }\n"
                                               "@font-face { font-family: \"Packed\"; src: url(fonts/packed.woff2); }\n"
                                               "p { font-family: \"Plain\"; }\n");
    testsupport::writeFile(root / "ch1.xhtml", flintmoor_test::xhtml("<p>Fonts here.</p>", "<link rel=\"stylesheet\" href=\"style.css\"/>"));
    testsupport::writeFile(root / "content.opf",
                           flintmoor_test::opf_xml("<dc:identifier id=\"uid\">urn:x</dc:identifier><dc:title>Fonts</dc:title>"
                                                   "<dc:creator>Ann</dc:creator><dc:language>en</dc:language>",
                                                   "<item id=\"f1\" href=\"fonts/plain.woff\" media-type=\"font/woff\"/>"
                                                   "<item id=\"f2\" href=\"fonts/packed.woff2\" media-type=\"font/woff2\"/>"
                                                   "<item id=\"s\" href=\"style.css\" media-type=\"text/css\"/>"
                                                   "<item id=\"c\" href=\"ch1.xhtml\" media-type=\"application/xhtml+xml\"/>",
                                                   "<itemref idref=\"c\"/>"));
    auto package = opf::load_package(root / "content.opf");
    ASSERT_TRUE(package) << package.error();
    for (bool kf8_only : {true, false}) {
        SCOPED_TRACE(kf8_only ? "azw3" : "mobi");
        const auto out = dir / (kf8_only ? "out.azw3" : "out.mobi");
        flintmoor::BuildOptions inputs;
        inputs.kf8_only = kf8_only;
        // Without compression the stylesheet text stands in the output as it is, so the searches
        // below can work on the raw file.
        inputs.no_compress = true;
        testing::internal::CaptureStderr();
        auto built = mobi::build_mobi(*package, out, inputs);
        // The captured log is taken before the assertion, since a failed ASSERT leaves the test at
        // once and would otherwise leave stderr captured.
        const auto log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(built) << built.error() << log;
        EXPECT_NE(log.find("Warning: font fonts/packed.woff2 is WOFF 2, which Kindle cannot read; it is left out"), std::string::npos)
            << log;
        const auto file = testsupport::readFile(out);
        // The plain kindle:embed url other readers look fonts up by, and no stale format("woff") hint behind it
        EXPECT_NE(file.find("src: url(kindle:embed:0001); }"), std::string::npos);
        EXPECT_EQ(file.find("?mime=application/x-font"), std::string::npos);
        EXPECT_EQ(file.find("font-woff"), std::string::npos);
        EXPECT_EQ(file.find("format("), std::string::npos);

        // The extraction check needs mobitool; without it the loop goes on, and the checks on the
        // raw file above have still run for both formats.
        if (!fs::exists("/usr/bin/mobitool")) continue;
        const auto exported = dir / (kf8_only ? "x-azw3" : "x-mobi");
        fs::create_directories(exported);
        auto run = flintmoor_test::run_program({"/usr/bin/mobitool", "-e", "-o", exported.string(), out.string()}, exported);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        // The extracted book is looked for under the output's own name with the extension changed,
        // so out.azw3 gives out.epub.
        auto epub = opf::open_epub(exported / out.filename().replace_extension(".epub"));
        ASSERT_TRUE(epub) << epub.error();
        std::size_t fonts_found = 0;
        std::string font_name;
        std::string stylesheets;
        for (const auto& e : fs::recursive_directory_iterator(epub->folder())) {
            const auto ext = e.path().extension().string();
            // Wrapped extensions are listed too, so that a WOFF file that slipped through would be
            // counted and then fail the comparison with the sfnt.
            if (ext == ".ttf" || ext == ".otf" || ext == ".woff" || ext == ".woff2" || ext == ".dat") {
                ++fonts_found;
                font_name = e.path().filename().string();
                EXPECT_EQ(testsupport::readFile(e.path()), sfnt) << e.path();
            }
            if (ext == ".css") stylesheets += testsupport::readFile(e.path());
        }
        // One font is expected out of two in the manifest: none would mean the WOFF font was lost,
        // two that the WOFF 2 font was kept.
        EXPECT_EQ(fonts_found, 1u);
        // The reader resolved the stylesheet's reference to the font it extracted
        if (kf8_only) EXPECT_NE(stylesheets.find(font_name), std::string::npos) << stylesheets;
    }
}

// A stylesheet's @import rules bring the imported sheets' rules into the book where the cascade puts them, with
// their fonts referred to the way other readers find them; imports a browser would ignore stay as written.
TEST(Stylesheets, ImportedSheetsReachTheBookWithTheirFonts) {
    const auto sfnt = make_sfnt(kTrueType, sample_tables());
    testsupport::TempDir dir;
    const auto root = dir / "OEBPS";
    testsupport::writeFile(root / "fonts/plain.ttf", sfnt);
    // Covers the ways an import can end. The first two are resolved, the second with a media
    // condition. A sheet that does not exist and one importing itself must neither stop the build
    // nor loop. The last follows a style rule, where CSS no longer honours @import.
    testsupport::writeFile(root / "style.css", "@charset \"UTF-8\";\n"
                                               "@import \"sub/fonts.css\";\n"
                                               "@import url('print.css') print;\n"
                                               "@import \"missing.css\";\n"
                                               "@import \"style.css\";\n"
                                               "p { font-family: \"Plain\"; }\n"
                                               "@import \"late.css\";\n");
    // Relative urls resolve from the imported sheet; it imports a sheet of its own
    testsupport::writeFile(root / "sub/fonts.css", "@charset \"UTF-8\";\n@import \"deeper.css\";\n"
                                                   "@font-face { font-family: \"Plain\"; src: url(../fonts/plain.ttf) format(\"truetype\"); }\n");
    // No other sheet or chapter refers to this one, so its rule can reach the book only through
    // style.css and sub/fonts.css.
    testsupport::writeFile(root / "sub/deeper.css", ".deeper { color: gray; }\n");
    testsupport::writeFile(root / "print.css", ".print { color: blue; }\n");
    // The file exists and is in the manifest, so only the position of its import can keep its rule
    // out.
    testsupport::writeFile(root / "late.css", ".late { color: green; }\n");
    testsupport::writeFile(root / "ch1.xhtml", flintmoor_test::xhtml("<p>Fonts here.</p>", "<link rel=\"stylesheet\" href=\"style.css\"/>"));
    testsupport::writeFile(root / "content.opf",
                           flintmoor_test::opf_xml("<dc:identifier id=\"uid\">urn:x</dc:identifier><dc:title>Fonts</dc:title>"
                                                   "<dc:creator>Ann</dc:creator><dc:language>en</dc:language>",
                                                   "<item id=\"f1\" href=\"fonts/plain.ttf\" media-type=\"font/ttf\"/>"
                                                   "<item id=\"s\" href=\"style.css\" media-type=\"text/css\"/>"
                                                   "<item id=\"s2\" href=\"sub/fonts.css\" media-type=\"text/css\"/>"
                                                   "<item id=\"s3\" href=\"sub/deeper.css\" media-type=\"text/css\"/>"
                                                   "<item id=\"s4\" href=\"print.css\" media-type=\"text/css\"/>"
                                                   "<item id=\"s5\" href=\"late.css\" media-type=\"text/css\"/>"
                                                   "<item id=\"c\" href=\"ch1.xhtml\" media-type=\"application/xhtml+xml\"/>",
                                                   "<itemref idref=\"c\"/>"));
    auto package = opf::load_package(root / "content.opf");
    ASSERT_TRUE(package) << package.error();
    const auto out = dir / "out.azw3";
    flintmoor::BuildOptions inputs;
    inputs.kf8_only = true;
    inputs.no_compress = true;
    testing::internal::CaptureStderr();
    auto built = mobi::build_mobi(*package, out, inputs);
    const auto log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(built) << built.error() << log;
    const auto file = testsupport::readFile(out);
    // Works because the book is built without compression; the main sheet's first line marks where
    // its text begins.
    const auto flow = file.find("@charset \"UTF-8\";");
    ASSERT_NE(flow, std::string::npos);
    // Cuts from the @charset line through the end of the late import, whose text is 19 characters
    // long. Searching from flow on keeps the end behind the start.
    const auto css = file.substr(flow, file.find("@import \"late.css\";", flow) + 19 - flow);
    // The exact text pins the order: the deepest import comes first, then the sheet that imports
    // it, then the print rules wrapped in @media. The imported sheet's own @charset is gone, as it
    // is valid only at the very start of a stylesheet.
    EXPECT_EQ(css,
              "@charset \"UTF-8\";\n"
              "\n.deeper { color: gray; }\n"
              "\n@font-face { font-family: \"Plain\"; src: url(kindle:embed:0001); }\n"
              "\n@media print {\n.print { color: blue; }\n}\n"
              "\n@import \"missing.css\";\n"
              "@import \"style.css\";\n"
              "p { font-family: \"Plain\"; }\n"
              "@import \"late.css\";");
    // The import line stays but the sheet's rule must not appear anywhere in the book, not only in
    // the part compared above.
    EXPECT_EQ(file.find(".late {"), std::string::npos);
    EXPECT_EQ(file.find("?mime=application/"), std::string::npos);

    if (!fs::exists("/usr/bin/mobitool")) return;
    const auto exported = dir / "x";
    fs::create_directories(exported);
    auto run = flintmoor_test::run_program({"/usr/bin/mobitool", "-e", "-o", exported.string(), out.string()}, exported);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    auto epub = opf::open_epub(exported / "out.epub");
    ASSERT_TRUE(epub) << epub.error();
    std::string font_name, stylesheets;
    for (const auto& e : fs::recursive_directory_iterator(epub->folder())) {
        const auto ext = e.path().extension().string();
        if (ext == ".ttf" || ext == ".otf" || ext == ".dat") font_name = e.path().filename().string();
        if (ext == ".css") stylesheets += testsupport::readFile(e.path());
    }
    // Searching for an empty string always succeeds, so without this check the last expectation
    // would pass with no font extracted at all.
    ASSERT_FALSE(font_name.empty());
    EXPECT_NE(stylesheets.find(font_name), std::string::npos) << stylesheets;
}
