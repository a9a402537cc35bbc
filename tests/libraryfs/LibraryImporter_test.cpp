// Cataloguing a folder of EPUB books in place: what counts as changed, missing marks, unreadable books, the cover
// step, batches and jobs, stopping, and runs that take turns.
#include "Catalog/Database/TomeryDatabase.hpp"
#include "ImportBooks.hpp"
#include "LibraryFS/Covers/CoverThumbnails.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "LibraryFS/Import/LibraryImporter.hpp"
#include "Metadata/CoreLog.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace tomery::catalog;
using namespace tomery::libraryfs;
using importtest::epub;
using importtest::put;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a library importer against a real engine, database and folder tree in a temporary
// directory, then checks the returned report, the book and job rows and the cover callbacks. SetUp
// opens the engine and builds the importer on that engine's own book and job stores, so rows read
// through the database are the ones the run wrote. Two hooks feed back into the fixture: finished
// jobs go to a function a test may set, and changed covers are collected as book ids. The last
// test, about an unreadable folder, does without the fixture and opens its own database, since it
// has to fork.
class LibraryImporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        Engine::Setup s;
        s.folder = dir / "data";
        // The hook is looked up when a job ends, not when the engine opens, so a test can set it
        // after SetUp. While it is empty the call does nothing.
        s.jobEnded = [this](const JobEnd& end) {
            if (onJobEnded) onJobEnded(end);
        };
        auto opened = Engine::open(s);
        ASSERT_TRUE(opened) << opened.error().description();
        engine.emplace(std::move(*opened));
        importer = std::make_shared<LibraryImporter>(engine->books(), engine->jobs(),
                                                     std::make_shared<CoverThumbnails>(engine->coversFolder()),
                                                     [this](std::int64_t id) { coversChanged.push_back(id); });
    }
    void TearDown() override {
        // The engine is stopped here, before the members go: onJobEnded is declared after the
        // engine, so it is destroyed first, while the engine's callback still reads it. The check
        // is needed because TearDown also runs when SetUp failed before the engine was stored.
        if (engine) engine->stop();
    }

    std::int64_t count(const std::string& sql, const Arguments& args = {}) {
        return importtest::count(*engine->database(), sql, args);
    }
    std::string text(const std::string& sql, const Arguments& args = {}) {
        return importtest::text(*engine->database(), sql, args);
    }
    // Counts job rows by title whatever their state, so a failed or stopped job counts like a
    // finished one.
    std::int64_t jobs(const std::string& title) { return count("SELECT count(*) FROM \"jobs\" WHERE \"title\" = ?", {title}); }

    testsupport::TempDir dir;
    // Built from dir, so it must stay declared after it. The folder itself doesn't exist until a
    // test writes into it.
    fs::path root = dir / "Shelf";
    std::optional<Engine> engine;
    std::shared_ptr<LibraryImporter> importer;
    std::vector<std::int64_t> coversChanged;
    std::function<void(const JobEnd&)> onJobEnded;
};

