#pragma once
// Helpers shared by the catalog tests.
#include "Catalog/Database/DatabasePool.hpp"
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Stores/BookStore.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace catalogtest {

using namespace tomery::catalog;

// Runs a write and fails the test when it fails.
template <class F>
auto mustWrite(DatabaseWriter& db, F&& fn) {
    auto result = db.write(std::forward<F>(fn));
    EXPECT_TRUE(result) << result.error().description();
    return result;
}

inline void exec(DatabaseWriter& db, const std::string& sql, const Arguments& args = {}) {
    mustWrite(db, [&](Connection& c) { return c.execute(sql, args); });
}

inline void script(DatabaseWriter& db, const std::string& sql) {
    mustWrite(db, [&](Connection& c) { return c.executeScript(sql); });
}

// The first column of the first row (as a DatabaseValue; NULL when there is no row).
inline DatabaseValue value(DatabaseWriter& db, const std::string& sql, const Arguments& args = {}) {
    auto row = db.read([&](Connection& c) { return c.fetchOne(sql, args); });
    EXPECT_TRUE(row) << row.error().description() << " in " << sql;
    if (!row || !*row) return {};
    return (**row)[0];
}

inline std::int64_t integer(DatabaseWriter& db, const std::string& sql, const Arguments& args = {}) {
    auto v = value(db, sql, args);
    return v.integer() ? *v.integer() : -1;
}

// A catalog pool in `folder` migrated up to `target` only.
inline std::shared_ptr<DatabasePool> catalogAt(const std::filesystem::path& folder, std::string_view target) {
    std::filesystem::create_directories(folder);
    DatabaseConfiguration config;
    config.prepareSteps.push_back("PRAGMA synchronous = NORMAL");
    auto pool = DatabasePool::open((folder / "tomery.sqlite").string(), config);
    EXPECT_TRUE(pool) << pool.error().description();
    auto migrated = TomeryDatabase::migrator(**pool, target);
    EXPECT_TRUE(migrated) << migrated.error().description();
    return *pool;
}

// Inserts a book with the columns every version has; returns its id.
inline std::int64_t insertBook(DatabaseWriter& db, const std::string& title, const Arguments& extra = {},
                               const std::string& extraColumns = {}) {
    auto id = mustWrite(db, [&](Connection& c) -> DbResult<std::int64_t> {
        std::string columns = "\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", \"author\", "
                              "\"authorSort\", \"addedAt\"";
        std::string marks = "?, ?, ?, ?, ?, ?, ?, ?";
        Arguments args = {"/books/" + title + ".epub", 1000, 1.5, title, title, "Ann Author", "Author, Ann", 2.5};
        if (!extraColumns.empty()) {
            columns += ", " + extraColumns;
            for (const auto& v : extra) {
                marks += ", ?";
                args.push_back(v);
            }
        }
        if (auto s = c.execute("INSERT INTO \"books\" (" + columns + ") VALUES (" + marks + ")", args); !s)
            return std::unexpected(s.error());
        return c.lastInsertedRowID();
    });
    return id.value_or(-1);
}

// A catalog opened in a temporary folder, with a book store on it.
class BookStoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = TomeryDatabase::open(dir.path());
        ASSERT_TRUE(opened) << opened.error().description();
        db = *opened;
        store = std::make_unique<BookStore>(db);
    }

    testsupport::TempDir dir;
    std::shared_ptr<DatabasePool> db;
    std::unique_ptr<BookStore> store;
};

}  // namespace catalogtest
