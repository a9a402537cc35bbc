/*
 * Checks how a catalog entry becomes a search item: its identifier, series text, description,
 * keywords, thumbnail path and content type. Most cases start from one plain entry, change a few
 * fields and build a SpotlightItem from it and a covers folder. Content types come from globs2
 * files, which are tested first through MimeGlobs on folders written here, then through the item's
 * own lookup in child processes with a changed environment, and last against what xdg-mime says
 * about the sample books.
 */
#include "LibraryFS/Engine/MimeGlobs.hpp"
#include "LibraryFS/Engine/SpotlightItem.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

using namespace tomery::libraryfs;
using tomery::catalog::SpotlightEntry;

namespace {

// A live book without series, authors, tags or summary set; each test adds the fields it is about.
SpotlightEntry entry(std::int64_t id = 42) {
    SpotlightEntry e;
    e.id = id;
    e.live = true;
    e.title = "The Quay";
    e.path = "/library/B. Author/The Quay.epub";
    e.addedAt = 1700000000;
    return e;
}

}  // namespace

TEST(SpotlightItem, IdentifiersParseBackOnlyWhenTheyNameABook) {
    EXPECT_EQ(SpotlightItem::identifier(42), "book.42");
    EXPECT_EQ(SpotlightItem::identifier(-3), "book.-3");
    // Reading is stricter than writing: identifier(-3) gives "book.-3", yet only ids from 1 up are
    // read back. Leading zeros and a single plus sign are accepted, so "book.007" and "book.+7"
    // both give 7. The largest 64-bit value passes, and one more overflows and gives nothing.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"book.42", 42},
        {"book.007", 7},
        {"book.+7", 7},
        {"book.9223372036854775807", 9223372036854775807},
        {"book.", std::nullopt},
        {"book.0", std::nullopt},
        {"book.-3", std::nullopt},
        {"book.4x", std::nullopt},
        {"book. 7", std::nullopt},
        {"book.7 ", std::nullopt},
        {"book.+-7", std::nullopt},
        {"book.++7", std::nullopt},
        {"book.+", std::nullopt},
        {"book.2.5", std::nullopt},
        {"book.1e3", std::nullopt},
        {"book.9223372036854775808", std::nullopt},
        {"Book.7", std::nullopt},
        {"books.7", std::nullopt},
        {"7", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, id] : cases) EXPECT_EQ(SpotlightItem::bookIDFrom(text), id) << "'" << text << "'";
}

TEST(SpotlightItem, SeriesTextAndDescription) {
    struct Case {
        const char* name;
        std::optional<std::string> series;
        std::optional<double> index;
        std::vector<std::string> authors;
        std::optional<std::string> seriesText;
        std::string description;
    };
    // Spaces and tabs are trimmed from the series but a line break is kept. Whole indexes lose
    // their fraction, so 3 reads "book 3" and 2.5 stays "book 2.5", while 1e9 is written with
    // ".0". The description puts authors and series on separate lines, and a part that is missing
    // leaves no empty line.
    const std::vector<Case> cases = {
        {"trimmed, whole index", "  Harbour Tales ", 3, {"B. Author"}, "Harbour Tales, book 3",
         "by B. Author\nHarbour Tales, book 3"},
        {"half index", "Harbour Tales", 2.5, {}, "Harbour Tales, book 2.5", "Harbour Tales, book 2.5"},
        {"no index", "\tHarbour Tales\t", std::nullopt, {"A", "B"}, "Harbour Tales", "by A, B\nHarbour Tales"},
        {"only spaces", "   ", 1, {"A"}, std::nullopt, "by A"},
        {"a line break stays", "Tales\n", std::nullopt, {}, "Tales\n", "Tales\n"},
        {"huge index", "S", 1e9, {}, "S, book 1000000000.0", "S, book 1000000000.0"},
        {"negative whole index", "S", -2, {}, "S, book -2", "S, book -2"},
        {"no series, no author", std::nullopt, std::nullopt, {}, std::nullopt, ""},
        {"authors only", std::nullopt, std::nullopt, {"B. Author"}, std::nullopt, "by B. Author"},
    };
    for (const auto& c : cases) {
        auto e = entry();
        e.seriesName = c.series;
        e.seriesIndex = c.index;
        e.authors = c.authors;
        const SpotlightItem item(e, "/covers");
        EXPECT_EQ(item.series, c.seriesText) << c.name;
        EXPECT_EQ(item.itemDescription(), c.description) << c.name;
    }
}

