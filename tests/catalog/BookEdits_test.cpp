/*
 * Checks how edits to book details change the catalog, from single field rules to large batches,
 * undo and redo. Tests import books through the store, apply a DetailsEdit to their ids, then read
 * the result back as Book rows or by direct SQL. An edit returns a receipt with the old values of
 * the changed books; undoing it returns another receipt, which redoes the edit when undone in
 * turn. In a DetailsEdit an unset field is left alone, while a set field holding an empty Text is
 * cleared.
 */
#include "Catalog/Stores/BookStore.hpp"
#include "CatalogTestSupport.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

using namespace catalogtest;
using tomery::metadata::BookAuthor;

namespace {

using Text = std::optional<std::string>;

// The number goes into the source id, path and title, so books with different numbers stay
// distinct; the source id is also the key by which the save helpers find the new row id. The
// extension is stored both on its own and in the path, and a test may change just one of them.
ManagedBook managedBook(int n, std::string extension = "epub") {
    ManagedBook b;
    b.sourceID = fmt::format("src-{}", n);
    b.files = {BookFileInfo{extension, fmt::format("/lib/book{}.{}", n, extension), FileStamp{1000, 2.5}, {}}};
    b.metadata.title = fmt::format("Book {}", n);
    b.metadata.authors = {BookAuthor("Jane Doe")};
    b.addedAt = 100;
    return b;
}

// Turns a value into text that can be compared and printed. Reals get an "r", so an integer 1 and
// a real 1.0 differ. Text over 60 bytes is shortened to its start, size and hash, which keeps
// failures readable while a change far into a long description still shows. The hash only has to
// agree within one run.
std::string cell(const DatabaseValue& v) {
    if (v.isNull()) return "NULL";
    if (auto i = v.integer()) return fmt::format("{}", *i);
    if (auto d = v.real()) return fmt::format("{}r", *d);
    if (auto s = v.text()) {
        if (s->size() <= 60) return fmt::format("'{}'", *s);
        return fmt::format("'{}…' ({} bytes, hash {:x})", s->substr(0, 20), s->size(), std::hash<std::string>{}(*s));
    }
    return "blob";
}

// The helpers report a failed call with a non-fatal check and hand back a fallback (-1, an empty
// Book, an empty receipt), so a test goes on to its own checks without reading a missing value.
class BookEditsTest : public BookStoreFixture {
protected:
    void SetUp() override {
        BookStoreFixture::SetUp();
        // A fatal failure in the base SetUp leaves only that function, so it has to be tested for
        // here before db is used.
        if (HasFatalFailure()) return;
        // An fts5vocab table of the "instance" kind has one row per token occurrence, which lets a
        // dump compare the index itself and not just the indexed text. A temp table exists only on
        // the connection that created it, so rows() also queries through the writing side.
        auto vocab = db->writeWithoutTransaction([](Connection& c) {
            return c.execute("CREATE VIRTUAL TABLE temp.\"booksVocab\" USING fts5vocab(main, \"booksFTS\", instance)");
        });
        ASSERT_TRUE(vocab) << vocab.error().description();
    }

