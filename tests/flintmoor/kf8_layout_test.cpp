// The KF8 text layout read back through our own small reader: skeletons and fragments rebuild every
// document, and every kindle:pos link lands on its target element.
#include "mobi/cncx.hpp"
#include "mobi/kf8.hpp"
#include "mobi/kf8_html.hpp"
#include "mobi/mobi_book.hpp"
#include "mobi/mobi_bytes.hpp"
#include "mobi/palmdoc.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>

using namespace flintmoor;
using mobi::bytes::get_u16;
using mobi::bytes::get_u32;

namespace {

// Holds the whole file and where each record starts. A record runs to the next start, and the last
// one to the end of the file. The views point into bytes, so the File must outlive them.
struct File {
    std::string bytes;
    std::vector<std::uint32_t> offsets;
    std::string_view record(std::size_t i) const {
        const auto end = i + 1 < offsets.size() ? offsets[i + 1] : bytes.size();
        return std::string_view(bytes).substr(offsets[i], end - offsets[i]);
    }
};

File parse(std::string bytes) {
    File f{std::move(bytes), {}};
    // The count is a u16 at 76, and the list at 78 has 8 bytes for each record, the first four
    // being its offset. The parameter has been moved from, so everything is read through f.bytes.
    const auto n = get_u16(f.bytes, 76);
    for (std::uint32_t i = 0; i < n; ++i) f.offsets.push_back(get_u32(f.bytes, 78 + 8 * i));
    return f;
}

// The values of a tag are kept in file order, because their meaning depends on the place: for tag
// 6 of a skeleton the first is the start and the second the length.
struct Entry {
    std::string label;
    std::map<int, std::vector<std::uint32_t>> tags;
};

// Reads an index from its header record and the data records that follow it directly. The header
// gives the tag table and the number of data records; each data record finds its entries through
// the IDXT offsets at its end.
std::vector<Entry> read_index(const File& f, std::uint32_t header_no) {
    const auto header = f.record(header_no);
    const auto tagx = header.substr(get_u32(header, 180));
    // The table has 12 bytes of head and 4 for each row, so a length of 24 means three rows, the
    // closing one included.
    const auto rows = (get_u32(tagx, 4) - 12) / 4;
    std::vector<std::array<std::uint8_t, 4>> tags;
    for (std::uint32_t r = 0; r < rows; ++r)
        tags.push_back({static_cast<std::uint8_t>(tagx[12 + 4 * r]), static_cast<std::uint8_t>(tagx[13 + 4 * r]),
                        static_cast<std::uint8_t>(tagx[14 + 4 * r]), static_cast<std::uint8_t>(tagx[15 + 4 * r])});
    std::vector<Entry> out;
    for (std::uint32_t d = 0; d < get_u32(header, 24); ++d) {
        const auto rec = f.record(header_no + 1 + d);
        const auto idxt = get_u32(rec, 20);
        for (std::uint32_t k = 0; k < get_u32(rec, 24); ++k) {
            // The offsets start behind the four letters IDXT and take two bytes each.
            std::size_t pos = get_u16(rec, idxt + 4 + 2 * k);
            Entry e;
            const auto len = static_cast<unsigned char>(rec[pos]);
            e.label = std::string(rec.substr(pos + 1, len));
            pos += 1 + len;
            const auto control = static_cast<unsigned char>(rec[pos++]);
            for (const auto& t : tags) {
                // A row whose fourth byte is set only ends a control byte and carries no values.
                // Other rows are skipped when the entry's control byte lacks their bit.
                if (t[3] || !(control & t[2])) continue;
                for (int v = 0; v < t[1]; ++v) {
                    std::uint32_t value = 0;
                    // Decoding moves pos past the value, so tags must be read in table order;
                    // skipping a value that is present would shift all later ones.
                    EXPECT_TRUE(cncx::decode_vwi(rec, pos, value));
                    e.tags[t[0]].push_back(value);
                }
            }
            out.push_back(std::move(e));
        }
    }
    return out;
}

// Joins the text records. Record 0 has their number as a u16 at 8 and the length of the unpacked
// text at 4, which the joined result must match.
std::string text_of(const File& f) {
    const auto r0 = f.record(0);
    std::string text;
    for (std::uint32_t i = 1; i <= get_u16(r0, 8); ++i) {
        const auto rec = f.record(i);
        // The low two bits of the last byte count extra bytes before it, so 0 strips one byte and
        // 3 strips four. They are not part of the compressed data and must go before unpacking.
        const auto trail = (static_cast<unsigned char>(rec.back()) & 3) + 1;
        auto plain = palmdoc::decompress(rec.substr(0, rec.size() - trail));
        EXPECT_TRUE(plain);
        text += *plain;
    }
    EXPECT_EQ(text.size(), get_u32(r0, 4));
    return text;
}

// The builder adds aid attributes to elements. Removing each with its leading space gives back the
// source markup for comparison.
std::string without_aids(std::string s) { return std::regex_replace(s, std::regex(" aid=\"[0-9A-V]+\""), ""); }

}  // namespace

