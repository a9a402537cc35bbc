/*
 * Builds tiny PDFs in memory, writes them to a temporary directory and compares what
 * PDFFile::readMetadata returns with a table of expected values. The builder computes its own
 * cross-reference offsets, so the cases need only give the body of the information dictionary.
 * Title filtering is also checked directly, without a file.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "Metadata/PDFFile.hpp"
#include "TestSupport.hpp"

using tomery::metadata::BookAuthor;
using tomery::metadata::PDFFile;

namespace {

// A one-page PDF whose trailer names `info` (a dictionary body such as "/Title (x)") when it is given.
std::string pdf(std::optional<std::string> info) {
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
    };
    // Must be pushed fourth, because the trailer refers to the dictionary as object 4.
    if (info) objects.push_back("<< " + *info + " >>");
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it is the position of its "N 0 obj" line, which
        // the cross-reference table has to give.
        offsets.push_back(out.size());
        out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    const std::size_t xref = out.size();
    // The count includes the free entry 0, hence size + 1. Every entry must be exactly 20 bytes
    // long, which is why a space stands before each newline.
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    for (const auto offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
    out += fmt::format("trailer\n<< /Size {} /Root 1 0 R {}>>\nstartxref\n{}\n%%EOF\n", objects.size() + 1,
                       info ? "/Info 4 0 R " : "", xref);
    return out;
}

}  // namespace

TEST(PDFFile, JunkTitles) {
    struct Case {
        const char* title;
        bool junk;
    };
    const Case cases[] = {
        {"Microsoft Word - thesis.doc", true}, {"REPORT.DOCX", true}, {"Untitled Memories", true},
        {"notes.pages", true},                 {"paper.tex", true},   {"A pdf inside", false},
        {"The Word of Microsoft", false},      {"Book.pdf.", false},  {"Real Title", false},
    };
    for (const auto& c : cases) EXPECT_EQ(PDFFile::isJunkTitle(c.title), c.junk) << c.title;
}

TEST(PDFFile, InformationDictionary) {
    testsupport::TempDir dir;
    struct Case {
        std::optional<std::string> info;
        bool present;
        std::optional<std::string> title;
        std::vector<BookAuthor> authors;
    };
    // "\\n" reaches the PDF as its own escape for a newline, which trimming then removes. FEFF
    // marks UTF-16BE, and the closing 00A0, a no-break space, is trimmed too. An author string
    // with commas and "and" stays one author, while an empty one gives none.
    const Case cases[] = {
        {"/Title (  A Real Book \\n) /Author (Smith, Jane and Doe, John)", true, "A Real Book",
         {BookAuthor("Smith, Jane and Doe, John")}},
        {"/Title <FEFF00C90074006500A0> /Author ()", true, "\u00C9te", {}},
        {"/Title (Microsoft Word - draft.docx) /Author (Writer)", true, std::nullopt, {BookAuthor("Writer")}},
        {"/Producer (Some tool)", true, std::nullopt, {}},
        {std::nullopt, false, std::nullopt, {}},
    };
    int index = 0;
    for (const auto& c : cases) {
        const auto path = dir / ("case" + std::to_string(index++) + ".pdf");
        testsupport::writeFile(path, pdf(c.info));
        auto m = PDFFile::readMetadata(path);
        ASSERT_EQ(m.has_value(), c.present) << c.info.value_or("(no info)");
        // Without an information dictionary there is nothing to compare. It also keeps *c.info
        // below valid, since present is true only where info is given.
        if (!m) continue;
        EXPECT_EQ(m->title, c.title) << *c.info;
        EXPECT_EQ(m->authors, c.authors) << *c.info;
        EXPECT_FALSE(m->language);
    }

    testsupport::writeFile(dir / "junk.pdf", "%PDF-1.4 and then nothing useful");
    EXPECT_FALSE(PDFFile::readMetadata(dir / "junk.pdf"));
    EXPECT_FALSE(PDFFile::readMetadata(dir / "missing.pdf"));
}