TEST_F(LibraryImporterTest, AFirstRunCataloguesAndASecondRunOverAnUnchangedTreeReadsNothing) {
    TOMERY_REQUIRE_FIXTURES();
    fs::create_directories(root / "Trees");
    fs::copy_file(testsupport::sampleBook("trees.epub"), root / "Trees" / "trees.epub");
    put(root / "Plain" / "plain.epub", epub("Plain Book", "Ann Author"));
    // A readable book in a hidden folder: it must not be found, which is why the run below finds 2
    // books and not 3.
    put(root / ".hidden" / "secret.epub", epub("Secret", "Ann Author"));

    auto first = importer->run(root);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->found, 2);
    EXPECT_EQ(first->changed, 2);
    EXPECT_TRUE(first->unreadable.empty());
    // The sample book has a cover and ends in cover state 1; the plain one has none and ends in
    // state 2, so it isn't tried again by the second run.
    EXPECT_EQ(first->coversMade, 1);
    EXPECT_EQ(first->coversAbsent, 1);
    // The callback comes for the book without a cover too, so it reports a settled cover state and
    // not just a new thumbnail.
    EXPECT_EQ(coversChanged.size(), 2u);
    // The root is stored under its canonical path, so the query has to resolve the temporary
    // folder in the same way.
    EXPECT_EQ(count("SELECT count(*) FROM \"libraryRoots\" WHERE \"path\" = ?", {fs::canonical(root).string()}), 1);
    EXPECT_EQ(count("SELECT \"coverState\" FROM \"books\" WHERE \"title\" = 'Trees'"), 1);
    EXPECT_EQ(count("SELECT \"coverState\" FROM \"books\" WHERE \"title\" = 'Plain Book'"), 2);
    EXPECT_EQ(count("SELECT \"isManaged\" FROM \"books\" WHERE \"title\" = 'Plain Book'"), 0);
    EXPECT_EQ(jobs("Importing books"), 1);
    EXPECT_EQ(count("SELECT \"completed\" FROM \"jobs\" WHERE \"title\" = 'Importing books'"), 2);
    EXPECT_EQ(jobs("Making covers"), 1);

    // Emptied so that the check after the second run sees that run's callbacks alone.
    coversChanged.clear();
    auto second = importer->run(root);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->found, 2);
    EXPECT_EQ(second->changed, 0);
    EXPECT_EQ(second->coversMade + second->coversAbsent, 0);
    // The count stays at 1 because a run with nothing changed adds no job row, neither for the
    // import nor for the covers.
    EXPECT_EQ(jobs("Importing books"), 1);
    EXPECT_EQ(jobs("Making covers"), 1);
    EXPECT_TRUE(coversChanged.empty());

    // A newer sidecar beside a book makes that book count as changed; the other stays unread.
    put(root / "Plain" / "METADATA.opf", "<package/>");
    // The time is set well ahead because a sidecar written moments after the book could carry
    // nearly the same time. It has to be later than the recorded stamp for the book to count as
    // changed.
    fs::last_write_time(root / "Plain" / "METADATA.opf", fs::file_time_type::clock::now() + 100s);
    auto third = importer->run(root);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->changed, 1);
    EXPECT_EQ(jobs("Importing books"), 2);
}

// A run's cover step makes the thumbnails from the covers its metadata step read: books damaged after their
// details were read still get theirs. A cover step of its own reads the books again.
TEST_F(LibraryImporterTest, ARunsCoverStepUsesTheCoversReadWithTheDetails) {
    TOMERY_REQUIRE_FIXTURES();
    std::vector<fs::path> books;
    for (int i = 0; i < 30; ++i) {  // more than one cover batch
        books.push_back(root / ("trees" + std::to_string(i) + ".epub"));
        fs::create_directories(root);
        fs::copy_file(testsupport::sampleBook("trees.epub"), books.back());
    }
    std::once_flag damaged;
    // The first cover callback overwrites all thirty files, at a point where the details have been
    // read but most covers are still to be made. The callback comes again for later books, and the
    // once flag turns those calls into nothing.
    const auto damageAll = [&] {
        std::call_once(damaged, [&] {
            for (const auto& book : books) put(book, "damaged after its details were read");
        });
    };
    // Replaces the fixture's importer with one whose callback refers to locals of this test, so it
    // must not run after the test body ends.
    importer = std::make_shared<LibraryImporter>(engine->books(), engine->jobs(),
                                                 std::make_shared<CoverThumbnails>(engine->coversFolder()),
                                                 [&](std::int64_t) { damageAll(); });
    auto report = importer->run(root);
    ASSERT_TRUE(report) << report.error().message;
    // All 30 covers are made although the files were overwritten after the first one. Had the
    // second cover batch gone back to the files, it would have found plain text there.
    EXPECT_EQ(report->coversMade, 30);
    EXPECT_EQ(count("SELECT count(*) FROM \"books\" WHERE \"coverState\" = 1"), 30);

    // Without a metadata step before it, the cover step finds the damage.
    ASSERT_TRUE(engine->books()->setCoverState({{1, CoverState::pending}}));
    // Success here only says that the step ran. That book 1 ends in state 0 and not 1 shows that
    // its file was read again and that no cover was kept from the earlier run.
    ASSERT_TRUE(importer->makeMissingCovers());
    EXPECT_EQ(count("SELECT \"coverState\" FROM \"books\" WHERE \"id\" = 1"), 0);
}

