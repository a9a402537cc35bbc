/*
 * Turns a list of plain values into rows of a new SQLite database, and reads a folder tree back as
 * a map from path to bytes. `writeDatabase` makes the library folder, opens the database through
 * `open`, runs `schema`, inserts each book with its linked rows, and runs `calibreExtras` last,
 * because inserts would fail once its trigger exists. A test that needs other steps in between
 * calls `open` and `schema` itself. Failed statements are reported as googletest failures.
 */
#pragma once
// Builds Calibre library folders for the tests: a "metadata.db" with the tables the Calibre e-book manager keeps
// (and some it keeps that nobody reads here: extra columns, a view, a trigger naming its own functions, a column
// with a collation of its own), book folders "Author/Title (id)/" with their files, and folders it doesn't list.
#include "Catalog/Database/Connection.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace calibretest {

namespace fs = std::filesystem;

// An empty optional that maps to a column is written as NULL, while an empty `series`, `publisher`
// or `comment` writes no row at all.
struct Book {
    // Goes in as the primary key, so two books in one database need different ids.
    std::int64_t id = 0;
    std::optional<std::string> title;
    std::string path;  // relative to the library
    std::optional<std::string> uuid;
    // A book that doesn't set this still gets a date, so a test that wants none passes
    // `std::nullopt` or text that can't be parsed.
    std::optional<std::string> timestamp = "2023-04-01 10:20:30.123456+00:00";
    std::optional<std::string> pubdate;
    // Written even for a book without a series. `std::nullopt` stores NULL and not the column's
    // default of 1.0, because the INSERT names the column.
    std::optional<double> seriesIndex = 1.0;
    // The link table has no order column, so the order given here survives as rising link ids.
    std::vector<std::pair<std::string, std::optional<std::string>>> authors;  // name, sort
    std::vector<std::string> tags;
    std::optional<std::string> series;
    std::optional<std::string> publisher;
    std::vector<std::string> languages;
    std::optional<std::string> comment;
    std::vector<std::pair<std::string, std::string>> identifiers;  // type, value
    // The name carries no extension: {"EPUB", "book"} stands for `book.epub` in the book's folder.
    std::vector<std::pair<std::string, std::string>> files;        // format (as Calibre writes it), name
};

// PYNOCASE is not one of SQLite's built-in collations, so the connection has to know it before it
// can run this script. No table declares UNIQUE or REFERENCES, so repeated names and links to
// absent rows are accepted.
inline constexpr const char* schema = R"(
CREATE TABLE books (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL DEFAULT 'Unknown' COLLATE NOCASE,
  sort TEXT COLLATE PYNOCASE, timestamp TIMESTAMP, pubdate TIMESTAMP, series_index REAL DEFAULT 1.0,
  author_sort TEXT, isbn TEXT DEFAULT '', lccn TEXT DEFAULT '', path TEXT NOT NULL DEFAULT '', flags INTEGER
  NOT NULL DEFAULT 1, uuid TEXT, has_cover BOOL DEFAULT 0, last_modified TIMESTAMP);
CREATE TABLE authors (id INTEGER PRIMARY KEY, name TEXT NOT NULL COLLATE NOCASE, sort TEXT COLLATE NOCASE, link TEXT
  NOT NULL DEFAULT '');
