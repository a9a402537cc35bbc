// The front door for adding books and the Calibre import, on an engine over a temporary data directory with a
// library folder beside it, a Trash that only records, and a canned AI agent.
#include "CalibreFolder.hpp"
#include "Catalog/Database/TransactionObserver.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "ImportBooks.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "LibraryFS/Import/BookImporter.hpp"
#include "LibraryFS/Import/ImportPipeline.hpp"
#include "TemporaryFolder.hpp"

#include <algorithm>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>

using namespace tomery::catalog;
using namespace tomery::libraryfs;
using importtest::epub;
using importtest::put;
namespace fs = std::filesystem;

namespace {

// Answers every question with a book it can't identify, and keeps the file names it was asked about.
struct CannedAgent : StructuredAgent {
    // Guards the list of names, since run may be called from a worker thread.
    std::mutex mutex;
    std::vector<std::string> asked;
    std::expected<AgentReply, AgentFailure> run(const std::string&, const std::string& prompt, const std::string&,
                                                std::stop_token) override {
        // 11 is the length of "File name: ", so start points at the name itself, which runs to the
        // end of its line: "File name: Doubtful Book.epub" gives "Doubtful Book.epub".
        const auto start = prompt.find("File name: ") + 11;
        std::lock_guard lock(mutex);
        asked.push_back(prompt.substr(start, prompt.find('\n', start) - start));
        // Not identified, and a confidence of 10 is far below the threshold of 80 used in these
        // tests, so a fix based on this reply is left alone.
        return AgentReply{R"({"identified":false,"confidence":10,"reasoning":"no idea"})", 0.01};
    }
};

// Each test runs a whole engine on its own data directory, library and temporary folder. Results
// are mostly read back from the database, as rows of jobs, import events and books, and from the
// two recorders, agent and trashed.
class BookImporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        Engine::Setup s;
        s.folder = dir / "data";
        s.agent = agent;
        // Notes the paths and returns an empty map without moving anything, so the originals stay
        // on disk and a test can see what would have gone to the Trash.
        s.recycle = [this](const std::vector<fs::path>& urls) {
            trashed.insert(trashed.end(), urls.begin(), urls.end());
            return std::map<fs::path, fs::path>{};
        };
        auto opened = Engine::open(s);
        ASSERT_TRUE(opened) << opened.error().description();
        engine.emplace(std::move(*opened));
        set(SettingKeys::libraryLocation(), library.string());
        set(SettingKeys::trashOriginals(), true);
    }
    void TearDown() override {
        // The engine is missing when opening it failed in SetUp, and TearDown runs even then.
        if (engine) engine->stop();
    }
    template <class T>
    void set(const SettingKey<T>& key, const T& value) {
        // Waits for the write to finish, so that whatever the test calls next already sees the new
        // value.
        ASSERT_TRUE(engine->settings()->set(key, value).wait());
    }
    std::int64_t count(const std::string& sql, const Arguments& args = {}) {
        return importtest::count(*engine->database(), sql, args);
    }
    std::string text(const std::string& sql, const Arguments& args = {}) {
        return importtest::text(*engine->database(), sql, args);
    }
    // Gives each job as "title: detail", oldest first. A job without detail ends in ": " because
    // null is read as an empty text. Cover jobs are left out, so tests can compare the whole list
    // without counting them.
    std::vector<std::string> jobs() {
        std::vector<std::string> rows;
        EXPECT_TRUE(engine->database()->read([&](Connection& c) {
            return c.forEachRow("SELECT \"title\", coalesce(\"detail\", '') AS \"detail\" FROM \"jobs\" "
                                "WHERE \"title\" <> 'Making covers' ORDER BY \"id\"",
                                {}, [&](const Row& row) -> DbResult<void> {
                                    rows.push_back(row.get<std::string>("title").value() + ": " +
                                                   row.get<std::string>("detail").value());
                                    return {};
                                });
        }));
        return rows;
    }

    // A Calibre library of three books with files and one whose only file is gone.
    fs::path calibreLibrary(const fs::path& root) {
        using calibretest::Book;
        calibretest::writeDatabase(
            root, {Book{.id = 1, .title = "Moby Dick", .path = "Herman Melville/Moby Dick (1)", .uuid = "uuid-1",
                        .authors = {{"Herman Melville", "Melville, Herman"}}, .files = {{"EPUB", "Moby Dick"}}},
                   Book{.id = 2, .title = "Trees", .path = "Some One/Trees (2)", .uuid = "uuid-2",
                        .authors = {{"Some One", std::nullopt}}, .files = {{"EPUB", "Trees"}}},
                   Book{.id = 3, .title = "Lost Book", .path = "Ann Doe/Lost Book (3)", .uuid = "uuid-3",
                        .authors = {{"Ann Doe", std::nullopt}}, .files = {{"EPUB", "Lost Book"}}},
                   Book{.id = 4, .title = "Kindle Sample", .path = "Ann Doe/Kindle Sample (4)", .uuid = std::nullopt,
                        .authors = {{"Ann Doe", std::nullopt}}, .files = {{"MOBI", "sample"}}}});
        fs::create_directories(root / "Herman Melville/Moby Dick (1)");
        fs::copy_file(testsupport::sampleBook("moby-dick.epub"), root / "Herman Melville/Moby Dick (1)/Moby Dick.epub");
        fs::create_directories(root / "Some One/Trees (2)");
        fs::copy_file(testsupport::sampleBook("trees.epub"), root / "Some One/Trees (2)/Trees.epub");
        // The folder is made but no EPUB is put in it, which makes this the book whose file is
        // gone.
        fs::create_directories(root / "Ann Doe/Lost Book (3)");
        fs::create_directories(root / "Ann Doe/Kindle Sample (4)");
        fs::copy_file(testsupport::sampleKindleFile("sample-ncx.mobi"), root / "Ann Doe/Kindle Sample (4)/sample.mobi");
        return root;
    }

    // Declared before temporary and library, whose initial values are built from it; members are
    // initialised in the order they are declared.
    testsupport::TempDir dir;
    importtest::TemporaryFolder temporary{dir / "tmp"};
    fs::path library = dir / "Library";
    // Shared with the engine, so a test can still read the names asked about after an import.
    std::shared_ptr<CannedAgent> agent = std::make_shared<CannedAgent>();
    std::optional<Engine> engine;
    std::vector<fs::path> trashed;
};