TEST_F(LibraryImporterTest, UnreadableBooksAndMissingBooks) {
    put(root / "good.epub", epub("Good Book", "Ann Author"));
    put(root / "broken.epub", "not a zip");
    const fs::path known = put(root / "known.epub", epub("Known Book", "Ann Author"));
    ASSERT_TRUE(importer->run(root));
    // A file that can't be read still gets a row, titled after its file name without the
    // extension.
    EXPECT_EQ(text("SELECT \"title\" FROM \"books\" WHERE \"path\" = ?", {(fs::canonical(root) / "broken.epub").string()}),
              "broken");

    // The damaged book is listed again; a known book that became damaged keeps its details.
    put(known, "damaged now");
    // The run succeeds even with damaged books; they are reported in the list instead of failing
    // the whole run.
    auto again = importer->run(root);
    ASSERT_TRUE(again);
    // Sorted because the test doesn't depend on the order in which unreadable books are reported.
    std::sort(again->unreadable.begin(), again->unreadable.end());
    EXPECT_EQ(again->unreadable, (std::vector<std::string>{(fs::canonical(root) / "broken.epub").string(),
                                                           (fs::canonical(root) / "known.epub").string()}));
    // Had the damaged file replaced the details, the title would now be "known", taken from the
    // file name as it was for the broken book.
    EXPECT_EQ(count("SELECT count(*) FROM \"books\" WHERE \"title\" = 'Known Book'"), 1);

    // A deleted file is marked missing after a complete walk.
    fs::remove(root / "good.epub");
    ASSERT_TRUE(importer->run(root));
    EXPECT_EQ(count("SELECT \"isMissing\" FROM \"books\" WHERE \"title\" = 'Good Book'"), 1);
    put(root / "good.epub", epub("Good Book", "Ann Author"));
    // Putting the file back and running again clears the mark, so missing is a state that can be
    // undone and the row is kept meanwhile.
    ASSERT_TRUE(importer->run(root));
    EXPECT_EQ(count("SELECT \"isMissing\" FROM \"books\" WHERE \"title\" = 'Good Book'"), 0);
}

