// Book lists on a seeded catalog: every scope, the search terms, the orderings and the limit, through the query
// a library window runs. Books are written through the book store, so the triggers fill the full-text tables.
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Queries/BookFilter.hpp"
#include "Catalog/Records/Book.hpp"
#include "Catalog/Stores/BookStore.hpp"
#include "CatalogTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace catalogtest;
using Scope = BookFilter::Scope;
using Sort = BookFilter::Sort;
using Grouping = BookFilter::Grouping;

namespace {

// Seeds a catalog with a few books, runs a filter over it and compares the ids that come back.
// Books are written by add or addAtPath, then changed by plain SQL through set or exec where a
// state has no field in Seed. The ids helpers turn a filter into a query and read it in one
// database read. Tests that are about an ordering compare the list as it comes, and the others put
// both sides through sorted first. The books' numbering and added times come from one counter, so
// the order of the add calls matters to the tests of recent books.
struct Seed {
    std::string title;
    // The tests fill Seed by position, so the order of the fields is part of their meaning. An
    // explicit {} here gives a book with no author; the default name is used only when the field
    // is left out, as in {"Present"}.
    std::vector<std::string> authors = {"Ann Author"};
    std::optional<std::string> series = std::nullopt;
    std::optional<double> index = std::nullopt;
    std::vector<std::string> formats = {"epub"};
    std::vector<std::string> tags = {};
    std::optional<std::string> summary = std::nullopt;
};

// GoogleTest builds a new fixture object for each test, so the counter starts at 0 again and no
// numbering carries over from one test to the next.
class BookQueries : public BookStoreFixture {
protected:
    // Returns the id the store gave the book, or -1 after a recorded failure. The check is not
    // fatal, so the test runs on and its later comparisons may fail too.
    std::int64_t add(const Seed& seed) {
        ManagedBook book;
        // The counter is raised here, before the paths and the added time below use it. The source
        // id has to differ between books, because the saved ids are looked up by it at the end.
        book.sourceID = "source-" + std::to_string(++added);
        // One file per format, in a folder named after the counter, so two books of the same title
        // still get different paths.
        for (const auto& format : seed.formats)
            book.files.push_back({format, "/lib/" + std::to_string(added) + "/" + seed.title + "." + format,
                                  FileStamp{100, 1.0}, std::nullopt});
        book.metadata.title = seed.title;
        for (const auto& a : seed.authors) book.metadata.authors.emplace_back(a);
        book.metadata.seriesName = seed.series;
        book.metadata.seriesIndex = seed.index;
        book.metadata.tags = seed.tags;
        book.metadata.summary = seed.summary;
        // Each book is added one second after the one before it: 1001, 1002, 1003 and so on.
        // Newest first is therefore the reverse of the order of the add calls.
        book.addedAt = 1000.0 + static_cast<double>(added);
        auto saved = store->saveImported({book});
        EXPECT_TRUE(saved) << saved.error().description();
        return saved ? saved->at(book.sourceID) : -1;
    }

    // A book catalogued in place at `path`, without file rows.
    std::int64_t addAtPath(const std::string& path, const std::string& title) {
        ImportedBook b;
        b.path = path;
        b.stamp = {100, 1.0};
        b.metadata.title = title;
        auto s = store->insertMetadata({b}, 5000.0);
        EXPECT_TRUE(s) << s.error().description();
        // The id is read back by the path, so each call needs a path of its own.
        return integer(*db, "SELECT \"id\" FROM \"books\" WHERE \"path\" = ?", {path});
    }

    // The assignments go into the statement as SQL text. Values for any placeholders in them come
    // first in args, and the id is appended last because its placeholder stands in the WHERE
    // clause at the end.
    void set(std::int64_t id, const std::string& assignments, Arguments args = {}) {
        args.push_back(id);
        exec(*db, "UPDATE \"books\" SET " + assignments + " WHERE \"id\" = ?", args);
    }

    std::vector<std::int64_t> ids(const BookFilter& filter, std::optional<std::int64_t> limit = std::nullopt) {
        auto rows = db->read([&](Connection& c) -> DbResult<std::vector<std::int64_t>> {
            // A collection scope needs its saved search read from the catalog before the query is
            // built, so both steps share this connection. An error in the first step is passed on
            // and no query is run.
            auto resolved = filter.resolvingCollection(c);
            if (!resolved) return std::unexpected(resolved.error());
            return resolved->query(limit).fetchIDs(c);
        });
        // A failed read also comes back as an empty list, so this check is what keeps a test that
        // expects no books from passing on an error.
        EXPECT_TRUE(rows) << rows.error().description();
        return rows.value_or(std::vector<std::int64_t>{});
    }

