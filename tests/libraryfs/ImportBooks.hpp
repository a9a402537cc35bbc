#pragma once
// Small books written by the import tests (EPUBs with chosen details, a PDF with a title, plain files), and
// peeks into the catalog.
#include "../metadata/ZipBuilder.hpp"
#include "Catalog/Database/DatabaseWriter.hpp"
#include "TestSupport.hpp"

#include <filesystem>
#include <string>

namespace importtest {

// An EPUB 3 with a title, an author (none when empty) and a body text that makes its bytes differ; with `cover`
// (JPEG bytes), that cover.
inline std::string epub(const std::string& title, const std::string& author, const std::string& body = "text",
                        const std::string& cover = {}) {
    std::string opf =
        "<?xml version=\"1.0\"?><package version=\"3.0\" xmlns=\"http://www.idpf.org/2007/opf\" "
        "unique-identifier=\"id\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
        "<dc:identifier id=\"id\">urn:x:" + body + "</dc:identifier><dc:title>" + title + "</dc:title>";
    if (!author.empty()) opf += "<dc:creator>" + author + "</dc:creator>";
    opf += "<dc:language>en</dc:language></metadata><manifest><item id=\"t\" href=\"t.xhtml\" "
           "media-type=\"application/xhtml+xml\"/>";
    if (!cover.empty()) opf += "<item id=\"c\" href=\"c.jpg\" media-type=\"image/jpeg\" properties=\"cover-image\"/>";
    opf += "</manifest><spine><itemref idref=\"t\"/></spine></package>";
    metadatatest::ZipBuilder zip;
    zip.stored("mimetype", "application/epub+zip")
        .deflated("META-INF/container.xml", metadatatest::container("OEBPS/content.opf"))
        .deflated("OEBPS/content.opf", opf)
        .deflated("OEBPS/t.xhtml", "<html><body><p>" + body + "</p></body></html>");
    if (!cover.empty()) zip.stored("OEBPS/c.jpg", cover);
    return zip.build();
}

// A one-page PDF whose document information names the title and, when given, the author.
inline std::string pdf(const std::string& title, const std::string& author = "") {
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    auto object = [&](const std::string& body) {
        offsets.push_back(out.size());
        out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>");
    object("<< /Title (" + title + ")" + (author.empty() ? "" : " /Author (" + author + ")") + " >>");
    const std::size_t xref = out.size();
    out += "xref\n0 5\n0000000000 65535 f \n";
    for (auto offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        out += line;
    }
    out += "trailer\n<< /Size 5 /Root 1 0 R /Info 4 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// A Mobipocket file that gives no details: a PalmDB book header and one record, a PalmDOC header (not encrypted)
// followed by `text`.
inline std::string mobi(const std::string& text = "text") {
    std::string out(78, '\0');
    out.replace(60, 8, "BOOKMOBI");
    out[77] = 1;                            // one record
    out += std::string("\0\0\0\x58", 4);  // at 88: after this entry and two bytes of gap
    out += std::string(6, '\0');
    std::string palmDOC(16, '\0');
    palmDOC[1] = 1;  // no compression
    return out + palmDOC + text;
}

inline std::filesystem::path put(const std::filesystem::path& path, const std::string& bytes) {
    testsupport::writeFile(path, bytes);
    return path;
}

// The first column of the first row as a number (-1 when there is none) or as text ("<none>").
inline std::int64_t count(tomery::catalog::DatabaseWriter& db, const std::string& sql,
                          const tomery::catalog::Arguments& args = {}) {
    auto v = db.read([&](tomery::catalog::Connection& c) { return c.fetchValue<std::int64_t>(sql, args); });
    return v && *v ? **v : -1;
}
inline std::string text(tomery::catalog::DatabaseWriter& db, const std::string& sql,
                        const tomery::catalog::Arguments& args = {}) {
    auto v = db.read([&](tomery::catalog::Connection& c) { return c.fetchValue<std::string>(sql, args); });
    return v && *v ? **v : std::string("<none>");
}

}  // namespace importtest