CREATE TABLE books_authors_link (id INTEGER PRIMARY KEY, book INTEGER NOT NULL, author INTEGER NOT NULL);
CREATE TABLE tags (id INTEGER PRIMARY KEY, name TEXT NOT NULL COLLATE NOCASE, link TEXT NOT NULL DEFAULT '');
CREATE TABLE books_tags_link (id INTEGER PRIMARY KEY, book INTEGER NOT NULL, tag INTEGER NOT NULL);
CREATE TABLE series (id INTEGER PRIMARY KEY, name TEXT NOT NULL COLLATE NOCASE, sort TEXT, link TEXT);
CREATE TABLE books_series_link (id INTEGER PRIMARY KEY, book INTEGER NOT NULL, series INTEGER NOT NULL);
CREATE TABLE publishers (id INTEGER PRIMARY KEY, name TEXT NOT NULL COLLATE NOCASE, sort TEXT, link TEXT);
CREATE TABLE books_publishers_link (id INTEGER PRIMARY KEY, book INTEGER NOT NULL, publisher INTEGER NOT NULL);
CREATE TABLE languages (id INTEGER PRIMARY KEY, lang_code TEXT NOT NULL, link TEXT);
CREATE TABLE books_languages_link (id INTEGER PRIMARY KEY, book INTEGER NOT NULL, lang_code INTEGER NOT NULL,
  item_order INTEGER NOT NULL DEFAULT 0);
CREATE TABLE comments (id INTEGER PRIMARY KEY, book INTEGER NOT NULL, text TEXT NOT NULL COLLATE NOCASE);
CREATE TABLE identifiers (id INTEGER PRIMARY KEY, book INTEGER NOT NULL, type TEXT NOT NULL DEFAULT 'isbn',
  val TEXT NOT NULL);
CREATE TABLE data (id INTEGER PRIMARY KEY, book INTEGER NOT NULL, format TEXT NOT NULL COLLATE NOCASE,
  uncompressed_size INTEGER NOT NULL, name TEXT NOT NULL);
CREATE TABLE preferences (id INTEGER PRIMARY KEY, key TEXT NOT NULL, val TEXT NOT NULL);
CREATE TABLE custom_columns (id INTEGER PRIMARY KEY, label TEXT NOT NULL, name TEXT NOT NULL);
)";

// What Calibre adds after its rows: a view and a trigger that call functions only Calibre has.
inline constexpr const char* calibreExtras = R"(
CREATE VIEW meta AS SELECT id, title, books_list_filter(id) AS filtered FROM books;
CREATE TRIGGER books_insert_trg AFTER INSERT ON books BEGIN
  UPDATE books SET sort = title_sort(NEW.title) WHERE id = NEW.id; END;
CREATE TRIGGER books_delete_trg AFTER DELETE ON books BEGIN
  SELECT uuid4(); END;
)";

// Returns null after recording a test failure, so callers check the pointer before using it.
// EXPECT is used because googletest's ASSERT macros work only in functions that return void. The
// error text is read only when the check fails.
inline std::unique_ptr<tomery::catalog::Connection> open(const fs::path& database) {
    tomery::catalog::DatabaseConfiguration config;
    config.foreignKeys = false;
    config.untrusted = true;  // supplies PYNOCASE
    auto opened = tomery::catalog::Connection::open(database.string(), config, tomery::catalog::Connection::Role::writer);
    EXPECT_TRUE(opened) << opened.error().description();
    return opened ? std::move(*opened) : nullptr;
}

