// The book selector, the undo receipts and the job objects the change tools share.
#include "../catalog/CatalogTestSupport.hpp"
#include "Assistant/BookSelector.hpp"
#include "Assistant/ChangeReplies.hpp"
#include "Assistant/Receipts.hpp"
#include "LibraryHost.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <variant>

using assistanttest::LibraryHost;
using tomery::assistant::Arguments;
using tomery::assistant::JSON;
using namespace tomery::assistant;

namespace {

// Unwraps a JSON object into the argument type the tools take. The result of objectValue() is
// dereferenced without a check, so callers must pass an object; each table here builds its
// arguments with JSON::object.
Arguments args(const JSON& object) { return Arguments{*object.objectValue()}; }

// One row of the selector table. The alternative held in expected decides what is checked: a
// vector means the call must succeed with exactly these ids in this order, a string means it must
// be refused with a text that begins this way.
struct SelectionCase {
    std::string name;
    JSON arguments;
    std::variant<std::vector<std::int64_t>, std::string> expected;  // the ids, or the refusal
};

TEST(BookSelector, PicksBooksByIdsOrByOneCountedSelect) {
    LibraryHost host;
    auto& db = *host.engine->database();
    // The table below writes ids as plain numbers, so the eight books must get the ids 1 to 8.
    // Only the first is asserted here, and the full-text case compares against this whole list.
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 8; ++i) ids.push_back(catalogtest::insertBook(db, "Book " + std::to_string(i)));
    // An ASSERT and not an EXPECT: if numbering began elsewhere, the literals in the table would
    // point at other rows and each later failure would mislead.
    ASSERT_EQ(ids.front(), 1);
    // Shared by the cases whose statement the runner itself turns down. An empty where is among
    // them: it counts as given, unlike null, so it gets as far as the runner instead of being
    // answered as a missing selector.
    const std::string notAllowed =
        "\u201Cwhere\u201D: Only one SELECT (or WITH, VALUES, EXPLAIN) statement can run here, and it must not change "
        "anything.";
    // Repeats are dropped before the count is compared: 5, 5, 7 becomes 5, 7, which meets an
    // expect of 2 and fails one of 3. The same holds for statements: the self-join returns 16
    // rows, eight for book 4 and then eight for book 2, and yields 4, 2. In the parameter case
    // true binds as 1 and 3.0 equals 3, while 2.5 equals no id, so two books match. A null
    // argument is treated as one that was not given, which is why a null ids or where leaves the
    // choice to the other.
    const std::vector<SelectionCase> cases = {
        {"repeats count once", JSON::object({{"ids", JSON::array({5, 5, 7})}}), std::vector<std::int64_t>{5, 7}},
        {"a list with its count", JSON::object({{"ids", JSON::array({5, 5, 7})}, {"expect", 2}}),
         std::vector<std::int64_t>{5, 7}},
        {"a list with another count", JSON::object({{"ids", JSON::array({5, 5, 7})}, {"expect", 3}}),
         std::string("That picks 2 books, not the 3 expected. Nothing was changed.")},
        {"both", JSON::object({{"ids", JSON::array({1})}, {"where", ""}, {"expect", 1}}),
         std::string("Give \u201Cids\u201D or \u201Cwhere\u201D, not both.")},
        {"null ids give way to where",
         JSON::object({{"ids", nullptr}, {"where", "SELECT id FROM books WHERE id < 3"}, {"expect", 2}}),
         std::vector<std::int64_t>{1, 2}},
        {"null where gives way to ids", JSON::object({{"ids", JSON::array({3})}, {"where", nullptr}}),
         std::vector<std::int64_t>{3}},
        {"neither", JSON::object({}), std::string("Say which books: \u201Cids\u201D, or \u201Cwhere\u201D with "
                                                  "\u201Cexpect\u201D.")},
        {"where without a count", JSON::object({{"where", "SELECT id FROM books"}, {"expect", nullptr}}),
         std::string("\u201Cwhere\u201D needs \u201Cexpect\u201D, the number of books it should match. Count them "
                     "with query first.")},
        {"a count that differs",
         JSON::object({{"where", "SELECT id FROM books WHERE id <= 3"}, {"expect", 4}}),
         std::string("That picks 3 books, not the 4 expected. Nothing was changed.")},
        {"a negative count never matches", JSON::object({{"ids", JSON::array({1, 2, 3})}, {"expect", -1}}),
         std::string("That picks 3 books, not the -1 expected. Nothing was changed.")},
        {"an empty list", JSON::object({{"ids", JSON(JSON::Array{})}}),
         std::string("\u201Cids\u201D must be a non-empty list of book ids.")},
        {"a fraction in the list", JSON::object({{"ids", JSON::array({1, 2.5})}}),
         std::string("\u201Cids\u201D must be a non-empty list of book ids.")},
        {"where of the wrong kind", JSON::object({{"where", 5}}), std::string("\u201Cwhere\u201D must be a string.")},
        {"expect of the wrong kind", JSON::object({{"ids", JSON::array({1})}, {"expect", "1"}}),
         std::string("\u201Cexpect\u201D must be a whole number.")},
        {"an empty where reaches the runner", JSON::object({{"where", ""}, {"expect", 0}}), notAllowed},
        {"a write", JSON::object({{"where", "DELETE FROM books"}, {"expect", 0}}), notAllowed},
        {"a write behind a WITH", JSON::object({{"where", "WITH x AS (SELECT 1) DELETE FROM books"}, {"expect", 0}}),
         notAllowed},
        {"a write behind a WITH, returning ids",
         JSON::object({{"where", "WITH x AS (SELECT 1) UPDATE books SET title = 'x' RETURNING id"}, {"expect", 8}}),
         notAllowed},
        {"full-text search",
         JSON::object({{"where", "SELECT rowid FROM booksFTS WHERE booksFTS MATCH ? ORDER BY rowid"},
                       {"params", JSON::array({"book"})},
                       {"expect", 8}}),
         ids},
        {"json_each", JSON::object({{"where", "SELECT value FROM json_each('[2,4]')"}, {"expect", 2}}),
         std::vector<std::int64_t>{2, 4}},
        {"a table-valued pragma",
         JSON::object({{"where", "SELECT id FROM books WHERE id = 1 AND EXISTS (SELECT 1 FROM "
                                 "pragma_table_info('books') WHERE name = 'title')"},
                       {"expect", 1}}),
         std::vector<std::int64_t>{1}},
        {"a syntax error", JSON::object({{"where", "SELECT id FROM nowhere"}, {"expect", 0}}),
         std::string("\u201Cwhere\u201D failed: ")},
        {"reals are not ids", JSON::object({{"where", "SELECT id * 1.0 FROM books"}, {"expect", 8}}),
         std::string("\u201Cwhere\u201D must select ids as its first column.")},
        {"texts are not ids", JSON::object({{"where", "SELECT CAST(id AS TEXT) FROM books"}, {"expect", 8}}),
         std::string("\u201Cwhere\u201D must select ids as its first column.")},
        {"a null first column", JSON::object({{"where", "SELECT NULL UNION ALL SELECT 1"}, {"expect", 1}}),
         std::string("\u201Cwhere\u201D must select ids as its first column.")},
        {"later columns are ignored and repeats count once",
         JSON::object({{"where", "SELECT b.id, b.title FROM books b, books c WHERE b.id IN (4, 2) ORDER BY b.id DESC"},
                       {"expect", 2}}),
         std::vector<std::int64_t>{4, 2}},
        {"parameters bind in order",
         JSON::object({{"where", "SELECT id FROM books WHERE id IN (?, ?, ?)"},
                       {"params", JSON::array({true, 3.0, 2.5})},
                       {"expect", 2}}),
         std::vector<std::int64_t>{1, 3}},
        {"parameters that aren't a list are refused",
         JSON::object({{"where", "SELECT id FROM books WHERE id = 1"}, {"params", "x"}, {"expect", 1}}),
         std::string("\u201Cparams\u201D must be a list.")},
        {"null parameters bind nothing",
         JSON::object({{"where", "SELECT id FROM books WHERE id = 1"}, {"params", nullptr}, {"expect", 1}}),
         std::vector<std::int64_t>{1}},
        {"a list inside the parameters",
         JSON::object({{"where", "SELECT ?"}, {"params", JSON::array({JSON::array({1})})}, {"expect", 1}}),
         std::string("Each parameter must be a string, number, true/false or null.")},
        {"nothing matched and nothing expected", JSON::object({{"where", "SELECT id FROM books WHERE 0"}, {"expect", 0}}),
         std::vector<std::int64_t>{}},
    };
    for (const auto& c : cases) {
        // The limit of 5000 is far above the eight books, so no refusal in this table can come
        // from it. The limit has its own test below.
        auto picked = resolveSelection(args(c.arguments), host.services, 5000, "ids", "books");
        if (const auto* expected = std::get_if<std::vector<std::int64_t>>(&c.expected)) {
            // Stops the test before the result is dereferenced. The streamed error is only
            // evaluated when the assertion fails, so it isn't read from a successful result.
            ASSERT_TRUE(picked) << c.name << ": " << picked.error().description;
            // Vectors compare element by element, so the order counts too: the case sorted by
            // descending id must give 4, 2 and not 2, 4.
            EXPECT_EQ(*picked, *expected) << c.name;
        } else {
            ASSERT_FALSE(picked) << c.name;
            // Compared as a prefix because the text after "failed: " in the case with the unknown
            // table comes from the database and isn't pinned here.
            EXPECT_TRUE(picked.error().description.starts_with(std::get<std::string>(c.expected)))
                << c.name << ": " << picked.error().description;
        }
    }
}

