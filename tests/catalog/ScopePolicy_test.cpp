// What each scope allows: sorts, groupings, forced covers and the fixed heading.
#include "Catalog/Queries/ScopePolicy.hpp"

#include <gtest/gtest.h>

using namespace tomery::catalog;
using Scope = BookFilter::Scope;
using Sort = BookFilter::Sort;
using Grouping = BookFilter::Grouping;

// Vectors are compared in order, so the table fixes the sequence of the choices as well as their
// presence. The first sort matters most, as it is what a disallowed one falls back to.
TEST(ScopePolicy, Table) {
    const std::vector<Sort> usual = {Sort::title, Sort::author, Sort::series, Sort::recent};
    // Title is missing, and series comes first instead.
    const std::vector<Sort> seriesFirst = {Sort::series, Sort::author, Sort::recent};
    const std::vector<Grouping> all = {Grouping::none, Grouping::author, Grouping::series};
    const std::vector<Grouping> none = {Grouping::none};
    struct Case {
        Scope scope;
        std::vector<Sort> sorts;
        std::vector<Grouping> groupings;
        bool covers;
        // nullopt means the policy has no fixed heading for the scope.
        std::optional<std::string> title;
    };
    // A scope drops the grouping it already fixes: a series isn't grouped by series, nor an author
    // by author. The spaces in "Dune  " must come back untouched in the heading. Waiting has a
    // heading only without a device id.
    const std::vector<Case> cases = {
        {Scope::series("Dune  "), seriesFirst, {Grouping::none, Grouping::author}, true, "Dune  "},
        {Scope::tag("sea"), usual, all, false, "sea"},
        {Scope::author("Pel Ordway"), usual, {Grouping::none, Grouping::series}, true, "Pel Ordway"},
        {Scope::person(1), usual, all, false, std::nullopt},
        {Scope::onDevice(1), usual, all, false, std::nullopt},
        {Scope::waiting(1), usual, all, false, std::nullopt},
        {Scope::waiting(), usual, all, false, "Waiting for a Device"},
        {Scope::collection(1), usual, all, false, std::nullopt},
        {Scope::following(), seriesFirst, {Grouping::none, Grouping::series}, false, "Following"},
        {Scope::following("Dune"), seriesFirst, {Grouping::none, Grouping::series}, false, "Following"},
        {Scope::all(), usual, all, false, std::nullopt},
        {Scope::recentlyAdded(), {Sort::recent}, none, false, std::nullopt},
        {Scope::recentlyDeleted(), {Sort::deleted}, none, false, "Recently Deleted"},
        {Scope::nobody(), usual, all, false, "Nobody Yet"},
        {Scope::nowReading(), {Sort::reading}, none, false, "Now Reading"},
    };
    for (const auto& c : cases) {
        const ScopePolicy p(c.scope);
        EXPECT_EQ(p.sorts, c.sorts) << c.scope.index();
        EXPECT_EQ(p.groupings, c.groupings) << c.scope.index();
        EXPECT_EQ(p.alwaysShowsCovers, c.covers) << c.scope.index();
        EXPECT_EQ(p.title, c.title) << c.scope.index();
        // With one sort there is nothing to choose, and in this table those are also the scopes
        // with the single grouping none, so one flag answers for both menus.
        const bool single = c.sorts.size() == 1;
        EXPECT_EQ(p.offersSortChoice(), !single) << c.scope.index();
        EXPECT_EQ(p.offersGroupingChoice(), !single) << c.scope.index();
    }
}

// A permitted request passes through unchanged. Otherwise the sort becomes the first allowed one,
// so title turns into series for a series and into reading for books being read, and the grouping
// becomes none.
TEST(ScopePolicy, AllowedSortAndGrouping) {
    EXPECT_EQ(ScopePolicy(Scope::series("S")).allowedSort(Sort::title), Sort::series);
    EXPECT_EQ(ScopePolicy(Scope::following()).allowedSort(Sort::title), Sort::series);
    EXPECT_EQ(ScopePolicy(Scope::nowReading()).allowedSort(Sort::title), Sort::reading);
    EXPECT_EQ(ScopePolicy(Scope::all()).allowedSort(Sort::recent), Sort::recent);
    EXPECT_EQ(ScopePolicy(Scope::author("A")).allowedGrouping(Grouping::author), Grouping::none);
    EXPECT_EQ(ScopePolicy(Scope::following()).allowedGrouping(Grouping::author), Grouping::none);
    EXPECT_EQ(ScopePolicy(Scope::series("S")).allowedGrouping(Grouping::series), Grouping::none);
    EXPECT_EQ(ScopePolicy(Scope::series("S")).allowedGrouping(Grouping::author), Grouping::author);
}