TEST(Kf8Layout, FragmentsRebuildDocumentsAndLinksLandOnTargets) {
    // One long document with nested sections (so fragments are cut below the body) and a short one.
    std::map<std::string, std::string> files;
    std::string body;
    // Four sections of 60 paragraphs make 240 in all, enough text to need several fragments. Every
    // element has its own id, so a link that lands wrongly shows where it went.
    for (int s = 0; s < 4; ++s) {
        body += fmt::format("<section id=\"s{}\"><h2>Section {}</h2>", s, s);
        for (int p = 0; p < 60; ++p) body += fmt::format("<p id=\"s{}p{}\">Paragraph {} of section {} with some words in it.</p>", s, p, p, s);
        body += "</section>";
    }
    const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>t</title><link rel=\"stylesheet\" href=\"../s.css\"/></head>";
    files["text/a.xhtml"] = head + "<body><div id=\"wrap\">" + body + "<p><a href=\"b.xhtml#end\">to b</a></p></div></body></html>";
    files["text/b.xhtml"] = head + "<body><p><a href=\"a.xhtml#s2p30\">back</a> <a href=\"a.xhtml\">start</a></p><p id=\"end\">End.</p></body></html>";
    files["s.css"] = "p { margin: 0 }";
    mobi::BookSource src;
    src.meta.title = "Layout";
    src.meta.authors = {"Tester"};
    src.spine = {"text/a.xhtml", "text/b.xhtml"};
    // The last number is the depth, so "Two" lies below "A" and "B" is back at the top level.
    src.toc = {{"A", "text/a.xhtml", "", 0}, {"Two", "text/a.xhtml", "s2", 1}, {"B", "text/b.xhtml", "end", 0}};
    src.read = [&](const std::string& href) -> std::optional<std::string> {
        auto it = files.find(href);
        if (it == files.end()) return std::nullopt;
        return it->second;
    };
    mobi::BookBuildOptions options;
    // A fixed time keeps the built file independent of the clock.
    options.timestamp = 1;
    auto built = mobi::build_book_bytes(src, options);
    ASSERT_TRUE(built) << built.error();
    const File f = parse(*built);
    const auto r0 = f.record(0);
    const auto text = text_of(f);
    const auto skel = read_index(f, get_u32(r0, 252));
    const auto frag = read_index(f, get_u32(r0, 248));
    const auto fdst = f.record(get_u32(r0, 192));
    ASSERT_EQ(get_u32(fdst, 8), 2u);  // the HTML and one stylesheet
    // The flow table lists start and end pairs from offset 12, so 16 holds the end of the first
    // flow. The stylesheet begins there and runs to the end of the text.
    const auto flow0_end = get_u32(fdst, 16);
    EXPECT_EQ(text.substr(flow0_end), "p { margin: 0 }");
    ASSERT_EQ(skel.size(), 2u);
    EXPECT_GT(frag.size(), 4u);  // the long document is cut into several fragments

    // Rebuild each document: the skeleton, then each fragment inserted at its position.
    std::vector<std::string> docs;
    std::vector<std::uint32_t> starts;
    std::size_t next_frag = 0;
    for (const auto& s : skel) {
        const auto start = s.tags.at(6)[0], length = s.tags.at(6)[1];
        std::string doc = text.substr(start, length);
        // In the text a document's fragments lie directly behind its skeleton, so base moves on
        // from the skeleton's end by each fragment's length.
        std::size_t base = start + length;
        for (std::uint32_t k = 0; k < s.tags.at(1)[0]; ++k, ++next_frag) {
            const auto& fr = frag.at(next_frag);
            // The label is the insert position as a decimal number, counted in the whole text,
            // hence the subtraction. It allows for the fragments already put in, so they must be
            // inserted in order.
            const auto insert = std::stoul(fr.label) - start;
            const auto len = fr.tags.at(6)[1];
            // Fragments are numbered through the whole book and do not restart with each document.
            EXPECT_EQ(fr.tags.at(4)[0], next_frag);
            doc.insert(insert, text.substr(base, len));
            base += len;
        }
        docs.push_back(doc);
        starts.push_back(start);
    }
    // The counts in the skeletons must use up all fragments, with none left over.
    EXPECT_EQ(next_frag, frag.size());
    EXPECT_NE(without_aids(docs[0]).find("<div id=\"wrap\">" + body), std::string::npos);
    EXPECT_NE(docs[0].find("href=\"kindle:flow:0001?mime=text/css\""), std::string::npos);

    // Every link resolves to the element with the original id (the document start for a bare file link).
    auto resolve = [&](const std::string& fid, const std::string& off) {
        std::uint32_t f_no = 0, offset = 0;
        EXPECT_TRUE(kf8::parse_base32(fid, f_no) && kf8::parse_base32(off, offset));
        const auto pos = std::stoul(frag.at(f_no).label) + offset;
        for (std::size_t d = docs.size(); d-- > 0;)
            if (pos >= starts[d]) return std::make_pair(d, pos - starts[d]);
        return std::make_pair(std::size_t{0}, std::size_t{0});
    };
    std::regex link("kindle:pos:fid:([0-9A-V]{4}):off:([0-9A-V]{10})");
    std::vector<std::string> landed;
    for (std::size_t d = 0; d < docs.size(); ++d)
        for (std::sregex_iterator it(docs[d].begin(), docs[d].end(), link), end; it != end; ++it) {
            auto [doc, at] = resolve((*it)[1], (*it)[2]);
            landed.push_back(docs[doc].substr(at, 12));
        }
    // First comes the link of a.xhtml, then the two of b.xhtml. The bare file link lands on the
    // first section, inside the wrapping div, and not on the body tag.
    EXPECT_EQ(landed, (std::vector<std::string>{"<p id=\"end\" ", "<p id=\"s2p30", "<section id="}));
    // The TOC entries point at the same places.
    const auto ncx = read_index(f, get_u32(r0, 244));
    ASSERT_EQ(ncx.size(), 3u);
    // Entries are stored by depth, giving A, B, Two. Tag 4 is the depth, 21 the parent's number
    // and 22 the first child's, so A points to 2 and Two back to 0.
    EXPECT_EQ(ncx[2].tags.at(4)[0], 1u);  // "Two" is a child of "A" (level order puts it last)
    EXPECT_EQ(ncx[2].tags.at(21)[0], 0u);
    EXPECT_EQ(ncx[0].tags.at(22)[0], 2u);
    const auto two = ncx[2].tags.at(6);
    // The index holds plain numbers, so they are written in base 32 first to go through the same
    // resolver as the links.
    auto [doc, at] = resolve(kf8::base32(two[0], 4), kf8::base32(two[1], 10));
    EXPECT_EQ(doc, 0u);
    EXPECT_TRUE(docs[0].substr(at).starts_with("<section id=\"s2\""));
}

TEST(Kf8Layout, HtmlThatIsNotXmlIsMadeWellFormed) {
    kf8::HtmlContext ctx;
    // The reader finds no file, so the image stays unresolved and the document must still be
    // prepared.
    ctx.read = [](const std::string&) { return std::optional<std::string>(); };
    // The input has paragraphs left open, an attribute without quotes, a named entity XML does not
    // define, and br and img tags that are not closed.
    auto doc = kf8::prepare_kf8_document("<html><head><title>x</title></head><body><p>One &amp; two<p class=a>Three &nbsp;<br><img src=\"i.png\"></body></html>",
                                         "a.html", ctx);
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->has_body);
    // The first paragraph has to be closed where the second one opens, and an entity that was
    // already valid must not be escaped again.
    EXPECT_NE(doc->text.find("One &amp; two</p>"), std::string::npos) << doc->text;
    EXPECT_NE(doc->text.find("class=\"a\""), std::string::npos) << doc->text;
    // Even a document far below the 8192 limit gives at least one fragment.
    EXPECT_FALSE(kf8::choose_fragments(*doc, 8192).empty());
}