    std::vector<std::int64_t> ids(Scope scope, std::string search = {}, Sort sort = Sort::title,
                                  Grouping group = Grouping::none) {
        // The last field is the collection's saved search. Leaving it unset makes the other
        // overload read it when the scope is a collection.
        return ids(BookFilter{std::move(scope), std::move(search), sort, group, std::nullopt});
    }

    // Works on its own copy, for tests where the set of books matters and not their order.
    static std::vector<std::int64_t> sorted(std::vector<std::int64_t> v) {
        std::ranges::sort(v);
        return v;
    }

    int added = 0;
};

}  // namespace

TEST_F(BookQueries, AuthorScopeMatchesWholeNamesAmongSeveral) {
    const auto only = add({"A", {"Pel Ordway"}});
    const auto first = add({"B", {"Pel Ordway", "Tam Veske"}});
    const auto last = add({"C", {"Tam Veske", "Pel Ordway"}});
    const auto middle = add({"D", {"Tam Veske", "Pel Ordway", "Io Quill"}});
    // "Pel Ordwayne" begins with the wanted name, so a match on a prefix would wrongly bring this
    // book in. The next book has the same longer name at the end of a single author string that
    // itself holds an ampersand.
    add({"E", {"Pel Ordwayne"}});
    add({"F", {"Tam Veske & Pel Ordwayne"}});
    EXPECT_EQ(sorted(ids(Scope::author("Pel Ordway"))), sorted({only, first, last, middle}));

    // The names from here on hold characters with a meaning in SQL's LIKE. As a wildcard, the % in
    // "Ann 100%" would also match "Ann 1000", and the _ in "x_y" would also match "xzy".
    const auto percent = add({"G", {"Ann 100%", "Bo"}});
    add({"H", {"Ann 1000", "Bo"}});
    const auto underscore = add({"I", {"Bo", "x_y"}});
    add({"J", {"Bo", "xzy"}});
    // If ~ were read as an escape character, the pattern a~b would stand for ab and find the other
    // book.
    const auto tilde = add({"K", {"Bo", "a~b", "Cy"}});
    add({"L", {"Bo", "ab", "Cy"}});
    EXPECT_EQ(ids(Scope::author("Ann 100%")), std::vector<std::int64_t>{percent});
    EXPECT_EQ(ids(Scope::author("x_y")), std::vector<std::int64_t>{underscore});
    EXPECT_EQ(ids(Scope::author("a~b")), std::vector<std::int64_t>{tilde});
}

