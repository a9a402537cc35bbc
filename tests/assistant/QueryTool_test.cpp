/*
 * Runs SQL through the query tool against a real catalog and checks what comes back: limits,
 * parameter binding, cuts to long values, the size of the reply, and refusals. The query helper
 * builds the arguments; host.call then gives the raw reply for tests that expect an error, and
 * host.answer gives the decoded JSON for those that expect rows. Values read from an answer are
 * references into it, so the answer has to outlive them. One test compares file digests around a
 * series of refused statements, and another waits out the five-second time limit.
 */
#include "Assistant/QueryTool.hpp"
#include "LibraryFS/Files/FileMoves.hpp"
#include "LibraryHost.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using assistanttest::LibraryHost;
using tomery::assistant::JSON;

namespace {

// Yields 6000 rows, more than the highest limit of 5000, so hasMore has to be true for each limit
// that is accepted.
constexpr const char* numbers = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 6000) SELECT x FROM c";

// extra has to be a JSON object, since its object value is dereferenced unchecked. That is why the
// default is an empty object and not JSON(), which is null. An "sql" in extra is replaced by the
// statement given.
JSON query(std::string sql, JSON extra = JSON(JSON::Object{})) {
    JSON::Object arguments = *extra.objectValue();
    arguments.insert_or_assign("sql", JSON(std::move(sql)));
    return JSON(std::move(arguments));
}

// Hashes the catalog file and its write-ahead log together. In WAL mode a write goes to the log
// first and reaches the main file at a checkpoint, so the main file alone could look unchanged
// after a write.
std::string digest(const std::filesystem::path& file) {
    auto main = tomery::libraryfs::fileSHA256(file);
    const std::filesystem::path wal(file.string() + "-wal");
    auto log = std::filesystem::exists(wal) ? tomery::libraryfs::fileSHA256(wal) : std::expected<std::string, std::error_code>("");
    return main.value_or("unreadable") + "/" + log.value_or("unreadable");
}

// The framework builds a new fixture for each test, so the host and its catalog are not shared
// between tests.
class QueryToolTest : public ::testing::Test {
protected:
    LibraryHost host;
};

TEST_F(QueryToolTest, TheLimitIsClampedAndMustBeWhole) {
    // A case without rows expects a refusal. Its text defaults to the whole-number message, so
    // just the range cases spell out their own.
    struct Case {
        JSON limit;
        std::optional<double> rows;  // none: refused
        std::string refusal = "\u201Climit\u201D must be a whole number.";
    };
    // A null limit counts as not given and yields the default of 500. The string "10" and true are
    // not converted to numbers. 1e16 is refused as not whole though it has no fraction: it lies
    // beyond 2^53, where a double can no longer hold every integer.
    const std::vector<Case> cases = {
        {JSON(0), std::nullopt, "\u201Climit\u201D must be at least 1."},
        {JSON(-3), std::nullopt, "\u201Climit\u201D must be at least 1."},
        {JSON(9999), std::nullopt, "\u201Climit\u201D must be at most 5000."},
        {JSON(1), 1}, {JSON(7), 7}, {JSON(5000), 5000}, {JSON(), 500},
        {JSON(2.5), std::nullopt}, {JSON("10"), std::nullopt}, {JSON(true), std::nullopt}, {JSON(1e16), std::nullopt},
    };
    for (const auto& c : cases) {
        auto reply = host.call("query", query(numbers, JSON::object({{"limit", c.limit}})));
        if (!c.rows) {
            EXPECT_TRUE(reply.isError) << c.limit.encoded();
            EXPECT_EQ(reply.text, c.refusal) << c.limit.encoded();
            // A refused reply holds a message and no JSON, so the checks below don't apply to it.
            continue;
        }
        ASSERT_FALSE(reply.isError) << c.limit.encoded() << ": " << reply.text;
        const auto answer = reply.json();
        EXPECT_EQ(*answer.member("rowCount")->numberValue(), *c.rows) << c.limit.encoded();
        EXPECT_EQ(answer.member("rows")->arrayValue()->size(), static_cast<std::size_t>(*c.rows));
        EXPECT_EQ(answer.member("hasMore")->boolValue(), true);
        // The time varies from run to run, so the test asks just that it is there as a whole
        // number.
        EXPECT_TRUE(answer.member("ms")->integerValue());
    }
}

