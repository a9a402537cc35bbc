// Sort rules from the settings, the name and title helpers and the three sort keys of a book.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Catalog/Observation/UserEdits.hpp"
#include "Catalog/Settings/SortRules.hpp"

using namespace tomery::catalog;

namespace {

// sortKeys is handed vectors of this type, which only this test knows, so it must work with any
// author type that offers these two members.
struct Author {
    std::string name;
    // Without a value the last-name key is derived from name. With one, the stored text is used
    // instead.
    std::optional<std::string> sortName;
};

}  // namespace

// Setting texts are compared exactly, and whatever does not match falls back to the defaults, last
// name first and articles dropped. So "asWritten" with a trailing blank gives lastName, and only
// "0" keeps the articles in place, while "false" and an empty text do not.
TEST(SortRulesTest, RulesComeFromTheExactSettingTexts) {
    using Texts = std::unordered_map<std::string, std::string>;
    const std::vector<std::pair<Texts, SortRules>> cases{
        {{}, SortRules(AuthorOrder::lastName, true)},
        {{{"authorSort", "asWritten"}}, SortRules(AuthorOrder::asWritten, true)},
        {{{"authorSort", "aswritten"}}, SortRules(AuthorOrder::lastName, true)},
        {{{"authorSort", "asWritten "}}, SortRules(AuthorOrder::lastName, true)},
        {{{"titleArticles", "0"}}, SortRules(AuthorOrder::lastName, false)},
        {{{"titleArticles", "false"}}, SortRules(AuthorOrder::lastName, true)},
        {{{"titleArticles", ""}}, SortRules(AuthorOrder::lastName, true)},
        {{{"authorSort", "asWritten"}, {"titleArticles", "0"}}, SortRules(AuthorOrder::asWritten, false)},
    };
    for (const auto& [texts, rules] : cases) EXPECT_EQ(SortRules(texts), rules);
}

// The last word moves to the front and runs of blanks collapse, but a name that has a comma or is
// a single word comes back untouched, outer blanks included: " Homer " stays " Homer ".
TEST(SortRulesTest, LastNameFirst) {
    // The literal for García is split before its final a, because a hex escape takes in every hex
    // digit that follows and would swallow that letter.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Jane Mary Doe", "Doe, Jane Mary"},
        {"Herman Melville", "Melville, Herman"},
        {"  Herman   Melville ", "Melville, Herman"},
        {"Doe, Jane", "Doe, Jane"},
        {"Homer", "Homer"},
        {" Homer ", " Homer "},
        {"", ""},
        {"Gabriel Garc\xc3\xad" "a M\xc3\xa1rquez", "M\xc3\xa1rquez, Gabriel Garc\xc3\xad" "a"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(SortRules::lastNameFirst(name), expected) << name;
}

// An article goes only when a blank and some further text follow it, in any letter case. Just one
// blank goes with it, so "The  Double" keeps its second blank, and "The " stays whole because
// nothing would be left to sort by.
TEST(SortRulesTest, DropLeadingArticle) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"The Hobbit", "Hobbit"},
        {"THE HOBBIT", "HOBBIT"},
        {"A Study in Scarlet", "Study in Scarlet"},
        {"An Essay", "Essay"},
        {"El Aleph", "Aleph"},
        {"La Peste", "Peste"},
        {"Los Detectives Salvajes", "Detectives Salvajes"},
        {"Las Cosas", "Cosas"},
        {"Un Verano", "Verano"},
        {"Una Vida", "Vida"},
        {"The ", "The "},
        {"A", "A"},
        {"Theory", "Theory"},
        {"Another Day", "Another Day"},
        {"The  Double", " Double"},
        {"the \xc3\x89tranger", "\xc3\x89tranger"},
        {"The \xcc\x81x", "The \xcc\x81x"},  // the blank carries a combining accent
        {"", ""},
    };
    for (const auto& [title, expected] : cases) EXPECT_EQ(SortRules::dropLeadingArticle(title), expected) << title;
}