TEST_F(BookQueries, SeriesTagDeviceAndPeopleScopes) {
    const auto dune = add({"Dune", {}, "Dune", 1, {"epub"}, {"Poetry"}});
    const auto lower = add({"dune two", {}, "dune", 2});
    const auto other = add({"Other", {}, std::nullopt, std::nullopt, {"epub"}, {"poetry", "sea"}});
    // Series names are told apart by case: "Dune" and "dune" are two series here. Tags are not, so
    // "POETRY" finds both "Poetry" and "poetry".
    EXPECT_EQ(ids(Scope::series("Dune")), std::vector<std::int64_t>{dune});
    EXPECT_EQ(ids(Scope::series("dune")), std::vector<std::int64_t>{lower});
    EXPECT_EQ(sorted(ids(Scope::tag("POETRY"))), sorted({dune, other}));

    script(*db, R"(
        INSERT INTO "devices" ("id", "serial", "kind", "name", "model", "firstSeenAt", "lastSeenAt")
        VALUES (1, 's1', 'kindle', 'Shelf', 'm', 0, 0), (2, 's2', 'kindle', 'Tablet', 'm', 0, 0);
    )");
    // Device 1 holds two copies of the same book and one file linked to no book. The scope has to
    // list the book once and pass over the row whose bookID is NULL.
    exec(*db, "INSERT INTO \"deviceBooks\" (\"deviceID\", \"path\", \"bookID\", \"title\", \"author\") VALUES "
              "(1, 'a', ?, 't', 'a'), (1, 'b', NULL, 't', 'a'), (1, 'c', ?, 't', 'a')",
         {dune, dune});
    exec(*db, "INSERT INTO \"deviceQueue\" (\"deviceID\", \"bookID\", \"queuedAt\") VALUES (1, ?, 0), (2, ?, 0), "
              "(2, ?, 0)",
         {other, other, lower});
    EXPECT_EQ(ids(Scope::onDevice(1)), std::vector<std::int64_t>{dune});
    // Device 2 has books queued but none on it, so a queued book does not count as being on the
    // device.
    EXPECT_EQ(ids(Scope::onDevice(2)), std::vector<std::int64_t>{});
    // Without a device the queues of both are taken together, and the book queued on both appears
    // once.
    EXPECT_EQ(sorted(ids(Scope::waiting())), sorted({lower, other}));
    EXPECT_EQ(ids(Scope::waiting(1)), std::vector<std::int64_t>{other});

    script(*db, R"(
        UPDATE "people" SET "name" = 'Mira' WHERE "isSelf";
        INSERT INTO "people" ("id", "name", "createdAt") VALUES (2, 'Oak', 0);
    )");
    // The catalog already has a row for the user, which was renamed above; its id is read and not
    // assumed.
    const std::int64_t self = integer(*db, "SELECT \"id\" FROM \"people\" WHERE \"isSelf\"");
    // This leaves "Dune" with two owners, "Other" with Oak alone and "dune two" with nobody.
    exec(*db, "INSERT INTO \"bookOwners\" (\"bookID\", \"personID\", \"assignedBy\", \"assignedAt\") VALUES "
              "(?, ?, 'user', 0), (?, 2, 'user', 0), (?, 2, 'user', 0)",
         {dune, self, dune, other});
    EXPECT_EQ(ids(Scope::person(self)), std::vector<std::int64_t>{dune});
    EXPECT_EQ(ids(Scope::nobody()), std::vector<std::int64_t>{lower});

    // "me" and "YOU" stand for the row marked isSelf, names are matched without regard to case,
    // and "shared" finds the book with two owners. Several owner terms must all hold, so nobody
    // together with oak finds nothing. An unknown name finds nothing either; the term is not
    // ignored.
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>> owners = {
        {"owner:me", {dune}},
        {"owner:YOU", {dune}},
        {"owner:mira", {dune}},
        {"owner:oak", sorted({dune, other})},
        {"owner:shared", {dune}},
        {"owner:nobody", {lower}},
        {"owner:oak owner:me", {dune}},
        {"owner:nobody owner:oak", {}},
        {"owner:Nemo", {}},
    };
    for (const auto& [search, expected] : owners) EXPECT_EQ(sorted(ids(Scope::all(), search)), expected) << search;
}

TEST_F(BookQueries, FormatTerms) {
    const auto both = add({"Both", {}, std::nullopt, std::nullopt, {"epub", "azw3"}});
    const auto azw = add({"Azw", {}, std::nullopt, std::nullopt, {"azw"}});
    const auto pdf = add({"Pdf", {}, std::nullopt, std::nullopt, {"pdf"}});
    // This book has no file rows, so its format can come only from the extension of its path, here
    // in upper case.
    const auto upper = addAtPath("/lib/x/Upper.AZW3", "Upper");
    // Two paths that contain ".azw3" without being that format: once before another extension,
    // once in a folder name. Neither may show up under azw3.
    addAtPath("/lib/x/Backup.azw3.bak", "Backup");
    addAtPath("/lib/x.azw3/Inside.epub", "Inside");
    // "azw" also finds azw3, but "azw3" does not find azw. A leading dot and the case are ignored,
    // and two format terms need one book that has both, so pdf with epub is empty.
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>> cases = {
        {"format:azw", sorted({both, azw, upper})},
        {"format:.AZW3", sorted({both, upper})},
        {"format:pdf", {pdf}},
        {"format:pdf format:epub", {}},
        {"format:epub format:azw3", {both}},
        {"format:mobi", {}},
    };
    for (const auto& [search, expected] : cases) EXPECT_EQ(sorted(ids(Scope::all(), search)), expected) << search;
}