// Runs the selector with a limit of 5, for lists and statements alike. The refusal in a case is
// optional: when it is absent the selection must go through, and its ids aren't looked at.
TEST(BookSelector, TheLimitBoundsListsAndStatements) {
    LibraryHost host;
    auto& db = *host.engine->database();
    // Six books, one more than the limit, so that a select without a condition goes over it.
    for (int i = 0; i < 6; ++i) catalogtest::insertBook(db, "Book " + std::to_string(i));
    struct Case {
        JSON arguments;
        std::optional<std::string> refusal;
    };
    // The limit applies to distinct ids: 1, 2, 3, 4, 5, 5 has six entries but five books and
    // passes, while 1 to 6 is refused. In the last case the expected count of 6 is right and the
    // selection is still refused, so a matching count doesn't lift the limit.
    const std::vector<Case> cases = {
        {JSON::object({{"ids", JSON::array({1, 2, 3, 4, 5})}}), std::nullopt},
        {JSON::object({{"ids", JSON::array({1, 2, 3, 4, 5, 6})}}), "At most 5 books at once."},
        {JSON::object({{"ids", JSON::array({1, 2, 3, 4, 5, 5})}}), std::nullopt},
        {JSON::object({{"where", "SELECT id FROM books WHERE id <= 5"}, {"expect", 5}}), std::nullopt},
        {JSON::object({{"where", "SELECT id FROM books"}, {"expect", 6}}),
         "\u201Cwhere\u201D matched more than 5 books, the most at once. Narrow it."},
    };
    for (const auto& c : cases) {
        auto picked = resolveSelection(args(c.arguments), host.services, 5, "ids", "books");
        if (c.refusal) {
            ASSERT_FALSE(picked) << c.arguments.encoded();
            EXPECT_EQ(picked.error().description, *c.refusal);
        } else {
            EXPECT_TRUE(picked) << c.arguments.encoded() << ": " << picked.error().description;
        }
    }
    // Another tool's list name and noun reach its texts.
    auto fixes = resolveSelection(args(JSON::object({})), host.services, 5, "fix_ids", "fixes");
    // The same empty arguments give the "neither" refusal of the first test, here with fix_ids in
    // place of ids and fixes in place of books.
    EXPECT_EQ(fixes.error().description,
              "Say which fixes: \u201Cfix_ids\u201D, or \u201Cwhere\u201D with \u201Cexpect\u201D.");
}