TEST(SpotlightItem, KeywordsThumbnailAndFields) {
    auto e = entry();
    e.tags = {"fantasy", "humour", ""};
    e.seriesName = "Harbour Tales";
    e.authors = {"B. Author", "fantasy"};
    e.summary = "A quay.";
    const SpotlightItem item(e, "/data/Covers");
    // Tags come first, then the series, then the authors. The empty tag is dropped, and the author
    // "fantasy" repeats a tag, so only its first place is kept.
    EXPECT_EQ(item.keywords, (std::vector<std::string>{"fantasy", "humour", "Harbour Tales", "B. Author"}));
    EXPECT_EQ(item.thumbnail, std::nullopt);
    EXPECT_EQ(item.bookID, 42);
    EXPECT_EQ(item.identifier(), "book.42");
    EXPECT_EQ(item.title, "The Quay");
    EXPECT_EQ(item.summary, "A quay.");
    EXPECT_EQ(item.added, 1700000000);

    // A series of only spaces gives no series text but stays a keyword as stored.
    e.seriesName = "  ";
    e.hasCover = true;
    const SpotlightItem spaced(e, "/data/Covers");
    EXPECT_EQ(spaced.keywords, (std::vector<std::string>{"fantasy", "humour", "  ", "B. Author"}));
    // The path is made from the covers folder and the book id; no cover file has to exist for it.
    EXPECT_EQ(spaced.thumbnail, std::filesystem::path("/data/Covers/42.jpg"));
}

TEST(SpotlightItem, ContentTypesComeFromTheGlobFiles) {
    testsupport::TempDir dir;
    // Lays a globs2 file where a data folder keeps it, under mime. Its lines read
    // weight:type:pattern, with optional flags after a further colon.
    const auto write = [&](const std::string& folder, const std::string& text) {
        std::filesystem::create_directories(dir / folder / "mime");
        std::ofstream(dir / folder / "mime" / "globs2") << text;
    };
    write("user", "# user\n60:application/x-user-pdf:*.pdf\n50:text/x-notes:*.notes\n");
    // Each odd line has a case below. The weight 40 type for *.txt loses to the one of 50,
    // *.pdf.bz2 must not answer for plain "bz2", and "makefile" is a whole name, not an extension.
    // The cs flag makes *.C case-sensitive, so "C" and "c" get different types, and the broken
    // line is skipped.
    write("system",
          "50:application/pdf:*.pdf\n50:application/x-mobipocket-ebook:*.mobi\n"
          "50:application/vnd.amazon.mobi8-ebook:*.azw3\n50:text/plain:*.txt\n40:text/x-weak:*.txt\n"
          "50:application/x-bzpdf:*.pdf.bz2\n50:text/x-makefile:makefile\n50:text/x-C:*.C:cs\n"
          "50:text/x-c:*.c\nbroken line\n");
    // The absent folder must not stop the others from being read.
    const auto globs = MimeGlobs::load({dir / "user", dir / "system", dir / "absent"});
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"pdf", "application/x-user-pdf"},  // heavier in the user's folder
        {"PDF", "application/x-user-pdf"},
        {"mobi", "application/x-mobipocket-ebook"},
        {"azw3", "application/vnd.amazon.mobi8-ebook"},
        {"txt", "text/plain"},
        {"notes", "text/x-notes"},
        {"C", "text/x-C"},
        {"c", "text/x-c"},
        {"bz2", std::nullopt},
        {"makefile", std::nullopt},
        {"", std::nullopt},
        {"zzz", std::nullopt},
    };
    for (const auto& [extension, type] : cases) EXPECT_EQ(globs.typeOf(extension), type) << extension;

    EXPECT_EQ(SpotlightItem::contentTypeOf("/a/Book.EPUB"), "application/epub+zip");
    EXPECT_EQ(SpotlightItem::contentTypeOf("/a/no extension"), "application/octet-stream");
    EXPECT_EQ(SpotlightItem::contentTypeOf("/a/b.zzzunknown"), "application/octet-stream");
    // Runs only where the sample books are there, so the test still passes without them; the .md
    // files among them aren't books.
    if (const auto books = testsupport::fixturesDir() / "books"; std::filesystem::is_directory(books))
        for (const auto& book : std::filesystem::directory_iterator(books))
            if (book.path().extension() != ".md")
                EXPECT_EQ(SpotlightItem::contentTypeOf(book.path()), "application/epub+zip") << book.path();
}

