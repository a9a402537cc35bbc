// The library folder layout: folder names and base names from a book's details, name cleaning and limits.
#include "Catalog/Settings/SettingKeys.hpp"
#include "LibraryFS/Files/FileStamps.hpp"
#include "LibraryFS/Files/FolderStructure.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <fcntl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace tomery::libraryfs;
using tomery::catalog::LibrarySettings;
using tomery::metadata::BookAuthor;
using tomery::metadata::BookMetadata;
using Names = std::vector<std::string>;

namespace {

// Builds a book from just the details that shape paths. A title of nullopt (none known) and an
// empty title are kept apart, since they lead to different folders. Series and index are
// independent, so incomplete pairs can be built too.
BookMetadata book(std::optional<std::string> title, std::vector<std::string> authors = {"Ann Author"},
                  std::optional<std::string> series = std::nullopt, std::optional<double> index = std::nullopt) {
    BookMetadata b;
    b.title = std::move(title);
    // The sort name differs from the written name on purpose, so a layout that used the wrong one
    // would show in the expected paths.
    for (auto& a : authors) b.authors.push_back(BookAuthor(a, "Sorted, " + a));
    b.seriesName = std::move(series);
    b.seriesIndex = index;
    return b;
}

// Pattern {author}/{series}/{index} - {title}, accents kept, and a limit of 0, which leaves only
// the 200-byte cap on names.
const FolderStructure defaultLayout;

}  // namespace

TEST(FolderStructure, DefaultPatternWithAndWithoutSeries) {
    const auto withSeries = book("T", {"Ann Author"}, "S", 1);
    EXPECT_EQ(defaultLayout.folderNames(withSeries), (Names{"Ann Author", "S", "01 - T"}));
    const auto place = defaultLayout.place(withSeries, "/lib");
    // The file is named after the title alone; the index appears in the folder name but not in
    // T.epub.
    EXPECT_EQ(place.file("epub"), fs::path("/lib/Ann Author/S/01 - T/T.epub"));

    // Series level emptied and dropped; " - T" loses its leading separators.
    EXPECT_EQ(defaultLayout.folderNames(book("T")), (Names{"Ann Author", "T"}));
    // A series without index, an index without series.
    EXPECT_EQ(defaultLayout.folderNames(book("T", {"A"}, "S")), (Names{"A", "S", "T"}));
    // The index counts only together with a series; otherwise this would give "03 - T".
    EXPECT_EQ(defaultLayout.folderNames(book("T", {"A"}, std::nullopt, 3)), (Names{"A", "T"}));
    // The author as written, not the sort name; only the first author.
    EXPECT_EQ(defaultLayout.folderNames(book("T", {"First One", "Second"}))[0], "First One");
}

TEST(FolderStructure, MissingAndEmptyDetails) {
    const auto noAuthorNoTitle = book(std::nullopt, {});
    EXPECT_EQ(defaultLayout.folderNames(noAuthorNoTitle), (Names{"Unknown Author", "Untitled"}));
    EXPECT_EQ(defaultLayout.fileTitle(noAuthorNoTitle), "Untitled");

    const auto emptyTitle = book("");
    // An empty title leaves the last level with nothing but separators, so the level is dropped
    // and the book sits in the author's folder. A missing title, as above, gives "Untitled"
    // instead.
    EXPECT_EQ(defaultLayout.folderNames(emptyTitle), (Names{"Ann Author"}));
    // A file can't go without a name, so the base name falls back where the folder level was
    // simply dropped.
    EXPECT_EQ(defaultLayout.fileTitle(emptyTitle), "Untitled");
    EXPECT_EQ(defaultLayout.fileTitle(book("...")), "Untitled");
}

