/*
 * Checks how catalog rows become record values and how those values are presented. Most of the
 * work is on decoding: Book and Job rows go through fetches by column name, while BookRow is read
 * both that way and in place from the running statement, and the two readings must agree on
 * results and on errors. One bad row fails the whole fetch. The later tests need no database and
 * cover text splitting, summary shortening and enumeration codes.
 */
#include "Catalog/Records/Book.hpp"
#include "Catalog/Records/BookFileInfo.hpp"
#include "Catalog/Records/BookRow.hpp"
#include "Catalog/Records/Job.hpp"
#include "Catalog/Records/LibraryRoot.hpp"
#include "CatalogTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using namespace catalogtest;

namespace {

// Gives a fresh in-memory catalog whose one book gets id 1, on which the tests rely. Columns that
// are not listed stay NULL or at their defaults, which the checks for absent fields use. The codes
// 1 and 2 for coverState and readState stand for ready and read.
std::shared_ptr<DatabaseQueue> catalogWithBook() {
    auto db = TomeryDatabase::inMemory().value();
    script(*db, R"sql(
INSERT INTO "books" ("path", "fileSize", "fileModified", "title", "sortTitle", "author", "authorSort", "seriesName",
  "seriesIndex", "summary", "tagsText", "coverState", "addedAt", "isManaged", "readState", "authorSortName", "asin")
VALUES ('/l/dune.epub', 2048, 10.5, 'Dune', 'dune', 'Frank Herbert', 'herbert, frank', 'Dune', 1.5, 'Spice.',
  'sf, classic', 1, 20.25, 1, 2, 'Herbert, Frank', 'B000000001');
)sql");
    return db;
}

template <class Record>
DbResult<std::vector<Record>> fetch(DatabaseWriter& db, const std::string& sql) {
    // Decodes each row of the statement as a Record, giving either all records or the first error.
    return db.read([&](Connection& c) { return c.fetchRecords<Record>(sql); });
}

// The rows of a statement read in place from it, as a list's fetch reads them.
DbResult<std::vector<BookRow>> fetchInPlace(DatabaseWriter& db, const std::string& sql) {
    return db.read([&](Connection& c) -> DbResult<std::vector<BookRow>> {
        std::vector<BookRow> rows;
        std::optional<BookRow::Reader> reader;
        auto status = c.forEachStep(sql, {}, [&](const Statement& statement) -> DbResult<void> {
            // The reader is made at the first row from the statement's columns and then reused, so
            // a statement without rows never makes one.
            if (!reader) reader.emplace(*statement.columns());
            auto row = reader->read(statement);
            // Returning the error from the callback ends the walk, and the rows gathered so far
            // are dropped, as in the other reading.
            if (!row) return std::unexpected(row.error());
            rows.push_back(std::move(*row));
            return {};
        });
        if (!status) return std::unexpected(status.error());
        return rows;
    });
}

// n counts pieces, not bytes or characters: a piece of two code points repeated 500 times holds
// 1000 code points.
std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

}  // namespace