TEST_F(BookImporterTest, ACalibreLibraryIsImportedOnceAndOnlyRead) {
    TOMERY_REQUIRE_FIXTURES();
    const fs::path real = calibreLibrary(dir / "Calibre");
    fs::create_symlink(real, dir / "Linked");
    // Taken before the first import and compared after the last one, to show that nothing in the
    // Calibre folder was changed.
    const auto before = calibretest::snapshot(real);
    set(SettingKeys::newBookOwner(), std::int64_t{1});

    // The first import goes through the symbolic link and the second through the real path. Both
    // must arrive at the same source ids, or the book without a uuid would be added twice.
    engine->adder()->add({dir / "Linked"});
    EXPECT_EQ(jobs(), std::vector<std::string>{"Importing Calibre library: Imported 3 books · 1 couldn’t be added: "
                                               "Lost Book has no file in the Calibre folder"});
    // Outcome 3 marks the items that could not be added.
    EXPECT_EQ(text("SELECT \"detail\" FROM \"importEvents\" WHERE \"outcome\" = 3"), "No file in the Calibre folder");
    EXPECT_EQ(count("SELECT count(*) FROM \"books\""), 3);
    // Read through the resolved path: the book without uuid is known by its folder there.
    const fs::path canonical = fs::canonical(real);
    EXPECT_EQ(count("SELECT count(*) FROM \"books\" WHERE \"sourceID\" = ?",
                    {(canonical / "Ann Doe/Kindle Sample (4)").string()}),
              1);
    // The book without a file counts towards both numbers: 3 imported and 1 failed make 4 of 4, so
    // the job's progress still reaches its end.
    EXPECT_EQ(count("SELECT \"total\" FROM \"jobs\""), 4);
    EXPECT_EQ(count("SELECT \"completed\" FROM \"jobs\""), 4);
    EXPECT_EQ(count("SELECT count(*) FROM \"bookOwners\""), 0);  // Calibre's books get no owners

    // Again: only the book that has no file is offered again.
    engine->adder()->add({real});
    // The latest job. The three imported books are recognised, while Lost Book was never stored
    // and therefore fails again.
    EXPECT_EQ(jobs().back(), "Importing Calibre library: No new books · 1 couldn’t be added: Lost Book has no "
                             "file in the Calibre folder");
    EXPECT_EQ(count("SELECT count(*) FROM \"books\""), 3);
    // A library all of whose books are in: nothing is offered.
    calibretest::writeDatabase(dir / "Again", {calibretest::Book{.id = 2, .title = "Trees", .path = "S/T (2)",
                                                                 .uuid = "uuid-2", .files = {{"EPUB", "Trees"}}}});
    // The folder differs from the one in the first library, so the book is recognised by "uuid-2"
    // and not by its path. The contents are no EPUB: an attempt to import the file would show up
    // as a failure in the job's line.
    testsupport::writeFile(dir / "Again/S/T (2)/Trees.epub", "not read");
    engine->adder()->add({dir / "Again"});
    EXPECT_EQ(jobs().back(), "Importing Calibre library: Imported 0 books");

    EXPECT_EQ(calibretest::snapshot(real), before);
    // Trashing originals is switched on in SetUp, yet a Calibre library's files must stay where
    // they are.
    EXPECT_TRUE(trashed.empty());
    // Looks for temporary items with this prefix that an import left behind.
    EXPECT_TRUE(temporary.leftovers("TomeryCalibre-").empty());
    EXPECT_TRUE(agent->asked.empty());
}