TEST(BookSelector, BooksMustExistAndMayBeRefusedWhenDeleted) {
    LibraryHost host;
    auto& db = *host.engine->database();
    const auto live = catalogtest::insertBook(db, "Live");
    // The value list and the column name after the title set deletedAt, which is what puts this
    // book into Recently Deleted. As the second insert it gets the id 2, which the refusal text
    // below relies on.
    const auto gone = catalogtest::insertBook(db, "Gone", {1'700'000'000.0}, "\"deletedAt\"");

    // The deleted book sits between two unknown ids, and only 12 and 15 are reported. A book in
    // Recently Deleted therefore still exists for this check; turning it down is a separate step.
    auto missing = selectedBookIDs(args(JSON::object({{"ids", JSON::array({12, gone, 15})}})), host.services, 500);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().description, "No book has the id 12, 15. Nothing was changed.");
    JSON::Array many;
    // Twelve unknown ids, 101 to 112: the message names the first ten and sums up the rest as "2
    // more".
    for (int id = 101; id <= 112; ++id) many.emplace_back(id);
    auto twelve = selectedBookIDs(args(JSON::object({{"ids", JSON(many)}})), host.services, 500);
    EXPECT_EQ(twelve.error().description,
              "No book has the id 101, 102, 103, 104, 105, 106, 107, 108, 109, 110 and 2 more. Nothing was changed.");

    auto both = selectedBookIDs(args(JSON::object({{"ids", JSON::array({gone, live})}})), host.services, 500);
    ASSERT_TRUE(both);
    // The ids keep the order of the request, with the deleted book first, and the deleted set
    // marks which of them are in Recently Deleted. Callers that can work on deleted books may use
    // the ids as they are.
    EXPECT_EQ(both->ids, (std::vector<std::int64_t>{gone, live}));
    EXPECT_EQ(both->deleted, (std::set<std::int64_t>{gone}));
    // The second step, for callers that must not touch deleted books. In the message the leading 1
    // is how many there are and the 2 in parentheses is the id of the deleted book.
    auto refused = refuseDeletedBooks(both->ids, both->deleted);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description,
              "1 of these books are in Recently Deleted (2). Put them back first, or leave them out with deletedAt IS "
              "NULL. Nothing was changed.");
    // The set may hold ids that aren't in the list. Only books in both count, so the live book
    // alone passes although the set still contains the deleted one.
    EXPECT_TRUE(refuseDeletedBooks({live}, both->deleted));

    // A statement that matches nothing, with an expect of 0, is a success with an empty list and
    // not an error, so callers have to cope with having no books to work on.
    auto none = selectedBookIDs(args(JSON::object({{"where", "SELECT id FROM books WHERE 0"}, {"expect", 0}})),
                                host.services, 500);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->ids.empty());
}