TEST_F(QueryToolTest, ParametersBindByTheirJSONKind) {
    // The first six placeholders show the type SQLite received and the last two show values. A
    // number without a fraction binds as an integer (3.0), but 1e16 stays real. Booleans become
    // integers, so false comes back as 0.
    auto answer = host.answer(
        "query", query("SELECT typeof(?), typeof(?), typeof(?), typeof(?), typeof(?), typeof(?), ?, ?",
                       JSON::object({{"params", JSON::array({true, 3.0, 2.5, 1e16, "x", nullptr, false, 42})}})));
    EXPECT_EQ(answer.member("rows")->encoded(),
              R"([["integer","integer","real","real","text","null",0,42]])");

    // Null params count as an empty list, so the call passes the argument checks and fails at
    // binding: the statement has one placeholder and gets no value. That is why the message starts
    // with "The query failed".
    auto none = host.call("query", query("SELECT ?", JSON::object({{"params", JSON()}})));
    EXPECT_TRUE(none.isError);
    EXPECT_TRUE(none.text.starts_with("The query failed: ")) << none.text;
    EXPECT_NE(none.text.find("takes 1 arguments, 0 given"), std::string::npos) << none.text;
    for (const auto& shapeless : {JSON("x"), JSON::object({{"a", 1}}), JSON(5)}) {
        auto reply = host.call("query", query("SELECT ?", JSON::object({{"params", shapeless}})));
        EXPECT_TRUE(reply.isError) << shapeless.encoded();
        EXPECT_EQ(reply.text, "\u201Cparams\u201D must be a list of strings, numbers, true/false or null.")
            << shapeless.encoded();
    }
    // 64-bit integers pass exactly both ways; a REAL that isn't finite comes back as null.
    auto exact = host.answer("query", query("SELECT 9223372036854775807, ?, -9223372036854775808, 1e999, -1e999",
                                            JSON::object({{"params", JSON::array({INT64_MAX - 1})}})));
    // 9223372036854775806 would become 9223372036854775808 if it passed through a double on the
    // way in or out. 1e999 overflows to infinity, which JSON has no number for.
    EXPECT_EQ(exact.member("rows")->encoded(),
              "[[9223372036854775807,9223372036854775806,-9223372036854775808,null,null]]");
    // In the second list a plain 1 comes before the object, so a check of just the first item
    // would let it through.
    for (const auto& nested : {JSON::array({JSON::array({1})}), JSON::array({1, JSON::object({{"a", 1}})})}) {
        auto reply = host.call("query", query("SELECT ?", JSON::object({{"params", nested}})));
        EXPECT_TRUE(reply.isError);
        EXPECT_EQ(reply.text, "\u201Cparams\u201D must be a list of strings, numbers, true/false or null.");
    }
}

TEST_F(QueryToolTest, TheStatementIsRequiredAsText) {
    // An empty text and a null are treated as if sql were missing, while a number gets a message
    // about its type.
    const std::vector<std::pair<JSON, std::string>> cases = {
        {JSON(""), "\u201Csql\u201D is required."},
        {JSON(), "\u201Csql\u201D is required."},
        {JSON(5), "\u201Csql\u201D must be a string."},
    };
    for (const auto& [sql, message] : cases) {
        auto reply = host.call("query", JSON::object({{"sql", sql}}));
        EXPECT_TRUE(reply.isError);
        EXPECT_EQ(reply.text, message) << sql.encoded();
    }
    auto missing = host.call("query");
    EXPECT_EQ(missing.text, "\u201Csql\u201D is required.");
    // The checks go in order: sql, params, limit.
    auto first = host.call("query", JSON::object({{"params", JSON::array({JSON::array({})})}, {"limit", 2.5}}));
    // Here params and limit are wrong as well, yet the reply speaks of sql alone.
    EXPECT_EQ(first.text, "\u201Csql\u201D is required.");
    // The limit is valid this time. A limit of 2.5 would break its declared type, which is checked
    // before the tool looks inside params.
    auto second = host.call("query", query("SELECT 1", JSON::object({{"params", JSON::array({JSON::array({})})},
                                                                     {"limit", 7}})));
    EXPECT_EQ(second.text, "\u201Cparams\u201D must be a list of strings, numbers, true/false or null.");
    // Given the required one, the declared types are checked before the tool's own checks.
    auto third = host.call("query", query("SELECT 1", JSON::object({{"params", JSON::array({JSON::array({})})},
                                                                    {"limit", 2.5}, {"extra", 1}})));
    // Three things are wrong in this call: a list inside params, a fractional limit and an unknown
    // argument. The unknown argument is the one reported.
    EXPECT_EQ(third.text, "\u201Cextra\u201D isn't an argument of query (it takes limit, params, sql).");
}