// Writes "metadata.db" into `root` with the books' rows. Book folders and files are the caller's.
inline void writeDatabase(const fs::path& root, const std::vector<Book>& books, bool extras = true) {
    // SQLite creates a database file but not the folder it goes in. An existing folder is fine.
    fs::create_directories(root);
    auto db = open(root / "metadata.db");
    // A failed ASSERT leaves this function, not the test that called it, which goes on with
    // whatever was written so far.
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->executeScript(schema));
    // One counter serves every table but `books`, whose ids come from the caller. A first book
    // with two authors gets author 1, link 2, author 3, link 4, so an item and its own link row
    // have different ids.
    std::int64_t next = 1;
    auto id = [&] { return next++; };
    for (const auto& book : books) {
        using tomery::catalog::DatabaseValue;
        ASSERT_TRUE(db->execute("INSERT INTO books (id, title, timestamp, pubdate, series_index, path, uuid) "
                                "VALUES (?, ?, ?, ?, ?, ?, ?)",
                                {book.id, book.title ? DatabaseValue(*book.title) : DatabaseValue(),
                                 book.timestamp ? DatabaseValue(*book.timestamp) : DatabaseValue(),
                                 book.pubdate ? DatabaseValue(*book.pubdate) : DatabaseValue(),
                                 book.seriesIndex ? DatabaseValue(*book.seriesIndex) : DatabaseValue(), book.path,
                                 book.uuid ? DatabaseValue(*book.uuid) : DatabaseValue()}));
        // Each author gets a new row, even when an earlier book has the same name; tags, series,
        // publishers and languages work the same way.
        for (const auto& [name, sort] : book.authors) {
            const auto a = id();
            ASSERT_TRUE(db->execute("INSERT INTO authors (id, name, sort) VALUES (?, ?, ?)",
                                    {a, name, sort ? DatabaseValue(*sort) : DatabaseValue()}));
            ASSERT_TRUE(db->execute("INSERT INTO books_authors_link (id, book, author) VALUES (?, ?, ?)", {id(), book.id, a}));
        }
        for (const auto& tag : book.tags) {
            const auto t = id();
            ASSERT_TRUE(db->execute("INSERT INTO tags (id, name) VALUES (?, ?)", {t, tag}));
            ASSERT_TRUE(db->execute("INSERT INTO books_tags_link (id, book, tag) VALUES (?, ?, ?)", {id(), book.id, t}));
        }
        if (book.series) {
            const auto s = id();
            ASSERT_TRUE(db->execute("INSERT INTO series (id, name) VALUES (?, ?)", {s, *book.series}));
            ASSERT_TRUE(db->execute("INSERT INTO books_series_link (id, book, series) VALUES (?, ?, ?)", {id(), book.id, s}));
        }
        if (book.publisher) {
            const auto p = id();
            ASSERT_TRUE(db->execute("INSERT INTO publishers (id, name) VALUES (?, ?)", {p, *book.publisher}));
            ASSERT_TRUE(db->execute("INSERT INTO books_publishers_link (id, book, publisher) VALUES (?, ?, ?)",
                                    {id(), book.id, p}));
        }
        // Restarts at 0 for each book: "eng", "fra" are stored with item_order 0 and 1.
        std::int64_t order = 0;
        for (const auto& language : book.languages) {
            const auto l = id();
            ASSERT_TRUE(db->execute("INSERT INTO languages (id, lang_code) VALUES (?, ?)", {l, language}));
            ASSERT_TRUE(db->execute("INSERT INTO books_languages_link (id, book, lang_code, item_order) VALUES (?, ?, ?, ?)",
                                    {id(), book.id, l, order++}));
        }
        if (book.comment)
            ASSERT_TRUE(db->execute("INSERT INTO comments (id, book, text) VALUES (?, ?, ?)", {id(), book.id, *book.comment}));
        for (const auto& [type, value] : book.identifiers)
            ASSERT_TRUE(db->execute("INSERT INTO identifiers (id, book, type, val) VALUES (?, ?, ?, ?)",
                                    {id(), book.id, type, value}));
        // The size is stored as 0 whatever the file on disk holds.
        for (const auto& [format, name] : book.files)
            ASSERT_TRUE(db->execute("INSERT INTO data (id, book, format, uncompressed_size, name) VALUES (?, ?, ?, 0, ?)",
                                    {id(), book.id, format, name}));
    }
    // SQLite accepts a view or trigger that names unknown functions and complains only when it is
    // used. With the insert trigger in place, the INSERTs above would fail on `title_sort`.
    if (extras) ASSERT_TRUE(db->executeScript(calibreExtras));
}

// Every file under the folder with its bytes, for comparing a tree before and after.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Sorted by path, so two snapshots compare equal whatever order the directory was walked in.
    std::map<std::string, std::string> files;
    // Folders themselves are not recorded, so an empty folder that appears or goes doesn't change
    // the result.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) files[entry.path().lexically_relative(root).string()] = testsupport::readFile(entry.path());
    return files;
}

}  // namespace calibretest
