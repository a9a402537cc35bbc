/*
 * Tests the set of tools as a whole and the helpers they share. The first test speaks the protocol
 * to the server: its introduction, the list of tools and the hints about their risks. The next two
 * call static helpers directly, with tables of mounted devices and of arguments for editing a
 * book. The last one sends calls with one bad argument through the host and compares the whole
 * database before and after, to show that a refused call leaves no trace.
 */
#include "LibraryHost.hpp"
#include "../catalog/CatalogTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <variant>

using assistanttest::LibraryHost;
using tomery::assistant::Arguments;
using tomery::assistant::JSON;
using tomery::assistant::TomeryTools;
using tomery::libraryfs::MountedDevice;
using tomery::metadata::BookAuthor;
using tomery::metadata::BookMetadata;

namespace {

TEST(TomeryTools, TheServerIntroducesItselfAndListsItsToolsInOrder) {
    LibraryHost host;
    const auto init = host.request(JSON::object(
        {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
         {"params", JSON::object({{"protocolVersion", "2025-06-18"}})}}));
    const auto& result = *init.member("result");
    EXPECT_EQ(result.member("serverInfo")->encoded(), R"({"name":"tomery","title":"Tomery","version":"9.8.7"})");
    const std::string instructions = *result.member("instructions")->stringValue();
    // The text must reach the client unchanged. Its opening is spelled out as well, so an edit to
    // the constant that alters those first words is noticed.
    EXPECT_EQ(instructions, TomeryTools::instructions);
    EXPECT_TRUE(instructions.starts_with("Tomery is the user's ebook library on this computer. Read anything with "
                                         "`query`:"));
    // The instructions are one line, without line feeds.
    EXPECT_EQ(instructions.find('\n'), std::string::npos);

    const auto list = host.request(JSON::object({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}));
    // Each tool's risk: it reads only; it may delete or overwrite (book_action deletes and replaces owners,
    // edit_books and settings overwrite); a second same call changes nothing more; it reaches mail, the web or an
    // AI service (send_to_kindle and fix_metadata, the fixer on import, release checks and Amazon sync).
    const std::map<std::string, std::string> hints = {
        {"status", "read-only idempotent"},
        {"schema", "read-only idempotent"},
        {"query", "read-only idempotent"},
        {"edit_books", "destructive idempotent"},
        {"book_action", "destructive open-world"},
        {"add_books", "open-world"},
        {"review_fix", "destructive"},
        {"people_and_devices", "destructive"},
        {"settings", "destructive idempotent"},
        {"library_action", "destructive open-world"},
        {"show", "idempotent"},
        {"destructive_action", "destructive"},
    };
    std::vector<std::string> names;
    for (const auto& tool : *list.member("result")->member("tools")->arrayValue()) {
        names.push_back(*tool.member("name")->stringValue());
        const auto& annotations = *tool.member("annotations");
        // Turns the four flags into words in a fixed order, leaving out those that are false. A
        // tool with destructiveHint and openWorldHint true becomes "destructive open-world", the
        // form used in the table above.
        std::string said;
        for (const auto& [hint, word] : {std::pair{"readOnlyHint", "read-only"}, {"destructiveHint", "destructive"},
                                         {"idempotentHint", "idempotent"}, {"openWorldHint", "open-world"}}) {
            // Each hint has to be there as a boolean, even when it is false, so that a client
            // doesn't have to fall back on a default.
            ASSERT_TRUE(annotations.member(hint) && annotations.member(hint)->boolValue()) << names.back() << hint;
            if (*annotations.member(hint)->boolValue()) said += (said.empty() ? "" : " ") + std::string(word);
        }
        // A tool without a row in the table makes at() throw, so a new tool can't be added without
        // deciding on its hints here.
        EXPECT_EQ(said, hints.at(names.back())) << names.back();
    }
    // The order counts as well as the names. The comparison also catches a tool that has gone
    // missing, which the loop alone would not.
    EXPECT_EQ(names, (std::vector<std::string>{"status", "schema", "query", "edit_books", "book_action", "add_books",
                                               "review_fix", "people_and_devices", "settings", "library_action",
                                               "show", "destructive_action"}));
}

// The rule under test: mounted devices are matched to rows by serial and kept under the row's id,
// and those without a row are dropped. The result doesn't depend on the order of mounting.
TEST(TomeryTools, ConnectedDeviceRecordsKeepTheDevicesTheCatalogKnows) {
    LibraryHost host;
    auto recorded = host.engine->database()->write([](tomery::catalog::Connection& c) {
        return c.execute("INSERT INTO \"devices\" (\"id\", \"serial\", \"kind\", \"name\", \"model\", \"firstSeenAt\", "
                         "\"lastSeenAt\") VALUES (4, 'S-A', 'kindle', 'A', 'K', 1, 1), (7, 'S-B', 'kindle', 'B', 'K', 1, 1)");
    });
    ASSERT_TRUE(recorded);
    // Fills in the serial to match by and the root to tell devices apart afterwards, with the
    // kind; the other fields keep their defaults.
    auto device = [](std::string serial, std::string root) {
        MountedDevice d;
        d.serial = std::move(serial);
        d.root = std::move(root);
        d.kind = "kindle";
        return d;
    };
    struct Case {
        std::vector<MountedDevice> mounted;
        std::map<std::int64_t, std::string> roots;  // id to the root of the device kept under it
    };
    // In the third row the devices come as B, unknown, A and end as 4 for A and 7 for B. In the
    // last one two mounts share a serial and so an id: the later one wins, and /media/second is
    // kept.
    const std::vector<Case> cases = {
        {{}, {}},
        {{device("S-unknown", "/media/x")}, {}},
        {{device("S-B", "/media/b"), device("S-unknown", "/media/x"), device("S-A", "/media/a")},
         {{4, "/media/a"}, {7, "/media/b"}}},
        {{device("S-A", "/media/first"), device("S-A", "/media/second")}, {{4, "/media/second"}}},
    };
    for (const auto& c : cases) {
        // The helper asks for the mounted devices when it is called, so one host can serve the
        // whole table.
        host.mounted = c.mounted;
        auto records = TomeryTools::connectedDeviceRecords(host.services);
        ASSERT_TRUE(records) << records.error().description();
        std::map<std::int64_t, std::string> roots;
        // Reduces the records to id and root, which is enough to tell which of the mounted devices
        // was kept.
        for (const auto& [id, mounted] : *records) roots[id] = mounted.root.string();
        EXPECT_EQ(roots, c.roots) << c.mounted.size() << " mounted";
    }
}

// One edit of the same starting book. The type held in `expected` decides how the row is checked:
// details mean that the edit must succeed, a text that it must be refused with just those words.
struct EditCase {
    std::string name;
    JSON arguments;
    std::variant<BookMetadata, std::string> expected;  // the details after, or the refusal
};

TEST(TomeryTools, DetailArgumentsChangeOneBooksDetails) {
    // The starting point has something in most fields, so that clearing shows. The first author
    // has a sort name that differs from plain last name first, which makes it visible whether an
    // edit keeps it or works it out anew.
    BookMetadata book;
    book.title = "Old Title";
    book.authors = {BookAuthor("Mara T. Orrindel", "Orrindel, M."), BookAuthor("Ann Other")};
    book.seriesName = "Saga";
    book.seriesIndex = 2;
    book.publisher = "House";
    book.tags = {"SF", "Fantasy"};
    // Applies a change to a copy of the book, so a row says only what differs, and a field changed
    // by mistake fails the comparison.
    auto with = [&](auto change) {
        BookMetadata m = book;
        change(m);
        return m;
    };
    // An argument left out changes nothing, but null depends on the field: it leaves a title alone
    // and clears a series or publisher. Tags are split at commas, trimmed and compared without
    // case: "Fantasy, fantasy" and " SF " give Fantasy, fantasy, SF, and then Fantasy, SF. Adding
    // "Epic, sf" and "epic" to SF, Fantasy adds just Epic. Removal trims and ignores case too but
    // doesn't split, so "fantasy, sf" matches no tag.
    const std::vector<EditCase> cases = {
        {"nothing given", JSON::object({}), book},
        {"a blank title", JSON::object({{"title", "   "}}), std::string("A title can't be empty.")},
        {"a null title", JSON::object({{"title", nullptr}}), book},
        {"a title trimmed", JSON::object({{"title", "\n New \t"}}), with([](auto& m) { m.title = "New"; })},
        {"a title of the wrong kind", JSON::object({{"title", 5}}), std::string("\u201Ctitle\u201D must be a string.")},
        {"authors keep their sort names", JSON::object({{"authors", JSON::array({" Ann Other", "", "Mara T. Orrindel"})}}),
         with([](auto& m) { m.authors = {BookAuthor("Ann Other"), BookAuthor("Mara T. Orrindel", "Orrindel, M.")}; })},
        {"no authors at all", JSON::object({{"authors", JSON(JSON::Array{})}, {"author_sort", "Ignored"}}),
         with([](auto& m) { m.authors.clear(); })},
        {"a lone author string", JSON::object({{"authors", "Ann"}}),
         std::string("\u201Cauthors\u201D must be a list of strings.")},
        {"an empty author sort goes back to last name first", JSON::object({{"author_sort", ""}}),
         with([](auto& m) { m.authors[0].sortName = "Orrindel, Mara T."; })},
        {"a null author sort too", JSON::object({{"author_sort", nullptr}}),
         with([](auto& m) { m.authors[0].sortName = "Orrindel, Mara T."; })},
        {"an author sort", JSON::object({{"author_sort", " O., M. "}}),
         with([](auto& m) { m.authors[0].sortName = "O., M."; })},
        {"clearing the series clears its number, then the number is set",
         JSON::object({{"series", nullptr}, {"series_index", 3}}), with([](auto& m) {
             // The series is handled before its number. Clearing it wipes the old 2, and the 3
             // given in the same call is set afterwards; the other way round the 3 would be lost.
             m.seriesName.reset();
             m.seriesIndex = 3;
         })},
        {"a blank series", JSON::object({{"series", "  "}}), with([](auto& m) {
             // Text of nothing but spaces counts as none, and the number goes with the series it
             // belonged to.
             m.seriesName.reset();
             m.seriesIndex.reset();
         })},
        {"a null series index", JSON::object({{"series_index", nullptr}}), with([](auto& m) { m.seriesIndex.reset(); })},
        {"a fractional, negative series index", JSON::object({{"series_index", -2.5}}),
         with([](auto& m) { m.seriesIndex = -2.5; })},
        {"a series index as text", JSON::object({{"series_index", "3"}}),
         std::string("\u201Cseries_index\u201D must be a number.")},
        {"optional texts", JSON::object({{"publisher", nullptr}, {"published", " 2001 "}, {"language", "en"},
                                         {"summary", ""}, {"isbn", "978"}}),
         with([](auto& m) {
             // Null and an empty text both clear, and the rest is trimmed, so " 2001 " becomes
             // 2001. The book had no summary, so clearing that changes nothing.
             m.publisher.reset();
             m.published = "2001";
             m.language = "en";
             m.isbn = "978";
         })},
        {"a publisher of the wrong kind", JSON::object({{"publisher", true}}),
         std::string("\u201Cpublisher\u201D must be a string.")},
        {"tags are split and folded", JSON::object({{"tags", JSON::array({"Fantasy, fantasy", " SF "})}}),
         with([](auto& m) { m.tags = {"Fantasy", "SF"}; })},
        {"no tags", JSON::object({{"tags", JSON(JSON::Array{})}}), with([](auto& m) { m.tags.clear(); })},
        {"an added tag that is there in another case", JSON::object({{"add_tags", JSON::array({"sf"})}}), book},
        {"added tags", JSON::object({{"add_tags", JSON::array({"Epic, sf", "epic"})}}),
         with([](auto& m) { m.tags.push_back("Epic"); })},
        {"removed tags are not split", JSON::object({{"remove_tags", JSON::array({"fantasy, sf"})}}), book},
        {"removed tags ignore case and spaces", JSON::object({{"remove_tags", JSON::array({" fantasy\t", "none"})}}),
         with([](auto& m) { m.tags = {"SF"}; })},
        {"the first refusal ends the work", JSON::object({{"title", ""}, {"series_index", "x"}}),
         std::string("A title can't be empty.")},
    };
    for (const auto& c : cases) {
        Arguments arguments{*c.arguments.objectValue()};
        // Called directly and not through the server, so no check against a schema comes first:
        // the refusals in the table are the function's own.
        auto edited = TomeryTools::detailsEditFromArguments(arguments, book);
        if (const auto* expected = std::get_if<BookMetadata>(&c.expected)) {
            ASSERT_TRUE(edited) << c.name << ": " << edited.error().description;
            EXPECT_EQ(*edited, *expected) << c.name << ": " << edited->toJSONText();
            // The sort name is compared on its own, so it is checked whatever equality of authors
            // takes into account. Both lists must have an author for that, which they lack where
            // the row removes them.
            if (!edited->authors.empty() && !expected->authors.empty())
                EXPECT_EQ(edited->authors[0].sortName, expected->authors[0].sortName) << c.name;
        } else {
            ASSERT_FALSE(edited) << c.name;
            EXPECT_EQ(edited.error().description, std::get<std::string>(c.expected)) << c.name;
        }
    }
}

}  // namespace