TEST_F(BookImporterTest, AFolderThatIsNoCalibreLibraryFailsItsJobAndDropsTheRoot) {
    const fs::path folder = dir / "NotCalibre";
    fs::create_directories(folder);
    // The root is registered first, so the count of 0 below shows that the failed import removed
    // it.
    ASSERT_TRUE(engine->books()->addLibraryRoot(folder.string()));
    // Called directly with a job started by hand, which makes the error itself available.
    // importLibrary further down is checked through the detail of the job it leaves.
    auto report = engine->calibre()->importBooks(folder, engine->jobs()->start("x", 0).value());
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message, "This folder isn’t a Calibre library. Choose the one that contains metadata.db.");
    EXPECT_EQ(count("SELECT count(*) FROM \"libraryRoots\""), 0);

    // Now metadata.db exists, so the import gets past the check for the file and fails later, when
    // SQLite finds no database in 2,048 bytes of "z".
    testsupport::writeFile(folder / "metadata.db", std::string(2048, 'z'));
    engine->calibre()->importLibrary(folder);
    EXPECT_TRUE(text("SELECT \"detail\" FROM \"jobs\" WHERE \"title\" = 'Importing Calibre library'")
                    .find("file is not a database") != std::string::npos);
    // The failed import must clear away its temporary items as well.
    EXPECT_TRUE(temporary.leftovers("TomeryCalibre-").empty());
}

TEST_F(BookImporterTest, BooksAndACalibreLibraryRunInOrderAndOnlyUnclearNewBooksAreFixed) {
    TOMERY_REQUIRE_FIXTURES();
    // The Calibre library lies inside the folder that is added, next to two loose books. One call
    // must tell them apart and run a job for each kind.
    const fs::path calibre = calibreLibrary(dir / "in" / "Calibre");
    put(dir / "in" / "Clear.epub", epub("Clear Book", "Ann Author", "clear"));
    // This book has no author, which makes it unclear; the one above has both title and author and
    // must not be sent to the agent.
    put(dir / "in" / "Doubtful.epub", epub("Doubtful Book", "", "doubtful"));
    set(SettingKeys::fixOnImport(), true);
    set(SettingKeys::fixChoice(), FixMode::automatic);
    set(SettingKeys::fixThreshold(), 80.7);

    engine->adder()->add({dir / "in"});
    const auto ran = jobs();
    // The fix job comes between the two imports, so it covers the loose books before Calibre's are
    // in. The three Calibre books add no fix job of their own.
    ASSERT_EQ(ran.size(), 3u);
    EXPECT_EQ(ran[0], "Adding books: Added 2 books");
    EXPECT_TRUE(ran[1].starts_with("Fixing metadata with AI: AI Fixes: 1 left alone (")) << ran[1];
    EXPECT_TRUE(ran[2].starts_with("Importing Calibre library: Imported 3 books")) << ran[2];
    // The agent was asked once, about the unclear book. The file was given as "Doubtful.epub", but
    // by then it carries its title as its name.
    EXPECT_EQ(agent->asked, std::vector<std::string>{"Doubtful Book.epub"});  // its name in the library
    // The setting is 80.7 and the stored threshold is 80: the fraction is cut off, where rounding
    // would give 81.
    EXPECT_EQ(count("SELECT \"threshold\" FROM \"bookFixes\""), 80);
    // The chosen files went to the Trash (in whatever order the workers finished); the Calibre folder's never.
    std::ranges::sort(trashed);
    EXPECT_EQ(trashed, (std::vector<fs::path>{dir / "in" / "Clear.epub", dir / "in" / "Doubtful.epub"}));
    (void)calibre;
}

