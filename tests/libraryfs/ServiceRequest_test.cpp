// The Services request rules: which handed-over locations are imported, and the search text of a selection.
#include <gtest/gtest.h>

#include <set>

#include "LibraryFS/Import/ServiceRequest.hpp"
#include "TestSupport.hpp"

using tomery::libraryfs::ServiceRequest;
namespace fs = std::filesystem;

namespace {

// Answers the folder question from a fixed set instead of the disk, so the cases can use paths
// that don't exist on the machine.
std::vector<std::string> importable(const std::vector<std::string>& urls, const std::set<std::string>& folders = {}) {
    return ServiceRequest::importableURLs(urls, [&](const fs::path& path) { return folders.contains(path.string()); });
}

// Joins `count` copies with single spaces: 3 copies of "ab" give "ab ab ab". The length is count *
// (word length + 1) - 1, which the 200-character cases below rely on.
std::string words(int count, std::string_view word) {
    std::string text;
    for (int i = 0; i < count; ++i) text += (i ? " " : "") + std::string(word);
    return text;
}

}  // namespace

TEST(ServiceRequestTest, ImportableLocations) {
    struct Case {
        const char* what;
        std::vector<std::string> urls;
        std::set<std::string> folders;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"book files and folders are kept, other files dropped",
         {"/home/a/book.EPUB", "/home/a/Books", "/home/a/notes.docx"},
         {"/home/a/Books"},
         {"/home/a/book.EPUB", "/home/a/Books"}},
        {"every format the import takes, in any letter case",
         {"/b/1.epub", "/b/2.AZW3", "/b/3.mobi", "/b/4.azw", "/b/5.Pdf", "/b/6.txt"},
         {},
         {"/b/1.epub", "/b/2.AZW3", "/b/3.mobi", "/b/4.azw", "/b/5.Pdf", "/b/6.txt"}},
        {"formats the import refuses are not taken", {"/b/x.fb2", "/b/y.cbz", "/b/z.zip", "/b/noextension"}, {}, {}},
        {"a folder counts whatever its name", {"/b/notes.docx"}, {"/b/notes.docx"}, {"/b/notes.docx"}},
        {"the same file twice: the first one wins, as handed over",
         {"/b/x/../book.epub", "/b/other.pdf", "/b/./book.epub", "file:///b/book.epub"},
         {},
         {"/b/x/../book.epub", "/b/other.pdf"}},
        {"file URLs are decoded; web addresses, other hosts and relative paths are dropped",
         {"file:///b/My%20Book.epub", "https://example.com/book.epub", "file://server/b/c.epub",
          "FILE://localhost/b/d.epub", "book.epub", "file:e.epub", "file:/b/f.epub"},
         {},
         {"file:///b/My%20Book.epub", "FILE://localhost/b/d.epub", "file:/b/f.epub"}},
        {"a decoded NUL names no file", {"file:///b/a%00.epub"}, {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(importable(c.urls, c.folders), c.expected) << c.what;

    EXPECT_EQ(ServiceRequest::filePath("file:///b/My%20Book.epub"), fs::path("/b/My Book.epub"));
}

TEST(ServiceRequestTest, TheFileSystemTellsFolders) {
    testsupport::TempDir dir;
    fs::create_directories(dir / "Books");
    // "Missing" is no folder and has no book extension, so it goes; "missing.epub" stays by its
    // extension although no such file exists.
    const std::vector<std::string> urls = {(dir / "Books").string(), (dir / "Missing").string(),
                                           (dir / "missing.epub").string()};
    EXPECT_EQ(ServiceRequest::importableURLs(urls),
              (std::vector<std::string>{(dir / "Books").string(), (dir / "missing.epub").string()}));
}

TEST(ServiceRequestTest, SearchText) {
    // 199 letters plus an e with a combining accent: 200 characters, 201 code points, 202 bytes. A
    // cut by code points would lose the accent.
    const std::string decomposed = std::string(199, 'a') + "e\xCC\x81";  // 200 characters, one of them two code points
    struct Case {
        const char* what;
        std::string selection;
        std::optional<std::string> expected;
    };
    // 33 words of five letters take 33 * 6 - 1 = 197 characters and a 34th would make 203; 39
    // words of four take 194, and " abcde" brings them to exactly 200. Some literals are split
    // because a hex escape would otherwise swallow a following letter such as b or c.
    const std::vector<Case> cases = {
        {"white space and line breaks become single spaces", "one\t\ttwo\n\r\nthree  ", "one two three"},
        {"other Unicode spaces split words too", "a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\xA8" "d", "a b c d"},
        {"words stop before the one that would pass 200 characters", words(60, "abcde"), words(33, "abcde")},
        {"exactly 200 characters fit", words(39, "abcd") + " abcde zz", words(39, "abcd") + " abcde"},
        {"a longer first word is cut to 200 characters", std::string(250, 'x'), std::string(200, 'x')},
        {"characters, not code points or bytes, are counted", decomposed + " more", decomposed},
        {"only white space gives nothing", " \t\n ", std::nullopt},
        {"nothing gives nothing", "", std::nullopt},
        {"invalid UTF-8 is replaced", "ab\xFF" "c", "ab\xEF\xBF\xBD" "c"},
    };
    for (const auto& c : cases) EXPECT_EQ(ServiceRequest::searchText(c.selection), c.expected) << c.what;
}