// A root that isn't a folder fails as the job "Importing books", with why; it isn't remembered as a library
// root, and no book is marked missing.
TEST_F(LibraryImporterTest, ARootThatIsntAFolderFailsAndIsntRemembered) {
    put(root / "good.epub", epub("Good Book", "Ann Author"));
    ASSERT_TRUE(importer->run(root));
    // The link's target is never created, so the link itself exists while opening it fails.
    fs::create_symlink(dir / "gone", dir / "dangling");
    const std::string book = fs::canonical(root / "good.epub").string();
    // Each case pairs a path with the exact message. The plain file is named by its canonical
    // path, because it can be resolved; the other three can't be, and are named as they were
    // passed in.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {dir / "nowhere", "“" + (dir / "nowhere").string() + "” can’t be opened: No such file or directory"},
        {dir / "dangling", "“" + (dir / "dangling").string() + "” can’t be opened: No such file or directory"},
        {root / "good.epub", "“" + book + "” isn’t a folder"},
        {root / "good.epub" / "inside",
         "“" + (root / "good.epub" / "inside").string() + "” can’t be opened: Not a directory"},
    };
    for (const auto& [path, reason] : cases) {
        auto failed = importer->run(path);
        ASSERT_FALSE(failed) << path;
        EXPECT_EQ(failed.error().message, reason);
        // Every failed run adds a job of its own, so the newest row is the one for this case, and
        // its detail must match the error returned to the caller.
        EXPECT_EQ(text("SELECT \"detail\" FROM \"jobs\" WHERE \"title\" = 'Importing books' ORDER BY \"id\" DESC "
                       "LIMIT 1"),
                  reason);
        EXPECT_EQ(count("SELECT \"state\" FROM \"jobs\" ORDER BY \"id\" DESC LIMIT 1"), 2) << "failed";
    }
    // Joining the paths into one string checks the number of roots as well: a second remembered
    // root would show up after a bar and break the comparison.
    EXPECT_EQ(text("SELECT group_concat(\"path\", '|') FROM \"libraryRoots\""), fs::canonical(root).string());
    EXPECT_EQ(count("SELECT count(*) FROM \"books\" WHERE \"isMissing\" = 1"), 0);
    EXPECT_FALSE(importer->isRunning()) << "the turn was passed";

    // A remembered root that is away fails without a job (a launch tries every remembered root), and stays.
    const std::string remembered = fs::canonical(root).string();
    const auto jobsBefore = count("SELECT count(*) FROM \"jobs\"");
    fs::rename(root, dir / "Unplugged");
    auto away = importer->run(remembered);
    ASSERT_FALSE(away);
    EXPECT_EQ(away.error().message, "“" + remembered + "” can’t be opened: No such file or directory");
    EXPECT_EQ(count("SELECT count(*) FROM \"jobs\""), jobsBefore);
    EXPECT_EQ(text("SELECT group_concat(\"path\", '|') FROM \"libraryRoots\""), remembered);
    // A root that can't be opened says nothing about its books, so their rows stay unmarked,
    // unlike a file found gone by a complete walk.
    EXPECT_EQ(count("SELECT count(*) FROM \"books\" WHERE \"isMissing\" = 1"), 0);
}

TEST_F(LibraryImporterTest, TheCoverStepGivesUpOnFilesThatArentEPUBs) {
    const std::string mobi = (dir / "elsewhere" / "book.mobi").string();
    put(mobi, "kindle bytes");
    const std::string vanished = (dir / "elsewhere" / "vanished.epub").string();
    // The rows are put in by hand because a walk lists EPUB files alone and would not bring in the
    // other format. The second path is never written to disk.
    ASSERT_TRUE(engine->books()->insertMetadata({{mobi, {1, 1}, {}}, {vanished, {1, 1}, {}}}, 5));
    ASSERT_TRUE(importer->makeMissingCovers());
    // The file that is there but isn't an EPUB is settled as having no cover, state 2. The absent
    // one stays in state 0, so its cover remains open should the file come back.
    EXPECT_EQ(count("SELECT \"coverState\" FROM \"books\" WHERE \"path\" = ?", {mobi}), 2);
    EXPECT_EQ(count("SELECT \"coverState\" FROM \"books\" WHERE \"path\" = ?", {vanished}), 0);
    EXPECT_EQ(coversChanged.size(), 2u);
}