TEST_F(QueryToolTest, LongTextsAreCutByCharactersAndBlobsShowTheirSize) {
    // "é" written as e and a combining accent: one character, three bytes.
    std::string exact;
    // 2000 characters make 4000 code points and 6000 bytes. This text comes back whole, while the
    // one with 2001 characters loses its last, so the cut counts neither code points nor bytes
    // here.
    for (int i = 0; i < 2000; ++i) exact += "e\u0301";
    const std::string longer = exact + "e\u0301";
    auto answer = host.answer(
        "query", query("SELECT ?, ?, zeroblob(10), x''", JSON::object({{"params", JSON::array({exact, longer})}})));
    const auto& row = *answer.member("rows")->arrayValue()->at(0).arrayValue();
    EXPECT_EQ(*row[0].stringValue(), exact);
    EXPECT_EQ(*row[1].stringValue(), exact + "\u2026");
    EXPECT_EQ(*row[2].stringValue(), "<10 bytes>");
    EXPECT_EQ(*row[3].stringValue(), "<0 bytes>");
    // Just the longer text counts as cut. The two blobs are shown by size and don't add to the
    // number.
    EXPECT_EQ(answer.member("textsCut")->integerValue(), 1);

    auto whole = host.answer("query", query("SELECT ?", JSON::object({{"params", JSON::array({exact})}})));
    // When nothing was cut the member is left out, not set to 0.
    EXPECT_EQ(whole.member("textsCut"), nullptr);
}

// A text is cut by bytes as well: one character can be a long run of combining marks. A first character longer
// than the cut is cut between its code points.
TEST_F(QueryToolTest, OneLongCharacterIsCutByBytes) {
    // char(769) is the combining accent U+0301, two bytes in UTF-8. The first text is one
    // character of 800,001 bytes, which a cut by characters would let through whole. The second
    // has 1500 characters, below the 2000 of the character cut, but takes 10,500 bytes.
    auto fat = host.answer("query", query("SELECT 'a' || replace(printf('%.*c', 400000, 'x'), 'x', char(769)), "
                                          "replace(printf('%.*c', 1500, 'x'), 'x', 'e' || char(769, 769, 769))"));
    const auto& row = *fat.member("rows")->arrayValue()->at(0).arrayValue();
    const auto& first = *row[0].stringValue();
    // The 3 bytes on top are the ellipsis in UTF-8.
    EXPECT_LE(first.size(), tomery::assistant::QueryTool::textCutBytes + 3);
    EXPECT_TRUE(first.starts_with("a\u0301")) << first.substr(0, 8);
    EXPECT_TRUE(first.ends_with("\u0301\u2026"));  // whole marks only
    // 1,500 characters of seven bytes: cut after the last whole one within the bytes.
    std::string accented;
    // 1170 characters of seven bytes make 8190 bytes and one more would make 8197, so the byte cut
    // falls between the two.
    for (int i = 0; i < 1170; ++i) accented += "e\u0301\u0301\u0301";
    // Compared inside EXPECT_TRUE so that a failure prints the size and not thousands of accents.
    EXPECT_TRUE(*row[1].stringValue() == accented + "\u2026") << row[1].stringValue()->size();
    EXPECT_EQ(fat.member("textsCut")->integerValue(), 2);
}