TEST(Records, BookDecodesEveryColumnByNameAndLeavesNullFieldsAbsent) {
    auto db = catalogWithBook();
    auto book = db->read([](Connection& c) { return Book::fetchOne(c, 1); });
    // The read can fail or find no row; error() may be called in the first case only, so the
    // message asks which one it was.
    ASSERT_TRUE(book && *book) << (book ? "no row" : book.error().description());
    const Book& b = **book;
    EXPECT_EQ(b.path, "/l/dune.epub");
    EXPECT_EQ(b.fileSize, 2048);
    EXPECT_EQ(b.fileModified, 10.5);
    EXPECT_EQ(b.author, "Frank Herbert");
    EXPECT_EQ(b.seriesIndex, 1.5);
    EXPECT_EQ(b.coverState, CoverState::ready);
    EXPECT_EQ(b.readState, ReadState::read);
    EXPECT_TRUE(b.isManaged);
    EXPECT_FALSE(b.isMissing);
    EXPECT_EQ(b.authorSortName, "Herbert, Frank");
    EXPECT_EQ(b.asin, "B000000001");
    EXPECT_EQ(b.publisher, std::nullopt);
    EXPECT_EQ(b.deletedAt, std::nullopt);
    EXPECT_EQ(b.sourceID, std::nullopt);
    EXPECT_EQ(b.tags(), (std::vector<std::string>{"sf", "classic"}));

    exec(*db, "UPDATE \"books\" SET \"title\" = 'Dune Messiah'");
    auto edited = db->read([](Connection& c) { return Book::fetchOne(c, 1); });
    // Identity and equality are separate: the id still matches after the edit, while == compares
    // the contents too.
    EXPECT_EQ(edited.value()->id, b.id);
    EXPECT_NE(*edited.value(), b) << "same id, different title: different values";

    EXPECT_EQ(std::hash<Book>{}(b), std::hash<Book>{}(Book(b)));
    // Hashes of unequal values may collide in general; here the difference shows that the title
    // takes part in the hash.
    EXPECT_NE(std::hash<Book>{}(b), std::hash<Book>{}(*edited.value()));
    // -0.0 and 0.0 compare equal but have different bits, so a hash over the raw bits would break
    // the rule that equal values have equal hashes.
    Book negativeZero = b;
    negativeZero.fileModified = -0.0;
    Book zero = b;
    zero.fileModified = 0.0;
    EXPECT_EQ(negativeZero, zero);
    EXPECT_EQ(std::hash<Book>{}(negativeZero), std::hash<Book>{}(zero));

    auto rows = db->read([](Connection& c) { return BookRow::fetchAll(c, "WHERE \"deletedAt\" IS NULL ORDER BY \"sortTitle\""); });
    ASSERT_EQ(rows.value().size(), 1u);
    EXPECT_EQ(rows->front().title, "Dune Messiah");
    EXPECT_EQ(rows->front().fileSize, 2048);
    // The short row leaves out the summary, which can be long, so lists do not load it.
    EXPECT_EQ(BookRow::selection().find("summary"), std::string::npos);

    exec(*db, "INSERT INTO \"libraryRoots\" VALUES ('/l')");
    EXPECT_EQ(db->read([](Connection& c) { return LibraryRoot::fetchAll(c); }).value(),
              std::vector<LibraryRoot>{LibraryRoot{"/l"}});
    exec(*db, "INSERT INTO \"bookFiles\" (\"bookID\", \"format\", \"path\", \"size\", \"modified\") VALUES (1, 'epub', '/l/dune.epub', 2048, 10.5)");
    auto files = fetch<BookFileInfo>(*db, "SELECT \"format\", \"path\", \"size\", \"modified\", \"sourceHash\" FROM \"bookFiles\"");
    EXPECT_EQ(files.value(), (std::vector<BookFileInfo>{{"epub", "/l/dune.epub", {2048, 10.5}, std::nullopt}}));
}

TEST(Records, AnUnknownCodeOrANullRequiredColumnFailsTheWholeFetch) {
    // A hand-written selection of every Book column, with two of them replaced.
    auto selection = [](std::string title, std::string coverState) {
        std::string sql = "SELECT ";
        for (auto column : Book::columns) {
            std::string name(column);
            std::string expression = "\"" + name + "\"";
            if (name == "title") expression = title + " AS \"title\"";
            if (name == "coverState") expression = coverState + " AS \"coverState\"";
            // "SELECT " is 7 characters long, so a longer text means that a column is already
            // there and a comma is due.
            sql += (sql.size() > 7 ? ", " : "") + expression;
        }
        return sql + " FROM \"books\" ORDER BY \"id\"";
    };
    // The damage runs before the fetch and may be empty. The query then has to fail with the
    // expected kind.
    struct Case {
        const char* name;
        const char* damage;  // stored as a damaged catalog would hold it
        std::string bookQuery;  // empty: fetch jobs
        DatabaseError::Kind expected;
    };
    // The damaged rows come second, after a good one, so a fetch that returned the rows before the
    // error would be caught. A NULL in a required column is reported as missingColumn and an
    // unknown code as dataCorruption. When one row has both, the code is reported, so the order of
    // the checks inside the decoding matters.
    const std::vector<Case> cases = {
        {"coverState 3", "UPDATE \"books\" SET \"coverState\" = 3 WHERE \"id\" = 2", Book::selection() + " ORDER BY \"id\"",
         DatabaseError::Kind::dataCorruption},
        {"readState -1", "UPDATE \"books\" SET \"readState\" = -1 WHERE \"id\" = 2", Book::selection() + " ORDER BY \"id\"",
         DatabaseError::Kind::dataCorruption},
        {"jobs state 4 after a good row",
         "INSERT INTO \"jobs\" (\"title\", \"state\", \"startedAt\") VALUES ('ok', 1, 0), ('bad', 4, 0)", "",
         DatabaseError::Kind::dataCorruption},
        {"NULL in a required column", "", selection("NULL", "\"coverState\""), DatabaseError::Kind::missingColumn},
        {"a NULL title and an unknown code: the code wins", "", selection("NULL", "9"), DatabaseError::Kind::dataCorruption},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = catalogWithBook();
        // The second book gets id 2, the row the damage statements aim at.
        exec(*db, "INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", \"author\", "
                  "\"authorSort\", \"addedAt\") VALUES ('/l/b', 1, 0, 'B', 'b', '', '', 0)");
        if (*c.damage) script(*db, c.damage);
        // Starts out as success and takes the error of whichever fetch was made, so the checks
        // below serve jobs and books alike.
        DbResult<void> result;
        if (c.bookQuery.empty()) {
            auto jobs = db->read([](Connection& conn) { return Job::fetchAll(conn, "ORDER BY \"id\""); });
            if (!jobs) result = std::unexpected(jobs.error());
        } else {
            auto books = fetch<Book>(*db, c.bookQuery);
            if (!books) result = std::unexpected(books.error());
        }
        ASSERT_FALSE(result) << "no row of the fetch may come back";
        EXPECT_EQ(result.error().kind, c.expected) << result.error().message;
    }
}