TEST_F(BookImporterTest, NewBooksGetTheirOwnersAsOneBatchOfTheCallersSource) {
    for (const char* name : {"Ann", "Bo", "Cy"})
        ASSERT_TRUE(engine->people()->addPerson(name, "", 1));  // persons 2, 3, 4
    // One row per way of choosing owners. A given list wins over the setting, and an empty list
    // counts as given: with the setting at 3 it still yields nobody. Without a list, the setting
    // decides, and 0 means nobody.
    struct Case {
        const char* name;
        std::int64_t setting;
        std::optional<std::vector<std::int64_t>> owners;
        OwnerSource source;
        std::vector<std::int64_t> expected;  // owners of the new book
        const char* batchSource;             // "" when no batch
    };
    const std::vector<Case> cases = {
        {"nobody by default", 0, std::nullopt, OwnerSource::user, {}, ""},
        {"the setting's person", 3, std::nullopt, OwnerSource::user, {3}, "user"},
        {"the assistant's choice", 3, std::vector<std::int64_t>{2, 4}, OwnerSource::assistant, {2, 4}, "assistant"},
        {"the user's choice", 0, std::vector<std::int64_t>{2}, OwnerSource::user, {2}, "user"},
        {"an empty list is nobody", 3, std::vector<std::int64_t>{}, OwnerSource::user, {}, ""},
    };
    // Numbers the file, title and identifier, so each case adds a book of its own instead of
    // repeating an earlier one.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set(SettingKeys::newBookOwner(), c.setting);
        // Batches of earlier cases stay in the table, so each case compares with the number before
        // its own import.
        const auto batches = count("SELECT count(*) FROM \"ownerBatches\"");
        const fs::path file = put(dir / "in" / (std::to_string(++n) + ".epub"),
                                  epub("Book " + std::to_string(n), "Ann Author", std::to_string(n)));
        engine->adder()->add({file}, false, c.owners, c.source);
        // The highest id is the book just added.
        const auto id = count("SELECT max(\"id\") FROM \"books\"");
        std::vector<std::int64_t> owners;
        ASSERT_TRUE(engine->database()->read([&](Connection& db) {
            // Sorted by person, so the result can be compared directly with the expected list,
            // such as {2, 4}.
            return db.forEachRow("SELECT \"personID\" FROM \"bookOwners\" WHERE \"bookID\" = ? ORDER BY 1", {id},
                                 [&](const Row& row) -> DbResult<void> {
                                     owners.push_back(row.get<std::int64_t>("personID").value());
                                     return {};
                                 });
        }));
        EXPECT_EQ(owners, c.expected);
        // An empty text starts with its terminating zero, so this is false for the cases that
        // expect no batch.
        if (*c.batchSource) {
            // One batch per import, even when the book gets two owners as in the assistant's case.
            EXPECT_EQ(count("SELECT count(*) FROM \"ownerBatches\""), batches + 1);
            EXPECT_EQ(text("SELECT \"source\" FROM \"ownerBatches\" ORDER BY \"id\" DESC"), c.batchSource);
        } else {
            EXPECT_EQ(count("SELECT count(*) FROM \"ownerBatches\""), batches);
        }
    }
}

// The hashes each write of "bookFiles" stored.
class HashWrites : public TransactionObserver {
public:
    // Counts changed rows until the transaction ends. Inserts don't count, so the number is that
    // of files updated in one write.
    void databaseDidChangeRow(const RowChange& change) override {
        if (change.table == "bookFiles" && change.kind == RowChange::Kind::update) ++pending_;
    }
    void databaseDidCommit(const DatabaseChanges&) override {
        std::lock_guard lock(mutex_);
        // A commit that touched no file row adds no entry, so a batch without any readable file
        // leaves no 0 in the list.
        if (pending_ > 0) writes_.push_back(pending_);
        pending_ = 0;
    }
    // Rows of a transaction that was undone were not stored and must not be added to the next
    // one's count.
    void databaseDidRollback() override { pending_ = 0; }
    std::vector<int> writes() {
        std::lock_guard lock(mutex_);
        return writes_;
    }

private:
    std::mutex mutex_;
    int pending_ = 0;
    std::vector<int> writes_;
};