TEST_F(LibraryImporterTest, BatchesOf24SaveAsTheyGoAndAStopEndsTheJobFailed) {
    // One book more than a batch of 24 holds, so a full run needs a second batch with a single
    // book in it.
    for (int i = 0; i < 25; ++i)
        put(root / ("b" + std::to_string(i) + ".epub"), epub("Book " + std::to_string(i), "Ann Author", std::to_string(i)));
    std::stop_source stop;
    // The stop is asked for before the run starts, so the run ends at its first look at the token:
    // the job row exists with its detail, but no book is saved.
    stop.request_stop();
    auto stopped = importer->run(root, stop.get_token());
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().cancelled);
    EXPECT_EQ(text("SELECT \"detail\" FROM \"jobs\" WHERE \"title\" = 'Importing books'"), "Importing books stopped");
    EXPECT_EQ(count("SELECT \"state\" FROM \"jobs\" WHERE \"title\" = 'Importing books'"),
              count("SELECT \"state\" FROM \"jobs\" WHERE \"detail\" = 'Importing books stopped'"));
    EXPECT_EQ(count("SELECT count(*) FROM \"books\""), 0);
    EXPECT_FALSE(importer->isRunning());

    auto report = importer->run(root);
    ASSERT_TRUE(report);
    // All 25 count as changed, because the stopped run left no rows to compare them with.
    EXPECT_EQ(report->changed, 25);
    EXPECT_EQ(count("SELECT count(*) FROM \"books\""), 25);
    // Two jobs now have this title, the stopped one and this one; ordering by falling id puts this
    // run's job first.
    EXPECT_EQ(count("SELECT \"total\" FROM \"jobs\" WHERE \"title\" = 'Importing books' ORDER BY \"id\" DESC"), 25);
    EXPECT_EQ(count("SELECT \"completed\" FROM \"jobs\" WHERE \"title\" = 'Importing books' ORDER BY \"id\" DESC"), 25);
}

// Each folder run is one "Import" interval in the import log category, ended also when the run stops early.
TEST_F(LibraryImporterTest, EachRunIsOneImportTraceInterval) {
    // Guards the lines, since the sink is global and may be called from a thread other than the
    // test's.
    std::mutex logged;
    std::vector<std::string> lines;
    const auto previous = tomery::metadata::setLogSink(
        [&](tomery::metadata::LogLevel level, std::string_view category, std::string_view message) {
            std::lock_guard lock(logged);
            if (category == "org.quennet.tomery.import")
                lines.push_back(std::string(level == tomery::metadata::LogLevel::debug ? "debug " : "") +
                                std::string(message));
        });
    put(root / "a.epub", epub("A Book", "Ann Author"));
    ASSERT_TRUE(importer->run(root));
    put(root / "b.epub", epub("B Book", "Ann Author"));
    std::stop_source stop;
    stop.request_stop();
    ASSERT_FALSE(importer->run(root, stop.get_token()));
    // The sink refers to locals of this test, so the earlier one is put back before they go. From
    // here on nothing adds to the lines, and they can be read without the lock.
    tomery::metadata::setLogSink(previous);

    ASSERT_EQ(lines.size(), 4u);
    // Cuts out the interval's id: the search text is 10 characters long, and the id runs to the
    // next comma or closing bracket. Both "(interval 7)" and "(interval 7, 0.2 s)" give "7".
    const auto id = [](const std::string& line) {
        const auto at = line.find("(interval ") + 10;
        return line.substr(at, line.find_first_of(",)", at) - at);
    };
    for (std::size_t run = 0; run < 2; ++run) {
        const auto& begins = lines[2 * run];
        const auto& ends = lines[2 * run + 1];
        EXPECT_TRUE(begins.starts_with("debug Import begins (interval ")) << begins;
        EXPECT_TRUE(ends.starts_with("debug Import ends (interval ")) << ends;
        EXPECT_TRUE(ends.ends_with(" s)")) << ends;
        EXPECT_EQ(id(begins), id(ends));
    }
    EXPECT_NE(id(lines[0]), id(lines[2]));
}