    std::int64_t save(const ManagedBook& b) {
        auto saved = store->saveImported({b});
        EXPECT_TRUE(saved) << saved.error().description();
        return saved ? saved->at(b.sourceID) : -1;
    }
    // Saves all books in one call, after shape has had its turn at each. The ids come back in the
    // order the books were made, whatever order the store's map has.
    std::vector<std::int64_t> saveMany(int count, const std::function<void(ManagedBook&)>& shape = {}) {
        std::vector<ManagedBook> books;
        for (int i = 0; i < count; ++i) {
            books.push_back(managedBook(i));
            if (shape) shape(books.back());
        }
        auto saved = store->saveImported(books);
        EXPECT_TRUE(saved) << saved.error().description();
        std::vector<std::int64_t> ids;
        for (const auto& b : books) ids.push_back(saved ? saved->at(b.sourceID) : -1);
        return ids;
    }
    // The result has two layers: the outer one fails on a database error, the inner one is empty
    // when no such book exists.
    Book row(std::int64_t id) {
        auto b = store->book(id);
        EXPECT_TRUE(b && *b);
        return b && *b ? **b : Book{};
    }
    // Text comes back bare, without the quotes cell() adds; an SQL null reads as "NULL".
    std::string text(const std::string& sql, const Arguments& args = {}) {
        auto v = value(*db, sql, args);
        return v.text() ? *v.text() : cell(v);
    }
    std::string lastNameKey(std::int64_t id) {
        return text("SELECT \"authorLastNameSort\" FROM \"books\" WHERE \"id\" = ?", {id});
    }
    // Reads the spelling in the tag rows, not the book's own tagsText; the two may differ in
    // letter case. A set drops the order, so order has to be checked on tagsText.
    std::set<std::string> links(std::int64_t id) {
        std::set<std::string> names;
        auto rows = db->read([&](Connection& c) {
            return c.fetchAll("SELECT \"name\" FROM \"bookTags\" JOIN \"tags\" ON \"tags\".\"id\" = \"tagID\" WHERE "
                              "\"bookID\" = ?",
                              {id});
        });
        EXPECT_TRUE(rows);
        if (rows)
            for (const auto& r : *rows) names.insert(*r[0].text());
        return names;
    }
    EditReceipt edit(const std::vector<std::int64_t>& ids, const DetailsEdit& e) {
        auto r = store->edit(ids, e);
        EXPECT_TRUE(r) << r.error().description();
        return r.value_or(EditReceipt{});
    }
    EditReceipt undo(const EditReceipt& receipt) {
        auto r = store->undoEdit(receipt);
        EXPECT_TRUE(r) << r.error().description();
        return r.value_or(EditReceipt{});
    }

    // Every row of a query, one line per row.
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> lines;
        auto status = db->write([&](Connection& c) -> DbResult<void> {
            auto fetched = c.fetchAll(sql);
            if (!fetched) return std::unexpected(fetched.error());
            for (const auto& r : *fetched) {
                std::string line;
                for (std::size_t i = 0; i < r.size(); ++i) line += cell(r[i]) + "|";
                lines.push_back(std::move(line));
            }
            return {};
        });
        EXPECT_TRUE(status) << status.error().description();
        return lines;
    }
    // The catalog's book side: every column of "books" but the two that count rewrites of the file, the tag links
    // by name, and the full-text table with its whole index. `withTags` adds the "tags" rows, which an undo leaves
    // in place (tags without books stay).
    std::vector<std::string> dump(bool withTags) {
        std::string columns;
        for (const auto c : Book::columns)
            if (c != "detailsVersion" && c != "fileOutOfDate") columns += fmt::format("\"{}\", ", c);
        std::vector<std::string> all;
        // The title line shows which table the following lines belong to when a difference is
        // printed.
        const auto add = [&](const std::string& title, const std::string& sql) {
            all.push_back("-- " + title);
            for (auto& line : rows(sql)) all.push_back(std::move(line));
        };
        // Every query has a fixed order, because dumps are compared line by line. The last-name
        // key is named separately from the columns in Book::columns.
        add("books", "SELECT " + columns + "\"authorLastNameSort\" FROM \"books\" ORDER BY \"id\"");
        add("bookTags", "SELECT \"bookID\", \"tagID\", \"name\" FROM \"bookTags\" JOIN \"tags\" ON \"tags\".\"id\" = "
                        "\"tagID\" ORDER BY 1, 2");
        add("booksFTS", "SELECT rowid, * FROM \"booksFTS\" ORDER BY rowid");
        add("booksVocab", "SELECT * FROM temp.\"booksVocab\" ORDER BY 1, 2, 3, 4");
        // Only the row ids are compared here: which books have an entry, not what it says.
        add("summaryFTS", "SELECT rowid FROM \"summaryFTS\" ORDER BY rowid");
        if (withTags) add("tags", "SELECT \"id\", \"name\" FROM \"tags\" ORDER BY \"id\"");
        return all;
    }

};

