// The search field's syntax: tokens, owners, formats, read states and the full-text match, and the SQL of the
// match; no search text may make the full-text query fail.
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Queries/BookFilter.hpp"
#include "Catalog/Queries/SearchIndex.hpp"
#include "Catalog/Queries/SearchQuery.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace tomery::catalog;
using Owner = SearchQuery::Owner;
using Match = SearchQuery::Match;

namespace {

// Builds the full-text form of one word, so dune becomes "dune"*. The quotes make operators and
// punctuation plain text, and the star outside them asks for a prefix match.
std::string q(std::string_view word) { return "\"" + std::string(word) + "\"*"; }

}  // namespace

TEST(SearchQuery, Tokens) {
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    };
    // Quotes keep spaces inside a token and stay part of it; one that is never closed runs to the
    // end of the text. No-break and ideographic spaces separate like ordinary ones. The e with a
    // combining accent must come back as the same two code points, neither split nor composed.
    const std::vector<Case> cases = {
        {"", {}},
        {" \t\n ", {}},
        {"dragons   of\tthe\nnorth", {"dragons", "of", "the", "north"}},
        {"author:\"ada quill\" x", {"author:\"ada quill\"", "x"}},
        {"\"the river", {"\"the river"}},
        {"a\u00A0b\u3000c", {"a", "b", "c"}},
        {"caf\u0065\u0301 x", {"caf\u0065\u0301", "x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SearchQuery::tokens(c.text), c.tokens) << c.text;
}

TEST(SearchQuery, SyntaxTable) {
    struct Case {
        std::string text;
        std::vector<Owner> owners;
        std::vector<std::string> formats;
        // A set, so the order in which states are typed is lost, whereas owners and formats keep
        // order and repeats.
        std::set<ReadState> states;
        std::optional<Match> match;
    };
    // Builds the match expected for plain words without fields: the and river give "the"* AND
    // "river"* as the whole query, the same two words as a list, and no field part.
    const auto words = [](std::vector<std::string> w) {
        std::string all;
        for (std::size_t i = 0; i < w.size(); ++i) all += (i ? " AND " : "") + w[i];
        return Match{all, w, std::nullopt};
    };
    // A quoted field value isn't searched as a phrase. Each of its words becomes a prefix term,
    // and all must occur in that column.
    const std::string adaQuill = "author : (" + q("ada") + " AND " + q("quill") + ")";
    // A bare read or unread is a state, but in quotes it is a word to find. An unknown field such
    // as summary: or tags: is searched as literal text, while a known one with nothing usable
    // after it disappears. Formats are lowercased and lose a leading dot. Without quotes a field
    // takes one word only, so owner:Mary Ann leaves Ann as a search word.
    const std::vector<Case> cases = {
        // The worked example.
        {"dragons author:\"ada quill\" unread format:epub owner:me",
         {Owner::named("me")},
         {"epub"},
         {ReadState::unread},
         Match{q("dragons") + " AND " + adaQuill, {q("dragons")}, adaQuill}},
        {"", {}, {}, {}, std::nullopt},
        {"   ", {}, {}, {}, std::nullopt},
        {"unread owner:me", {Owner::named("me")}, {}, {ReadState::unread}, std::nullopt},
        {"owner:", {}, {}, {}, std::nullopt},
        {"owner:\" \"", {}, {}, {}, std::nullopt},
        {"owner:NOBODY owner:None OWNER:Shared", {Owner::none(), Owner::none(), Owner::shared()}, {}, {}, std::nullopt},
        {"owner:\"Mary Ann\"", {Owner::named("Mary Ann")}, {}, {}, std::nullopt},
        {"owner:Mary Ann", {Owner::named("Mary")}, {}, {}, words({q("Ann")})},
        {"format:pdf Format:.EPUB", {}, {"pdf", "epub"}, {}, std::nullopt},
        {"format:éàü format:", {}, {}, {}, std::nullopt},
        {"READ", {}, {}, {ReadState::read}, std::nullopt},
        {"read reading unread", {}, {}, {ReadState::unread, ReadState::reading, ReadState::read}, std::nullopt},
        {"\"read\"", {}, {}, {}, words({q("read")})},
        {"read:", {}, {}, {}, words({q("read:")})},
        {"tags:poetry", {}, {}, {}, words({q("tags:poetry")})},
        {"tag:poetry", {}, {}, {}, Match{"tags : (" + q("poetry") + ")", {}, "tags : (" + q("poetry") + ")"}},
        {"Title:Dune", {}, {}, {}, Match{"title : (" + q("Dune") + ")", {}, "title : (" + q("Dune") + ")"}},
        {"summary:sea", {}, {}, {}, words({q("summary:sea")})},
        {"title:", {}, {}, {}, std::nullopt},
        {"author:-", {}, {}, {}, std::nullopt},
        {"\"the river\"", {}, {}, {}, words({q("the"), q("river")})},
        {"- & … war", {}, {}, {}, words({q("war")})},
        {"\"title:x\"", {}, {}, {}, words({q("title:x")})},
        {"series:\"the owls\" publisher:tor",
         {},
         {},
         {},
         Match{"series : (" + q("the") + " AND " + q("owls") + ") AND publisher : (" + q("tor") + ")",
               {},
               "series : (" + q("the") + " AND " + q("owls") + ") AND publisher : (" + q("tor") + ")"}},
        {"\"owner:Ann Lee\" x", {}, {}, {}, words({q("owner:Ann"), q("Lee"), q("x")})},
        {"say\"\"hi", {}, {}, {}, words({q("sayhi")})},
    };
    for (const auto& c : cases) {
        // Each of the four functions gets the full text and picks out its own part, so every row
        // also checks that none of them takes in what belongs to another.
        EXPECT_EQ(SearchQuery::owners(c.text), c.owners) << c.text;
        EXPECT_EQ(SearchQuery::formats(c.text), c.formats) << c.text;
        EXPECT_EQ(SearchQuery::readStates(c.text), c.states) << c.text;
        EXPECT_EQ(SearchQuery::match(c.text), c.match) << c.text;
    }
}

TEST(SearchIndex, MatchSQLBranches) {
    // Without plain words there is nothing to look for in the long summaries, so "summaryFTS" is
    // left out and the field part is the only argument.
    const auto fieldsOnly = SearchIndex::matchSQL(*SearchQuery::match("tag:sea"));
    EXPECT_EQ(fieldsOnly.text, "SELECT rowid FROM \"booksFTS\" WHERE \"booksFTS\" MATCH ?");
    EXPECT_EQ(fieldsOnly.arguments, Arguments{"tags : (\"sea\"*)"});

    const auto both = SearchIndex::matchSQL(*SearchQuery::match("dragons author:\"ada quill\" unread"));
    // The second branch finds books whose words are spread over a long summary and the other
    // fields. It starts from summaries holding at least one word, then requires each word in
    // either the summary or "booksFTS", and the field part in "booksFTS". UNION ALL doesn't remove
    // duplicates, so a book matching in both branches is listed twice.
    EXPECT_EQ(both.text,
              "SELECT rowid FROM \"booksFTS\" WHERE \"booksFTS\" MATCH ? UNION ALL SELECT \"s\".rowid FROM "
              "\"summaryFTS\"(?) AS \"s\" WHERE (\"s\".rowid IN (SELECT rowid FROM \"summaryFTS\"(?)) OR EXISTS "
              "(SELECT 1 FROM \"booksFTS\"(?) WHERE rowid = \"s\".rowid)) AND EXISTS (SELECT 1 FROM \"booksFTS\"(?) "
              "WHERE rowid = \"s\".rowid)");
    const std::string fields = "author : (\"ada\"* AND \"quill\"*)";
    // The arguments follow the question marks: the whole query, the words joined by OR, the one
    // word twice (summary, then "booksFTS"), and last the fields. The outer parentheses keep the
    // macro from splitting the list at its commas.
    EXPECT_EQ(both.arguments, (Arguments{"\"dragons\"* AND " + fields, "\"dragons\"*", "\"dragons\"*",
                                         "\"dragons\"*", fields}));

    const auto two = SearchIndex::matchSQL(*SearchQuery::match("sea owl"));
    EXPECT_EQ(two.arguments[1], DatabaseValue("\"sea\"* OR \"owl\"*"));
    // One whole query, one OR list and two for each of the two words make 6; no field part is
    // added.
    EXPECT_EQ(two.arguments.size(), 6u);
}

// Runs the books query of the text on a catalog; no text may fail it.
class SearchFuzz : public ::testing::Test {
protected:
    // Runs before each test of the fixture, so each has its own catalog. A failed ASSERT here
    // makes gtest skip the test body, which would otherwise use a null db.
    void SetUp() override {
        auto opened = TomeryDatabase::inMemory();
        ASSERT_TRUE(opened) << opened.error().description();
        db = *opened;
        // One book with text in the title, author and summary, so the queries run against an index
        // that isn't empty.
        auto seeded = db->write([](Connection& c) -> DbResult<void> {
            return c.execute(
                "INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", "
                "\"author\", \"authorSort\", \"summary\", \"addedAt\") VALUES ('/l/a.epub', 1, 1, 'Sea Owls', "
                "'sea owls', 'Ada Quill', 'quill, ada', 'A near and far tale', 1)");
        });
        ASSERT_TRUE(seeded) << seeded.error().description();
    }

    // Goes through BookFilter and really fetches rows, because SQLite reports a malformed
    // full-text query only when the statement runs. Which rows come back isn't checked.
    void expectRuns(const std::string& text) {
        BookFilter filter;
        filter.search = text;
        auto rows = db->read([&](Connection& c) { return filter.query().fetchRows(c); });
        // PrintToString escapes control and invalid bytes, and both texts are cut to 200 bytes so
        // that a failure on a pasted page stays readable.
        EXPECT_TRUE(rows) << "search " << ::testing::PrintToString(text.substr(0, 200)) << ": "
                          << rows.error().description().substr(0, 200);
    }

    std::shared_ptr<DatabaseQueue> db;
};

TEST_F(SearchFuzz, AwkwardTextsRun) {
    // Covers full-text operators, unbalanced quotes and parentheses, broken UTF-8 and characters
    // that may yield no token. Strings with a NUL byte are given a length, as they would otherwise
    // end at it. The literal before "b" is split because \x1fb would be read as one longer escape.
    const std::vector<std::string> texts = {
        "\"", "\"\"", "\"\"\"", "*", "**", "a*", "*a", "NEAR(", "NEAR(a b)", "near", "-", "-a", "a -b", "OR",
        "a OR", "OR a", "AND", "NOT", "NOT a", "a AND NOT b", "(", ")", "(a", "a)", "^", "^a", "a:", ":a", ":",
        "title:(", "author:\"", "author:\"a", "tag:\"\"", "{title author}:a", "title:a:b", "+", "a + b", "@#$",
        std::string("a\0b", 3), std::string("\0", 1), "a\x01\x02\x1f" "b", "\x7f", "\xff\xfe", "a\xc3", "\xe2\x80",
        "\u200b", "a\u200db", "\u0301", "\U0001F600", "\U0001F600a", "\U000E0001", "\uFFFD", "\U00010FFFF",
        "\u3042\u3044", "\u0627\u0644", "₀½Ⅻ", "°", "ǅ", "ß", "İ", "owner:\"a\"b\"", "format:\"",
    };
    for (const auto& t : texts) expectRuns(t);
}

TEST_F(SearchFuzz, RandomTextsRun) {
    const std::vector<std::string> pieces = {
        "\"", "*", "-", "(", ")", ":", " ", "\t", "\n", "^", "+", "NEAR", "OR", "AND", "NOT", "a", "owl", "é",
        "title:", "author:", "tag:", "owner:", "format:", "read", "unread", "{", "}", ",", ".", "\\", "'", "%",
        "_", "~", "[", "]", std::string("\0", 1), "\x01", "\xc3", "\u0301", "\U0001F600", "\u00A0", "1", "ﬁ",
    };
    // The seed is fixed and numbers are taken with %, not through a standard distribution whose
    // results vary between libraries, so a failure can be repeated.
    std::mt19937 rng(29);
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        // Gives 0 to 11 pieces, so the empty text comes up too.
        const int n = static_cast<int>(rng() % 12);
        for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
        expectRuns(text);
        // Stops at the first text that fails, so it isn't buried under thousands of similar
        // reports.
        if (HasFailure()) return;
    }
}

TEST_F(SearchFuzz, APastedPageRuns) {
    std::mt19937 rng(5);
    std::string page;
    for (int i = 0; i < 3000; ++i) {
        std::string word;
        for (int k = 0, n = 1 + static_cast<int>(rng() % 9); k < n; ++k) word += static_cast<char>('a' + rng() % 26);
        // Every thirteenth word ends a sentence and a line, as in copied prose.
        page += word + (i % 13 == 12 ? ".\n" : " ");
    }
    expectRuns(page);
    // The excerpt isn't quoted, so only its first word belongs to author: and the rest join the
    // plain words.
    expectRuns("sea " + page + " owls author:" + page.substr(0, 2000) + " format:pdf unread");
    const auto match = SearchQuery::match(page);
    ASSERT_TRUE(match);
    // Repeated words are kept and nothing is cut off at a limit. The count depends on the seed,
    // since a random word spelled like a read state would not be counted as a word.
    EXPECT_EQ(match->words.size(), 3000u);
}
