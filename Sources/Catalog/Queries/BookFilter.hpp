#pragma once
// What one book list shows: the part of the library (scope), the search text, the sort and grouping the user
// chose and, for a smart collection, its saved search once read. A plain value, copied freely between threads;
// its SQL is built without touching a database (BookFilterSQL.cpp), except resolvingCollection, which reads.
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Queries/BookQuery.hpp"
#include "Catalog/Queries/SQLFragment.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tomery::catalog {

struct BookFilter {
    // The part of the library shown. The order of the alternatives is fixed: equality and hashing use it.
    class Scope {
    public:
        struct All { bool operator==(const All&) const = default; };
        struct RecentlyAdded { bool operator==(const RecentlyAdded&) const = default; };
        struct Series { std::string name; bool operator==(const Series&) const = default; };
        struct Tag { std::string name; bool operator==(const Tag&) const = default; };
        struct Author { std::string name; bool operator==(const Author&) const = default; };
        struct RecentlyDeleted { bool operator==(const RecentlyDeleted&) const = default; };
        struct Person { std::int64_t id = 0; bool operator==(const Person&) const = default; };
        struct Nobody { bool operator==(const Nobody&) const = default; };
        struct OnDevice { std::int64_t id = 0; bool operator==(const OnDevice&) const = default; };
        // Queued for one device, or for any device when the id is absent.
        struct Waiting { std::optional<std::int64_t> deviceID; bool operator==(const Waiting&) const = default; };
        struct NowReading { bool operator==(const NowReading&) const = default; };
        struct Collection { std::int64_t id = 0; bool operator==(const Collection&) const = default; };
        // Every followed series, or one series when a name is given.
        struct Following { std::optional<std::string> seriesName; bool operator==(const Following&) const = default; };

        using Value = std::variant<All, RecentlyAdded, Series, Tag, Author, RecentlyDeleted, Person, Nobody, OnDevice,
                                   Waiting, NowReading, Collection, Following>;

        Scope() = default;
        Scope(Value value) : value_(std::move(value)) {}

        static Scope all() { return {All{}}; }
        static Scope recentlyAdded() { return {RecentlyAdded{}}; }
        static Scope series(std::string name) { return {Series{std::move(name)}}; }
        static Scope tag(std::string name) { return {Tag{std::move(name)}}; }
        static Scope author(std::string name) { return {Author{std::move(name)}}; }
        static Scope recentlyDeleted() { return {RecentlyDeleted{}}; }
        static Scope person(std::int64_t id) { return {Person{id}}; }
        static Scope nobody() { return {Nobody{}}; }
        static Scope onDevice(std::int64_t id) { return {OnDevice{id}}; }
        static Scope waiting(std::optional<std::int64_t> deviceID = std::nullopt) { return {Waiting{deviceID}}; }
        static Scope nowReading() { return {NowReading{}}; }
        static Scope collection(std::int64_t id) { return {Collection{id}}; }
        static Scope following(std::optional<std::string> seriesName = std::nullopt) {
            return {Following{std::move(seriesName)}};
        }

        const Value& value() const { return value_; }
        std::size_t index() const { return value_.index(); }
        template <class T>
        const T* as() const { return std::get_if<T>(&value_); }
        template <class T>
        bool is() const { return std::holds_alternative<T>(value_); }

        bool operator==(const Scope&) const = default;

    private:
        Value value_;
    };

    enum class Sort { title, author, series, recent, deleted, reading };
    enum class Grouping { none, author, series };

    static constexpr std::array<Sort, 6> allSorts = {Sort::title,  Sort::author,  Sort::series,
                                                     Sort::recent, Sort::deleted, Sort::reading};
    // The sorts a new library window may start with.
    static constexpr std::array<Sort, 4> newWindowChoices = {Sort::title, Sort::author, Sort::series,
                                                                 Sort::recent};
    static constexpr std::array<Grouping, 3> allGroupings = {Grouping::none, Grouping::author, Grouping::series};

    // "title", "author", … and back; a text that is not exactly a raw text gives none.
    static std::string_view rawValue(Sort sort);
    static std::string_view rawValue(Grouping grouping);
    static std::optional<Sort> sortFromRawValue(std::string_view text);
    static std::optional<Grouping> groupingFromRawValue(std::string_view text);
    // The two date sorts, recent and deleted.
    static bool isByDate(Sort sort) { return sort == Sort::recent || sort == Sort::deleted; }

    Scope scope;
    std::string search;  // as typed; empty for no search
    Sort sort = Sort::title;
    Grouping group = Grouping::none;
    std::optional<std::string> collectionQuery;  // a collection scope's saved search, once read

    bool operator==(const BookFilter&) const = default;

    // The same scope, search and collection query, sorted by title and not grouped: which books are shown,
    // whatever their order.
    BookFilter place() const;
    // The sort and grouping the scope allows: the chosen ones when allowed, else the scope's first sort and no
    // grouping.
    Sort effectiveSort() const;
    Grouping effectiveGrouping() const;
    // The text searched: in a collection scope with a non-empty saved search, that search followed by a space and
    // `search` (or alone when `search` is empty); otherwise `search`.
    std::string effectiveSearch() const;

    // --- SQL (built without a database)

    // The condition on "books" of this filter's scope and search.
    SQLFragment predicate() const;
    // The rows of the predicate, ordered by the grouping in effect and then the sort in effect, at most `limit`.
    BookQuery query(std::optional<std::int64_t> limit = std::nullopt) const;
    // The rows of the predicate, in no order, unlimited.
    BookQuery unorderedQuery() const;
    // The ids of the books Now Reading shows: books being read and, for each series read in part and not being
    // read, its next unread volume. Binds nothing.
    static const std::string& nowReadingSQL();

    // In a collection scope whose saved search has not been read: a copy carrying the collection's saved search,
    // read inside the caller's read (left absent when there is no such collection). Any other filter comes back
    // unchanged.
    DbResult<BookFilter> resolvingCollection(Connection& db) const;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::BookFilter::Scope> {
    std::size_t operator()(const tomery::catalog::BookFilter::Scope& scope) const noexcept;
};

// Hashes the five fields in order; a scope mixes in its index, then its payload.
template <>
struct std::hash<tomery::catalog::BookFilter> {
    std::size_t operator()(const tomery::catalog::BookFilter& v) const noexcept {
        return tomery::catalog::detail::HashCombine()
            .add(v.scope)
            .add(v.search)
            .add(v.sort)
            .add(v.group)
            .add(v.collectionQuery)
            .value();
    }
};
