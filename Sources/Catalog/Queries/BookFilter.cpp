/*
 * Turns sorts and groupings into raw texts and back, and works out what a filter really uses: the
 * scope's policy may replace the chosen sort and grouping, and a collection's saved search joins
 * the typed one. That search has to be read with resolvingCollection first; until then
 * effectiveSearch gives only the typed text.
 */
#include "Catalog/Queries/BookFilter.hpp"

#include "Catalog/Queries/ScopePolicy.hpp"

#include <utility>

namespace tomery::catalog {

namespace {

// rawValue indexes this table by the enum's value, so the rows must stay in the order of the
// enumerators.
constexpr std::array<std::pair<BookFilter::Sort, std::string_view>, 6> sortTexts = {{
    {BookFilter::Sort::title, "title"},
    {BookFilter::Sort::author, "author"},
    {BookFilter::Sort::series, "series"},
    {BookFilter::Sort::recent, "recent"},
    {BookFilter::Sort::deleted, "deleted"},
    {BookFilter::Sort::reading, "reading"},
}};

// Indexed by the enum's value too, so the order must follow Grouping.
constexpr std::array<std::pair<BookFilter::Grouping, std::string_view>, 3> groupingTexts = {{
    {BookFilter::Grouping::none, "none"},
    {BookFilter::Grouping::author, "author"},
    {BookFilter::Grouping::series, "series"},
}};

}  // namespace

std::string_view BookFilter::rawValue(Sort sort) { return sortTexts[static_cast<std::size_t>(sort)].second; }

std::string_view BookFilter::rawValue(Grouping grouping) {
    return groupingTexts[static_cast<std::size_t>(grouping)].second;
}

std::optional<BookFilter::Sort> BookFilter::sortFromRawValue(std::string_view text) {
    for (const auto& [sort, raw] : sortTexts)
        if (raw == text) return sort;
    return std::nullopt;
}

std::optional<BookFilter::Grouping> BookFilter::groupingFromRawValue(std::string_view text) {
    for (const auto& [grouping, raw] : groupingTexts)
        if (raw == text) return grouping;
    return std::nullopt;
}

BookFilter BookFilter::place() const {
    BookFilter copy = *this;
    copy.sort = Sort::title;
    copy.group = Grouping::none;
    return copy;
}

BookFilter::Sort BookFilter::effectiveSort() const { return ScopePolicy(scope).allowedSort(sort); }

BookFilter::Grouping BookFilter::effectiveGrouping() const { return ScopePolicy(scope).allowedGrouping(group); }

// A saved search "tag" and a typed "dune" give "tag dune"; with nothing typed the result is "tag",
// without a trailing space.
std::string BookFilter::effectiveSearch() const {
    if (scope.is<Scope::Collection>() && collectionQuery && !collectionQuery->empty())
        return search.empty() ? *collectionQuery : *collectionQuery + " " + search;
    return search;
}

DbResult<BookFilter> BookFilter::resolvingCollection(Connection& db) const {
    const auto* collection = scope.as<Scope::Collection>();
    // A saved search that is present, even an empty one, counts as read and is not fetched again.
    if (!collection || collectionQuery) return *this;
    auto query = db.fetchValue<std::string>("SELECT \"query\" FROM \"collections\" WHERE \"id\" = ?", {collection->id});
    if (!query) return std::unexpected(query.error());
    BookFilter copy = *this;
    copy.collectionQuery = std::move(*query);
    return copy;
}

}  // namespace tomery::catalog

std::size_t std::hash<tomery::catalog::BookFilter::Scope>::operator()(
    const tomery::catalog::BookFilter::Scope& scope) const noexcept {
    using Scope = tomery::catalog::BookFilter::Scope;
    tomery::catalog::detail::HashCombine h;
    // The index keeps scopes with the same payload apart, such as Person 3 and OnDevice 3.
    // Alternatives without a payload hash by index alone.
    h.add(scope.index());
    std::visit(
        [&](const auto& s) {
            using T = std::decay_t<decltype(s)>;
            // Alternatives are told apart by member name: a new one whose payload is called
            // otherwise needs its own branch, or its values all hash alike.
            if constexpr (requires { s.name; }) h.add(s.name);
            else if constexpr (requires { s.id; }) h.add(s.id);
            else if constexpr (std::is_same_v<T, Scope::Waiting>) h.add(s.deviceID);
            else if constexpr (std::is_same_v<T, Scope::Following>) h.add(s.seriesName);
        },
        scope.value());
    return h.value();
}