TEST(FolderStructure, TokenValues) {
    auto b = book("T");
    b.published = "1969-01-01";
    EXPECT_EQ(FolderStructure::tokenValue("year", b), "1969");
    b.published = "c. 1900";
    // The year is the first four characters of the date, with no check that they are digits: "c.
    // 1900" gives "c. 1", and a shorter text is taken whole.
    EXPECT_EQ(FolderStructure::tokenValue("year", b), "c. 1");
    b.published = "20";
    EXPECT_EQ(FolderStructure::tokenValue("year", b), "20");
    b.language = "fr";
    EXPECT_EQ(FolderStructure::tokenValue("language", b), "fr");
    EXPECT_EQ(FolderStructure::tokenValue("publisher", b), "");

    const FolderStructure layout("{language}/{year}/{title}", false, 0);
    b.published = "1969-01-01";
    EXPECT_EQ(layout.folderNames(b), (Names{"fr", "1969", "T"}));
}

TEST(FolderStructure, IndexText) {
    // The whole part is padded to two digits and never cut; decimals follow without trailing
    // zeros, so 2.5 becomes "02.5" and 3 becomes "03".
    const std::vector<std::pair<double, std::string>> cases = {
        {3, "03"}, {12, "12"}, {105, "105"}, {2.5, "02.5"}, {1.25, "01.25"}, {0, "00"}};
    for (const auto& [index, text] : cases) EXPECT_EQ(FolderStructure::indexText(index), text) << index;
    // Values that are not finite, or far too large for an index, give empty text, which the
    // pattern treats like a missing index.
    for (double odd : {std::nan(""), 1e300, -1e300, HUGE_VAL}) EXPECT_EQ(FolderStructure::indexText(odd), "");
    EXPECT_EQ(defaultLayout.folderNames(book("T", {"A"}, "S", std::nan("")))[2], "T");
}