TEST_F(LibraryImporterTest, RunsTakeTurnsInTheOrderTheyArrived) {
    for (int i = 1; i <= 3; ++i) put(dir / ("r" + std::to_string(i)) / "b.epub", epub("Book", "Ann Author", std::to_string(i)));
    // Set by the first import job to end. The exchange returns the old value, so that job alone
    // waits in the hook and the jobs of the later runs pass straight through.
    std::atomic<bool> held{false};
    onJobEnded = [&](const JobEnd& end) {
        // The first run's metadata job holds its turn until the two later runs wait.
        if (end.title == "Importing books" && !held.exchange(true))
            while (importer->waiting() < 2) std::this_thread::sleep_for(5ms);
    };
    // Each thread writes its own element, so no lock is needed; -1 stands for a run that failed.
    std::vector<std::int64_t> found(3, -1);
    std::vector<std::jthread> runs;
    // The threads are let in one by one, so that the order of arrival is known. After starting the
    // second, the loop waits until one run is queued, and only then starts the third.
    for (int i = 0; i < 3; ++i) {
        runs.emplace_back([&, i] {
            auto report = importer->run(dir / ("r" + std::to_string(i + 1)));
            found[i] = report ? report->found : -1;
        });
        // The first run holds the turn until two wait, so only the first two arrivals need waiting for.
        while (i < 2 && (!importer->isRunning() || importer->waiting() < static_cast<std::size_t>(i)))
            std::this_thread::sleep_for(2ms);
    }
    // Destroying the threads joins them, so the results are complete afterwards. The stop that a
    // jthread requests then has no effect, as the lambda doesn't take a token.
    runs.clear();
    EXPECT_EQ(found, (std::vector<std::int64_t>{1, 1, 1}));
    std::vector<std::string> order;
    auto status = engine->database()->read([&](Connection& c) {
        // Row ids grow in the order the books were saved, and each book's folder names its run, so
        // the list shows the order in which the runs had their turns.
        return c.forEachRow("SELECT \"path\" FROM \"books\" ORDER BY \"id\"", {}, [&](const Row& row) -> DbResult<void> {
            order.push_back(fs::path(row.get<std::string>("path").value()).parent_path().filename().string());
            return {};
        });
    });
    ASSERT_TRUE(status);
    EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2", "r3"}));
    EXPECT_FALSE(importer->isRunning());
}

// An unreadable folder can only be made for an ordinary user, so this walk runs in a child process under one.
TEST(LibraryImporterWalkTest, AWalkThatHitsAnUnreadableFolderMarksNothingMissing) {
    testsupport::TempDir dir;
    const fs::path root = dir / "Shelf";
    put(root / "gone.epub", epub("Gone", "Ann Author"));
    put(root / "locked" / "inside.epub", epub("Inside", "Ann Author", "inside"));
    // Opens database, stores and importer afresh, once in the parent and once in the child,
    // because a SQLite connection must not be carried across a fork.
    auto open = [&] {
        auto db = TomeryDatabase::openThenPrepare(dir / "data");
        EXPECT_TRUE(db);
        auto books = std::make_shared<BookStore>(*db);
        auto jobs = std::make_shared<JobStore>(*db, [](const JobEnd&) {});
        return std::make_tuple(*db, books, std::make_shared<LibraryImporter>(books, jobs, nullptr, nullptr));
    };
    {
        // The inner block closes this database again before the fork below.
        auto [db, books, importer] = open();
        ASSERT_TRUE(importer->run(root));
    }
    // A complete walk would mark this book missing, so the result depends on the locked folder
    // making the walk incomplete.
    fs::remove(root / "gone.epub");
    // The child runs as another user and has to write the database, so everything is opened up
    // first. The iterator doesn't return the top folder, which is why that gets its own call, and
    // the lock comes last or this loop would undo it.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(dir.path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(root / "locked", fs::perms::none);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because a process that has given up root may no longer
        // change it. The exit codes name the step that failed: 2 for the change of user, 3 for the
        // run, 4 for the count.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        auto [db, books, importer] = open();
        auto report = importer->run(root);
        if (!report) ::_exit(3);
        auto missing = db->read([](Connection& c) {
            return c.fetchValue<std::int64_t>("SELECT count(*) FROM \"books\" WHERE \"isMissing\" = 1");
        });
        ::_exit(missing && *missing && **missing == 0 ? 0 : 4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Restored before the assertions, which may leave the test early, so that the temporary folder
    // can be removed.
    fs::permissions(root / "locked", fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