TEST_F(BookImporterTest, IndexingHashesFilesOtherThanEPUBsAndPagesPastUnreadableOnes) {
    // No file to index: no job.
    engine->adder()->indexFiles();
    EXPECT_TRUE(jobs().empty());

    // 120 library files without a hash and an EPUB that is never indexed. The first 50 are unreadable (gone), so
    // the first batch hashes nothing; after them every tenth is.
    const auto unreadable = [](int i) { return i <= 50 || i % 10 == 0; };
    // The files that must end up with a hash. Of 51 to 120, the seven multiples of ten are
    // missing, which leaves 63.
    std::vector<std::string> readable;
    ASSERT_TRUE(engine->database()->write([&](Connection& c) -> DbResult<void> {
        for (int i = 1; i <= 121; ++i) {
            // Number 121 is the EPUB. Its file is written and readable, so its missing hash at the
            // end comes from its format and not from an unreadable file.
            const std::string format = i == 121 ? "epub" : "pdf";
            const fs::path path = library / ("f" + std::to_string(i) + "." + format);
            // An unreadable file is simply never created, although its row below points at the
            // path.
            if (!unreadable(i)) {
                testsupport::writeFile(path, "bytes " + std::to_string(i));
                if (i <= 120) readable.push_back(path.string());
            }
            // Rows are inserted directly instead of importing real books, so that they start
            // without a hash.
            if (auto s = c.execute("INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", "
                                   "\"sortTitle\", \"author\", \"authorSort\", \"authorLastNameSort\", \"addedAt\", "
                                   "\"isManaged\") VALUES (?, 1, 1, 't', 't', '', '', '', 1, 1)",
                                   {path.string()});
                !s)
                return s;
            // last_insert_rowid() is the book inserted just above, so no other insert may come
            // between the two statements.
            if (auto s = c.execute("INSERT INTO \"bookFiles\" (\"bookID\", \"format\", \"path\", \"size\", \"modified\") "
                                   "VALUES (last_insert_rowid(), ?, ?, 1, 1)",
                                   {format, path.string()});
                !s)
                return s;
        }
        return {};
    }));
    // Added after the rows are in place, so it sees the indexing alone.
    auto writes = std::make_shared<HashWrites>();
    ASSERT_TRUE(engine->database()->addTransactionObserver(writes));
    engine->adder()->indexFiles();
    EXPECT_EQ(jobs(), std::vector<std::string>{"Indexing book files: "});
    // Batches of 50, 50 and 20 files: nothing to store of the first, the readable ones of the others.
    EXPECT_EQ(writes->writes(), (std::vector<int>{45, 18}));
    EXPECT_EQ(count("SELECT count(*) FROM \"bookFiles\" WHERE \"sourceHash\" IS NOT NULL"),
              static_cast<std::int64_t>(readable.size()));
    // Compares one stored value with the hash of the same file computed directly, so a hash stored
    // for the wrong row would be noticed.
    EXPECT_EQ(text("SELECT \"sourceHash\" FROM \"bookFiles\" WHERE \"path\" = ?", {readable.front()}),
              ImportPipeline::fileHash(readable.front()).value());
    EXPECT_EQ(count("SELECT count(*) FROM \"bookFiles\" WHERE \"format\" = 'epub' AND \"sourceHash\" IS NULL"), 1);
}

}  // namespace