TEST(Records, BookRowsReadInTheirOwnOrderRefuseWhatTheNamedReadingRefuses) {
    // BookRow's columns in their order, some replaced by an expression (or left out when it is empty), or all of
    // them in reverse order.
    enum class Order { own, reversed };
    // An entry in the map replaces the column by an expression under the same name, and an empty
    // entry leaves the column out. Names are kept in both orders, so a reader has to find columns
    // by name when they are not where it expects them.
    auto selection = [](std::map<std::string, std::string> replaced, Order order = Order::own) {
        std::vector<std::string> parts;
        for (auto column : BookRow::columns) {
            const std::string name(column);
            const auto found = replaced.find(name);
            if (found == replaced.end())
                parts.push_back("\"" + name + "\"");
            else if (!found->second.empty())
                parts.push_back(found->second + " AS \"" + name + "\"");
        }
        if (order == Order::reversed) std::ranges::reverse(parts);
        std::string sql = "SELECT ";
        for (std::size_t i = 0; i < parts.size(); ++i) sql += (i ? ", " : "") + parts[i];
        return sql + " FROM \"books\" ORDER BY \"id\"";
    };
    struct Case {
        const char* name;
        std::string sql;
        std::optional<DatabaseError::Kind> expected;  // none: decodes as the plain selection does
    };
    // Values are not converted between types: text for a size, 1.5 for an id and 7 for a title are
    // all corrupt. A column left out and a NULL in a required one both count as missing. Reversing
    // the columns must change nothing.
    const std::vector<Case> cases = {
        {"the plain selection", BookRow::selection() + " ORDER BY \"id\"", std::nullopt},
        {"reversed columns", selection({}, Order::reversed), std::nullopt},
        {"a missing column", selection({{"publisher", ""}}), DatabaseError::Kind::missingColumn},
        {"a NULL title", selection({{"title", "NULL"}}), DatabaseError::Kind::missingColumn},
        {"text for the file size", selection({{"fileSize", "'big'"}}), DatabaseError::Kind::dataCorruption},
        {"a real for the id", selection({{"id", "1.5"}}), DatabaseError::Kind::dataCorruption},
        {"a number for the title", selection({{"title", "7"}}), DatabaseError::Kind::dataCorruption},
        {"an unknown read state", selection({{"readState", "7"}}), DatabaseError::Kind::dataCorruption},
        {"a NULL title and an unknown cover code", selection({{"title", "NULL"}, {"coverState", "9"}}),
         DatabaseError::Kind::dataCorruption},
    };
    auto db = catalogWithBook();
    // The plain selection read from rows is the yardstick for both readings; the three checks
    // below make sure that it is right itself.
    const auto expected = fetch<BookRow>(*db, BookRow::selection() + " ORDER BY \"id\"").value();
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(expected.front().seriesIndex, 1.5);
    EXPECT_EQ(expected.front().coverState, CoverState::ready);
    EXPECT_EQ(expected.front().readState, ReadState::read);
    // Both readings: records decoded from Rows, and rows read in place from the statement.
    const std::vector<std::pair<const char*, DbResult<std::vector<BookRow>> (*)(DatabaseWriter&, const std::string&)>>
        readings = {{"from rows", &fetch<BookRow>}, {"in place", &fetchInPlace}};
    for (const auto& [reading, read] : readings) {
        SCOPED_TRACE(reading);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Both readings have the same signature and are called through a function pointer, so
            // each case runs through one and then the other.
            auto rows = read(*db, c.sql);
            if (!c.expected) {
                EXPECT_EQ(rows.value(), expected);
                continue;
            }
            ASSERT_FALSE(rows) << "no row may come back";
            EXPECT_EQ(rows.error().kind, *c.expected) << rows.error().message;
        }
    }

    // A whole number where a real is kept, NULLs where the fields are optional.
    exec(*db, "UPDATE \"books\" SET \"seriesIndex\" = 2, \"seriesName\" = NULL, \"addedAt\" = 30");
    for (const auto& [reading, read] : readings) {
        SCOPED_TRACE(reading);
        // auto copies the row out of the temporary result; a reference would dangle after this
        // statement.
        auto row = read(*db, BookRow::selection()).value().front();
        EXPECT_EQ(row.seriesIndex, 2.0);
        EXPECT_EQ(row.seriesName, std::nullopt);
        EXPECT_EQ(row.publisher, std::nullopt);
        EXPECT_EQ(row.addedAt, 30.0);
        EXPECT_TRUE(row.isManaged);
    }
}

