/*
 * Checks how book details are reduced to comparable keys, so that different spellings of one
 * title, author, ISBN or language meet in the same text. Tables of inputs and expected keys run
 * through one shared helper, and nullopt stands for input that identifies nothing, such as a
 * placeholder or bare punctuation. The later cases cover the test that tells a real title from a
 * number or file name, and the splitting and folding of words.
 */
#include "Catalog/Records/BookIdentity.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using tomery::catalog::BookIdentity;

namespace {

using Key = std::optional<std::string>;

struct KeyCase {
    Key input;
    Key key;
};

void expectKeys(Key (*fn)(const std::optional<std::string>&), const std::vector<KeyCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(fn(c.input), c.key) << "input: " << c.input.value_or("<none>");
}

}  // namespace

TEST(BookIdentity, TitleKeys) {
    // A bracket group at the start and parenthesised groups at the end are dropped, then a leading
    // article if another word remains. "[Saga 2] - The Salt Road (Tidewater Cycle, #2)" thus goes
    // to "The Salt Road" and then "salt road". Parentheses in the middle, or nested ones, only
    // separate words. Articles of several languages count, as "Les" and "Das" show.
    expectKeys(BookIdentity::titleKey, {
        {"The Lantern", "lantern"},
        {"the lantern", "lantern"},
        {"THE LANTERN", "lantern"},
        {"The", "the"},                           // one word keeps its article
        {"Untitled", std::nullopt},
        {"BOOK", std::nullopt},
        {"The Book", std::nullopt},               // article dropped, placeholder left
        {"", std::nullopt},
        {"!!!", std::nullopt},
        {std::nullopt, std::nullopt},
        {"Café", "cafe"},
        {"CAFE", "cafe"},
        {"\xEF\xBC\xB4\xEF\xBD\x88\xEF\xBD\x85\xE3\x80\x80\xEF\xBC\xAC\xEF\xBD\x81\xEF\xBD\x8E\xEF\xBD\x94\xEF\xBD\x85\xEF\xBD\x92\xEF\xBD\x8E",
         "lantern"},                               // full-width "Ｔｈｅ　Ｌａｎｔｅｒｎ"
        {"[Saga 2] - Low Tide", "low tide"},
        {"[Saga 2] - The Salt Road (Tidewater Cycle, #2)", "salt road"},
        {"\xEF\xBC\xBB" "Saga 2\xEF\xBC\xBD Low Tide", "low tide"},  // full-width brackets fold to ordinary ones
        {"Salt Road (1965) (Hardcover)", "salt road"},
        {"The (Not) End", "not end"},
        {"Title (a (b))", "title a b"},
        {"Low Tide [Saga 2]", "low tide saga 2"},  // a bracket group counts only at the start
        {"Les Misérables", "miserables"},
        {"Das Boot", "boot"},
        {"A", "a"},
        {"Ward \xD9\xA4\xD9\xA5\xD9\xA1", "ward \xD9\xA4\xD9\xA5\xD9\xA1"},  // Arabic-Indic digits are a word
        {"Half\xC2\xBDway", "half\xC2\xBDway"},                              // a numeral joins the word
        {"Don't Panic", "don t panic"},
        {"Line\nbreak (x)", "line break"},
        {"\tTHE  Lantern\r\n2 ", "lantern 2"},    // plain ASCII: every other byte ends a word
        {"R2-D2: a ~Return~", "r2 d2 a return"},
    });
}

TEST(BookIdentity, AuthorKeys) {
    // Only the first author counts, and the words are folded and sorted, so "Doe, Jane Q." and
    // "Jane Q. Doe" both give "doe jane q".
    expectKeys(BookIdentity::authorKey, {
        {"Jane Doe & John Roe", "doe jane"},
        {"Doe, Jane Q.", "doe jane q"},
        {"Jane Q. Doe", "doe jane q"},
        {"JANE DOÉ", "doe jane"},
        {"Anonymous", std::nullopt},
        {"VARIOUS", std::nullopt},
        {"Unknown Author", std::nullopt},
        {"Author, Anonymous", "anonymous author"},  // placeholder test reads the written order
        {"", std::nullopt},
        {" & Jane Doe", std::nullopt},             // the first author is empty
        {"Jane Doe&John Roe", "doe jane john roe"},  // only " & " separates authors
        {"DOE,JANE", "doe jane"},
        {std::nullopt, std::nullopt},
    });
}