TEST(BookSelector, IdListsReadAsText) {
    // The edge lies at ten: ten ids are written out in full without a tail, and twelve become the
    // first ten followed by "and 2 more". An empty list gives an empty text.
    const std::vector<std::pair<std::vector<std::int64_t>, std::string>> cases = {
        {{}, ""},
        {{7}, "7"},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "1, 2, 3, 4, 5, 6, 7, 8, 9, 10"},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "1, 2, 3, 4, 5, 6, 7, 8, 9, 10 and 2 more"},
    };
    for (const auto& [ids, text] : cases) EXPECT_EQ(idListText(ids), text);
    // Compares the encoded schema, so a change of wording, of the minimum or of the type shows up
    // here. The encoded keys come in alphabetical order.
    EXPECT_EQ(selectionProperties().member("expect")->encoded(),
              R"({"description":"Required with where: how many books it should match. If the count differs, nothing )"
              R"(is done.","minimum":0,"type":"integer"})");
}

TEST(Receipts, KeepTheTwentyNewestAndHandEachOutOnce) {
    Receipts<std::string> receipts;
    // Numbers start at 1 and go up by one with each store. The 21st store exceeds the capacity of
    // twenty and pushes out the oldest receipt, number 1.
    for (int i = 1; i <= 21; ++i) EXPECT_EQ(receipts.store("r" + std::to_string(i)), i);
    EXPECT_EQ(receipts.take(1), std::nullopt);
    EXPECT_EQ(receipts.take(2), "r2");
    // Taking a receipt removes it, so the same number can't be used a second time.
    EXPECT_EQ(receipts.take(2), std::nullopt);
    // Zero and negative numbers are never handed out, and 22 is the next number but not yet
    // stored. Asking for it early must not use it up, as the next store shows.
    for (const std::int64_t never : {0, -1, 22}) EXPECT_EQ(receipts.take(never), std::nullopt);
    EXPECT_EQ(receipts.store("r22"), 22);  // numbers are never reused
    EXPECT_EQ(receipts.take(21), "r21");

    // Many threads racing for one receipt: exactly one gets it.
    for (int round = 0; round < 20; ++round) {
        const auto number = receipts.store("raced");
        // Declared before the threads that write to it, so it also outlives them if the scope is
        // left early: locals are destroyed in reverse order, and the threads join first.
        std::atomic<int> winners{0};
        std::vector<std::jthread> racers;
        for (int i = 0; i < 8; ++i)
            racers.emplace_back([&] {
                // A taken receipt converts to true and an empty result to false, so the counter
                // goes up once for each thread that got the receipt.
                if (receipts.take(number)) ++winners;
            });
        // Destroying a jthread joins it, so all eight have finished before the counter is read.
        // Without this the comparison could run while some are still racing.
        racers.clear();
        EXPECT_EQ(winners, 1);
    }
}