// Rows of megabyte texts, four calls at once: each reply stays within its budget, and the memory they took goes
// back once they are answered.
TEST_F(QueryToolTest, WideRowsStayWithinTheReplyAndGiveTheirMemoryBack) {
    // Sanitizers keep freed memory for a while and add their own bookkeeping, so resident memory
    // says little about the tool there.
    TOMERY_SKIP_MEMORY_BOUNDS_UNDER_SANITIZER();
    // Uncut, the 200 rows would be about 200 MB per call. With each text cut to 2000 characters
    // about 130 rows fit in the budget, hence more than 100 rows and hasMore true below.
    const auto sql = query("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 200) "
                           "SELECT n, printf('%.*c', 1000000, 'x') AS text FROM c");
    const auto fourAtOnce = [&] {
        // The vector gets its full size before the threads start and isn't resized, so the
        // reference each thread holds stays valid and no two threads write the same element.
        std::vector<tomery::assistant::JSON> replies(4);
        std::vector<std::jthread> callers;
        for (auto& reply : replies) callers.emplace_back([&] { reply = host.answer("query", sql); });
        // Destroying a jthread joins it, so the four replies are complete before they are
        // returned.
        callers.clear();
        return replies;
    };
    // The first round opens the runner's connections, which stay.
    fourAtOnce();
    const auto before = testsupport::residentBytes();
    auto replies = fourAtOnce();
    for (const auto& reply : replies) {
        ASSERT_NE(reply.member("rows"), nullptr) << reply.encoded().substr(0, 300);
        // The extra 16,384 bytes leave room for what the reply holds around its rows.
        EXPECT_LE(reply.encoded().size(), tomery::assistant::QueryTool::replyBudget + 16'384);
        EXPECT_EQ(reply.member("hasMore")->boolValue(), true);
        EXPECT_NE(reply.member("note"), nullptr);
        EXPECT_GT(reply.member("rowCount")->integerValue().value_or(0), 100);
    }
    // The replies must be freed before memory is measured, or their own size would count as memory
    // not given back. The bound then allows a fifth more than before the round.
    replies.clear();
    EXPECT_LT(testsupport::residentBytes(), before + before / 5);
}

TEST_F(QueryToolTest, TheReplyStopsNearItsBudgetButKeepsTheFirstRow) {
    auto many = host.answer("query", query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 400) "
                                           "SELECT printf('%.*c', 1000, 'a') FROM c"));
    // Each row weighs 1003: the row that passes 262,144 is the 262nd.
    EXPECT_EQ(many.member("rowCount")->integerValue(), 261);
    // 261 rows weigh 261,783 and one more would bring that to 262,786, past the budget. The row
    // that passes it is left out, and hasMore tells the caller that rows are missing.
    EXPECT_EQ(many.member("hasMore")->boolValue(), true);
    EXPECT_EQ(*many.member("note")->stringValue(),
              "Stopped at about 256 KB: select fewer columns, or page with LIMIT and OFFSET.");

    std::string wide = "SELECT ";
    // 140 columns of 2000 characters make at least 280,000 bytes, so this one row is over the
    // budget by itself. The texts are just short enough to escape the character cut.
    for (int i = 0; i < 140; ++i) wide += (i ? ", " : "") + std::string("printf('%.*c', 2000, 'b')");
    auto alone = host.answer("query", query(wide));
    EXPECT_EQ(alone.member("rowCount")->integerValue(), 1);
    // Nothing was left out, so an oversized only row brings neither hasMore nor a note.
    EXPECT_EQ(alone.member("hasMore")->boolValue(), false);
    EXPECT_EQ(alone.member("note"), nullptr);
    // UNION ALL keeps both of the identical rows, where UNION would merge them into one. The
    // second is dropped for the budget, and now the note appears.
    auto two = host.answer("query", query("SELECT * FROM (" + wide + " UNION ALL " + wide + ")"));
    EXPECT_EQ(two.member("rowCount")->integerValue(), 1);
    EXPECT_EQ(two.member("hasMore")->boolValue(), true);
    EXPECT_NE(two.member("note"), nullptr);
}

