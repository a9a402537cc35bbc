/*
 * Checks what the schema tool says about a real, migrated catalog: which tables and columns it
 * lists, in what order, and with which notes. The fixture's table and column helpers look entries
 * up by name in a decoded reply, and most tests go through them. The notes are compared in the
 * direction from SchemaNotes to the catalog, so a note for a table or column that doesn't exist
 * fails here. The example statements are run through the query tool, so they have to change when
 * the tables they use change.
 */
#include "Assistant/SchemaNotes.hpp"
#include "LibraryHost.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

using assistanttest::LibraryHost;
using tomery::assistant::JSON;
using tomery::assistant::SchemaNotes;

namespace {

class SchemaToolTest : public ::testing::Test {
protected:
    // Returns a pointer into the reply, so the reply must stay alive while it is used, or null
    // when no table has that name. The reply must have a "tables" list, since it is dereferenced
    // unchecked.
    const JSON* table(const JSON& reply, std::string_view name) {
        for (const auto& t : *reply.member("tables")->arrayValue())
            if (*t.member("name")->stringValue() == name) return &t;
        return nullptr;
    }
    // Works like table, one level down: the pointer belongs to the table entry passed in, and null
    // means there is no such column.
    const JSON* column(const JSON& table, std::string_view name) {
        for (const auto& c : *table.member("columns")->arrayValue())
            if (*c.member("name")->stringValue() == name) return &c;
        return nullptr;
    }
    LibraryHost host;
};

TEST_F(SchemaToolTest, ListsTheCatalogsTablesInByteOrderWithoutBookkeeping) {
    const auto reply = host.answer("schema", JSON(JSON::Object{}));
    std::vector<std::string> names;
    for (const auto& t : *reply.member("tables")->arrayValue()) names.push_back(*t.member("name")->stringValue());
    // Strings compare by their bytes, so capitals come before small letters: "bookTags" is before
    // "books" because T (0x54) is less than s (0x73), and "ownerBatchChanges" is before
    // "ownerBatches" for the same reason.
    EXPECT_TRUE(std::ranges::is_sorted(names));
    for (const auto& name : names) {
        EXPECT_FALSE(name.starts_with("sqlite_")) << name;
        // SQLite keeps a full-text table's data in further tables named after it with an
        // underscore. Those are hidden, while booksFTS and summaryFTS themselves must be listed.
        EXPECT_FALSE(name.starts_with("booksFTS_") || name.starts_with("summaryFTS_")) << name;
        EXPECT_NE(name, "tomery_migrations");
    }
    // Gives the number of names when the name isn't found, so comparing with names.size() checks
    // that a table is listed.
    auto at = [&](std::string_view name) { return std::ranges::find(names, name) - names.begin(); };
    EXPECT_LT(at("bookTags"), at("books"));
    EXPECT_LT(at("books"), at("booksFTS"));
    EXPECT_LT(at("booksFTS"), static_cast<std::ptrdiff_t>(names.size()));
    EXPECT_LT(at("summaryFTS"), static_cast<std::ptrdiff_t>(names.size()));
    EXPECT_LT(at("ownerBatchChanges"), at("ownerBatches"));

    const auto* books = table(reply, "books");
    ASSERT_NE(books, nullptr);
    EXPECT_EQ(*books->member("note")->stringValue(),
              "One row per book. A book in Recently Deleted has deletedAt set; the library is `deletedAt IS NULL`.");
    // notNull and primaryKey appear just where they are true: id has one, path has the other and
    // seriesName has neither.
    EXPECT_EQ(column(*books, "id")->encoded(),
              R"({"name":"id","note":"The book's id, used by every tool.","primaryKey":true,"type":"INTEGER"})");
    EXPECT_EQ(column(*books, "path")->encoded(), R"({"name":"path","notNull":true,"note":"Its main file.","type":"TEXT"})");
    EXPECT_EQ(column(*books, "seriesName")->encoded(), R"({"name":"seriesName","note":"Series, or null.","type":"TEXT"})");
    EXPECT_EQ(reply.member("conventions")->arrayValue()->size(), 4u);
    EXPECT_EQ(reply.member("examples")->arrayValue()->size(), 9u);
}

// The notes describe this catalog: each table and column they name exists once the catalog is migrated.
TEST_F(SchemaToolTest, EveryNotedTableAndColumnExists) {
    const auto reply = host.answer("schema", JSON(JSON::Object{}));
    for (const auto& [name, note] : SchemaNotes::tableNotes()) {
        const auto* t = table(reply, name);
        ASSERT_NE(t, nullptr) << name;
        EXPECT_EQ(*t->member("note")->stringValue(), note);
    }
    // A table that gets a note but no column notes, or the other way round, changes one of the two
    // sizes and fails here.
    EXPECT_EQ(SchemaNotes::columnNotes().size(), SchemaNotes::tableNotes().size());
    for (const auto& [name, columns] : SchemaNotes::columnNotes()) {
        const auto* t = table(reply, name);
        ASSERT_NE(t, nullptr) << name;
        for (const auto& [columnName, note] : columns) {
            const auto* c = column(*t, columnName);
            ASSERT_NE(c, nullptr) << name << "." << columnName;
            EXPECT_EQ(*c->member("note")->stringValue(), note);
        }
    }
}

// The notes speak of this desktop: none names a macOS service ("Mail", "Finder", "Spotlight", "Keychain").
TEST(SchemaNotes, NameNoMacOSService) {
    // Returns the word it finds, or an empty text. Only whole words count: "Mail" in "Mailing" is
    // passed over because a letter follows it, and the search goes on one character further.
    const auto named = [](const std::string& note) -> std::string {
        for (const std::string word : {"Mail", "Finder", "Spotlight", "Keychain"})
            for (auto at = note.find(word); at != std::string::npos; at = note.find(word, at + 1)) {
                const auto end = at + word.size();
                // The cast is needed because isalnum is undefined for negative values, which the
                // bytes of a non-ASCII letter can be where char is signed.
                const bool starts = at == 0 || !std::isalnum(static_cast<unsigned char>(note[at - 1]));
                const bool ends = end == note.size() || !std::isalnum(static_cast<unsigned char>(note[end]));
                if (starts && ends) return word;
            }
        return {};
    };
    for (const auto& [name, note] : SchemaNotes::tableNotes()) EXPECT_EQ(named(note), "") << name << ": " << note;
    for (const auto& [name, columns] : SchemaNotes::columnNotes())
        for (const auto& [column, note] : columns) EXPECT_EQ(named(note), "") << name << "." << column << ": " << note;
}

// The full-text tables keep their text on this catalog: the notes say so, and a column read gives the text back.
TEST_F(SchemaToolTest, TheFullTextNotesSayTheTablesKeepTheirText) {
    const auto reply = host.answer("schema", JSON(JSON::Object{}));
    for (const auto name : {"booksFTS", "summaryFTS"}) {
        const auto* t = table(reply, name);
        ASSERT_NE(t, nullptr) << name;
        const auto note = *t->member("note")->stringValue();
        EXPECT_EQ(note.find("Contentless"), std::string::npos) << note;
        EXPECT_NE(note.find("keeps a copy"), std::string::npos) << note;
    }
    // The row goes into books alone, so finding it in booksFTS shows that the catalog fills the
    // index itself. A contentless table would give null for the title here. The match ignores
    // case.
    host.execute("INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", "
                 "\"author\", \"authorSort\", \"addedAt\") VALUES ('/b/w.epub', 1, 1, 'Windmere', 'windmere', "
                 "'Ann', 'Ann', 1)");
    EXPECT_EQ(host.text("SELECT title FROM booksFTS WHERE booksFTS MATCH 'windmere'"), "Windmere");
}

TEST_F(SchemaToolTest, TheExamplesRun) {
    const auto reply = host.answer("schema", JSON(JSON::Object{}));
    for (const auto& example : *reply.member("examples")->arrayValue()) {
        const std::string sql = *example.stringValue();
        JSON::Array params;
        // Each placeholder gets a 1. Question marks are simply counted, so an example with one
        // inside a quoted text would get a value too many and fail.
        for (char c : sql)
            if (c == '?') params.emplace_back(1);
        auto ran = host.call("query", JSON::object({{"sql", sql}, {"params", JSON(params)}}));
        // The test asks for success, not for rows: an example may well find nothing in this
        // catalog.
        EXPECT_FALSE(ran.isError) << sql << ": " << ran.text;
    }
}

TEST_F(SchemaToolTest, ArgumentsAreRefusedAndANewTableHasNoNotes) {
    const auto plain = host.call("schema");
    EXPECT_FALSE(plain.isError);
    // Two arguments are unknown and the message names just "table".
    const auto given = host.call("schema", JSON::object({{"table", "books"}, {"x", 1}}));
    EXPECT_TRUE(given.isError);
    EXPECT_EQ(given.text, "\u201Ctable\u201D isn't an argument of schema; it takes none.");

    // The tool has already answered once above, so the new table in the next reply shows that the
    // tables are read anew and not kept from the first call.
    auto created = host.engine->database()->write(
        [](tomery::catalog::Connection& c) { return c.execute("CREATE TABLE \"zLater\" (\"a\" TEXT NOT NULL, b)"); });
    ASSERT_TRUE(created);
    const auto reply = host.answer("schema", JSON(JSON::Object{}));
    const auto* later = table(reply, "zLater");
    ASSERT_NE(later, nullptr);
    // A table and columns without notes carry an explicit null. Column b was declared without a
    // type, which SQLite allows, and shows an empty one.
    EXPECT_EQ(later->encoded(),
              R"({"columns":[{"name":"a","notNull":true,"note":null,"type":"TEXT"},{"name":"b","note":null,"type":""}],)"
              R"("name":"zLater","note":null})");
}

}  // namespace
