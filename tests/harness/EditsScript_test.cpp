// Runs of the real program with the "edits" script: on a copy of the template (150 books) the lines of both rounds
// in order with their fields, and the catalog afterwards (titles as before, no book tagged by the rounds); on a
// library whose longest series has 99 books and on a 2-book library, the error lines; with the whale gone before
// the retitles and with a batch edit failing part-way, a catalog the rounds left as they found it. Never timings.
#include "HarnessRunner.hpp"

#include "AppTestSupport.hpp"
#include "TestSupport.hpp"

#include "Tomery/Harness/EditRounds.hpp"

#include <QProcess>

using harnesstest::Line;

namespace {

// Runs the sqlite3 command-line tool, which must be on the path, and returns its trimmed output,
// so one value compares directly with a string like "0" and several rows are split by newlines.
// The database is opened read-only unless the caller asks otherwise, which keeps a mere check from
// altering the catalog. A failure or a wait beyond 30 seconds is recorded as a test failure, but
// the function still returns, so callers go on with whatever was printed.
std::string sqlite(const std::filesystem::path& database, const std::string& sql, bool readOnly = true) {
    QProcess process;
    QStringList arguments;
    if (readOnly) arguments << "-readonly";
    arguments << QString::fromStdString(database.string()) << QString::fromStdString(sql);
    process.start("sqlite3", arguments);
    EXPECT_TRUE(process.waitForFinished(30'000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return process.readAllStandardOutput().trimmed().toStdString();
}

// The tag is found by name, so a catalog that has no such tag also counts 0. Its name is pasted in
// as an SQL literal and must therefore contain no single quote.
const std::string countTaggedSQL =
    "SELECT count(*) FROM \"bookTags\" JOIN \"tags\" ON \"tags\".\"id\" = \"bookTags\".\"tagID\" WHERE "
    "\"tags\".\"name\" = '" + std::string(tomery::app::roundTag) + "'";
// The fixed order by id lets two results be compared as whole strings, so a changed title, a lost
// book and an added one all show. Deleted books aren't filtered out.
const std::string titlesSQL = "SELECT \"id\" || ' ' || \"title\" FROM \"books\" ORDER BY \"id\"";

// Each test calls data() first and then edits(): data() raises the run counter, and edits() uses
// the same number for the program's home folder. Two runs in one test thus get separate folders,
// provided each has its own data() call.
class EditsScriptTest : public apptest::AppTest {
protected:
    // A copy of the template's data directory (or of `from`), changed by `sql` before the run.
    std::filesystem::path data(const std::optional<std::filesystem::path>& from = std::nullopt,
                               const std::string& sql = {}) {
        const auto target = folder / ("data-" + std::to_string(++runs_));
        if (from) std::filesystem::copy(*from, target, std::filesystem::copy_options::recursive);
        else {
            const auto& made = harnesstest::sharedTemplate();
            // An ASSERT can't be used in a function that returns a value, so a missing template is
            // only recorded here and the copy is still attempted.
            EXPECT_FALSE(made.counts.empty()) << "the test library and its template could not be made";
            harnesstest::copyDataDirectory(made, target);
        }
        // Changes go to the copy, never to the shared template that other tests start from.
        if (!sql.empty()) sqlite(target / "tomery.sqlite", sql, false);
        return target;
    }
    // Exit code 0 is required even of the runs whose rounds print error lines: a library unfit for
    // a round is a result to report and not a failure of the program.
    harnesstest::Run edits(const std::filesystem::path& dataDirectory) {
        auto run = harnesstest::runTomery({"--data-dir", dataDirectory.string(), "--script", "edits"},
                                          folder / ("home-" + std::to_string(runs_)), harnesstest::runDeadline(),
                                          harnesstest::desktopScreen(folder));
        EXPECT_TRUE(run.finished) << run.out << run.err;
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run;
    }
    // The lines after the display line.
    static std::vector<Line> results(const harnesstest::Run& run) {
        std::vector<Line> lines;
        for (const auto& line : run.lines)
            if (line.event != "display") lines.push_back(line);
        return lines;
    }
    // A missing key reads as -9, which stays apart from the -1 that the program prints for a value
    // it doesn't have. Decimals are cut off, so 12.50 reads as 12.
    static long number(const Line& line, const std::string& key) { return std::stol(line.value(key).value_or("-9")); }
    int runs_ = 0;
};

TEST_F(EditsScriptTest, OnTheTemplateBothRoundsPrintInOrderAndTheCatalogEndsAsItBegan) {
    const auto dataDirectory = data();
    const auto database = dataDirectory / "tomery.sqlite";
    // Read before the run, since the rounds write to this same database.
    const auto titlesBefore = sqlite(database, titlesSQL);
    const auto run = edits(dataDirectory);
    const auto lines = results(run);
    std::vector<std::string> shape;
    // A line is labelled by its name, else by its step, else by nothing, which is why retitle_undo
    // and select_all end in a bare colon.
    for (const auto& line : lines) shape.push_back(line.event + ":" + line.value("name").value_or(line.value("step").value_or("")));
    // Has to stop the test on a mismatch, because the checks below index these 17 lines by
    // position.
    ASSERT_EQ(shape, (std::vector<std::string>{
                         "store_probe:series_middle", "store_probe:whale", "store_probe:series_middle_alone",
                         "retitle:series_middle", "retitle:whale", "retitle_undo:", "select_all:", "select_all:",
                         "frames:add_scroll", "tag:add", "frames:undo_scroll", "tag:undo", "frames:redo_scroll",
                         "tag:redo", "frames:cleanup_scroll", "tag:cleanup", "tag_batches:"}))
        << run.out;

    // The count the program itself lists is the yardstick for all later counts, so the test
    // doesn't depend on the size of the template.
    const long listed = number(lines[0], "list");
    EXPECT_EQ(lines[0].keys(), (std::vector<std::string>{"name", "list", "tx_ms", "store_ms", "editor_ms"}));
    EXPECT_EQ(number(lines[1], "list"), listed);
    EXPECT_NE(lines[0].value("tx_ms"), "-1.00") << "the store's write reported its chunk";
    EXPECT_EQ(lines[2].keys(), (std::vector<std::string>{"name", "list", "tx_ms", "store_ms"}));
    EXPECT_EQ(lines[2].value("list"), "1") << "the series-middle book alone";

    // The retitles: each book's stored flag, its new title stored, one undo step named for one book.
    for (const auto* retitle : {&lines[3], &lines[4]}) {
        EXPECT_EQ(retitle->keys(), (std::vector<std::string>{"name", "rows_ms", "frame_ms", "drift_px", "edit_ms",
                                                             "changed", "managed", "title_ok", "undo", "stall_ms"}));
        EXPECT_EQ(retitle->value("changed"), "1") << retitle->text;
        EXPECT_EQ(retitle->value("title_ok"), "1") << retitle->text;
        EXPECT_EQ(retitle->value("undo"), "Edit_Details") << retitle->text;
        EXPECT_NE(retitle->value("rows_ms"), "-1") << "the list showed the new title: " << retitle->text;
        EXPECT_NE(retitle->value("frame_ms"), "-1") << retitle->text;
    }
    // Compares the printed flag with the catalog's own value. The pattern ends in a wildcard, so
    // the whale is found by the start of its title.
    EXPECT_EQ(lines[4].value("managed"),
              sqlite(database, "SELECT \"isManaged\" FROM \"books\" WHERE \"title\" LIKE 'Vorn-Dick, a Tale of the Deep%'"))
        << "the whale's stored flag";
    EXPECT_EQ(lines[5].text, "vorn retitle_undo restored=1 books=2");

    // Select-all selects every listed row, without and with the inspector.
    EXPECT_EQ(lines[6].keys(), (std::vector<std::string>{"inspector", "selected", "handled_ms", "next_frame_ms",
                                                         "frame_before_ms", "stall_ms"}));
    EXPECT_EQ(lines[6].value("inspector"), "0");
    EXPECT_EQ(lines[7].value("inspector"), "1");
    EXPECT_EQ(number(lines[6], "selected"), listed);
    EXPECT_EQ(number(lines[7], "selected"), listed);
    EXPECT_NE(lines[6].value("next_frame_ms"), "-1000.00") << "twelve frames ran";

    // The tag rounds: add, undo, redo, cleanup, each settled at its expected count, with the stack's names.
    const std::string name = "Edit_" + std::to_string(listed) + "_Books";
    // Each entry points at a tag line, whose frames line comes just before it. With 150 books
    // listed, adding gives 150 tagged and "Edit_150_Books" to undo; undoing gives 0 and moves that
    // name to redo; redo and cleanup repeat the pair. The empty undo name after an undo also shows
    // that the earlier retitles left no step on the stack.
    const struct {
        std::size_t line;
        long expected;
        std::string undo;
        std::string redo;
    } rounds[] = {{9, listed, name, ""}, {11, 0, "", name}, {13, listed, name, ""}, {15, 0, "", name}};
    for (const auto& round : rounds) {
        const auto& frames = lines[round.line - 1];
        EXPECT_EQ(frames.keys(), (std::vector<std::string>{"name", "hz", "count", "fps", "p50_ms", "p99_ms", "worst_ms",
                                                           "dropped_pct", "stall_ms"}));
        const auto& tag = lines[round.line];
        EXPECT_EQ(tag.keys(), (std::vector<std::string>{"step", "books", "tagged", "expected", "ack_ms", "done_s",
                                                        "undo", "redo"}));
        EXPECT_EQ(number(tag, "books"), listed);
        EXPECT_EQ(number(tag, "expected"), round.expected) << tag.text;
        EXPECT_EQ(number(tag, "tagged"), round.expected) << tag.text;
        EXPECT_EQ(tag.value("undo"), round.undo) << tag.text;
        EXPECT_EQ(tag.value("redo"), round.redo) << tag.text;
    }
    const auto& batches = lines[16];
    EXPECT_EQ(batches.keys(), (std::vector<std::string>{"batches", "p50_ms", "longest_ms", "top_ms", "gap_p50_ms",
                                                        "write_s", "restore_s", "left_tagged"}));
    EXPECT_GE(number(batches, "batches"), 2) << "the edit's chunks and the undo's";
    EXPECT_EQ(batches.value("left_tagged"), "0");

    // Asked of the database after the program has ended, so this checks what was stored and not
    // what the window showed.
    EXPECT_EQ(sqlite(database, titlesSQL), titlesBefore) << "every title as it was";
    EXPECT_EQ(sqlite(database, countTaggedSQL), "0") << "no book keeps the rounds' tag";
}

TEST_F(EditsScriptTest, ALibraryWhoseLongestSeriesHas99BooksGetsNoRetitles) {
    // The template's series has 100 numbered books or more and three without a number: all but 99 leave it.
    const auto dataDirectory = data(std::nullopt,
                                    "UPDATE \"books\" SET \"seriesName\" = NULL, \"seriesIndex\" = NULL WHERE \"id\" IN "
                                    "(SELECT \"id\" FROM \"books\" WHERE \"seriesName\" = 'The Long Tide' "
                                    "ORDER BY \"seriesIndex\" DESC LIMIT (SELECT count(*) - 99 FROM \"books\" "
                                    "WHERE \"seriesName\" = 'The Long Tide'))");
    // Makes sure the change above gave the intended library; otherwise the error line checked
    // below would prove nothing.
    ASSERT_EQ(sqlite(dataDirectory / "tomery.sqlite", "SELECT count(*) FROM \"books\" WHERE \"seriesName\" = 'The Long Tide'"),
              "99");
    const auto titlesBefore = sqlite(dataDirectory / "tomery.sqlite", titlesSQL);
    const auto run = edits(dataDirectory);
    const auto lines = results(run);
    ASSERT_FALSE(lines.empty()) << run.out;
    // The line carries the length that was found, which tells a series that is too short from a
    // library without any, where it reads 0.
    EXPECT_EQ(lines[0].text, "vorn retitle error=no_series_or_whale longest=99");
    ASSERT_GE(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines[1].event, "select_all") << "the undo round runs whatever the retitle round printed";
    // The last line is the closing one of the tag rounds, so they ran to their end as well.
    EXPECT_EQ(lines.back().event, "tag_batches") << run.out;
    EXPECT_EQ(sqlite(dataDirectory / "tomery.sqlite", titlesSQL), titlesBefore);
}

TEST_F(EditsScriptTest, AWhaleGoneFromTheListEndsTheRetitlesWithTheFirstOneUndone) {
    // The series-middle book's store probe sends the whale to Recently Deleted, so when the retitles begin the
    // second target is no longer listed.
    const auto dataDirectory = data(std::nullopt,
                                    "CREATE TRIGGER \"whaleAway\" AFTER UPDATE OF \"title\" ON \"books\" WHEN "
                                    "NEW.\"title\" LIKE '%(probe)' AND NEW.\"title\" NOT LIKE 'Vorn-Dick%' BEGIN "
                                    "UPDATE \"books\" SET \"deletedAt\" = 1 WHERE \"title\" LIKE 'Vorn-Dick, a Tale of the "
                                    "Deep%'; END;");
    const auto database = dataDirectory / "tomery.sqlite";
    // The query also covers deleted books, so the whale must come out with its old title too,
    // although it is no longer listed.
    const auto titlesBefore = sqlite(database, titlesSQL);
    const auto run = edits(dataDirectory);
    const auto lines = results(run);
    // Three probe lines, two retitle lines and the line after them are indexed below, hence at
    // least six.
    ASSERT_GE(lines.size(), 6u) << run.out;
    EXPECT_EQ(lines[3].value("name"), "series_middle");
    EXPECT_EQ(lines[3].value("title_ok"), "1") << lines[3].text;
    EXPECT_EQ(lines[4].text, "vorn retitle name=whale error=no_table");
    EXPECT_EQ(lines[5].event, "select_all") << "no retitle_undo line: " << run.out;
    EXPECT_EQ(sqlite(database, titlesSQL), titlesBefore) << "the series-middle book has its old title again";
}

TEST_F(EditsScriptTest, ABatchEditFailingPartWayLeavesNoBookWithTheRoundsTag) {
    // Every book twice over, so the batch edit takes more than one chunk; the catalog refuses the rounds' tag once
    // the tag rounds' additions and 250 more were linked, part-way through the batch edit's second chunk.
    const auto dataDirectory = data();
    const auto database = dataDirectory / "tomery.sqlite";
    std::string columns;
    std::string copies;
    // The column names are read from the database, so the copied rows follow the schema as it
    // stands. The id is left out and SQLite assigns a new one to each copy.
    for (const auto& column : QString::fromStdString(sqlite(database, "SELECT \"name\" FROM pragma_table_info('books') "
                                                                       "WHERE \"name\" != 'id'"))
                                  .split('\n')) {
        const auto name = "\"" + column.toStdString() + "\"";
        columns += (columns.empty() ? "" : ", ") + name;
        copies += (copies.empty() ? "" : ", ") +
                  (column == "path" ? name + " || '.copy'" : column == "sourceID" ? std::string("NULL") : name);
    }
    // Looked up each time a trigger is tested, not when it is created. While the tag doesn't exist
    // the lookup gives NULL, the comparison isn't true, and neither trigger fires.
    const std::string tag = "(SELECT \"id\" FROM \"tags\" WHERE \"name\" = '" + std::string(tomery::app::roundTag) + "')";
    // Links are counted in a table of their own because undoing the tag empties bookTags again,
    // while this count has to keep growing. The add and redo steps link every book once each,
    // which makes twice the number of books. With 300 books, 600 + 250 = 850 links go through and
    // the next one is refused.
    sqlite(database,
           "INSERT INTO \"books\" (" + columns + ") SELECT " + copies + " FROM \"books\"; "
           "CREATE TABLE \"roundLinks\" (\"n\" INTEGER); "
           "CREATE TRIGGER \"roundLinked\" AFTER INSERT ON \"bookTags\" WHEN NEW.\"tagID\" = " + tag +
               " BEGIN INSERT INTO \"roundLinks\" VALUES (1); END; "
           "CREATE TRIGGER \"roundRefused\" BEFORE INSERT ON \"bookTags\" WHEN NEW.\"tagID\" = " + tag +
               " AND (SELECT count(*) FROM \"roundLinks\") >= (SELECT 2 * count(*) FROM \"books\") + 250"
               " BEGIN SELECT RAISE(ABORT, 'refused'); END;",
           false);
    const long books = std::stol(sqlite(database, "SELECT count(*) FROM \"books\""));
    // With 250 books or fewer the batch edit would finish before reaching the refusal, and the
    // test would pass through no failure at all.
    ASSERT_GT(books, 250);
    const auto run = edits(dataDirectory);
    const auto lines = results(run);
    ASSERT_FALSE(lines.empty()) << run.out;
    const auto& batches = lines.back();
    ASSERT_EQ(batches.event, "tag_batches") << run.out;
    // The tag rounds before the batch edit must still settle at their expected counts, which shows
    // that the refusal didn't come too early.
    for (const auto& line : lines) {
        if (line.event == "tag") {
            EXPECT_EQ(line.value("tagged"), line.value("expected")) << line.text;
        }
    }
    // left_tagged is the count before the rounds clear up after themselves: above zero because the
    // first chunk was kept, below the number of books because the edit stopped. The database must
    // then show 0.
    EXPECT_GT(number(batches, "left_tagged"), 0) << "the chunks written before the failure kept the tag: " << batches.text;
    EXPECT_LT(number(batches, "left_tagged"), books) << batches.text;
    EXPECT_EQ(sqlite(database, countTaggedSQL), "0") << "the rounds took their tag off those books";
}

TEST_F(EditsScriptTest, ATwoBookLibraryHasNoSeriesAndNoListToScroll) {
    const auto root = folder / "two";
    std::filesystem::create_directories(root / "books");
    for (const char* name : {"moby-dick.epub", "wasteland.epub"})
        std::filesystem::copy_file(testsupport::fixturesDir() / "books" / name, root / "books" / name);
    // This first run builds a data directory from the two books; the script then works on a copy
    // of it in place of the template.
    const auto measure = harnesstest::runTomery(
        {"--data-dir", (root / "data").string(), "--measure", "--library", (root / "books").string()}, root / "home",
        harnesstest::runDeadline());
    ASSERT_TRUE(measure.finished) << measure.err;
    // The argument is evaluated before edits() starts, so the run counter is already raised when
    // the home folder is named.
    const auto run = edits(data(root / "data"));
    const auto lines = results(run);
    // Exactly two lines: each round ends with its error, and no frames, tag or batch lines follow.
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines[0].text, "vorn retitle error=no_series_or_whale longest=0");
    EXPECT_EQ(lines[1].text, "vorn select_all error=no_scroll_view");
}

}  // namespace