// The lines of `actual` that differ from `expected`, for a readable failure.
std::string difference(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
    std::string out;
    // Compares by position and pads the shorter list with "(none)", so one inserted line makes the
    // lines after it show up as well.
    for (std::size_t i = 0; i < std::max(expected.size(), actual.size()); ++i) {
        const std::string e = i < expected.size() ? expected[i] : "(none)";
        const std::string a = i < actual.size() ? actual[i] : "(none)";
        if (e != a) out += fmt::format("line {}:\n  expected {}\n  actual   {}\n", i, e, a);
    }
    return out;
}

}  // namespace

TEST(DetailsEditTest, NormalizedTagsSplitTrimAndKeepTheFirstOfEachLetterCase) {
    // The second case splits into "a", "b", an empty piece, "c", "B" and a blank; blanks fall away
    // and "B" repeats "b", which leaves a, b, c. The third shows that letter case is also ignored
    // outside ASCII.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{"Fiction, fiction ,  SciFi"}, {"Fiction", "SciFi"}},
        {{" a ", "b,,c", "B", "\n"}, {"a", "b", "c"}},
        {{"Émile, émile, ÉMILE"}, {"Émile"}},
        {{}, {}},
    };
    for (const auto& [given, expected] : cases) EXPECT_EQ(normalizedTags(given), expected) << given.size();
}

TEST(DetailsEditTest, EqualityAndHashCoverEveryField) {
    DetailsEdit a;
    EXPECT_EQ(a, DetailsEdit{});
    DetailsEdit b;
    b.series = Text{};  // clear differs from leave
    EXPECT_NE(a, b);
    DetailsEdit c;
    // Setting an empty text is not the same edit as clearing the field, although both leave
    // nothing to read.
    c.series = Text{""};
    EXPECT_NE(b, c);
    DetailsEdit d;
    d.removeTags = {"x"};
    EXPECT_NE(a, d);
    EXPECT_EQ(std::hash<DetailsEdit>{}(b), std::hash<DetailsEdit>{}(DetailsEdit(b)));
    // The first two receipts are equal and collapse into one; the third differs only in the series
    // of its undo entry, cleared against empty text, and stays apart.
    std::unordered_set<EditReceipt> receipts{EditReceipt{{DetailsUndo{1, b, "k"}}}, EditReceipt{{DetailsUndo{1, b, "k"}}},
                                             EditReceipt{{DetailsUndo{1, c, "k"}}}};
    EXPECT_EQ(receipts.size(), 2u);
    // The ids follow the order of the changes and are not sorted.
    EXPECT_EQ((EditReceipt{{DetailsUndo{4, a, {}}, DetailsUndo{2, a, {}}}}.bookIDs()), (std::vector<std::int64_t>{4, 2}));
    EXPECT_EQ(DetailsEdit::defaultSortName("Jane Mary Doe"), "Doe, Jane Mary");
}

