// The SQL of a book filter: its condition, its ordering and the Now Reading ids.
#include "Catalog/Queries/BookFilter.hpp"
#include "Catalog/Queries/SearchIndex.hpp"
#include "Catalog/Queries/SearchQuery.hpp"

namespace tomery::catalog {

namespace {

using Scope = BookFilter::Scope;

// Joins several lambdas into one callable for std::visit, with overload resolution choosing the
// lambda for each alternative.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets the lambda types be deduced from the braces, as they can't be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Starts a condition on the book's id; the caller supplies the operator and the subquery, with its
// leading space and closing parenthesis.
SQLFragment idIn(std::string_view subquery) { return SQLFragment::bookColumn("id").append(subquery); }

// NOT IN relies on bookID never being NULL in this table: a single NULL there would make the
// condition match no book.
SQLFragment nobodyCondition() { return idIn(" NOT IN (SELECT \"bookID\" FROM \"bookOwners\")"); }

SQLFragment seriesCondition(const std::string& name) {
    return SQLFragment::bookColumn("seriesName").append(" = ").appendValue(name);
}

// "~", "%" and "_" escaped with "~" for LIKE … ESCAPE '~'.
std::string likeEscaped(std::string_view name) {
    // "50%_~" becomes "50~%~_~~". The escape character has to be escaped as well, or it would
    // swallow the character after it.
    std::string out;
    for (char c : name) {
        if (c == '~' || c == '%' || c == '_') out += '~';
        out += c;
    }
    return out;
}

// The author exactly, or first, last or in the middle of several names joined by " & ".
SQLFragment authorCondition(const std::string& name) {
    const std::string e = likeEscaped(name);
    // For "Ann" the four tests find "Ann", "Ann & Bo", "Bo & Ann" and "Cy & Ann & Bo", but not
    // "Joann & Bo", because the separators are part of the patterns. The equality takes the plain
    // name and only the patterns take the escaped one. The outer parentheses keep the ORs together
    // when predicate joins its conditions with AND.
    SQLFragment f("(");
    f.appendBookColumn("author").append(" = ").appendValue(name).append(" OR ");
    f.appendBookColumn("author").append(" LIKE ").appendValue(e + " & %").append(" ESCAPE '~'\nOR ");
    f.appendBookColumn("author").append(" LIKE ").appendValue("% & " + e).append(" ESCAPE '~' OR ");
    f.appendBookColumn("author").append(" LIKE ").appendValue("% & " + e + " & %").append(" ESCAPE '~')");
    return f;
}

// Gives the condition a scope adds to the common ones, or none when it adds nothing. A collection
// whose search has been read adds none here, because predicate takes that search in through
// effectiveSearch. The generic lambda at the end catches the remaining alternatives, so a new
// scope without its own lambda compiles and shows every book the common conditions let through.
std::optional<SQLFragment> scopeCondition(const BookFilter& filter) {
    return std::visit(
        Overloaded{
            [](const Scope::Series& s) -> std::optional<SQLFragment> { return seriesCondition(s.name); },
            [](const Scope::Following& s) -> std::optional<SQLFragment> {
                if (s.seriesName) return seriesCondition(*s.seriesName);
                return SQLFragment::bookColumn("seriesName").append(" IN (SELECT \"name\" FROM \"followedSeries\")");
            },
            [](const Scope::Tag& s) -> std::optional<SQLFragment> {
                // The tag's name is bound as a value inside the subquery, so the closing
                // parenthesis has to be appended after it.
                return idIn(" IN (SELECT \"bookID\" FROM \"bookTags\" JOIN \"tags\" ON \"tags\".\"id\" = \"tagID\"\n"
                            "WHERE \"tags\".\"name\" = ")
                    .appendValue(s.name)
                    .append(")");
            },
            [](const Scope::Author& s) -> std::optional<SQLFragment> { return authorCondition(s.name); },
            [](const Scope::Person& s) -> std::optional<SQLFragment> {
                return idIn(" IN (SELECT \"bookID\" FROM \"bookOwners\" WHERE \"personID\" = ")
                    .appendValue(s.id)
                    .append(")");
            },
            [](const Scope::Nobody&) -> std::optional<SQLFragment> { return nobodyCondition(); },
            [](const Scope::OnDevice& s) -> std::optional<SQLFragment> {
                return idIn(" IN (SELECT \"bookID\" FROM \"deviceBooks\" WHERE \"deviceID\" = ")
                    .appendValue(s.id)
                    .append(" AND \"bookID\" IS NOT NULL)");
            },
            [](const Scope::Waiting& s) -> std::optional<SQLFragment> {
                // A book queued for several devices still appears once, since IN only tests
                // membership.
                if (!s.deviceID) return idIn(" IN (SELECT \"bookID\" FROM \"deviceQueue\")");
                return idIn(" IN (SELECT \"bookID\" FROM \"deviceQueue\" WHERE \"deviceID\" = ")
                    .appendValue(*s.deviceID)
                    .append(")");
            },
            [](const Scope::NowReading&) -> std::optional<SQLFragment> {
                return idIn(" IN (").append(BookFilter::nowReadingSQL()).append(")");
            },
            [&](const Scope::Collection&) -> std::optional<SQLFragment> {
                // A saved search not read yet shows nothing rather than everything.
                if (filter.collectionQuery) return std::nullopt;
                return SQLFragment::bookColumn("id").append(" = ").appendValue(-1);
            },
            [](const auto&) -> std::optional<SQLFragment> { return std::nullopt; },
        },
        filter.scope.value());
}

// Turns one owner term of the search into a condition: no owner, more than one owner, or an owner
// with the given name.
SQLFragment ownerCondition(const SearchQuery::Owner& owner) {
    switch (owner.kind) {
    case SearchQuery::Owner::Kind::none: return nobodyCondition();
    case SearchQuery::Owner::Kind::shared:
        return idIn(" IN (SELECT \"bookID\" FROM \"bookOwners\" GROUP BY \"bookID\" HAVING count(*) > 1)");
    case SearchQuery::Owner::Kind::named: break;
    }
    // The name is bound twice: once to compare with the person's name in any ASCII letter case,
    // once to recognise "me" and "you". So "Me" finds the books of the person marked isSelf as
    // well as those of anyone named "me". The inner parentheses tie the isSelf test to the two
    // words only.
    return idIn(" IN (SELECT \"bookID\" FROM \"bookOwners\" JOIN \"people\" ON \"people\".\"id\" = \"personID\"\n"
                "WHERE \"people\".\"name\" = ")
        .appendValue(owner.name)
        .append(" COLLATE NOCASE OR (\"people\".\"isSelf\" AND lower(")
        .appendValue(owner.name)
        .append(") IN ('me', 'you')))");
}

// A file whose format starts with the value, or a path whose last extension does (any letter case).
SQLFragment formatCondition(const std::string& value) {
    // GLOB is case-sensitive, so each letter from a to z becomes a pair: "epub" gives
    // "[eE][pP][uU][bB]". A digit, as in "mp3", stays as it is.
    std::string glob;
    for (char c : value) {
        if (c >= 'a' && c <= 'z') {
            glob += '[';
            glob += c;
            glob += static_cast<char>(c - 'a' + 'A');
            glob += ']';
        } else {
            glob += c;
        }
    }
    const std::string p1 = "*." + glob + "*";
    // The second pattern rejects paths where a dot or slash follows the match. "a.epub" passes;
    // "a.epub.zip" and "x.epub/b.pdf" match the first pattern but also this one, so they drop out.
    const std::string p2 = p1 + "[./]*";
    return SQLFragment("(")
        .append(idIn(" IN (SELECT \"bookID\" FROM \"bookFiles\" WHERE \"format\" LIKE "))
        .appendValue(value + "%")
        .append(")\nOR (\"books\".\"path\" GLOB ")
        .appendValue(p1)
        .append(" AND NOT \"books\".\"path\" GLOB ")
        .appendValue(p2)
        .append("))");
}

SQLFragment readStateCondition(const std::set<ReadState>& states) {
    // Codes are single digits, so their order as numbers is their order as text. The "+" keeps SQLite off the
    // read-state index for this term.
    std::string list;
    // States with codes 0 and 2 give "IN (0, 2)". The set is sorted, so the same states always
    // give the same SQL text, whatever order they were typed in. The caller leaves out an empty
    // set, which would give an empty list.
    for (ReadState state : states) {
        if (!list.empty()) list += ", ";
        list += std::to_string(static_cast<std::int64_t>(state));
    }
    return SQLFragment("+").appendBookColumn("readState").append(" IN (" + list + ")");
}

}  // namespace

// Joins two lists: the books in state 1, and one next volume for each series that has volumes in
// state 2 but none in state 1. The first list doesn't check for missing or deleted books;
// predicate adds those tests when it uses these ids.
const std::string& BookFilter::nowReadingSQL() {
    // With volumes 1 and 3 read and 2, 4 and 5 unread, the furthest is 3 and the next is 4; volume
    // 2 is passed over. A read volume without an index counts as 0. A series with nothing left
    // gives a NULL id, which matches no book under IN. The NULL test in the last subquery is
    // essential: one book being read outside a series would otherwise make NOT IN reject every
    // series.
    static const std::string sql =
        "SELECT \"id\" FROM \"books\" WHERE \"readState\" = 1\n"
        "UNION ALL\n"
        "SELECT (\n"
        "  SELECT \"n\".\"id\" FROM \"books\" AS \"n\"\n"
        "  WHERE \"n\".\"isMissing\" = 0 AND \"n\".\"seriesName\" = \"s\".\"seriesName\" AND \"n\".\"seriesIndex\" > "
        "\"s\".\"furthest\"\n"
        "    AND \"n\".\"readState\" = 0 AND \"n\".\"deletedAt\" IS NULL\n"
        "  ORDER BY \"n\".\"seriesIndex\", \"n\".\"sortTitle\" LIMIT 1\n"
        ")\n"
        "FROM (\n"
        "  SELECT \"seriesName\", max(coalesce(\"seriesIndex\", 0)) AS \"furthest\" FROM \"books\"\n"
        "  WHERE \"readState\" = 2 AND \"seriesName\" IS NOT NULL AND \"isMissing\" = 0 AND \"deletedAt\" IS NULL\n"
        "  GROUP BY \"seriesName\"\n"
        ") AS \"s\"\n"
        "WHERE \"s\".\"seriesName\" NOT IN (\n"
        "  SELECT \"seriesName\" FROM \"books\" WHERE \"readState\" = 1 AND \"seriesName\" IS NOT NULL AND "
        "\"isMissing\" = 0 AND \"deletedAt\" IS NULL\n"
        ")";
    return sql;
}

// Collects conditions that must all hold and joins them with AND, so a condition containing a
// top-level OR must bring its own parentheses.
SQLFragment BookFilter::predicate() const {
    std::vector<SQLFragment> units;
    // Deleted books are listed whether or not they are missing, so this scope doesn't test
    // isMissing.
    if (scope.is<Scope::RecentlyDeleted>()) {
        units.push_back(SQLFragment::bookColumn("deletedAt").append(" IS NOT NULL"));
    } else {
        // "= 0" (not "NOT isMissing") lets the indexes that lead with isMissing give the rows in their order.
        units.push_back(SQLFragment::bookColumn("isMissing").append(" = 0"));
        units.push_back(SQLFragment::bookColumn("deletedAt").append(" IS NULL"));
    }
    if (auto condition = scopeCondition(*this)) units.push_back(std::move(*condition));

    // The effective search is parsed, so terms in a collection's saved search act just like typed
    // ones. Several owner or format terms each add a condition and a book must meet them all,
    // while read states share one list and a book needs only one of them.
    const auto searched = SearchQuery::parse(effectiveSearch());
    for (const auto& owner : searched.owners) units.push_back(ownerCondition(owner));
    for (const auto& format : searched.formats) units.push_back(formatCondition(format));
    if (!searched.readStates.empty()) units.push_back(readStateCondition(searched.readStates));
    if (searched.match) units.push_back(idIn(" IN (").append(SearchIndex::matchSQL(*searched.match)).append(")"));
    return SQLFragment::joined(units, " AND ");
}

BookQuery BookFilter::unorderedQuery() const {
    BookQuery q;
    q.predicate = predicate();
    // The match is handed over separately as well as inside the predicate.
    if (const auto searched = SearchQuery::parse(effectiveSearch()); searched.match)
        q.matches = SearchIndex::matchSQL(*searched.match);
    return q;
}

// Grouping terms come before sort terms because BookGroups only merges neighbouring rows: the rows
// of one group have to arrive together. Grouping by author and sorting by recent gives authorSort,
// addedAt descending, sortTitle, id.
BookQuery BookFilter::query(std::optional<std::int64_t> limit) const {
    BookQuery q = unorderedQuery();
    auto& terms = q.ordering;
    const auto seriesFirst = [&] {
        // The test yields 1 or 0, so descending order puts books without a series last.
        terms.push_back("(\"books\".\"seriesName\" IS NOT NULL) DESC");
        terms.push_back("\"books\".\"seriesName\" COLLATE NOCASE");
    };
    switch (effectiveGrouping()) {
    case Grouping::none: break;
    case Grouping::author: terms.push_back("\"books\".\"authorSort\""); break;
    case Grouping::series: seriesFirst(); break;
    }
    switch (effectiveSort()) {
    // Needs no term of its own, since sortTitle is appended below for every sort.
    case Sort::title: break;
    case Sort::author: terms.push_back("\"books\".\"authorSort\""); break;
    case Sort::series:
        // When also grouped by series these terms appear twice; the repetition doesn't change the
        // order.
        seriesFirst();
        terms.push_back("\"books\".\"seriesIndex\"");
        break;
    case Sort::recent: terms.push_back("\"books\".\"addedAt\" DESC"); break;
    case Sort::deleted: terms.push_back("\"books\".\"deletedAt\" DESC"); break;
    case Sort::reading:
        // In the Now Reading scope this puts books being read, state 1, ahead of the next volumes,
        // state 0.
        terms.push_back("\"books\".\"readState\" DESC");
        terms.push_back("\"readStartedAt\" DESC");
        terms.push_back("\"books\".\"seriesName\" COLLATE NOCASE");
        terms.push_back("\"books\".\"seriesIndex\"");
        break;
    }
    terms.push_back("\"books\".\"sortTitle\"");
    // Ties in the id's order whatever plan reads them, so a first screen and each part of a list read in parts
    // hold the rows of the whole list at their places (an index in order gives its ties so anyway).
    terms.push_back("\"books\".\"id\"");
    q.limit = limit;
    return q;
}

}  // namespace tomery::catalog
