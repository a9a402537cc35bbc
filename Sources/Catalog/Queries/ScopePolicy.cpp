/*
 * Turns a library scope into the choices its window may offer. The constructor fills in general
 * defaults and then lets one visitor branch, picked by the scope's alternative, overwrite what
 * differs. The two allowed methods later check a requested sort or grouping against those lists
 * and fall back to a value that fits, so a choice made under one scope can be carried to another.
 */
#include "Catalog/Queries/ScopePolicy.hpp"

#include <algorithm>

namespace tomery::catalog {

namespace {

using Sort = BookFilter::Sort;
using Grouping = BookFilter::Grouping;
using Scope = BookFilter::Scope;

// Merges several lambdas into one callable with all their call operators, so that std::visit can
// choose a branch by type.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// A branch that sets no title leaves it empty. A branch with the exact type wins over the generic
// last one, which keeps the defaults.
ScopePolicy::ScopePolicy(const BookFilter::Scope& scope) {
    const std::vector<Sort> usual = {Sort::title, Sort::author, Sort::series, Sort::recent};
    const std::vector<Grouping> allGroupings = {Grouping::none, Grouping::author, Grouping::series};
    sorts = usual;
    groupings = allGroupings;
    std::visit(Overloaded{
                   [&](const Scope::Series& s) {
                       sorts = {Sort::series, Sort::author, Sort::recent};
                       groupings = {Grouping::none, Grouping::author};
                       alwaysShowsCovers = true;
                       title = s.name;
                   },
                   [&](const Scope::Tag& s) { title = s.name; },
                   [&](const Scope::Author& s) {
                       groupings = {Grouping::none, Grouping::series};
                       alwaysShowsCovers = true;
                       title = s.name;
                   },
                   [&](const Scope::Waiting& s) {
                       // With a device ID the title stays unset here.
                       if (!s.deviceID) title = "Waiting for a Device";
                   },
                   [&](const Scope::Following&) {
                       sorts = {Sort::series, Sort::author, Sort::recent};
                       groupings = {Grouping::none, Grouping::series};
                       title = "Following";
                   },
                   [&](const Scope::RecentlyAdded&) {
                       sorts = {Sort::recent};
                       groupings = {Grouping::none};
                   },
                   [&](const Scope::RecentlyDeleted&) {
                       sorts = {Sort::deleted};
                       groupings = {Grouping::none};
                       title = "Recently Deleted";
                   },
                   [&](const Scope::Nobody&) { title = "Nobody Yet"; },
                   [&](const Scope::NowReading&) {
                       sorts = {Sort::reading};
                       groupings = {Grouping::none};
                       title = "Now Reading";
                   },
                   [](const auto&) {},
               },
               scope.value());
}

// front() needs a non-empty list, which every branch of the constructor leaves. For a series
// scope, Sort::title is not listed and becomes Sort::series.
BookFilter::Sort ScopePolicy::allowedSort(BookFilter::Sort sort) const {
    return std::ranges::find(sorts, sort) != sorts.end() ? sort : sorts.front();
}

BookFilter::Grouping ScopePolicy::allowedGrouping(BookFilter::Grouping grouping) const {
    return std::ranges::find(groupings, grouping) != groupings.end() ? grouping : Grouping::none;
}

}  // namespace tomery::catalog