// The desktop's glob files are read once per process, so each set of data folders is tried in a fresh one (the test
// program run again for that statement alone), never on this machine's own.
TEST(SpotlightItem, ContentTypesComeFromTheDesktopsDataFolders) {
    // In this style the child starts the test program afresh and runs this body again up to its
    // own statement, so the folders below are written in the child too. A plain fork would inherit
    // any glob data this process had already read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testsupport::TempDir dir;
    const auto write = [&](const std::filesystem::path& folder, const std::string& text) {
        std::filesystem::create_directories(folder / "mime");
        std::ofstream(folder / "mime" / "globs2") << text;
    };
    write(dir / "home", "50:application/x-home-pdf:*.pdf\n");
    write(dir / "user" / ".local" / "share", "50:application/x-user-pdf:*.pdf\n");
    write(dir / "first", "50:application/x-first-mobi:*.mobi\n60:application/x-first-pdf:*.pdf\n");
    write(dir / "second", "50:application/x-second-mobi:*.mobi\n50:application/vnd.amazon.mobi8-ebook:*.azw3\n");
    using Cases = std::vector<std::pair<std::string, std::string>>;
    // Exits with the number of files whose type differs, each told on standard error; the exit skips the folder's
    // own clean-up, so it goes first.
    const auto check = [&](const Cases& cases) {
        // Becomes the exit status, so 0 means that every file had the expected type.
        int wrong = 0;
        for (const auto& [file, type] : cases)
            if (const auto found = SpotlightItem::contentTypeOf(file); found != type) {
                std::fprintf(stderr, "%s: %s, not %s\n", file.c_str(), found.c_str(), type.c_str());
                ++wrong;
            }
        std::filesystem::remove_all(dir.path());
        std::exit(wrong);
    };
    // The relative entry sits between two good ones, so the azw3 case, which only the second
    // folder answers, shows that reading goes on past it.
    const std::string dataDirs = (dir / "first").string() + ":relative/folder:" + (dir / "second").string();

    // For pdf, weight 60 in the first system folder beats weight 50 in the user's. For mobi both
    // system folders say 50, and the earlier one wins.
    EXPECT_EXIT(
        {
            setenv("XDG_DATA_HOME", (dir / "home").c_str(), 1);
            setenv("XDG_DATA_DIRS", dataDirs.c_str(), 1);
            check({{"/a/b.pdf", "application/x-first-pdf"},  // heavier in a later folder
                   {"/a/b.mobi", "application/x-first-mobi"},
                   {"/a/b.azw3", "application/vnd.amazon.mobi8-ebook"},
                   {"/a/b.txt", "application/octet-stream"}});
        },
        testing::ExitedWithCode(0), "");
    // Without XDG_DATA_HOME the user's folder is ~/.local/share.
    EXPECT_EXIT(
        {
            unsetenv("XDG_DATA_HOME");
            setenv("HOME", (dir / "user").c_str(), 1);
            setenv("XDG_DATA_DIRS", (dir / "second").c_str(), 1);
            check({{"/a/b.pdf", "application/x-user-pdf"}, {"/a/b.mobi", "application/x-second-mobi"}});
        },
        testing::ExitedWithCode(0), "");
}

TEST(SpotlightItem, SampleBooksHaveTheTypesTheDesktopSees) {
    TOMERY_REQUIRE_FIXTURES();
    // The comparison needs the desktop's own tool, so a machine without it skips the test instead
    // of failing.
    if (!testsupport::outputOf({"xdg-mime", "--version"})) GTEST_SKIP() << "no xdg-mime";
    int compared = 0;
    for (const auto* folder : {"books", "kindle"})
        for (const auto& book : std::filesystem::directory_iterator(testsupport::fixturesDir() / folder)) {
            if (book.path().extension() == ".md") continue;
            // The answer ends in a line break, which is stripped before the two types are
            // compared.
            auto desktop = testsupport::outputOf({"xdg-mime", "query", "filetype", book.path().string()});
            ASSERT_TRUE(desktop) << book.path();
            while (!desktop->empty() && (desktop->back() == '\n' || desktop->back() == ' ')) desktop->pop_back();
            EXPECT_EQ(SpotlightItem::contentTypeOf(book.path()), *desktop) << book.path();
            ++compared;
        }
    // Without this, folders that held no books would pass with nothing compared.
    EXPECT_GT(compared, 0);
}