TEST_F(QueryToolTest, AnEmptyResultStillNamesItsColumns) {
    // With no row to read names from, the columns have to come from the statement itself. An alias
    // replaces the column's own name.
    auto answer = host.answer("query", query("SELECT id, title AS name FROM books WHERE 0"));
    EXPECT_EQ(answer.member("columns")->encoded(), R"(["id","name"])");
    EXPECT_EQ(answer.member("rows")->encoded(), "[]");
    EXPECT_EQ(answer.member("rowCount")->integerValue(), 0);
    EXPECT_EQ(answer.member("hasMore")->boolValue(), false);
    EXPECT_EQ(answer.member("textsCut"), nullptr);
    EXPECT_EQ(answer.member("note"), nullptr);
}

TEST_F(QueryToolTest, NothingSentChangesTheCatalog) {
    const auto before = digest(host.catalogFile());
    // Several statements below would create this file if they ran, so its absence at the end shows
    // that none of them did.
    const std::string elsewhere = (host.dir.path() / "x").string();
    // Looking at the first word wouldn't be enough: some of these start with SELECT, WITH or
    // EXPLAIN, and one hides a second statement behind a harmless first.
    const std::vector<std::string> hostile = {
        "DELETE FROM books",
        "WITH x AS (SELECT 1) DELETE FROM books",
        "SELECT 1; DELETE FROM books",
        "ATTACH '" + elsewhere + "' AS y",
        "PRAGMA writable_schema=1",
        "SELECT load_extension('" + elsewhere + "')",
        "INSERT INTO people(name, createdAt) VALUES ('Mallory', 0)",
        "WITH x AS (SELECT 1) UPDATE settings SET value = '1'",
        "EXPLAIN DROP TABLE books",
        "VACUUM INTO '" + elsewhere + "'",
    };
    for (const auto& sql : hostile) {
        auto reply = host.call("query", query(sql));
        EXPECT_TRUE(reply.isError) << sql << " answered " << reply.text;
    }
    EXPECT_EQ(host.call("query", query("DELETE FROM books")).text,
              "Only one SELECT (or WITH, VALUES, EXPLAIN) statement can run here, and it must not change anything.");
    // Taken after the whole list, so a write by one of the statements would show in the main file
    // or in its log.
    EXPECT_EQ(digest(host.catalogFile()), before);
    EXPECT_FALSE(std::filesystem::exists(elsewhere));
    auto people = host.answer("query", query("SELECT count(*) FROM people WHERE name = 'Mallory'"));
    EXPECT_EQ(people.member("rows")->encoded(), "[[0]]");
    // A statement with a syntax error is reported as a failed query, not with the message about
    // which statements may run.
    auto syntax = host.call("query", query("SELECT FROM"));
    EXPECT_TRUE(syntax.text.starts_with("The query failed: ")) << syntax.text;
}

TEST_F(QueryToolTest, ARunawayStatementStopsAfterFiveSeconds) {
    const auto start = std::chrono::steady_clock::now();
    // The recursion has no LIMIT, and count(*) needs the last row before it can return one, so
    // this statement can't end by itself.
    auto reply = host.call("query", query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                          "SELECT count(*) FROM c"));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(reply.isError);
    EXPECT_EQ(reply.text, "The query took longer than 5 s and was stopped. Narrow it, or use an index (see schema).");
    // The lower bound shows that the statement was given its full time. The upper one leaves 3
    // seconds for a slow machine.
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 8s);
    // The stop must not carry over to the next statement: a simple query answers at once
    // afterwards.
    const auto next = std::chrono::steady_clock::now();
    auto quick = host.answer("query", query("SELECT 1"));
    EXPECT_EQ(quick.member("rows")->encoded(), "[[1]]");
    EXPECT_LT(std::chrono::steady_clock::now() - next, 1s);
}

}  // namespace