TEST_F(BookEditsTest, FieldRulesForOneBook) {
    struct Case {
        const char* name;
        std::function<void(ManagedBook&)> shape;
        std::function<void(DetailsEdit&)> edit;
        std::function<void(const Book&, std::int64_t id)> check;
        // False means the edit must leave no trace: no entry in the receipt and no step of the
        // generation.
        bool changes = true;
    };
    const std::vector<Case> cases = {
        {"blank title changes nothing", {}, [](DetailsEdit& e) { e.title = "  \n "; },
         [&](const Book& b, auto) { EXPECT_EQ(b.title, "Book 0"); }, false},
        {"same values change nothing", {},
         [](DetailsEdit& e) {
             // Values are trimmed before they are compared, and clearing an absent publisher or an
             // empty tag list is no change either.
             e.title = " Book 0 ";
             e.authors = std::vector<std::string>{"Jane Doe "};
             e.publisher = Text{};
             e.tags = std::vector<std::string>{};
         },
         [&](const Book& b, auto) { EXPECT_EQ(b.detailsVersion, 0); }, false},
        {"title with articles ignored", {}, [](DetailsEdit& e) { e.title = " The Quiet Harbour\n"; },
         [&](const Book& b, auto) {
             EXPECT_EQ(b.title, "The Quiet Harbour");
             // The leading article is dropped from the sort title under the default settings;
             // SortKeysFollowTheSettings covers the other choice.
             EXPECT_EQ(b.sortTitle, "quiet harbour");
         }},
        {"isbn of a managed EPUB", {}, [](DetailsEdit& e) { e.isbn = Text{"978-1"}; },
         [&](const Book& b, auto) {
             EXPECT_EQ(b.isbn, "978-1");
             // Changing the details of a managed EPUB marks its file as out of date.
             EXPECT_TRUE(b.fileOutOfDate);
             EXPECT_EQ(b.detailsVersion, 1);
         }},
        {"isbn of a managed PDF", [](ManagedBook& m) { m.files[0].path = "/lib/x.PDF"; m.fileOutOfDate = true; },
         [](DetailsEdit& e) { e.isbn = Text{"978-1"}; },
         [&](const Book& b, auto) {
             // Only the path was changed to end in ".PDF"; the file's extension field still says
             // "epub". So the path decides, in any letter case, and an edit clears a flag that was
             // set before.
             EXPECT_FALSE(b.fileOutOfDate);
             EXPECT_EQ(b.detailsVersion, 1);
         }},
        {"new first author drops the sort name",
         [](ManagedBook& m) { m.metadata.authors = {BookAuthor("Jane Doe", "Dough, J.")}; },
         [](DetailsEdit& e) { e.authors = std::vector<std::string>{" John Smith", ""}; },
         [&](const Book& b, std::int64_t id) {
             EXPECT_EQ(b.author, "John Smith");
             // The stored sort name belonged to Jane Doe, so a new first author drops it and both
             // sort keys are made from "John Smith". The blank second name is discarded.
             EXPECT_EQ(b.authorSortName, std::nullopt);
             EXPECT_EQ(lastNameKey(id), "smith, john");
             EXPECT_EQ(b.authorSort, "smith, john");
         }},
        {"same first author keeps the sort name",
         [](ManagedBook& m) { m.metadata.authors = {BookAuthor("Jane Doe", "Dough, J.")}; },
         [](DetailsEdit& e) { e.authors = std::vector<std::string>{"Jane Doe", "Ann Other"}; },
         [&](const Book& b, std::int64_t id) {
             EXPECT_EQ(b.author, "Jane Doe & Ann Other");
             // Adding a second author leaves the first in place, so the sort name stays and still
             // feeds the last-name key.
             EXPECT_EQ(b.authorSortName, "Dough, J.");
             EXPECT_EQ(lastNameKey(id), "dough, j.");
         }},
        {"automatic sort name is not stored", {}, [](DetailsEdit& e) { e.authorSortName = Text{" Doe, Jane"}; },
         [&](const Book& b, std::int64_t id) {
             // Once trimmed, the typed name equals the one made from "Jane Doe", so the column
             // stays null and the edit counts as no change.
             EXPECT_EQ(b.authorSortName, std::nullopt);
             EXPECT_EQ(lastNameKey(id), "doe, jane");
         }, false},
        {"sort name without authors", {},
         [](DetailsEdit& e) {
             e.authors = std::vector<std::string>{};
             e.authorSortName = Text{"Doe, Jane"};
         },
         [&](const Book& b, std::int64_t id) {
             EXPECT_EQ(b.author, "");
             // With no authors there is no automatic name to match, so the typed one is stored,
             // but the last-name key stays empty.
             EXPECT_EQ(b.authorSortName, "Doe, Jane");
             EXPECT_EQ(lastNameKey(id), "");
         }},
        {"clearing the series clears its number",
         [](ManagedBook& m) {
             m.metadata.seriesName = "Saga";
             m.metadata.seriesIndex = 2;
         },
         [](DetailsEdit& e) { e.series = Text{" "}; },
         [&](const Book& b, auto) {
             // A blank series counts as cleared, and its number goes with it because a number is
             // not kept without a series.
             EXPECT_EQ(b.seriesName, std::nullopt);
             EXPECT_EQ(b.seriesIndex, std::nullopt);
         }},
        {"a number without a series is not stored", {}, [](DetailsEdit& e) { e.seriesIndex = std::optional<double>(3); },
         [&](const Book& b, auto) { EXPECT_EQ(b.seriesIndex, std::nullopt); }, false},
        {"series and number", {},
         [](DetailsEdit& e) {
             e.series = Text{"Saga"};
             e.seriesIndex = std::optional<double>(1.5);
         },
         [&](const Book& b, auto) {
             EXPECT_EQ(b.seriesName, "Saga");
             EXPECT_EQ(b.seriesIndex, 1.5);
         }},
        {"clearing and blanking plain texts",
         [](ManagedBook& m) {
             m.metadata.publisher = "Pub";
             m.metadata.language = "en";
         },
         [](DetailsEdit& e) {
             e.publisher = Text{};
             // Text of nothing but white space clears the field, just as an empty Text does.
             e.language = Text{" \t"};
             e.summary = Text{" About it. "};
             e.published = Text{};  // already absent
         },
         [&](const Book& b, auto) {
             EXPECT_EQ(b.publisher, std::nullopt);
             EXPECT_EQ(b.language, std::nullopt);
             EXPECT_EQ(b.summary, "About it.");
         }},
        {"tag list, additions and removals",
         [](ManagedBook& m) { m.metadata.tags = {"Old"}; },
         [](DetailsEdit& e) {
             // The list becomes Fiction, SciFi; "scifi" is already there, so just Sea is added;
             // then "FICTION" removes Fiction regardless of case. That leaves "SciFi, Sea".
             e.tags = std::vector<std::string>{"Fiction, fiction ,  SciFi"};
             e.addTags = {"scifi", "Sea"};
             e.removeTags = {"FICTION"};
         },
         [&](const Book& b, std::int64_t id) {
             EXPECT_EQ(b.tagsText, "SciFi, Sea");
             EXPECT_EQ(links(id), (std::set<std::string>{"SciFi", "Sea"}));
         }},
        {"a change of letter case keeps the links",
         [](ManagedBook& m) { m.metadata.tags = {"fiction", "lake"}; },
         [](DetailsEdit& e) { e.tags = std::vector<std::string>{"Fiction", "lake"}; },
         [&](const Book& b, std::int64_t id) {
             // The book shows the new spelling, while its link still leads to the existing tag row
             // named "fiction".
             EXPECT_EQ(b.tagsText, "Fiction, lake");
             EXPECT_EQ(links(id), (std::set<std::string>{"fiction", "lake"}));
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManagedBook m = managedBook(n++);
        // The running number keeps source ids and paths apart; the title is the same for all, so a
        // check can expect "Book 0" wherever its case stands in the list.
        m.metadata.title = "Book 0";
        if (c.shape) c.shape(m);
        const auto id = save(m);
        DetailsEdit e;
        c.edit(e);
        // Read after the save, so that the comparison below counts only the edit.
        const auto before = store->edits()->generation();
        const auto receipt = edit({id}, e);
        EXPECT_EQ(receipt.changes.size(), c.changes ? 1u : 0u);
        EXPECT_EQ(store->edits()->generation(), before + (c.changes ? 1 : 0));
        c.check(row(id), id);
    }
}

TEST_F(BookEditsTest, SortKeysFollowTheSettings) {
    // Set before the save and the edit, so both work under these settings.
    exec(*db, "INSERT INTO \"settings\"(\"key\", \"value\") VALUES ('authorSort', 'asWritten'), ('titleArticles', '0')");
    const auto id = save(managedBook(1));
    DetailsEdit e;
    e.title = "The Quiet Harbour";
    e.authors = std::vector<std::string>{"John Smith", "Émile Zola"};
    edit({id}, e);
    const Book b = row(id);
    EXPECT_EQ(b.sortTitle, "the quiet harbour");
    // "asWritten" keeps the names in their written order and joins all of them, in lower case and
    // without accents. The last-name key ignores this setting and uses the first author alone.
    EXPECT_EQ(b.authorSort, "john smith & emile zola");
    EXPECT_EQ(lastNameKey(id), "smith, john");
}

TEST_F(BookEditsTest, UndoAndRedoRestoreTheCatalogExactly) {
    // Rows as imports leave them: untrimmed texts, a tag holding a comma, tags differing in case, an automatic
    // sort name, a last-name key not made from the name, a number without a series, an empty title, long and
    // short descriptions.
    std::vector<ManagedBook> books;
    for (int i = 0; i < 6; ++i) books.push_back(managedBook(i));
    books[0].metadata.title = "  Spaced Title \n";
    books[0].metadata.tags = {"x,y", "Sea", "sea"};
    books[0].metadata.authors = {BookAuthor("Jane Doe", "Doe, Jane"), BookAuthor(" Ann  Other")};
    books[1].metadata.title = "";
    books[1].metadata.seriesIndex = 4;
    books[1].metadata.publisher = " Pub ";
    books[2].metadata.summary = std::string(25'000, 'w') + " harbour";
    books[2].metadata.seriesName = "Saga";
    books[2].metadata.seriesIndex = 1;
    books[3].metadata.summary = "A short tale of the sea.";
    books[3].metadata.authors = {};
    books[4].files[0].path = "/lib/plain.pdf";
    books[5].metadata.tags = {"Fiction"};
    std::vector<std::int64_t> ids;
    for (const auto& b : books) ids.push_back(save(b));
    // Written past the store, so neither key can be worked out again from "Jane Doe"; an undo has
    // to bring back the recorded last-name key.
    exec(*db, "UPDATE \"books\" SET \"authorLastNameSort\" = 'custom key', \"authorSort\" = 'custom key' WHERE \"id\" = ?", {ids[1]});
    // This book stays in every dump, so a change to it by an edit would show up there as well as
    // in the receipt.
    exec(*db, "UPDATE \"books\" SET \"deletedAt\" = 5 WHERE \"id\" = ?", {ids[5]});

    // The edits build on each other: each round ends with its edit redone, and the next starts
    // from that state. Reordering them changes what they test, for example the series cleared in
    // the second and set again in the third.
    std::vector<std::pair<const char*, DetailsEdit>> edits;
    {
        DetailsEdit e;
        e.title = "New Title";
        e.authors = std::vector<std::string>{"John Smith"};
        e.addTags = {"Added", "SEA"};
        e.removeTags = {"x,y"};
        edits.emplace_back("title, authors and tags", e);
    }
    {
        DetailsEdit e;
        e.series = Text{};
        e.summary = Text{"Now short."};
        e.publisher = Text{"House"};
        e.tags = std::vector<std::string>{};
        edits.emplace_back("clear series and tags, short summary", e);
    }
    {
        DetailsEdit e;
        e.authorSortName = Text{"Zed, A."};
        e.series = Text{"Other Saga"};
        e.seriesIndex = std::optional<double>(7);
        // Replaces the short description from the edit before with a long one, so undo and redo
        // cross between short and long in both directions.
        e.summary = Text{std::string(30'000, 'q')};
        e.language = Text{"fr"};
        e.isbn = Text{"123"};
        e.published = Text{"2001"};
        edits.emplace_back("sort name, series, long summary", e);
    }
    {
        DetailsEdit e;
        e.authors = std::vector<std::string>{};
        e.title = "Émile";
        // Splits at the commas into Sea, SEA, x, y and keeps Sea, x, y.
        e.tags = std::vector<std::string>{"Sea, SEA, x,y"};
        edits.emplace_back("no authors, tags renormalised", e);
    }

    for (const auto& [name, e] : edits) {
        SCOPED_TRACE(name);
        // Left without the tag rows, because tags the edit creates remain after its undo.
        const auto before = dump(false);
        const auto receipt = edit(ids, e);
        EXPECT_FALSE(receipt.empty());
        for (const auto& change : receipt.changes) EXPECT_NE(change.id, ids[5]);  // in Recently Deleted
        // Includes the tag rows: the redo must end with the same tags under the same ids as the
        // first edit, without adding new ones.
        const auto after = dump(true);
        const auto redo = undo(receipt);
        EXPECT_EQ(redo.bookIDs(), receipt.bookIDs());
        const auto undone = dump(false);
        // Comparing inside EXPECT_TRUE prints just the differing lines, not both dumps in full.
        EXPECT_TRUE(undone == before) << difference(before, undone);
        const auto again = undo(redo);
        const auto redone = dump(true);
        EXPECT_TRUE(redone == after) << difference(after, redone);
        // Undoing the redo has to record the same old values again, so the chain of undo and redo
        // can go on without drifting.
        EXPECT_EQ(again, receipt);
    }
}

TEST_F(BookEditsTest, UndoEntriesRecordWhatTheyPutBack) {
    const auto id = save(managedBook(1));
    exec(*db, "UPDATE \"books\" SET \"authorLastNameSort\" = 'custom key', \"authorSort\" = 'custom key' WHERE \"id\" = ?", {id});
    DetailsEdit e;
    e.authors = std::vector<std::string>{"John Smith"};
    e.publisher = Text{"House"};
    // The unknown id is passed over without an error and gets no entry in the receipt.
    const auto receipt = edit({id, 999'999}, e);
    ASSERT_EQ(receipt.changes.size(), 1u);
    // The entry names the fields whose old values have to come back, not those that were typed.
    // The sort name is among them, recorded as cleared, although the edit never set it, because a
    // new first author affects it. An empty publisher puts back its absence.
    DetailsEdit expected;
    expected.authors = std::vector<std::string>{"Jane Doe"};
    expected.authorSortName = Text{};
    expected.publisher = Text{};
    EXPECT_EQ(receipt.changes[0], (DetailsUndo{id, expected, "custom key"}));
    undo(receipt);
    // A key rebuilt from the name would be "doe, jane"; the recorded one is restored instead.
    EXPECT_EQ(lastNameKey(id), "custom key");
    EXPECT_EQ(row(id).author, "Jane Doe");
}

TEST_F(BookEditsTest, ChunksOfTwoHundredWithProgressAndTwoBumps) {
    const auto ids = saveMany(450);
    DetailsEdit e;
    e.publisher = Text{"House"};
    std::vector<std::int64_t> reported;
    const auto before = store->edits()->generation();
    // The callback gets the running total of books handled, not the size of the last chunk, hence
    // the subtraction below.
    auto receipt = store->edit(ids, e, [&](std::int64_t handled, auto) { reported.push_back(handled); });
    ASSERT_TRUE(receipt) << receipt.error().description();
    EXPECT_EQ(receipt->bookIDs(), ids);
    // With at most 200 books in a chunk, 450 books need at least three.
    ASSERT_GE(reported.size(), 3u);
    EXPECT_EQ(reported.back(), 450);
    for (std::size_t i = 0; i < reported.size(); ++i) EXPECT_LE(reported[i] - (i ? reported[i - 1] : 0), 200);
    // The generation rises by two for the whole call, not once per chunk; an edit of a single book
    // raises it by one.
    EXPECT_EQ(store->edits()->generation(), before + 2);
}

TEST_F(BookEditsTest, DescriptionsUpToTheIndexLimitShortenChunks) {
    // Twenty-six of these make 260,000 characters and still fit, the twenty-seventh brings the sum
    // to 270,000 and ends the chunk. Sixty books thus take at least three chunks, even though the
    // edit touches only the title and the count is far below 200.
    const auto shortIDs = saveMany(60, [](ManagedBook& b) { b.metadata.summary = std::string(10'000, 's'); });
    DetailsEdit e;
    e.title = "Renamed";
    std::vector<std::int64_t> reported;
    auto receipt = store->edit(shortIDs, e, [&](std::int64_t handled, auto) { reported.push_back(handled); });
    ASSERT_TRUE(receipt) << receipt.error().description();
    EXPECT_EQ(receipt->changes.size(), 60u);
    ASSERT_GE(reported.size(), 3u);  // 27 descriptions of 10,000 characters pass 262,144
    for (std::size_t i = 0; i < reported.size(); ++i) EXPECT_LE(reported[i] - (i ? reported[i - 1] : 0), 27);
}

TEST_F(BookEditsTest, AFailingChunkKeepsTheChunksBeforeIt) {
    const auto ids = saveMany(450);
    // Makes the update of the last book fail inside the database, after earlier chunks have been
    // written.
    exec(*db, fmt::format("CREATE TRIGGER \"failOnLast\" BEFORE UPDATE OF \"publisher\" ON \"books\" WHEN new.\"id\" = "
                          "{} BEGIN SELECT RAISE(ABORT, 'injected failure'); END",
                          ids.back()));
    DetailsEdit e;
    e.publisher = Text{"House"};
    std::int64_t committed = 0;
    auto receipt = store->edit(ids, e, [&](std::int64_t handled, auto) { committed = handled; });
    ASSERT_FALSE(receipt);
    EXPECT_NE(receipt.error().message.find("injected failure"), std::string::npos);
    // Chunks before the failing one stay written: 450 less at most 200 leaves at least 250.
    EXPECT_GE(committed, 250);  // the failing chunk holds at most 200 entries
    // The last reported total must match the rows really changed, so the failing chunk has left
    // none of its books half done.
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"books\" WHERE \"publisher\" = 'House'"), committed);
    // The ids rise in import order, so this shows that the changed books are exactly the first
    // ones given.
    EXPECT_EQ(integer(*db, fmt::format("SELECT count(*) FROM \"books\" WHERE \"publisher\" = 'House' AND \"id\" <= {}",
                                       ids[committed - 1])),
              committed);
}

TEST_F(BookEditsTest, AStopBetweenChunksReturnsWhatCommitted) {
    const auto ids = saveMany(450);
    DetailsEdit e;
    e.addTags = {"Stopped"};
    std::stop_source stop;
    std::int64_t committed = 0;
    // The stop is requested from inside the progress callback, so it takes effect after the first
    // chunk. The call still succeeds and returns a receipt for what was written.
    auto receipt = store->edit(
        ids, e,
        [&](std::int64_t handled, auto) {
            committed = handled;
            stop.request_stop();
        },
        stop.get_token());
    ASSERT_TRUE(receipt) << receipt.error().description();
    // Ends the test if nothing was written, since the checks below use this count as a range.
    ASSERT_GT(committed, 0);
    EXPECT_LE(committed, 200);
    EXPECT_EQ(receipt->bookIDs(), std::vector<std::int64_t>(ids.begin(), ids.begin() + committed));
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"books\" WHERE \"tagsText\" = 'Stopped'"), committed);

    // A partial receipt is enough to undo exactly the books that were changed.
    auto redo = store->undoEdit(*receipt);
    ASSERT_TRUE(redo);
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"books\" WHERE \"tagsText\" = 'Stopped'"), 0);
    // The links are gone; the "Stopped" tag row itself may remain.
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"bookTags\""), 0);

    // Already stopped: nothing is read or written.
    auto none = store->edit(ids, e, {}, stop.get_token());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // The edit raised the version to 1 and the undo to 2; a 3 would mean the stopped call had
    // still written something.
    EXPECT_EQ(integer(*db, "SELECT max(\"detailsVersion\") FROM \"books\""), 2);
}

TEST_F(BookEditsTest, DeletedAndUnknownBooksAreSkipped) {
    const auto kept = save(managedBook(1));
    const auto deleted = save(managedBook(2));
    const auto missing = save(managedBook(3));
    exec(*db, "UPDATE \"books\" SET \"deletedAt\" = 1 WHERE \"id\" = ?", {deleted});
    exec(*db, "UPDATE \"books\" SET \"isMissing\" = 1 WHERE \"id\" = ?", {missing});
    DetailsEdit e;
    e.title = "Edited";
    // Covers an unknown id, a deleted book, one whose file is missing and one given twice. The
    // receipt follows the order in which ids first appear, and a missing file does not keep a book
    // from being edited.
    const auto receipt = edit({424242, deleted, kept, missing, kept}, e);
    EXPECT_EQ(receipt.bookIDs(), (std::vector<std::int64_t>{kept, missing}));
    EXPECT_EQ(row(deleted).title, "Book 2");
    EXPECT_EQ(row(kept).detailsVersion, 1);  // given twice, changed once
}