// authorLastNameSort ignores the chosen order, while authorSort follows it: lastName takes the
// first author alone, asWritten joins all names with " & ".
TEST(SortRulesTest, SortKeysOfABook) {
    const std::vector<Author> two{{"Jane Mary Doe", std::nullopt}, {"\xc3\x89mile Zola", std::nullopt}};
    const std::vector<Author> withSortName{{"Ursula K. Le Guin", "Le Guin, Ursula K."}};

    // The article is dropped and the rest folded to lower case without accents: "The Étranger"
    // becomes "Étranger", then "etranger".
    auto keys = SortRules::sortKeys("The \xc3\x89tranger", two, SortRules(AuthorOrder::lastName, true));
    EXPECT_EQ(keys.sortTitle, "etranger");
    EXPECT_EQ(keys.authorLastNameSort, "doe, jane mary");
    EXPECT_EQ(keys.authorSort, "doe, jane mary");

    keys = SortRules::sortKeys("The \xc3\x89tranger", two, SortRules(AuthorOrder::asWritten, false));
    EXPECT_EQ(keys.sortTitle, "the etranger");
    EXPECT_EQ(keys.authorLastNameSort, "doe, jane mary");
    EXPECT_EQ(keys.authorSort, "jane mary doe & emile zola");

    // Deriving the key from the name would move only the last word and give "guin, ursula k. le",
    // so this checks that the stored sort name wins.
    keys = SortRules::sortKeys("A Wizard of Earthsea", withSortName, SortRules());
    EXPECT_EQ(keys.sortTitle, "wizard of earthsea");
    EXPECT_EQ(keys.authorLastNameSort, "le guin, ursula k.");
    EXPECT_EQ(keys.authorSort, "le guin, ursula k.");

    keys = SortRules::sortKeys("Anonymous", std::vector<Author>{}, SortRules(AuthorOrder::asWritten, true));
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(keys, (SortRules::Keys{"anonymous", "", ""}));
    keys = SortRules::sortKeys("Anonymous", std::vector<Author>{}, SortRules());
    EXPECT_EQ(keys, (SortRules::Keys{"anonymous", "", ""}));
}

TEST(UserEditsTest, GenerationOnlyGrowsUnderConcurrentBumps) {
    UserEdits edits;
    EXPECT_EQ(edits.generation(), 0u);
    {
        // The closing brace of this block destroys the jthreads, which joins them, so the
        // generation is read after all 8 × 1000 bumps. A lost update would show as less than 8000.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&edits] {
                for (int i = 0; i < 1000; ++i) edits.bump();
            });
    }
    EXPECT_EQ(edits.generation(), 8000u);
}

// Unlike the constructor from setting texts, parse has no fallback: it wants exactly a known order
// and 0 or 1, allows extra blanks, and gives nullopt for the rest. The text written by settingText
// is one that parse accepts.
TEST(SortRulesTest, FoldAndTheRulesText) {
    EXPECT_EQ(SortRules::fold("\xc3\x89mile"), "emile");
    EXPECT_EQ(SortRules::fold("EMILE"), "emile");
    const std::vector<std::pair<std::string, std::optional<SortRules>>> texts{
        {"lastName 1", SortRules(AuthorOrder::lastName, true)},
        {"lastName 0", SortRules(AuthorOrder::lastName, false)},
        {"asWritten 1", SortRules(AuthorOrder::asWritten, true)},
        {"  asWritten   0 ", SortRules(AuthorOrder::asWritten, false)},
        {"lastName", std::nullopt},
        {"lastName 2", std::nullopt},
        {"byTitle 1", std::nullopt},
        {"lastName 1 x", std::nullopt},
    };
    for (const auto& [text, rules] : texts) EXPECT_EQ(SortRules::parse(text), rules) << text;
    EXPECT_EQ(SortRules().settingText(), "lastName 1");

    const SortRules articles(AuthorOrder::lastName, true);
    const std::vector<std::pair<std::string, std::string>> titles{
        {"The Quiet Shore", "quiet shore"}, {"An Apple", "apple"},      {"A", "a"},
        {"The", "the"},                     {"Theory", "theory"},       {"Las Vegas", "vegas"},
        {"LOS ANGELES", "angeles"},
    };
    // No authors are passed because only the title key is compared here.
    for (const auto& [title, key] : titles)
        EXPECT_EQ(SortRules::sortKeys(title, std::vector<Author>{}, articles).sortTitle, key) << title;
    // The stored sort name differs from what the name would give, "hart, bo", so the result shows
    // which of the two was used.
    const std::vector<Author> hart{{"Bo Hart", "Hart, B."}};
    EXPECT_EQ(SortRules::sortKeys("x", hart, articles).authorLastNameSort, "hart, b.");
    const std::vector<Author> two{{"Ada Quill", std::nullopt}, {"Bo Hart", std::nullopt}};
    EXPECT_EQ(SortRules::sortKeys("x", two, articles).authorSort, "quill, ada");
    EXPECT_EQ(SortRules::sortKeys("x", two, SortRules(AuthorOrder::asWritten, true)).authorSort, "ada quill & bo hart");
}