TEST(ChangeReplies, JobObjectsWriteEveryStateAndTime) {
    using tomery::catalog::Job;
    using tomery::catalog::JobState;
    struct Case {
        Job job;
        std::string json;
    };
    // Fractions of a second are cut off and not rounded: 1.9 is written as second 1, and the
    // finish at .7 keeps its whole second. The third job spans the leap day of 2000, from
    // 951782400 at midnight to 951868799, which is 86399 seconds later and so 23:59:59 on the same
    // day. An absent detail or finish is written as null, while a start of 0 is a real time and
    // becomes the beginning of 1970.
    const std::vector<Case> cases = {
        {Job{3, "Adding books", 0, 10, JobState::running, std::nullopt, 0, std::nullopt},
         R"({"completed":0,"detail":null,"finishedAt":null,"id":3,"startedAt":"1970-01-01T00:00:00Z",)"
         R"("state":"running","title":"Adding books","total":10})"},
        {Job{4, "Editing 101 books", 50, 101, JobState::finished, "Editing 101 books stopped", 1.9, 1'766'053'941.7},
         R"({"completed":50,"detail":"Editing 101 books stopped","finishedAt":"2025-12-18T10:32:21Z","id":4,)"
         R"("startedAt":"1970-01-01T00:00:01Z","state":"finished","title":"Editing 101 books","total":101})"},
        {Job{5, "T", 1, 1, JobState::failed, "disk full", 951'782'400, 951'868'799},
         R"({"completed":1,"detail":"disk full","finishedAt":"2000-02-29T23:59:59Z","id":5,)"
         R"("startedAt":"2000-02-29T00:00:00Z","state":"failed","title":"T","total":1})"},
        {Job{6, "T", 0, 1, JobState::interrupted, std::nullopt, 2, 3},
         R"({"completed":0,"detail":null,"finishedAt":"1970-01-01T00:00:03Z","id":6,)"
         R"("startedAt":"1970-01-01T00:00:02Z","state":"interrupted","title":"T","total":1})"},
    };
    for (const auto& c : cases) EXPECT_EQ(jobJSON(c.job).encoded(), c.json);
    EXPECT_EQ(notAvailable("Deleting").description, "Deleting isn't available here.");
    // The second argument switches the sentence to the plural, "aren't" in place of "isn't".
    EXPECT_EQ(notAvailable("AI fixes", true).description, "AI fixes aren't available here.");
}

}  // namespace
