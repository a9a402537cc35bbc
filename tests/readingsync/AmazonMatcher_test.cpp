/*
 * Checks how a library item is paired with a book by running one table of cases against a matcher
 * built from twelve books. A case passes when both the book id and the kind of match agree. The
 * rows fix an order of precedence: a sample gets no book, then the ASIN decides, then title with
 * author. An ambiguous result also carries no id, so no book is picked by guesswork.
 */
#include "ReadingSync/AmazonMatcher.hpp"

#include <gtest/gtest.h>

using namespace tomery::readingsync;
using tomery::catalog::AmazonCandidate;
using tomery::catalog::AmazonMatch;

namespace {

TEST(AmazonMatcher, Cases) {
    // The rows depend on each other. Books 2 and 3 share an ASIN that differs only in case, 5 and
    // 6 share a title and an author in swapped name order, and 8 is the short form of 9. Adding a
    // similar book can turn an expected id into an ambiguous match.
    const std::vector<AmazonCandidate> books = {
        {1, "The Long Road", "Jane Doe", "B00ROAD"},
        {2, "Shared", "Ann Author", "b00twin"},
        {3, "Shared Too", "Bob Writer", "B00TWIN"},
        {4, "[Saga 2] - Deep Water (Unabridged)", "Doe, Jane & Richard Roe", std::nullopt},
        {5, "Twice", "Jane Doe", std::nullopt},
        {6, "Twice", "Doe Jane", std::nullopt},
        {7, "Nameless Stories", "Anonymous", std::nullopt},
        {8, "Main Title", "Richard Roe", std::nullopt},
        {9, "Main Title: The Sequel", "Richard Roe", std::nullopt},
        {10, "Untitled", "Jane Doe", std::nullopt},
        {11, "Other Book", "Jane Doe", "B00OTHER"},
        {12, "Just Main", "Richard Roe", std::nullopt},
    };
    const AmazonMatcher matcher(books);
    struct Case {
        const char* what;
        AmazonLibraryItem item;
        AmazonMatcher::Match expected;
    };
    // One shared author is enough: book 4 is found although the item's second author is unknown.
    // "Just Main: A Novel" reaches book 12 only through the part before the colon.
    const std::vector<Case> cases = {
        {"sample with a known ASIN", {"B00ROAD", "The Long Road", {"Jane Doe"}, true, {}}, {{}, AmazonMatch::sample}},
        {"ASIN in another case", {"b00road", "Something Else", {}, false, {}}, {1, AmazonMatch::asin}},
        {"one ASIN on two books, any case", {"B00Twin", "Shared", {"Ann Author"}, false, {}},
         {{}, AmazonMatch::ambiguous}},
        {"title and author, whatever ASIN the book has", {"B0NEW", "the long road", {"Jane Doe"}, false, {}},
         {1, AmazonMatch::titleAuthor}},
        {"keys fold prefix, notes, accents and name order", {"B0X", "Deep Wáter", {"Jane Doe", "Someone"}, false, {}},
         {4, AmazonMatch::titleAuthor}},
        {"\"Doe, Jane\" meets \"Jane Doe\"", {"B0Y", "Other Book", {"Doe Jane"}, false, {}},
         {11, AmazonMatch::titleAuthor}},
        {"no authors", {"B0Z", "The Long Road", {}, false, {}}, {{}, AmazonMatch::none}},
        {"placeholder author on the item", {"B0Z", "The Long Road", {"Anonymous"}, false, {}},
         {{}, AmazonMatch::none}},
        {"placeholder author on the book", {"B0Z", "Nameless Stories", {"Anonymous"}, false, {}},
         {{}, AmazonMatch::none}},
        {"placeholder title on the book", {"B0Z", "Untitled", {"Jane Doe"}, false, {}}, {{}, AmazonMatch::none}},
        {"same title and author key twice", {"B0Z", "Twice", {"Jane Doe"}, false, {}}, {{}, AmazonMatch::ambiguous}},
        {"subtitle fallback", {"B0Z", "Just Main: A Novel", {"Richard Roe"}, false, {}},
         {12, AmazonMatch::titleAuthor}},
        {"full title fits before the fallback", {"B0Z", "Main Title: The Sequel", {"Richard Roe"}, false, {}},
         {9, AmazonMatch::titleAuthor}},
        {"other author", {"B0Z", "The Long Road", {"Richard Roe"}, false, {}}, {{}, AmazonMatch::none}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matcher.match(c.item), c.expected) << c.what;
        // Asking twice must give the same answer.
        EXPECT_EQ(matcher.match(c.item), matcher.match(c.item)) << c.what;
    }
}

}  // namespace
