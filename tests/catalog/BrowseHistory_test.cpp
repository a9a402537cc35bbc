// Going back and forward through the places a window has shown.
#include "Catalog/Queries/BrowseHistory.hpp"

#include <gtest/gtest.h>

using namespace tomery::catalog;
using Scope = BookFilter::Scope;

namespace {

// Filters that differ only in their search text stand in for the places visited.
BookFilter at(std::string search) {
    BookFilter f;
    f.search = std::move(search);
    return f;
}

}  // namespace

TEST(BrowseHistory, NewHistoryGoesNowhere) {
    BrowseHistory h;
    EXPECT_FALSE(h.canGoBack());
    EXPECT_FALSE(h.canGoForward());
    EXPECT_EQ(h.stepBack(at("x")), std::nullopt);
    EXPECT_EQ(h.stepForward(at("x")), std::nullopt);
    // Steps that lead nowhere must not record the place passed in, so the history still equals a
    // new one.
    EXPECT_EQ(h, BrowseHistory{});
}

// A step takes the place being left and files it on the opposite side. With back at A, B, stepping
// back from C returns B and puts C in forward; stepping forward from B returns C and puts B back.
TEST(BrowseHistory, BackAndForward) {
    BrowseHistory h;
    h.visit(at("A"));
    h.visit(at("B"));
    EXPECT_EQ(h.stepBack(at("C")), at("B"));
    EXPECT_EQ(h.forward, std::vector<BookFilter>{at("C")});
    EXPECT_TRUE(h.canGoForward());
    EXPECT_EQ(h.stepForward(at("B")), at("C"));
    EXPECT_EQ(h.back, (std::vector<BookFilter>{at("A"), at("B")}));
    EXPECT_FALSE(h.canGoForward());

    // A visit after stepping back forgets the places ahead.
    EXPECT_EQ(h.stepBack(at("C")), at("B"));
    h.visit(at("B"));
    EXPECT_FALSE(h.canGoForward());

    // The same place twice is recorded twice.
    BrowseHistory twice;
    twice.visit(at("A"));
    twice.visit(at("A"));
    EXPECT_EQ(twice.stepBack(at("Z")), at("A"));
    EXPECT_EQ(twice.stepBack(at("A")), at("A"));
    EXPECT_FALSE(twice.canGoBack());
}

TEST(BrowseHistory, KeepsTheLastHundredVisits) {
    BrowseHistory h;
    // Visits 0 to 100 are one more than fit, so the oldest, "0", drops off the front.
    for (int i = 0; i < 101; ++i) h.visit(at(std::to_string(i)));
    ASSERT_EQ(h.back.size(), 100u);
    EXPECT_EQ(h.back.front(), at("1"));
    EXPECT_EQ(h.back.back(), at("100"));
}