TEST_F(BookQueries, DeletedAndMissingBooks) {
    const auto present = add({"Present"});
    const auto missing = add({"Missing"});
    const auto deleted = add({"Deleted"});
    const auto deletedMissing = add({"Deleted and missing"});
    set(missing, "\"isMissing\" = 1");
    set(deleted, "\"deletedAt\" = 10");
    set(deletedMissing, "\"deletedAt\" = 20, \"isMissing\" = 1");
    EXPECT_EQ(ids(Scope::all()), std::vector<std::int64_t>{present});
    // The other scopes hide missing and deleted books as well: none of the four has an owner, yet
    // one is listed.
    EXPECT_EQ(ids(Scope::nobody()), std::vector<std::int64_t>{present});
    // A deleted book is listed here even when its file is missing. The latest deletion comes
    // first, 20 before 10.
    EXPECT_EQ(ids(Scope::recentlyDeleted()), (std::vector<std::int64_t>{deletedMissing, deleted}));
}

TEST_F(BookQueries, NowReading) {
    const auto one = add({"Owls 1", {}, "Owls", 1});
    const auto two = add({"Owls 2", {}, "Owls", 2});
    const auto three = add({"Owls 3", {}, "Owls", 3});
    const auto four = add({"Owls 4", {}, "Owls", 4});
    // A read volume without a number still starts its series, so "Fox 1" is next.
    const auto unnumberedRead = add({"Fox", {}, "Fox"});
    const auto foxNext = add({"Fox 1", {}, "Fox", 1});
    const auto foxLater = add({"Fox 2", {}, "Fox", 2});
    const auto done = add({"Done 1", {}, "Done", 1});
    const auto standalone = add({"Standalone"});
    set(one, "\"readState\" = 2");
    set(two, "\"readState\" = 2");
    set(unnumberedRead, "\"readState\" = 2");
    set(done, "\"readState\" = 2");
    (void)foxLater;
    // "Owls 3" follows the two read volumes. "Owls 4" has to wait, "Done" has no further volume,
    // and the unread standalone book belongs to no series.
    EXPECT_EQ(sorted(ids(Scope::nowReading())), sorted({three, foxNext}));

    set(four, "\"readState\" = 1, \"readStartedAt\" = 50");
    set(standalone, "\"readState\" = 1, \"readStartedAt\" = 60");
    // Books being read first, latest start first; then the next volumes.
    EXPECT_EQ(ids(Scope::nowReading()), (std::vector<std::int64_t>{standalone, four, foxNext}));

    set(foxNext, "\"deletedAt\" = 5");
    // With "Owls 4" being read, "Owls 3" is no longer offered. Once "Fox 1" is deleted the next
    // volume moves on to "Fox 2".
    EXPECT_EQ(ids(Scope::nowReading()), (std::vector<std::int64_t>{standalone, four, foxLater}));
}