TEST(FolderStructure, CleaningNames) {
    // An out of nullopt means nothing usable was left after cleaning. The caller then has to drop
    // the level or use a fallback name.
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // Forbidden and control characters, tab and newline among them, each become "-", while a run
    // of spaces, including the no-break space C2 A0, shrinks to one. Dots and spaces are trimmed
    // at both ends. The NUL case passes its length of 8, as a plain literal would end at the NUL.
    // A byte that isn't valid UTF-8 turns into U+FFFD (EF BF BD).
    const std::vector<Case> cases = {
        {"AC/DC", "AC-DC"},
        {"Title: Subtitle", "Title- Subtitle"},
        {"Wait...", "Wait"},
        {"a\\b*c?d\"e<f>g|h", "a-b-c-d-e-f-g-h"},
        {"one\ttwo", "one-two"},
        {"one\ntwo", "one-two"},
        {"one  \xC2\xA0 two", "one two"},
        {"  . spaced .  ", "spaced"},
        {"..", std::nullopt},
        {".", std::nullopt},
        {"", std::nullopt},
        {" . ", std::nullopt},
        {"E\xCC\x81t\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // decomposed É becomes precomposed
        {std::string("nul\0byte", 8), "nul-byte"},
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(FolderStructure::safeName(c.in, false, 0), c.out) << c.in;
}

TEST(FolderStructure, LongNamesStopAt200BytesOnWholeCharacters) {
    std::string accented;
    for (int i = 0; i < 150; ++i) accented += "e\xCC\x81";  // 150 characters of 3 bytes each
    // Composition has to come before the cut. Cutting the raw text first would keep 66 characters
    // of 3 bytes, which shrink to 132 bytes, well short of the 200 allowed.
    const auto cleaned = FolderStructure::safeName(accented, false, 0).value();
    // Form C makes each a 2-byte é: 100 characters fit exactly.
    EXPECT_EQ(cleaned.size(), 200u);

    std::string flags;
    for (int i = 0; i < 30; ++i) flags += "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // 30 flags of 8 bytes
    const auto cut = FolderStructure::safeName(flags, false, 0).value();
    EXPECT_EQ(cut.size(), 200u);  // 25 whole flags
    // Bytes 192 to 199 are the 25th flag. A flag is two 4-byte code points, and half of one would
    // display as a different character.
    EXPECT_EQ(cut.substr(192), flags.substr(0, 8));
}

TEST(FolderStructure, PlainLetters) {
    EXPECT_EQ(FolderStructure::safeName("Caf\xC3\xA9", true, 0), "Cafe");
    // Other scripts are transliterated, not replaced by "_".
    EXPECT_EQ(FolderStructure::safeName("\xD0\x9C\xD0\xB8\xD1\x80", true, 0), "Mir");  // Мир
    // The literal is split because a hex escape takes in every hex digit that follows, and the e
    // would become part of \x9F.
    EXPECT_EQ(FolderStructure::safeName("Stra\xC3\x9F" "e", true, 0), "Strasse");
    // A character that no transform turns into ASCII becomes "_".
    EXPECT_EQ(FolderStructure::safeName("a\xF0\x9F\x98\x80" "b", true, 0), "a_b");
    // The switch for plain letters applies to folder names and to the file title alike, so both
    // stay in step.
    const FolderStructure plain("{author}/{title}", true, 0);
    const auto b = book("\xC3\x89t\xC3\xA9", {"Ren\xC3\xA9"});
    EXPECT_EQ(plain.folderNames(b), (Names{"Rene", "Ete"}));
    EXPECT_EQ(plain.fileTitle(b), "Ete");
    // Asked again (answers are kept), the same.
    EXPECT_EQ(plain.fileTitle(b), "Ete");
}

TEST(FolderStructure, LimitCutsAtAWord) {
    // 100 characters; the 65th is a letter inside the last word.
    std::string title = "A title that keeps going on and on past the limit of this ";
    // The sentence has 58 characters with its final space, so 42 x follow. A limit of 64 falls six
    // letters into that word; the cut goes back to the space, which is trimmed, leaving 57.
    title += std::string(100 - title.size(), 'x');
    ASSERT_EQ(title.size(), 100u);
    EXPECT_EQ(FolderStructure::safeName(title, false, 64), "A title that keeps going on and on past the limit of this");

    const std::string noSpace(100, 'x');
    EXPECT_EQ(FolderStructure::safeName(noSpace, false, 64)->size(), 64u);

    // A space too early (less than half kept): the hard cut, less trailing separators.
    const std::string early = "Ab " + std::string(70, 'c');
    // Going back to the space would keep 2 of 64 characters, so the word is cut instead: 3
    // characters plus 61 c.
    EXPECT_EQ(FolderStructure::safeName(early, false, 64), "Ab " + std::string(61, 'c'));
    // Cut before a non-letter: the hard cut, trimmed.
    EXPECT_EQ(FolderStructure::shortened(std::string(62, 'a') + ": more", 64), std::string(62, 'a'));
    // Closing brackets are not trimmed by the limit.
    EXPECT_EQ(FolderStructure::shortened("Title (Book 1) and more", 14), "Title (Book 1)");
    EXPECT_EQ(FolderStructure::shortened("short", 64), "short");
}

TEST(FolderStructure, LevelTrimOnlyWhenATokenIsEmpty) {
    // With a series the level is "[S]-T-" and stays as the pattern has it. Without one it would
    // read "[]-T-", and the brackets and dashes at both ends are trimmed away.
    const FolderStructure layout("[{series}]-{title}-", false, 0);
    EXPECT_EQ(layout.folderNames(book("T", {"A"}, "S", 1)), (Names{"[S]-T-"}));
    EXPECT_EQ(layout.folderNames(book("T")), (Names{"T"}));
    // A name in braces that the layout doesn't know stays in the folder name as ordinary text.
    const FolderStructure unknown("{author}/{publisher} {title}", false, 0);
    EXPECT_EQ(unknown.folderNames(book("T")), (Names{"Ann Author", "{publisher} T"}));
    // A value holding a later token is filled in turn.
    EXPECT_EQ(defaultLayout.folderNames(book("{title}", {"{title}"})), (Names{"{title}", "{title}"}));
    // Tokens are filled one after another over the whole level. The author's value turns it into
    // "By {title} {title}", and the title step then fills both places.
    const FolderStructure both("{author} {title}", false, 0);
    EXPECT_EQ(both.folderNames(book("T", {"By {title}"})), (Names{"By T T"}));
}

TEST(FolderStructure, NothingLeadsOutOfTheRoot) {
    const fs::path root = "/lib/Library";
    // Dots and slashes come in through the values, through the pattern itself, and through levels
    // that join two tokens, where "." and "." could together make "..".
    const std::vector<std::pair<std::string, BookMetadata>> cases = {
        {"{author}/{series}/{title}", book("..", {".."}, "..", 1)},
        {"{author}/{title}", book(".", {"."})},
        {"../../{title}/./..", book("T")},
        {"{author}/{title}", book("../../etc/passwd", {"../.."})},
        {"{title}", book("/")},
        {"{author}{series}", book("x", {"."}, ".")},
        {"{series}/{title}", book("..", {}, "..\\..")},
    };
    for (const auto& [pattern, details] : cases) {
        // Both modes are run, since turning text into plain letters is one more step that could
        // bring in a dot or slash.
        for (bool plain : {false, true}) {
            const FolderStructure layout(pattern, plain, 0);
            const auto place = layout.place(details, root);
            for (const auto& name : layout.folderNames(details)) {
                EXPECT_NE(name, ".");
                EXPECT_NE(name, "..");
                EXPECT_EQ(name.find('/'), std::string::npos) << name;
            }
            // Fails for an empty base name as well as for one made of dots alone.
            EXPECT_NE(place.baseName.find_first_not_of('.'), std::string::npos);
            EXPECT_EQ(place.baseName.find('/'), std::string::npos);
            // Resolves "." and ".." in the text without touching the disk, so a path that climbs
            // out of the root no longer begins with it.
            const auto file = place.file("epub").lexically_normal();
            // rfind with position 0 tests for a prefix. The added slash keeps a sibling such as
            // /lib/Library2 from passing.
            EXPECT_EQ(file.string().rfind(root.string() + "/", 0), 0u) << pattern << " gave " << file;
            // The base name must not add or remove a level, so the file lies directly in the
            // book's folder.
            EXPECT_EQ(file.parent_path(), place.folder.lexically_normal());
        }
    }
}

TEST(FolderStructure, FromSettingsAndPresets) {
    EXPECT_EQ(FolderStructure(LibrarySettings()), FolderStructure("{author}/{series}/{index} - {title}", false, 0));
    // The pending limit of 100 is present but must not take effect; the layout follows
    // fileNameLimit, which is 64.
    const LibrarySettings applied(LibrarySettings::Texts{{"folderStructure", "{author}/{title}"},
                                                         {"asciiFileNames", "1"},
                                                         {"fileNameLimit", "64"},
                                                         {"fileNameLimit.pending", "100"}});
    EXPECT_EQ(FolderStructure(applied), FolderStructure("{author}/{title}", true, 64));
    // A blank pattern and a limit of 63 are both refused, and each falls back to its default
    // instead of failing.
    const LibrarySettings refused(LibrarySettings::Texts{{"folderStructure", "   "}, {"fileNameLimit", "63"}});
    EXPECT_EQ(FolderStructure(refused), FolderStructure());
    EXPECT_EQ(FolderStructure::presets[1].label, "Author / Title");
    EXPECT_EQ(FolderStructure::presets[0].pattern, FolderStructure().pattern);
    // The two layouts differ in the plain-letters switch alone, so the hash has to take it in
    // along with the pattern.
    EXPECT_NE(std::hash<FolderStructure>{}(FolderStructure("{title}", false, 0)),
              std::hash<FolderStructure>{}(FolderStructure("{title}", true, 0)));
}

TEST(FileStampOf, SizeAndTimeOrNothing) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "a.epub", "12345");
    // The first entry is the access time, the second the modification time. They differ by half a
    // second, so reading the wrong one, or dropping the fraction, would show.
    const timespec times[2] = {{1600000000, 0}, {1600000000, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.epub").c_str(), times, 0), 0);
    const auto stamp = fileStamp(dir / "a.epub");
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->size, 5);
    // The stamp is seconds since 1970 as a double; 500000000 ns add exactly .5, which a double
    // holds without rounding at this size.
    EXPECT_DOUBLE_EQ(stamp->modified, 1600000000.5);
    // A file that doesn't exist gives an empty result, not a stamp of zeros.
    EXPECT_FALSE(fileStamp(dir / "missing.epub"));
}
