/*
 * Covers restoring a backup, which takes place while the catalog is being opened. A request file
 * in the library folder names a file in Backups; TomeryDatabase::open acts on it, sets the live
 * catalog aside in Backups and puts a copy of the backup in its place. The tests follow a full
 * restore, requests that are dropped, backups that are refused, and failures on the way. Whatever
 * the outcome, the request is used up, so a failed restore costs one open and the next finds the
 * catalog unchanged.
 */
#include "Catalog/Stores/BackupStore.hpp"
#include "CatalogTestSupport.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

using namespace catalogtest;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

const auto now = std::chrono::system_clock::from_time_t(1767323045);  // a fixed time for the set-aside name
const std::string backupName = "tomery-2026-01-02.sqlite";

// A closed catalog in `folder` holding one book with that title.
void makeCatalog(const fs::path& folder, const std::string& title) {
    // The handle is released on return. Library copies just "tomery.sqlite" afterwards, so the
    // book must have reached the main file by then.
    auto db = TomeryDatabase::open(folder);
    ASSERT_TRUE(db) << db.error().description();
    insertBook(**db, title);
}

std::vector<std::string> titles(DatabaseWriter& db) {
    auto rows = db.read([](Connection& c) { return c.fetchAll("SELECT \"title\" FROM \"books\" ORDER BY \"id\""); });
    std::vector<std::string> out;
    for (const auto& row : rows.value()) out.push_back(row.get<std::string>("title").value());
    return out;
}

// Opening is what carries out a pending restore, so this call changes the folder as well as
// reading it. Passing `now` makes the set-aside name predictable.
std::vector<std::string> titlesAfterOpen(const fs::path& folder) {
    auto db = TomeryDatabase::open(folder, now);
    EXPECT_TRUE(db) << db.error().description();
    return db ? titles(**db) : std::vector<std::string>{};
}

// A library whose live catalog holds "Current" and whose one backup holds "Old", so a single title
// tells which of them was opened.
struct Library {
    TempDir dir;
    fs::path backups() const { return dir / "Backups"; }
    fs::path request() const { return dir / "Restore Pending"; }
    // The suffix comes after ".sqlite" because SQLite looks for side files under the database's
    // full name plus "-wal" or "-shm".
    fs::path setAside(std::string_view suffix = "") const {
        return backups() / ("tomery-replaced-" + BackupStore::stampText(now) + ".sqlite" + std::string(suffix));
    }
    Library() {
        makeCatalog(dir.path(), "Current");
        // The backup is built in a folder of its own, since a catalog's file name is fixed, and
        // copied out before this folder goes out of scope.
        TempDir old;
        makeCatalog(old.path(), "Old");
        fs::create_directories(backups());
        fs::copy_file(old / "tomery.sqlite", backups() / backupName);
    }
};

}  // namespace

TEST(Restore, AStagedBackupReplacesTheCatalogAndTheReplacedOneStaysInBackups) {
    Library lib;
    writeFile(lib.dir / "tomery.sqlite-wal", "");  // side files of the live catalog move with it
    // A line break after the name is accepted, while a space before it is not, as the next test
    // shows.
    writeFile(lib.request(), backupName + "\n");
    EXPECT_EQ(titlesAfterOpen(lib.dir.path()), std::vector<std::string>{"Old"});
    EXPECT_FALSE(fs::exists(lib.request()));
    EXPECT_TRUE(fs::exists(lib.backups() / backupName)) << "the backup itself stays";
    EXPECT_TRUE(fs::exists(lib.setAside()));
    EXPECT_TRUE(fs::exists(lib.setAside("-wal")));
    EXPECT_FALSE(fs::exists(lib.dir / "tomery.sqlite.restoring"));

    // The set-aside file is the old catalog, whole.
    auto replaced = DatabasePool::open(lib.setAside().string());
    ASSERT_TRUE(replaced);
    EXPECT_EQ(titles(**replaced), std::vector<std::string>{"Current"});
}

TEST(Restore, RequestsThatNameNoBackupAreDroppedAndTheCatalogOpensUnchanged) {
    const std::vector<std::string> requests = {
        " " + backupName,                 // text must begin with the prefix
        "tomery-2026-01-03.sqlite",       // no such backup
        "tomery-2026-13-02.sqlite",       // no such day
        "tomery-../tomery.sqlite",        // a path, not a name
        "tomery-2026-01-02.sqlite/x",
        "tomery-replaced-2026-01-02.sqlite",
        "other.sqlite",
        "",
    };
    for (const auto& text : requests) {
        SCOPED_TRACE(text);
        // Each text needs a fresh library, because the open removes the request.
        Library lib;
        writeFile(lib.request(), text);
        EXPECT_EQ(titlesAfterOpen(lib.dir.path()), std::vector<std::string>{"Current"});
        EXPECT_FALSE(fs::exists(lib.request()));
        EXPECT_FALSE(fs::exists(lib.setAside()));
    }
}