TEST_F(BookQueries, OrderingsAndLimit) {
    const auto plain = add({"Alpha"});
    const auto s2 = add({"Zed", {}, "owls", 2});
    const auto s1 = add({"Young", {}, "Owls", 1});
    const auto s0 = add({"Xylo", {}, "Owls"});
    const auto b1 = add({"Beta", {}, "Bears", 1});
    // Series compare without regard to case, so "owls" 2 sorts after "Owls" 1. A volume without a
    // number comes before the numbered ones, and books without a series come last.
    EXPECT_EQ(ids(Scope::all(), "", Sort::series), (std::vector<std::int64_t>{b1, s0, s1, s2, plain}));
    EXPECT_EQ(ids(Scope::all(), "", Sort::recent), (std::vector<std::int64_t>{b1, s0, s1, s2, plain}));
    // This scope keeps newest first even though the title order is asked for.
    EXPECT_EQ(ids(Scope::recentlyAdded(), "", Sort::title), (std::vector<std::int64_t>{b1, s0, s1, s2, plain}));
    EXPECT_EQ(ids(Scope::all()), (std::vector<std::int64_t>{plain, b1, s0, s1, s2}));
    // A limit of 0 means no rows, which is different from having no limit.
    EXPECT_EQ(ids(BookFilter{Scope::all(), "", Sort::title, Grouping::none, std::nullopt}, 0),
              std::vector<std::int64_t>{});
    EXPECT_EQ(ids(BookFilter{Scope::all(), "", Sort::title, Grouping::none, std::nullopt}, 2),
              (std::vector<std::int64_t>{plain, b1}));
    const auto none = db->read([](Connection& c) { return Book::idsQuery().fetchIDs(c); });
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(BookQueries, GroupedByAuthorThenSortedBySeries) {
    const auto b2 = add({"B two", {"Bo Hart"}, "Sea", 2});
    const auto a = add({"A", {"Ada Quill"}});
    const auto b1 = add({"B one", {"Bo Hart"}, "Sea", 1});
    const auto bPlain = add({"B", {"Bo Hart"}});
    // The author group outranks the series, and authors sort by surname: Hart before Quill, though
    // Ada comes before Bo. Within Hart the numbered volumes come before the book without a series.
    EXPECT_EQ(ids(Scope::all(), "", Sort::series, Grouping::author), (std::vector<std::int64_t>{b1, b2, bPlain, a}));
}

TEST_F(BookQueries, FullTextSearch) {
    const auto cafe = add({"Café Stories", {"Zoë Lark"}});
    const auto owls = add({"Sea Owls", {"Ada Quill"}, "Night Birds", 1, {"epub"}, {"poetry"}});
    // "owls" stands only in this book's summary, so the searches below that find it by that word
    // show that summaries are searched.
    const auto sea = add({"The Sea", {"Bo Hart"}, std::nullopt, std::nullopt, {"epub"}, {"novel"}, "owls at dusk"});
    set(sea, "\"readState\" = 2");
    // Words match from their start, without accents or case, so "o" finds "Owls" but not
    // "Stories". A field term covers one word: "series:night owls" is a series term and a free
    // word. Quoted words need not be neighbours, since "sea owls" finds a book with one in the
    // title and the other in the summary. "tags:" is not a field and finds nothing, while "-"
    // holds no word and leaves the list whole.
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>> cases = {
        {"cafe", {cafe}},
        {"CAFÉ", {cafe}},
        {"zoe", {cafe}},
        {"o", sorted({owls, sea})},
        {"se", sorted({owls, sea})},
        {"owls", sorted({owls, sea})},
        {"owls read", {sea}},
        {"owls unread", {owls}},
        {"author:\"ada quill\"", {owls}},
        {"author:\"quill ada\"", {owls}},
        {"author:sea", {}},
        {"tag:poetry", {owls}},
        {"tags:poetry", {}},
        {"series:night owls", {owls}},
        {"\"sea owls\"", sorted({owls, sea})},
        {"nothing-like-it", {}},
        {"-", sorted({cafe, owls, sea})},
    };
    for (const auto& [search, expected] : cases) EXPECT_EQ(sorted(ids(Scope::all(), search)), expected) << search;
}

TEST_F(BookQueries, LongDescriptionsAreSearchedOnceIndexed) {
    std::string summary;
    while (summary.size() <= 20000) summary += "tide river ";
    // The loop stops at 20009 characters, 1819 repeats of 11, so this rare word stands at the very
    // end of a long text.
    summary += "quillwort";
    const auto longOne = add({"Marsh", {"Ada Quill"}, std::nullopt, std::nullopt, {"epub"}, {}, summary});
    const auto shortOne = add({"Quillwort Notes", {"Bo Hart"}});
    // Saving the book did not make its long summary searchable; only the title of the other book
    // matches so far.
    EXPECT_EQ(ids(Scope::all(), "quillwort"), std::vector<std::int64_t>{shortOne});

    // What the long-description indexer writes once it has caught up.
    exec(*db, "INSERT INTO \"summaryFTS\" (rowid, \"summary\") VALUES (?, ?)", {longOne, summary});
    // The words of one search may be spread over both indexes. "quillwort marsh" has one word in
    // the long summary and the other in the title, and must still find the one book.
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>> cases = {
        {"quillwort", sorted({longOne, shortOne})},
        {"quillwort marsh", {longOne}},
        {"quillwort author:ada", {longOne}},
        {"quillwort author:bo", {shortOne}},
        {"quillwort tide", {longOne}},
        {"tide", {longOne}},
        {"author:ada", {longOne}},
    };
    for (const auto& [search, expected] : cases) EXPECT_EQ(sorted(ids(Scope::all(), search)), expected) << search;
}

TEST_F(BookQueries, CollectionScopes) {
    const auto sea = add({"Sea Owls", {}, std::nullopt, std::nullopt, {"epub"}, {"sea"}});
    const auto seaRead = add({"Sea Wolves", {}, std::nullopt, std::nullopt, {"epub"}, {"sea"}});
    add({"Hills"});
    set(seaRead, "\"readState\" = 2");
    // Collection 7 has a saved search, and 8 has an empty one that lets every book through.
    exec(*db, "INSERT INTO \"collections\" (\"id\", \"name\", \"query\", \"createdAt\") VALUES (7, 'Sea', 'tag:sea', "
              "0), (8, 'Blank', '', 0)");
    EXPECT_EQ(sorted(ids(Scope::collection(7))), sorted({sea, seaRead}));
    // A typed search narrows the collection's own: both books carry the tag, and one of them is
    // unread.
    EXPECT_EQ(ids(Scope::collection(7), "unread"), std::vector<std::int64_t>{sea});
    EXPECT_EQ(ids(Scope::collection(8), "wolves"), std::vector<std::int64_t>{seaRead});
    // A collection that doesn't exist, or whose search was not read, shows nothing.
    EXPECT_EQ(ids(Scope::collection(42)), std::vector<std::int64_t>{});
    EXPECT_EQ(ids(Scope::collection(42), "sea"), std::vector<std::int64_t>{});
    // Here the query is built without resolvingCollection, so the saved search is still unset.
    auto unresolved = db->read([](Connection& c) {
        return BookFilter{Scope::collection(7), "", Sort::title, Grouping::none, std::nullopt}.query().fetchIDs(c);
    });
    ASSERT_TRUE(unresolved);
    EXPECT_TRUE(unresolved->empty());
    // A saved search already read is kept, also when it is empty.
    auto kept = db->read([](Connection& c) {
        return BookFilter{Scope::collection(7), "", Sort::title, Grouping::none, ""}.resolvingCollection(c);
    });
    ASSERT_TRUE(kept);
    // The catalog holds "tag:sea" for this collection, so an empty string here shows it was not
    // read again.
    EXPECT_EQ(kept->collectionQuery, "");
}

TEST_F(BookQueries, FollowingScope) {
    const auto dune = add({"Dune", {}, "Dune", 1});
    const auto owls = add({"Owls", {}, "Owls", 1});
    add({"Hills", {}, "Hills", 1});
    exec(*db, "INSERT INTO \"followedSeries\" (\"name\", \"followedAt\") VALUES ('Dune', 0), ('Owls', 0)");
    // "Hills" has a series too but is not followed, so it stays out. A name narrows the scope to
    // one followed series.
    EXPECT_EQ(ids(Scope::following(), "", Sort::series), (std::vector<std::int64_t>{dune, owls}));
    EXPECT_EQ(ids(Scope::following("Owls")), std::vector<std::int64_t>{owls});
}

// The first screen of a large library comes from an index in its order, not from sorting every book: the plans of
// the library's own orderings use no temporary sort of all rows (ties of the index's column may be sorted as they
// come).
TEST_F(BookQueries, TheLibrarysOrderingsReadAnIndexInOrder) {
    for (int i = 0; i < 50; ++i) add({"Book " + std::to_string(i)});
    // Gives SQLite's planner statistics on the filled tables, so the plans below are chosen for
    // real row counts.
    exec(*db, "ANALYZE");
    for (const Sort sort : {Sort::title, Sort::author, Sort::recent}) {
        const auto statement = BookFilter{Scope::all(), {}, sort, Grouping::none, std::nullopt}.query(100).sql();
        auto plan = db->read([&](Connection& c) -> DbResult<std::string> {
            std::string details;
            // EXPLAIN QUERY PLAN returns the plan's steps as rows and does not run the query, but
            // the statement's arguments are still bound.
            auto status = c.forEachRow("EXPLAIN QUERY PLAN " + statement.text, statement.arguments,
                                       [&](const Row& row) -> DbResult<void> {
                                           details += row.get<std::string>("detail").value_or("") + "\n";
                                           return {};
                                       });
            if (!status) return std::unexpected(status.error());
            return details;
        });
        ASSERT_TRUE(plan) << plan.error().description();
        // SQLite words a sort of ties differently, as a sort of the last term or the right part of
        // the ORDER BY, so that step does not contain this text and is let through.
        EXPECT_EQ(plan->find("TEMP B-TREE FOR ORDER BY"), std::string::npos) << static_cast<int>(sort) << ":\n" << *plan;
    }
}