TEST(BookIdentity, ISBNKeys) {
    // Ten-character numbers become thirteen-digit ones: 978, the first nine digits, and a newly
    // computed check digit. For 978030640615, weights of 1 and 3 in turn sum to 93, so 7 completes
    // the next multiple of ten. That is why a wrong tenth character still gives the same key.
    expectKeys(BookIdentity::isbnKey, {
        {"0-306-40615-2", "9780306406157"},
        {"030640615X", "9780306406157"},  // the ISBN-10 check character is never verified
        {"ISBN 0 306 40615 2", "9780306406157"},
        {"978-0-306-40615-7", "9780306406157"},
        {"isbn: 978 0 306 40615 7", "9780306406157"},
        {"0-19-852663-6", "9780198526636"},
        {"12345", std::nullopt},
        {"x30640615X", std::nullopt},     // an X among the first nine has no value
        {"97803064061X7", std::nullopt},  // thirteen, not all numbers
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    });
}

TEST(BookIdentity, LanguageKeys) {
    // The first non-empty part before a hyphen or underscore decides, in lower case. Known
    // three-letter codes shorten to two, as "ger" does to "de", while others such as "kal" stay as
    // they are. The code "und", undetermined, gives no key.
    expectKeys(BookIdentity::languageKey, {
        {"en-GB", "en"},
        {"ENG", "en"},
        {"pt_BR", "pt"},
        {"kal", "kal"},
        {"ger", "de"},
        {"fre", "fr"},
        {"dut", "nl"},
        {"_en", "en"},
        {"de", "de"},
        {"und", std::nullopt},
        {"UND-x", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {std::nullopt, std::nullopt},
    });
    // The table sizes are fixed here, so adding a language code or an article means updating these
    // numbers.
    EXPECT_EQ(BookIdentity::languageCodes().size(), 24u);
    EXPECT_EQ(BookIdentity::articles().size(), 14u);
}

TEST(BookIdentity, RealTitles) {
    // Digits with only punctuation between them are not a title, nor are names shaped like files,
    // such as "IMG_4411" or "scan0042". Digits alone do not disqualify a name: "R2D2" and
    // "Route-66" pass. Outer whitespace never counts as the space that makes a title.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", false},
        {"   ", false},
        {"\t \t", false},
        {"1789", false},
        {"2021-03-04", false},
        {"0012_003", false},
        {"IMG_4411", false},
        {"report.final", false},
        {"book.final", false},
        {"scan0042", false},
        {"Ward 451", true},
        {"2001: A Night Sky", true},
        {"Route-66", true},
        {"Harbour", true},
        {"  Harbour\t", true},
        {"R2D2", true},
        {"Chapter 1.2_final", true},  // a space makes it a title
    };
    for (const auto& [title, real] : cases) EXPECT_EQ(BookIdentity::isRealTitle(title), real) << title;
}

TEST(BookIdentity, WordsAndDigits) {
    // Underscores, hyphens and apostrophes end a word, while case and accents are kept, since
    // folding is a separate step.
    EXPECT_EQ(BookIdentity::words("  Hello, wörld_2-b's  "),
              (std::vector<std::string>{"Hello", "wörld", "2", "b", "s"}));
    // A combining accent belongs to the letter before it and does not split the word. It is
    // returned as given, not composed.
    EXPECT_EQ(BookIdentity::words("e\xCC\x81t\xC3\xA9"), (std::vector<std::string>{"e\xCC\x81t\xC3\xA9"}));
    EXPECT_TRUE(BookIdentity::words("--- !").empty());
    // Empty text passes because no character fails the test, so a caller that needs at least one
    // digit must check for that itself.
    EXPECT_TRUE(BookIdentity::isAllDigits(""));
    // Digits of other scripts and numerals such as one half count as well, not just 0 to 9.
    EXPECT_TRUE(BookIdentity::isAllDigits("0123\xD9\xA9\xC2\xBD"));
    EXPECT_FALSE(BookIdentity::isAllDigits("12a"));
    // Folding evens out width, case and accents together, but half-width katakana becomes its
    // ordinary form and not a Latin letter.
    EXPECT_EQ(BookIdentity::fold("\xEF\xBC\xA1\xC3\x89\xEF\xBD\xB1"), "ae\xE3\x82\xA2");  // Ａ, É, half-width ｱ
}