TEST(Records, TagsAndAuthorsSplitAtTheirSeparatorsOnly) {
    struct Case {
        std::string text;
        std::vector<std::string> tags;
        std::vector<std::string> authors;
    };
    // Tags split at a comma with a space and authors at an ampersand with a space on both sides,
    // so "a,b" and "Ann&Bob" stay whole. Empty text gives an empty list, but an empty piece
    // between two separators is kept: "a, , b" makes three tags.
    const std::vector<Case> cases = {
        {"", {}, {}},
        {"a, b", {"a", "b"}, {"a, b"}},
        {"a,b", {"a,b"}, {"a,b"}},
        {"a, , b", {"a", "", "b"}, {"a, , b"}},
        {"Ann & Bob", {"Ann & Bob"}, {"Ann", "Bob"}},
        {"Ann&Bob", {"Ann&Bob"}, {"Ann&Bob"}},
    };
    for (const auto& c : cases) {
        Book b;
        b.tagsText = c.text;
        b.author = c.text;
        EXPECT_EQ(b.tags(), c.tags) << c.text;
        EXPECT_EQ(b.authors(), c.authors) << c.text;
    }
}

TEST(Records, SummariesAreClippedAndTeasedByUserPerceivedCharacters) {
    // Counting code points would see two here, and counting bytes three. Limits must treat it as
    // one, and a cut may not part the letter from its accent.
    const std::string e = "e\u0301";  // one character, two code points
    EXPECT_EQ(Book::clippedSummary(repeat("a", 20000)), repeat("a", 20000));
    // One character over the limit drops that character and adds an ellipsis, so a clipped summary
    // is 20001 characters long.
    EXPECT_EQ(Book::clippedSummary(repeat("a", 20001)), repeat("a", 20000) + "\u2026");
    EXPECT_EQ(Book::clippedSummary(repeat("é", 20000)), repeat("é", 20000)) << "40000 bytes, 20000 characters";
    EXPECT_EQ(Book::clippedSummary(repeat(e, 20001)), repeat(e, 20000) + "\u2026");

    // An absent teaser means that the text has at most 500 characters and needs no shortening.
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> teaser;
    };
    // A teaser takes the first 420 characters, goes back to the last whitespace if there is any,
    // trims spaces and punctuation at both ends and adds an ellipsis. With "abcd, " the 420
    // characters are 70 whole pieces, and the last comma and space are trimmed. With the quotation
    // mark, 83 words with their spaces and an 84th word fill them exactly; the 84th is still
    // dropped, as no space follows it within the cut, which leaves 83. Text of only spaces and
    // punctuation leaves just the ellipsis.
    const std::vector<Case> cases = {
        {"500 characters", repeat("a", 500), std::nullopt},
        {"500 characters of two code points each", repeat(e, 500), std::nullopt},
        {"501 characters without whitespace", repeat("a", 501), repeat("a", 420) + "\u2026"},
        {"no whitespace, punctuation at the ends", "." + repeat("a", 418) + "!" + repeat("b", 100),
         repeat("a", 418) + "\u2026"},
        {"cut after a word and a comma", repeat("abcd, ", 100), repeat("abcd, ", 69) + "abcd\u2026"},
        {"opening quotation mark", "\u201C" + repeat("word ", 120), repeat("word ", 82) + "word\u2026"},
        {"only spaces and punctuation", repeat(". ", 300), "\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(Book::summaryTeaser(c.text), c.teaser) << c.name;
}

TEST(Records, EnumerationsConvertOnlyTheirOwnCodes) {
    EXPECT_EQ(coverStateFromCode(2), CoverState::none);
    // 3 is one past the last cover state. The same number is valid for a job, so each enumeration
    // must check its own range.
    EXPECT_EQ(coverStateFromCode(3), std::nullopt);
    EXPECT_EQ(jobStateFromCode(3), JobState::interrupted);
    EXPECT_EQ(jobStateFromCode(4), std::nullopt);
    EXPECT_EQ(readStateFromCode(-1), std::nullopt);
    std::vector<std::string_view> titles;
    for (auto s : allReadStates) titles.push_back(readStateTitle(s));
    // Fixes the order of allReadStates as well as the titles.
    EXPECT_EQ(titles, (std::vector<std::string_view>{"Unread", "Reading", "Read"}));
    // Enumerations bind as their integer code.
    EXPECT_EQ(DatabaseValue(JobState::failed), DatabaseValue(2));
}