// Every item given gets an outcome in Import History and the job's line: a book is added; a file of another kind,
// one that isn't there, an empty or random "EPUB" and a Mobipocket book whose text is encrypted fail with their
// reasons, and none of them is copied into the library.
TEST_F(BookImporterTest, EveryGivenItemIsAddedOrFailsWithItsReason) {
    TOMERY_REQUIRE_FIXTURES();
    const auto in = dir / "in";
    put(in / "Good.epub", epub("Good Book", "Ann Author", "good"));
    // The comics and the picture hold a few bytes at most: they are refused for their kind, so
    // their contents don't matter.
    put(in / "comic.cbz", "PK");
    put(in / "comic.cbr", "Rar!");
    put(in / "cover.png", "\x89PNG");
    put(in / "empty.epub", "");
    std::string noise(4096, '\0');
    // A fixed formula instead of a random generator keeps the bytes the same in every run. Values
    // go from 0 to 250, and the first is 13, so the file doesn't begin like a ZIP archive.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
    put(in / "random.epub", noise);
    std::string locked = testsupport::readFile(testsupport::sampleKindleFile("sample-ncx.mobi"));
    // Reads the four bytes at 78 as a big-endian number: the offset of the first record in the
    // file's record list. The casts matter where char is signed, since a byte above 127 would
    // otherwise turn negative and spoil the higher bits.
    const auto firstRecord = (static_cast<unsigned char>(locked[78]) << 24) | (static_cast<unsigned char>(locked[79]) << 16) |
                             (static_cast<unsigned char>(locked[80]) << 8) | static_cast<unsigned char>(locked[81]);
    locked[firstRecord + 13] = 2;  // the encryption field: Mobipocket DRM
    put(in / "locked.azw3", locked);
    // The byte e9 followed by a dot is not valid UTF-8. Such a name must still pass through the
    // database and come back unchanged, as the expected failures below use the same bytes.
    const auto notUTF8 = in / "caf\xe9.cbz";
    put(notUTF8, "x");
    // Items that block or never end when read, and folders with nothing to add.
    ASSERT_EQ(::mkfifo((in / "pipe.epub").c_str(), 0600), 0);
    // The link has a book's extension but leads to a device that supplies zeros without end, so
    // reading it to the end would never finish.
    fs::create_symlink("/dev/zero", in / "zero.azw3");
    // A folder named like a book is still treated as a folder, and an empty one has no books to
    // add.
    fs::create_directories(in / "dir.epub");
    put(in / "pictures" / "cover.jpg", "\xff\xd8\xff");

    // Thirteen items in one call, "gone.epub" being one that was never created: 1 is added and 12
    // fail.
    engine->adder()->add({in / "Good.epub", in / "comic.cbz", in / "comic.cbr", in / "cover.png", in / "gone.epub",
                          in / "empty.epub", in / "random.epub", in / "locked.azw3", notUTF8, in / "pipe.epub",
                          in / "zero.azw3", in / "dir.epub", in / "pictures"});
    const auto ran = jobs();
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_TRUE(ran[0].starts_with("Adding books: Added 1 book · 12 couldn’t be added: ")) << ran[0];

    std::map<std::string, std::string> failures;
    ASSERT_TRUE(engine->database()->read([&](Connection& c) {
        return c.forEachRow("SELECT \"detail\", \"sourcePaths\" FROM \"importEvents\" WHERE \"outcome\" = 3", {},
                            [&](const Row& row) -> DbResult<void> {
                                const fs::path source = row.get<std::string>("sourcePaths").value();
                                // Keyed by file name, so each failure can be matched to the item
                                // that caused it whatever order the rows come in.
                                failures[source.filename().string()] = row.get<std::string>("detail").value();
                                return {};
                            });
    }));
    // Items whose full reason is known word for word. The empty and the random EPUB are checked
    // below by the start of their message, since the reader's own explanation follows the colon.
    const std::map<std::string, std::string> expected = {
        {"comic.cbz", "Tomery can’t add CBZ files"},
        {"comic.cbr", "Tomery can’t add CBR files"},
        {"cover.png", "Tomery can’t add PNG files"},
        {"gone.epub", "No such file or directory"},
        {"caf\xe9.cbz", "Tomery can’t add CBZ files"},
        {"pipe.epub", "It isn’t a file"},
        {"zero.azw3", "It isn’t a file"},
        {"dir.epub", "No books in “dir.epub”"},
        {"pictures", "No books in “pictures”"},
    };
    // An item without a failure row reads as an empty text here, which differs from every expected
    // reason and is reported under its name.
    for (const auto& [title, detail] : expected) EXPECT_EQ(failures[title], detail) << title;
    EXPECT_TRUE(failures["empty.epub"].starts_with("empty.epub isn’t a readable EPUB: ")) << failures["empty.epub"];
    EXPECT_TRUE(failures["random.epub"].starts_with("random.epub isn’t a readable EPUB: ")) << failures["random.epub"];
    EXPECT_EQ(failures["locked.azw3"], "locked.azw3 can’t be read: its text is encrypted (DRM)");
    // Catches failures recorded for anything beyond the twelve expected items.
    EXPECT_EQ(failures.size(), 12u);

    std::vector<std::string> inLibrary;
    // Walks all subfolders, since books may be filed below the library's top folder. Names that
    // start with a dot are not counted as books.
    for (const auto& entry : fs::recursive_directory_iterator(library))
        if (entry.is_regular_file() && !entry.path().filename().string().starts_with("."))
            inLibrary.push_back(entry.path().filename().string());
    // The added file is named after the book's title, not after "Good.epub", and none of the
    // failed items left a file behind.
    EXPECT_EQ(inLibrary, std::vector<std::string>{"Good Book.epub"});
}