// Unlike a request that names no backup, which is dropped quietly, a proper name whose file can't
// be used makes the open fail with an error naming that file.
TEST(Restore, ABackupThatIsNotADatabaseIsRefusedWithAnError) {
    struct Case {
        const char* name;
        std::function<void(const Library&)> spoil;
    };
    const std::vector<Case> cases = {
        {"not SQLite", [](const Library& lib) { writeFile(lib.backups() / backupName, "not a catalog at all, really"); }},
        {"a symbolic link",
         [](const Library& lib) {
             // The link leads to a sound catalog, so the refusal is about the link itself and not
             // about what it points to.
             fs::rename(lib.backups() / backupName, lib.dir / "elsewhere.sqlite");
             fs::create_symlink(lib.dir / "elsewhere.sqlite", lib.backups() / backupName);
         }},
        {"a folder", [](const Library& lib) {
             fs::remove(lib.backups() / backupName);
             fs::create_directory(lib.backups() / backupName);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Library lib;
        c.spoil(lib);
        // Comparing bytes shows that the live file was left alone, which the titles by themselves
        // would not prove.
        const std::string before = readFile(lib.dir / "tomery.sqlite");
        writeFile(lib.request(), backupName);
        auto db = TomeryDatabase::open(lib.dir.path(), now);
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().kind, DatabaseError::Kind::fileSystem);
        EXPECT_NE(db.error().message.find(backupName), std::string::npos) << db.error().message;
        EXPECT_EQ(readFile(lib.dir / "tomery.sqlite"), before);
        EXPECT_FALSE(fs::exists(lib.setAside()));
        // The request is gone, so the next start opens the catalog as it was.
        EXPECT_EQ(titlesAfterOpen(lib.dir.path()), std::vector<std::string>{"Current"});
    }
}

TEST(Restore, AFailedSwapPutsEverythingBackAndDropsTheRequest) {
    Library lib;
    writeFile(lib.dir / "tomery.sqlite-wal", "");
    writeFile(lib.dir / "tomery.sqlite-shm", "");
    // Something already holds the name the live "-wal" file would move to: the move after the main file fails.
    writeFile(lib.setAside("-wal"), "someone else's file");
    const std::string before = readFile(lib.dir / "tomery.sqlite");
    writeFile(lib.request(), backupName);

    // The main file has already moved when the "-wal" move fails. Its old bytes back in the folder
    // and no set-aside catalog in Backups show that the move was undone.
    auto db = TomeryDatabase::open(lib.dir.path(), now);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind, DatabaseError::Kind::fileSystem);
    EXPECT_EQ(readFile(lib.dir / "tomery.sqlite"), before) << "the catalog is back in place";
    EXPECT_TRUE(fs::exists(lib.dir / "tomery.sqlite-wal"));
    EXPECT_TRUE(fs::exists(lib.dir / "tomery.sqlite-shm"));
    EXPECT_FALSE(fs::exists(lib.setAside()));
    // The file in the way must be neither overwritten nor removed while the swap is undone.
    EXPECT_EQ(readFile(lib.setAside("-wal")), "someone else's file");
    EXPECT_FALSE(fs::exists(lib.dir / "tomery.sqlite.restoring"));
    EXPECT_FALSE(fs::exists(lib.request())) << "one launch fails, the next opens the catalog";
    // The note for checking book files belongs to a completed restore; left behind here, it would
    // name a catalog that was never set aside.
    EXPECT_FALSE(fs::exists(lib.dir / BackupStore::restoreCheckName));

    EXPECT_EQ(titlesAfterOpen(lib.dir.path()), std::vector<std::string>{"Current"});
}

TEST(Restore, AFailedCopyFailsOneOpenAndTheNextOpensTheCatalog) {
    Library lib;
    // A leftover in the way of the copy.
    fs::create_directories(lib.dir / "tomery.sqlite.restoring/in-the-way");
    const std::string before = readFile(lib.dir / "tomery.sqlite");
    writeFile(lib.request(), backupName);
    auto db = TomeryDatabase::open(lib.dir.path(), now);
    ASSERT_FALSE(db);
    EXPECT_EQ(readFile(lib.dir / "tomery.sqlite"), before);
    EXPECT_FALSE(fs::exists(lib.setAside()));
    EXPECT_FALSE(fs::exists(lib.request()));
    EXPECT_EQ(titlesAfterOpen(lib.dir.path()), std::vector<std::string>{"Current"});
}

TEST(Restore, ARestoreLeavesTheCheckOfTheBookFiles) {
    Library lib;
    writeFile(lib.request(), backupName);
    EXPECT_EQ(titlesAfterOpen(lib.dir.path()), std::vector<std::string>{"Old"});
    // It names the backup and the catalog set aside, where the book files' last known places are.
    EXPECT_EQ(readFile(lib.dir / BackupStore::restoreCheckName),
              backupName + "\n" + lib.setAside().filename().string());
    // The note holds bare file names, backup first and set-aside catalog second; setAsideCatalog
    // gives the full path inside Backups.
    EXPECT_EQ(BackupStore::setAsideCatalog(lib.dir.path()), lib.setAside());
}

TEST(Restore, BackupNamesAreExactlyTheDailyPattern) {
    // The date has to exist: 2024 is a leap year and 2023 is not.
    EXPECT_TRUE(BackupStore::isBackupName("tomery-2024-02-29.sqlite"));
    EXPECT_FALSE(BackupStore::isBackupName("tomery-2023-02-29.sqlite"));
    // As long as a proper date, so a check of the length alone would let it through.
    EXPECT_FALSE(BackupStore::isBackupName("tomery-2024-1-029.sqlite"));
    EXPECT_FALSE(BackupStore::isBackupName("tomery-2024-01-40.sqlite"));
    EXPECT_FALSE(BackupStore::isBackupName("tomery-2024-01-01.sqlitex"));
    EXPECT_FALSE(BackupStore::isBackupName(".partial-tomery-2024-01-01.sqlite"));
}