namespace {

// Every row of every table, as the runner reads it: equal when nothing was written.
std::vector<tomery::catalog::QueryResult> everyRow(const LibraryHost& host) {
    using namespace std::chrono_literals;
    // Uses the same query service as the tools, with limits on rows and time. The tables are
    // sorted by name, so two snapshots line up and can be compared as a whole.
    const auto& queries = *host.services.queries;
    std::vector<tomery::catalog::QueryResult> tables;
    const auto names = queries.runQuery("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name", {},
                                        10'000, 5s);
    EXPECT_TRUE(names.has_value());
    // An empty result stands for a failed listing; the caller asserts that its first snapshot
    // isn't empty, so two failures can't pass for equal.
    if (!names) return tables;
    for (const auto& row : names->rows) {
        // The name is put in double quotes to be read as an identifier, even if it is a word SQL
        // keeps for itself. A table that can't be read fails the test and is left out.
        auto rows = queries.runQuery("SELECT * FROM \"" + std::get<std::string>(row.at(0)) + "\"", {}, 100'000, 5s);
        EXPECT_TRUE(rows.has_value());
        if (rows) tables.push_back(std::move(*rows));
    }
    return tables;
}

}  // namespace

// A value of the wrong kind is refused before the tool runs, even where the action wouldn't read it.
TEST(TomeryTools, ACallThatDoesntFitItsSchemaIsRefusedAndWritesNothing) {
    LibraryHost host;
    // The books get the ids 1 to 3, so the id 3 used in the cases is a real book and a refusal
    // can't be owed to a missing one.
    for (int i = 1; i <= 3; ++i) catalogtest::insertBook(host.db(), "Book " + std::to_string(i));
    host.execute("INSERT INTO devices (id, serial, kind, name, model, personID, firstSeenAt, lastSeenAt) VALUES "
                 "(5, 'S5', 0, 'Kindle', 'Paperwhite', NULL, 1, 1)");
    // Taken after the rows above are inserted, so any difference later comes from the calls.
    const auto before = everyRow(host);
    ASSERT_FALSE(before.empty());
    struct Case {
        std::string tool;
        JSON arguments;
        std::string refusal;
    };
    // Each row has one argument of the wrong kind. A number written as text is not converted: "5"
    // is no whole number, nor is 1.5, and a single "4" spoils a list of ids that also holds a good
    // 3. In the mark_read row with a text for allow_others, the action and the book are fine and
    // the call still fails.
    const std::vector<Case> cases = {
        {"edit_books", JSON::object({{"ids", JSON::array({3})}, {"publisher", "Acme"}, {"params", "5"}}),
         "\u201Cparams\u201D must be a list of strings, numbers, true/false or null."},
        {"book_action", JSON::object({{"action", "mark_read"}, {"ids", JSON::array({3})}, {"allow_others", "5"}}),
         "\u201Callow_others\u201D must be true or false."},
        {"people_and_devices", JSON::object({{"action", "add_person"}, {"name", "Ann"}, {"device_id", "5"}}),
         "\u201Cdevice_id\u201D must be a whole number."},
        {"library_action",
         JSON::object({{"action", "save_collection"}, {"name", "Sea"}, {"query", "sea"}, {"collection_id", "5"}}),
         "\u201Ccollection_id\u201D must be a whole number."},
        {"edit_books", JSON::object({{"ids", JSON::array({3, "4"})}, {"publisher", "Acme"}}),
         "\u201Cids\u201D must be a non-empty list of whole numbers."},
        {"book_action", JSON::object({{"action", "mark_read"}, {"ids", JSON::array({3})}, {"receipt", 1.5}}),
         "\u201Creceipt\u201D must be a whole number."},
    };
    for (const auto& c : cases) {
        const auto reply = host.call(c.tool, c.arguments);
        EXPECT_TRUE(reply.isError) << c.arguments.encoded();
        EXPECT_EQ(reply.text, c.refusal) << c.arguments.encoded();
    }
    // Compared once after all the calls, so a write by any of them shows here, including one made
    // before its refusal was returned.
    EXPECT_EQ(everyRow(host), before);
}
