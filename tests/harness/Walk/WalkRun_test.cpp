// Runs of the real program with "--script walk" on copies of the template (150 books): the lines the walk prints,
// its state lines read as JSON (and checked by jq to be compact with sorted keys), and what the clicks selected,
// opened, added and showed.
#include "HarnessRunner.hpp"

#include "../devices/KindleVolumes.hpp"
#include "../libraryfs/CalibreFolder.hpp"
#include "AppTestSupport.hpp"
#include "TestSupport.hpp"

#include <QProcess>

#include <nlohmann/json.hpp>

#include <regex>
#include <set>

using nlohmann::json;

namespace {

// One printed line, split at its first tab. The state is filled only for the kind "walk"; for
// notes, errors and "walk_done" it stays null.
struct WalkLine {
    std::string kind;
    std::string text;  // after the tab
    json state;        // "walk" lines
};

std::vector<WalkLine> walkLines(const std::string& out) {
    std::vector<WalkLine> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // Other output of the program is passed over, so the tests depend only on the walk's own
        // lines. The prefix also lets "walk_note", "walk_error" and "walk_done" through.
        if (line.rfind("walk", 0) != 0) continue;
        // A line without a tab, such as "walk_done", gives npos; substr(0, npos) is then the whole
        // line, and the text is left empty.
        const auto tab = line.find('\t');
        WalkLine parsed{line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1), {}};
        // With exceptions turned off, broken JSON gives a discarded value instead of throwing, so
        // the test can fail on is_object() and print the line.
        if (parsed.kind == "walk") parsed.state = json::parse(parsed.text, nullptr, false);
        lines.push_back(std::move(parsed));
    }
    return lines;
}

// Keeps the order of printing. A step prints one state line whether it succeeds or fails, so in
// the tests below all[i] is the state after step i, counted from 0; errors and notes don't shift
// the index.
std::vector<json> states(const std::vector<WalkLine>& lines) {
    std::vector<json> found;
    for (const auto& line : lines)
        if (line.kind == "walk") found.push_back(line.state);
    return found;
}

// "kind" or "kind\ttext" for the lines that are not state lines.
std::vector<std::string> shape(const std::vector<WalkLine>& lines) {
    std::vector<std::string> list;
    // A state line is reduced to "walk", because its JSON is long and is checked apart. What is
    // left shows where errors fall: in front of the state line of the step that caused them.
    for (const auto& line : lines) list.push_back(line.kind == "walk" || line.text.empty() ? line.kind : line.kind + "\t" + line.text);
    return list;
}

// What jq makes of the line, compact with sorted keys; our rendering writes "/" as "\/", jq doesn't.
std::string jqSorted(const std::string& text) {
    // Needs jq on the search path. If it can't be started or prints nothing, the result is empty
    // and the comparison in the test fails.
    QProcess jq;
    jq.start("jq", {"-S", "-c", "."});
    jq.write(QByteArray::fromStdString(text));
    jq.closeWriteChannel();
    jq.waitForFinished(10000);
    std::string sorted = jq.readAllStandardOutput().toStdString();
    // jq ends its output with a newline, which the lines from walkLines() no longer have.
    if (!sorted.empty() && sorted.back() == '\n') sorted.pop_back();
    return sorted;
}

std::string withPlainSlashes(std::string text) {
    // Only the backslash is erased, so "a\/b" becomes "a/b". The position then stands on the
    // slash, and the search goes on from there.
    for (std::size_t at = 0; (at = text.find("\\/", at)) != std::string::npos;) text.erase(at, 1);
    return text;
}

// A null value has no elements and gives an empty list, while an element that isn't a string
// throws, which fails the test.
std::vector<std::string> strings(const json& list) {
    std::vector<std::string> texts;
    for (const auto& item : list) texts.push_back(item.get<std::string>());
    return texts;
}

// A one-page PDF with a title.
void writePDF(const std::filesystem::path& path, const std::string& title) {
    // The position in this list is the object number less one, and the references inside the texts
    // rely on it: "2 0 R" is the second entry, and the trailer names object 1 as the root and
    // object 4 as the information dictionary. Reordering them needs new references.
    const std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                              "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                              "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] >>",
                                              "<< /Title (" + title + ") /Author (Walk Press) >>"};
    std::string body = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // The offset is taken before the object is appended, because the cross-reference table
        // points to its first byte. The header line is 9 bytes long, so the first offset is 9.
        offsets.push_back(body.size());
        body += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const auto xref = body.size();
    // The table has one entry more than there are objects: entry 0 is the head of the free list.
    // With four objects the count is 5, and the trailer's /Size must agree.
    body += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const auto offset : offsets) {
        char entry[32];
        // PDF requires entries of exactly 20 bytes: ten digits, a space, five digits, a space, the
        // letter, a space and the newline. Offset 9 is written as 0000000009. The buffer of 32
        // leaves room for that and the closing zero.
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        body += entry;
    }
    // The number after startxref is where the word "xref" begins, noted before the table was
    // appended.
    body += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R /Info 4 0 R >>\nstartxref\n" +
            std::to_string(xref) + "\n%%EOF\n";
    testsupport::writeFile(path, body);
}

// Runs the program on a fresh copy for each walk and lets the test query the catalog the walk left
// behind. The run number ties the two together: walk() raises it and names the directories by it,
// and sql() uses the current one.
class WalkRunTest : public apptest::AppTest {
protected:
    // A walk over a copy of the template, changed by `sql` first when given.
    harnesstest::Run walk(const std::vector<std::string>& cases, std::vector<std::string> extra = {},
                          const std::string& sql = {}) {
        // The number is raised before use, so the first walk has data-1 and home-1, and a second
        // walk in one test can't meet the files of the first.
        const auto data = folder / ("data-" + std::to_string(++runs_));
        const auto& made = harnesstest::sharedTemplate();
        EXPECT_FALSE(made.counts.empty()) << "the test library and its template could not be made";
        harnesstest::copyDataDirectory(made, data);
        // The change is made after the copy and before the launch: the shared template stays as it
        // was, and the program finds the changed rows when it starts.
        if (!sql.empty()) EXPECT_EQ(testsupport::runQuietly({"sqlite3", (data / "tomery.sqlite").string(), sql}), 0);
        std::vector<std::string> arguments = {"--data-dir", data.string(), "--script", "walk"};
        // Steps are handed over one --case at a time and run in this order. The extra arguments
        // follow the last of them.
        for (const auto& step : cases) {
            arguments.push_back("--case");
            arguments.push_back(step);
        }
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        auto run = harnesstest::runTomery(arguments, folder / ("home-" + std::to_string(runs_)), harnesstest::runDeadline(),
                                          harnesstest::desktopScreen(folder));
        // A walk has to end by itself and with status 0, even when steps fail; failed steps show
        // only as "walk_error" lines.
        EXPECT_TRUE(run.finished) << run.out << run.err;
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run;
    }
    // One value read from the catalog of the latest walk.
    std::string sql(const std::string& query) {
        // Reads the database file with the sqlite3 program once walk() has returned. A failed
        // query or a program that can't be started gives an empty text, which differs from the
        // expected numbers.
        QProcess sqlite;
        sqlite.start("sqlite3", {QString::fromStdString((folder / ("data-" + std::to_string(runs_)) / "tomery.sqlite").string()),
                                 QString::fromStdString(query)});
        sqlite.waitForFinished(10000);
        return sqlite.readAllStandardOutput().trimmed().toStdString();
    }
    int runs_ = 0;
};

// The keys every state line holds, and those only a grid or only a ledger has.
const std::set<std::string> alwaysKeys = {
    "back",   "buttons",  "device",   "device_ejected", "forward",     "grids",       "groups",   "inspector",
    "labels", "layout",   "menu",     "notifications",  "open_causes", "opened",      "overflow", "prefs",
    "rows",   "screen_size", "scroll_y", "search",      "selected",    "sheets",      "sort",     "step",
    "subtitle", "title",  "waiting_db", "window_size",  "windows"};

TEST_F(WalkRunTest, WithoutStepsOnlyDoneIsPrinted) {
    const auto run = walk({});
    // The whole standard output is compared here, not just the walk's lines, so no other line may
    // be printed there.
    EXPECT_EQ(run.out, "walk_done\n") << run.err;
}

TEST_F(WalkRunTest, BookClicksSelectAndEveryStateLineIsSortedJSON) {
    // Three of the eight steps are meant to fail: the step word "Book" in the wrong case, a title
    // in the wrong case, and an import without its library. The walk has to go on after each of
    // them.
    const auto run = walk({"Book:Dune", "book:Salt and Tide", "add-book:Paper Birds", "empty", "book:salt and tide",
                           "book:The Long Tide: Sketch 2", "import", "device-refresh"});
    const auto lines = walkLines(run.out);
    EXPECT_EQ(shape(lines), (std::vector<std::string>{"walk_error\tunknown step Book:Dune", "walk", "walk", "walk",
                                                      "walk", "walk_error\tnothing to click", "walk", "walk",
                                                      "walk_error\timport needs --library", "walk", "walk",
                                                      "walk_done"}))
        << run.out;
    const auto all = states(lines);
    // An ASSERT, because the indexes up to 7 used below would otherwise run past the end.
    ASSERT_EQ(all.size(), 8u) << run.out;

    for (const auto& line : lines) {
        if (line.kind != "walk") continue;
        ASSERT_TRUE(line.state.is_object()) << line.text;
        EXPECT_EQ(jqSorted(line.text), withPlainSlashes(line.text)) << "compact, keys sorted at every level";
        std::set<std::string> keys;
        // The names are gathered in a set first, so that each missing key is reported by its own
        // name.
        for (const auto& [key, value] : line.state.items()) keys.insert(key);
        for (const auto& key : alwaysKeys) EXPECT_TRUE(keys.contains(key)) << key;
        EXPECT_TRUE(keys.contains("cells") && keys.contains("captioned_cells")) << "a grid's keys";
        EXPECT_FALSE(keys.contains("columns") || keys.contains("ledger_cells")) << "no ledger keys with a grid";
        const auto labels = strings(line.state["labels"]);
        // Sorting alone would let equal neighbours pass, so adjacent_find looks for duplicates as
        // well; in a sorted list these can only stand side by side.
        EXPECT_TRUE(std::is_sorted(labels.begin(), labels.end()));
        EXPECT_EQ(std::adjacent_find(labels.begin(), labels.end()), labels.end()) << "labels are unique";
        EXPECT_EQ(line.state["layout"], "grid");
        EXPECT_EQ(line.state["waiting_db"], 0);
        // None of these steps adds or removes a book, so the number of rows must stay that of the
        // first state, though the rows themselves are compared only for the import.
        EXPECT_EQ(line.state["rows"].size(), all[0]["rows"].size());
        EXPECT_GT(line.state["rows"].size(), 100u);
    }
    const auto selected = [&all](std::size_t i) { return strings(all[i]["selected"]); };
    EXPECT_EQ(all[0]["step"], "Book:Dune");
    EXPECT_TRUE(selected(0).empty());
    EXPECT_EQ(selected(1), (std::vector<std::string>{"Salt and Tide"}));
    // The clicks came the other way round, Salt and Tide first, so the order of clicking is not
    // what is printed.
    EXPECT_EQ(selected(2), (std::vector<std::string>{"Paper Birds", "Salt and Tide"})) << "in list order";
    EXPECT_TRUE(selected(3).empty()) << "a click on empty space clears the selection";
    EXPECT_EQ(all[4]["step"], "book:salt and tide");
    // The title didn't match because of its letter case. The selection was already empty from the
    // step before, and a near match would have filled it.
    EXPECT_TRUE(selected(4).empty());
    EXPECT_EQ(selected(5), (std::vector<std::string>{"The Long Tide: Sketch 2"})) << "the title keeps its colon";
    EXPECT_EQ(all[6]["step"], "import");
    // The whole lists are compared, so a renamed or reordered row would fail too, not just an
    // added one.
    EXPECT_EQ(all[6]["rows"], all[5]["rows"]) << "an import without --library adds nothing";
    EXPECT_EQ(sql("SELECT count(*) FROM libraryRoots WHERE path LIKE '%nonexistent%'"), "0")
        << "no made-up folder becomes a library root";
    EXPECT_EQ(all[7]["device"], "none");
    EXPECT_EQ(all[7]["sheets"], 0);
    EXPECT_EQ(all[7]["opened"], json::array());
}

TEST_F(WalkRunTest, AnAddedPDFIsOnlyRecordedAndACalibreFolderShowsItsSheet) {
    const auto adding = folder / "adding";
    // The file name and the title inside the file differ, so the row found later under "Walk
    // Appendix" bears the title and not the file name.
    writePDF(adding / "walk-appendix.pdf", "Walk Appendix");
    const auto plain = folder / "plain";
    // The folder has to exist, so that the step meets a real folder without a Calibre database and
    // not a missing path.
    std::filesystem::create_directories(plain);
    const auto calibre = folder / "calibre";
    calibretest::Book book;
    book.id = 1;
    book.title = "Calibre Walk";
    book.path = "Ann Author/Calibre Walk (1)";
    book.authors = {{"Ann Author", std::nullopt}};
    calibretest::writeDatabase(calibre, {book});

    // The device-refresh in front changes no books; its state line serves as the row count before
    // the adding.
    const auto run = walk({"device-refresh", "add-books:" + adding.string(), "calibre-sheet:" + plain.string(),
                           "double:Walk Appendix", "calibre-sheet:" + calibre.string()});
    const auto lines = walkLines(run.out);
    EXPECT_EQ(shape(lines), (std::vector<std::string>{"walk", "walk", "walk", "walk", "walk", "walk_done"})) << run.out;
    auto all = states(lines);
    ASSERT_EQ(all.size(), 5u) << run.out;
    const auto before = all[0]["rows"].size();
    // Dropping the baseline moves the rest down by one: all[0] is now the state after add-books,
    // all[1] after the plain folder, all[2] after the double click and all[3] after the Calibre
    // folder.
    all.erase(all.begin());

    const auto rows = strings(all[0]["rows"]);
    // Exactly one more row: the folder holds a single PDF.
    EXPECT_EQ(rows.size(), before + 1);
    EXPECT_NE(std::find(rows.begin(), rows.end(), "Walk Appendix"), rows.end()) << "add-books added the folder's book";
    EXPECT_EQ(all[1]["sheets"], 0) << "a plain folder is no Calibre library";

    // A walk records the reader's command before the reader looks at the file: the PDF is recorded as "Read", with
    // its cause, and nothing opens.
    EXPECT_EQ(strings(all[2]["selected"]), (std::vector<std::string>{"Walk Appendix"}));
    const auto opened = strings(all[2]["opened"]);
    // Guards opened[0] below, and shows that one double click is recorded once and not once per
    // click.
    ASSERT_EQ(opened.size(), 1u) << all[2]["opened"];
    EXPECT_TRUE(opened[0].starts_with("Read:") && opened[0].ends_with(".pdf")) << opened[0];
    const auto causes = strings(all[2]["open_causes"]);
    ASSERT_EQ(causes.size(), 1u);
    // regex_match needs the whole text to fit, so only "1x2" and "2x2" pass.
    EXPECT_TRUE(std::regex_match(causes[0], std::regex("[12]x2"))) << causes[0] << ": the double click's input";

    EXPECT_EQ(all[3]["sheets"], 1) << "the Calibre import sheet";
}

// The walk records the reader's books like every other open: a double click is "Read", and nothing opens.
TEST_F(WalkRunTest, ADoubleClickOnAnEPUBIsRecordedAsReadAndTheAppStillQuitsAfterIt) {
    const auto run = walk({"double:Salt and Tide"});  // walk() expects the run to end by itself with status 0
    const auto all = states(walkLines(run.out));
    ASSERT_EQ(all.size(), 1u) << run.out;
    const auto opened = strings(all[0]["opened"]);
    ASSERT_EQ(opened.size(), 1u) << all[0]["opened"];
    EXPECT_TRUE(opened[0].starts_with("Read:") && opened[0].ends_with(".epub")) << opened[0];
    bool readerShown = false;
    // A button is an array with its label first. This label stands for the reader's window in the
    // check: if it is among the buttons, the reader was shown.
    for (const auto& button : all[0]["buttons"]) readerShown = readerShown || button[0] == "Open in New Window";
    EXPECT_FALSE(readerShown) << all[0]["buttons"];
}

// The note and error lines of a run, without the state lines.
std::vector<std::string> notes(const std::vector<WalkLine>& lines) {
    // Leaves out "walk_done" along with the state lines, so an empty result means that no step
    // complained. Tests compare with the full list, which also catches notes they didn't expect.
    std::vector<std::string> found;
    for (const auto& line : lines)
        if (line.kind == "walk_note" || line.kind == "walk_error") found.push_back(line.kind + "\t" + line.text);
    return found;
}

// Three books selected by a click and two Ctrl+clicks; a plain click on one of them selects it alone.
TEST_F(WalkRunTest, APlainClickOnABookOfASelectionSelectsItAlone) {
    const auto run = walk({"book:Salt and Tide", "add-book:Paper Birds", "add-book:The Long Tide, Book 1",
                           "book:Paper Birds"});
    const auto lines = walkLines(run.out);
    EXPECT_EQ(notes(lines), std::vector<std::string>{}) << run.out;
    const auto all = states(lines);
    ASSERT_EQ(all.size(), 4u) << run.out;
    // The count of three shows that both add-book steps kept what was selected before. Without it
    // the last check would prove little, since a click that selects one book is nothing special
    // from a selection of one.
    EXPECT_EQ(strings(all[2]["selected"]).size(), 3u) << all[2]["selected"];
    EXPECT_EQ(strings(all[3]["selected"]), (std::vector<std::string>{"Paper Birds"}));
}

// "Other…" opens the Fonts panel; closing it without a choice leaves the face that was chosen before.
TEST_F(WalkRunTest, ClosingTheFontsPanelWithoutAChoiceKeepsTheFace) {
    // Georgia is picked first so that there is a known face to lose. The menu titles end in the
    // single ellipsis character; three full stops would not match.
    const auto run = walk({"mainmenu:Settings\u2026", "button:settings: Text", "picker:Font=Georgia",
                           "picker:Font=Other\u2026", "close-window:Fonts"});
    const auto lines = walkLines(run.out);
    EXPECT_EQ(notes(lines), std::vector<std::string>{}) << run.out;
    const auto all = states(lines);
    ASSERT_EQ(all.size(), 5u) << run.out;
    EXPECT_EQ(all[2]["prefs"]["readerFace"], "georgia");
    const auto windows = strings(all[3]["windows"]);
    // Makes sure the panel did open. Otherwise the face would be unchanged simply because nothing
    // had happened, and the last step would have nothing to close.
    EXPECT_NE(std::find(windows.begin(), windows.end(), "Fonts"), windows.end()) << all[3]["windows"];
    EXPECT_EQ(all[3]["prefs"]["readerFace"], "georgia") << "the panel took the focus and chose nothing";
    EXPECT_EQ(all[4]["prefs"]["readerFace"], "georgia");
    // The exact list shows that the close step took the Fonts panel and left the Settings window
    // alone.
    EXPECT_EQ(strings(all[4]["windows"]), (std::vector<std::string>{"Tomery", "Settings"}));
}

// A person's walk through the reader's recorder, following and unfollowing a series in the Following place, and
// adding, opening and removing a person in Settings: every step finds its control and the catalog ends as it began.
TEST_F(WalkRunTest, ReadFollowAndUnfollowASeriesThenAddAndRemoveAPerson) {
    // The name is typed with a space on either side, while the later steps look for "Remove Ada…",
    // so the spaces must be gone from the stored name. The wait-text steps hold the walk until the
    // list of people has changed; without them the next click could come before its button is
    // there.
    const auto run = walk({"double:Salt and Tide", "book:The Long Tide, Book 1", "button:inspector: Follow series",
                           "sidebar:Following", "button:following:The Long Tide", "button:Stop Following The Long Tide",
                           "mainmenu:Settings…", "button:settings: People", "button:Add Person…",
                           "field:field: Person name= Ada ", "button:Add", "wait-text:Remove Ada…",
                           "button:Remove Ada…", "button:Remove", "wait-text:Add Person…", "close-window:Settings"});
    const auto lines = walkLines(run.out);
    // With no notes or errors, all sixteen steps found what they were told to press, which the few
    // states checked below would not show by themselves.
    EXPECT_EQ(notes(lines), std::vector<std::string>{}) << run.out;
    const auto all = states(lines);
    ASSERT_EQ(all.size(), 16u) << run.out;
    const auto opened = strings(all[0]["opened"]);
    ASSERT_EQ(opened.size(), 1u) << all[0]["opened"];
    EXPECT_TRUE(opened[0].starts_with("Read:")) << opened[0];
    // State 4 follows the click on the series in the Following place, and state 5 follows Stop
    // Following; the subtitle has to go from 1 to 0 between them.
    EXPECT_EQ(all[4]["subtitle"], "1 series") << "the Following place, on the series";
    // Compares the first element of a button's array with the whole label, so "Stop Following The
    // Long Tide" is not found by a part of it.
    const auto hasButton = [](const json& state, const std::string& label) {
        for (const auto& button : state["buttons"])
            if (button[0] == label) return true;
        return false;
    };
    EXPECT_TRUE(hasButton(all[4], "Stop Following The Long Tide"));
    EXPECT_FALSE(hasButton(all[5], "following:The Long Tide")) << "after Stop Following";
    EXPECT_EQ(all[5]["subtitle"], "0 series") << "the place's, not the hidden list's book count";
    const auto data = folder / ("data-" + std::to_string(runs_));
    const auto count = [&](const std::string& sql) {
        QProcess sqlite;
        sqlite.start("sqlite3", {QString::fromStdString((data / "tomery.sqlite").string()), QString::fromStdString(sql)});
        sqlite.waitForFinished(10000);
        return sqlite.readAllStandardOutput().trimmed().toStdString();
    };
    // The follow and the person were both made and undone during the walk, so both counts return
    // to zero. A row that was only hidden on the screen would still be counted here.
    EXPECT_EQ(count("SELECT count(*) FROM followedSeries"), "0");
    EXPECT_EQ(count("SELECT count(*) FROM people WHERE name = 'Ada'"), "0");
}

TEST_F(WalkRunTest, ButtonsPressTargetsLayoutSegmentsAndSidebarRowsOrPageAndFail) {
    // A row holds a step, a key of the state line and the value expected after it. The rows depend
    // on their order: for a step that fails, the value is the one left by the rows above, such as
    // "inspector" true since the toggle in the fourth row.
    const struct {
        std::string step;
        std::string key;
        json value;
    } cases[] = {
        {"button:Ledger", "layout", "list"},          // no target: the toolbar's view picker
        {"button:Covers", "layout", "grid"},
        {"button:Show Inspector", "inspector", false},  // a walk target (the template shows the inspector)
        {"toggle:Show Inspector", "inspector", true},   // clicked near its end
        {"sidebar:Recently Added", "sort", "recent"},
        {"sidebar:All Books", "sort", "title"},
        {"button:show inspector", "inspector", true},  // letter case counts
        {"sidebar:Nowhere", "inspector", true},
        {"toggle:Nowhere", "inspector", true},
    };
    std::vector<std::string> steps;
    for (const auto& c : cases) steps.push_back(c.step);
    const auto run = walk(steps);
    const auto lines = walkLines(run.out);
    const auto all = states(lines);
    // One state per row, which is what allows all[i] to be paired with cases[i].
    ASSERT_EQ(all.size(), std::size(cases)) << run.out;
    for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i][cases[i].key], cases[i].value) << cases[i].step;
    // Printed when a button or sidebar step finds neither a target nor a segment of that name,
    // here twice: for "show inspector" and for "sidebar:Nowhere". Each time the order is the
    // segments, the note about paging, then the error. The toggle that isn't found gives its error
    // alone.
    const std::string segments = "walk_note\tsegments are [\"Covers\", \"Ledger\"]";
    EXPECT_EQ(notes(lines),
              (std::vector<std::string>{segments, "walk_note\tshow inspector not on screen, markers: []; paging through the lists",
                                        "walk_error\tno button show inspector", segments,
                                        "walk_note\tsidebar:Nowhere not on screen, markers: []; paging through the lists",
                                        "walk_error\tno button sidebar:Nowhere", "walk_error\tno toggle Nowhere"}))
        << run.out;
}

TEST_F(WalkRunTest, ASidebarRowShownOnlyWithDeletedBooksIsPressedByItsLabel) {
    // A book of its own, deleted just now: the template's books are files of the shared test library, and a book
    // deleted long ago would have its file removed by the launch's housekeeping.
    const auto gone = (folder / "gone.epub").string();
    // Seconds since the epoch, used for both the time of adding and the time of deletion, so the
    // book counts as just deleted when the program starts.
    const auto now = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
    // The row goes into the copied catalog before the launch, because the sidebar shows this place
    // only when there is a deleted book. The empty braces stand for no extra arguments, so that
    // the SQL lands in the third parameter.
    const auto run = walk({"sidebar:Recently Deleted"}, {},
                          "INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", "
                          "\"sortTitle\", \"author\", \"authorSort\", \"addedAt\", \"isManaged\", "
                          "\"deletedAt\") VALUES ('" + gone + "', 1, 1, 'Gone', 'Gone', 'Ann Other', 'Other, Ann', " +
                              now + ", 1, " + now + ")");
    const auto all = states(walkLines(run.out));
    ASSERT_EQ(all.size(), 1u) << run.out;
    // The sort "deleted" is the sign that the place was opened; another place would show another
    // sort.
    EXPECT_EQ(all[0]["sort"], "deleted") << run.out;
}

// A whole label has to match, so looking for "a=b" doesn't accept a longer label that contains it.
bool hasLabel(const json& state, const std::string& label) {
    const auto labels = strings(state["labels"]);
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

TEST_F(WalkRunTest, KeysPressChordsTypingPostsCharactersAndFieldsAreTypedOver) {
    // Later checks go by step number, so a step put in between moves them all. Steps 2 to 10 work
    // in the search field, 11 to 15 retitle Paper Birds as Dune, 16 and 17 are faulty on purpose,
    // and 18 to 22 select the book and undo and redo the edit twice.
    const auto run = walk({"key:cmd+2", "key:cmd+1", "key:cmd+f", "type:Salt", "key:cmd+a", "type:ab",
                           "key:Return", "key:cmd+a", "type:caf\u00e9:x", "key:cmd+a", "key:delete", "book:Paper Birds",
                           "button:inspector: Edit", "field:field: Title=Dune", "field:field: Authors=a=b",
                           "button:inspector: Done", "field:Nope=x", "field:=", "book:Dune", "key:cmd+z",
                           "key:cmd+shift+z", "key:cmd+z", "key:shift+cmd+z"});
    const auto lines = walkLines(run.out);
    const auto all = states(lines);
    ASSERT_EQ(all.size(), 23u) << run.out;
    EXPECT_EQ(all[0]["layout"], "list");
    EXPECT_EQ(all[1]["layout"], "grid");
    EXPECT_EQ(all[3]["search"], "Salt");
    // "Salt" was replaced and not added to: without a working cmd+a the text would be "Saltab".
    EXPECT_EQ(all[5]["search"], "ab") << "cmd+a selected the field's text";
    EXPECT_EQ(all[6]["search"], "abReturn") << "names of keys are lower case: this is text";
    EXPECT_EQ(all[8]["search"], "caf\u00e9:x") << "the text keeps its colons";
    // The delete key removed the whole selected text; had nothing been selected, only the last
    // character would have gone.
    EXPECT_EQ(all[10]["search"], "");
    const auto rows = strings(all[15]["rows"]);
    // The new title is in the list only after the Done step, number 15, so that is the state
    // examined.
    EXPECT_NE(std::find(rows.begin(), rows.end(), "Dune"), rows.end());
    EXPECT_TRUE(hasLabel(all[15], "a=b")) << "the value keeps its further \"=\"";
    // Undo and redo of that edit by keys, the modifier words in either order.
    const auto listed = [&all](std::size_t i, const std::string& title) {
        const auto titles = strings(all[i]["rows"]);
        return std::find(titles.begin(), titles.end(), title) != titles.end();
    };
    // One undo has to bring the old title back, though two fields were edited before Done. Steps
    // 19 and 21 undo, 20 and 22 redo, the last with the modifiers swapped.
    for (const std::size_t undone : {19u, 21u}) EXPECT_TRUE(listed(undone, "Paper Birds")) << all[undone]["step"];
    for (const std::size_t redone : {20u, 22u}) EXPECT_TRUE(listed(redone, "Dune")) << all[redone]["step"];
    // A field step that fails names its whole argument, value included. For "field:=" both name
    // and value are empty, so only the sign is left.
    EXPECT_EQ(notes(lines), (std::vector<std::string>{"walk_error\tno field Nope=x", "walk_error\tno field ="}));
}

TEST_F(WalkRunTest, MenusAreKeptUnshownAndTheirItemsChosenByWholeTitle) {
    // The steps build on each other: menu-item needs a menu opened by an earlier rclick or
    // header-menu, which is why the first one fails, and the column menu needs the ledger that
    // cmd+2 shows.
    const auto run = walk({"menu-item:X", "book:Paper Birds", "rclick:Salt and Tide", "menu-item:Nope", "rclick:Nobody",
                           "key:cmd+2", "header-menu", "menu-item:Series", "toolbar-menu:Sort:Author",
                           "toolbar-menu:Other:Sort By:Title", "toolbar-menu:Sort", "toolbar-menu:Sort:Group By:Title",
                           "mainmenu:Settings...", "mainmenu:Settings\u2026", "mainmenu:Nope"});
    const auto lines = walkLines(run.out);
    const auto all = states(lines);
    ASSERT_EQ(all.size(), 15u) << run.out;
    // A menu item is an array with its title first and "on" or "off" second; this takes the titles
    // in menu order.
    const auto titles = [](const json& menu) {
        std::vector<std::string> list;
        for (const auto& item : menu) list.push_back(item[0].get<std::string>());
        return list;
    };
    const auto book = titles(all[2]["menu"]);
    EXPECT_NE(std::find(book.begin(), book.end(), "Edit Details\u2026"), book.end()) << all[2]["menu"];
    EXPECT_TRUE(all[2]["menu"][0][1] == "on" || all[2]["menu"][0][1] == "off");
    // The right click was on Salt and Tide, but the book selected by the earlier click stays the
    // selected one.
    EXPECT_EQ(strings(all[2]["selected"]), (std::vector<std::string>{"Paper Birds"})) << "the selection stays";
    EXPECT_EQ(all[4]["menu"], json::array()) << "no book, no menu: the earlier one is dropped";
    const auto columns = titles(all[6]["menu"]);
    EXPECT_NE(std::find(columns.begin(), columns.end(), "Series"), columns.end());
    EXPECT_EQ(std::find(columns.begin(), columns.end(), "Title"), columns.end()) << "the title column has no item";
    auto shown = strings(all[6]["columns"]);
    // Shows that the Series column was there before the item was chosen, so its absence in the
    // next state is the work of menu-item.
    EXPECT_NE(std::find(shown.begin(), shown.end(), "Series"), shown.end());
    shown = strings(all[7]["columns"]);
    EXPECT_EQ(std::find(shown.begin(), shown.end(), "Series"), shown.end()) << "menu-item:Series hid the column";
    EXPECT_EQ(all[8]["sort"], "author");
    // The first word, "Other", is no menu here, yet the step works: "Sort By:Title" is looked up
    // as a section and an item under it.
    EXPECT_EQ(all[9]["sort"], "title") << "the menu word takes no part";
    EXPECT_EQ(strings(all[13]["windows"]), (std::vector<std::string>{"Tomery", "Settings"}));
    EXPECT_EQ(strings(all[12]["windows"]), (std::vector<std::string>{"Tomery"})) << "three full stops are no ellipsis";
    // "Title" stands under "Sort By", ahead of "Group By" in the flat list that the error prints,
    // so "Sort:Group By:Title" finds nothing. The right click on Nobody adds no line of its own;
    // only its empty menu tells of it.
    EXPECT_EQ(notes(lines),
              (std::vector<std::string>{
                  "walk_error\tno menu item X", "walk_error\tno menu item Nope", "walk_error\tno toolbar menu Sort",
                  "walk_error\tno item Sort:Group By:Title in [\"Sort By\", \"Title\", \"Author\", \"Series\", "
                  "\"Recently Added\", \"Group By\", \"None\", \"Author\", \"Series\"]",
                  "walk_error\tno main menu item Settings...", "walk_error\tno main menu item Nope"}))
        << run.out;
}

TEST_F(WalkRunTest, WaitsEndWhenTheirTextBookOrIdleStateHoldsAndTimeOutWithTheirLine) {
    const auto run = walk({"wait-idle", "wait-text:Add", "wait-book:Salt and Tide", "wait-text:Never"});
    const auto lines = walkLines(run.out);
    // The wait that runs out prints its error and then a state line like other steps, and the walk
    // still reaches "walk_done".
    EXPECT_EQ(shape(lines), (std::vector<std::string>{"walk", "walk", "walk", "walk_error\ttimed out waiting for Never",
                                                      "walk", "walk_done"}))
        << run.out;
}

TEST_F(WalkRunTest, ColumnsScrollingWindowsAndDevicesAnswerTheirSteps) {
    // The Kindle is an ordinary folder below "volumes", which the walk is pointed to with
    // --device-volumes, so no real device takes part.
    const auto volumes = folder / "volumes";
    const auto kindle = devicetests::makeKindle(volumes, "READER");
    devicetests::put(kindle / ".tomery-serial", "G0001234");
    // The key:cmd+2 in third place switches from the grid to the ledger, so scroll-end is tried in
    // both and the column steps have headers to click. The second scroll-end carries a word after
    // the colon that must make no difference.
    const auto run = walk({"scroll-end", "scroll-end:ignored", "key:cmd+2", "column:Author", "column:title", "column:",
                           "column:Title", "scroll-end", "mainmenu:Settings\u2026", "close-window:settings",
                           "close-window:Settings", "device-refresh", "wait-device:READER", "wait-device:Nope"},
                          {"--device-volumes", volumes.string()});
    const auto lines = walkLines(run.out);
    const auto all = states(lines);
    ASSERT_EQ(all.size(), 14u) << run.out;
    EXPECT_GT(all[0]["scroll_y"].get<double>(), 0) << "the grid's last screen";
    // Equal positions show that the word was ignored and that a repeated scroll-end is harmless.
    EXPECT_EQ(all[1]["scroll_y"], all[0]["scroll_y"]) << "already at the end";
    EXPECT_EQ(all[3]["sort"], "author");
    // "column:title" has the wrong letter case and must leave the sort by author in place; the
    // correct "column:Title" two steps later then changes it.
    EXPECT_EQ(all[4]["sort"], "author");
    EXPECT_EQ(all[6]["sort"], "title");
    EXPECT_GT(all[7]["scroll_y"].get<double>(), 0) << "the ledger's last rows";
    // The lower-case "settings" closes nothing. Unlike a wrong column it leaves no error line
    // either, as the list of notes below shows, so only the windows reveal it.
    EXPECT_EQ(strings(all[9]["windows"]), (std::vector<std::string>{"Tomery", "Settings"})) << "titles match whole";
    EXPECT_EQ(strings(all[10]["windows"]), (std::vector<std::string>{"Tomery"}));
    EXPECT_EQ(all[12]["device"], "READER");
    EXPECT_EQ(notes(lines), (std::vector<std::string>{"walk_error\tno column title", "walk_error\tno column ",
                                                      "walk_error\ttimed out waiting for device Nope"}))
        << run.out;
}

TEST_F(WalkRunTest, ControlStepsSetSegmentsSteppersSlidersAndPickersByTheirLabels) {
    // The preferences are read from the state right after each step. Steps 5 to 9 and 11 and 13
    // are meant to fail, in a different way each.
    const auto run = walk({"mainmenu:Settings\u2026", "button:settings: Text", "segment:Paragraphs=Indented",
                           "stepper:First-line indent=2.0", "slider:Line spacing=1.6", "segment:Paragraphs=Nope",
                           "segment:Paragraphs", "stepper:First-line indent=3.50", "stepper:First-line indent=2 ",
                           "slider:Line spacing=abc", "button:settings: Browsing", "picker:Sort by=Nope",
                           "picker:Sort by=Author", "picker:Nope=1"});
    const auto lines = walkLines(run.out);
    const auto all = states(lines);
    ASSERT_EQ(all.size(), 14u) << run.out;
    EXPECT_EQ(all[2]["prefs"]["readerParagraphs"], "indented");
    EXPECT_EQ(all[3]["prefs"]["readerIndent"], 2.0);
    // 3.50 lies beyond the range, so the stepper is pressed up to 3.0 and stops there. The step
    // reports an error, but the value it reached stays.
    EXPECT_EQ(all[7]["prefs"]["readerIndent"], 3.0) << "stepped up to the top of its range";
    EXPECT_EQ(all[12]["prefs"]["newWindowSort"], "author");
    EXPECT_EQ(all[4]["prefs"]["readerLineHeight"], 1.6) << "a click beside the knob moves it there";
    // The form of the error tells how far a step got. With a known control and an unknown choice
    // it lists the choices; with an argument it can't use it repeats the whole of it, as for "2 "
    // with its trailing space or "abc", which are not taken as numbers.
    EXPECT_EQ(notes(lines), (std::vector<std::string>{
                         "walk_error\tno segment Nope in [\"Book\u2019s Own\", \"Indented\", \"Spaced\"]",
                         "walk_error\tno segmented control Paragraphs",
                         "walk_error\tstepper First-line indent never reached 3.50",
                         "walk_error\tno stepper First-line indent=2 ", "walk_error\tno slider Line spacing=abc",
                         "walk_error\tno item Nope in [\"Title\", \"Author\", \"Series\", \"Recently Added\"]",
                         "walk_error\tno picker Nope=1"}))
        << run.out;
}

// A toggle clicks where its check box takes the click, and changes it; one that can't change is the step's error.
TEST_F(WalkRunTest, TogglesChangeTheirCheckBoxOrFail) {
    // Two settings are toggled twice in a row and the library setting once. "Sort by" is a label
    // on this page with no check box, which gives the one expected error.
    const auto run = walk({"mainmenu:Settings\u2026", "button:settings: Browsing", "toggle:Show reading badges",
                           "toggle:Show reading badges", "toggle:Show title and author under covers",
                           "toggle:Show title and author under covers", "toggle:Sort by", "button:settings: Import",
                           "toggle:Match by title and author"});
    const auto lines = walkLines(run.out);
    const auto all = states(lines);
    ASSERT_EQ(all.size(), 9u) << run.out;
    // The number is the state after the first toggle, and the next state follows the second.
    // Comparing the two with each other keeps the test independent of what the template starts
    // with. The first entry spells out the pair type, which the braces after it take over.
    for (const auto& [first, key] : {std::pair<std::size_t, const char*>{2, "readingBadges"}, {4, "coverCaptions"}}) {
        const auto& on = all[first]["prefs"];
        const auto& off = all[first + 1]["prefs"];
        // The key is tested before it is read, because operator[] on a constant JSON object must
        // not be given a key that is absent.
        ASSERT_TRUE(on.contains(key) && on[key].is_boolean()) << key << " " << on;
        ASSERT_TRUE(off.contains(key) && off[key].is_boolean()) << key << " " << off;
        EXPECT_NE(on[key], off[key]) << key << ": the second toggle turned it back";
    }
    EXPECT_EQ(notes(lines), (std::vector<std::string>{"walk_error\tno toggle under Sort by"})) << run.out;
    // Read from the catalog's settings table and not from "prefs", since this setting belongs to
    // the library. A single toggle is enough to go from 1 to 0.
    EXPECT_EQ(sql("SELECT value FROM settings WHERE key = 'matchByTitle'"), "0") << "a library setting, on by default";
}

// Keys go to the sheet that is shown: Return adds the person typed in, Escape closes the sheet.
TEST_F(WalkRunTest, KeysReachTheSheetThatIsShown) {
    // The sheet is opened twice: the first time Escape must close it without adding anyone, the
    // second time Return must add. The closing wait-text keeps the walk going until the new person
    // is listed.
    const auto run = walk({"mainmenu:Settings\u2026", "button:settings: People", "button:Add Person\u2026",
                           "key:escape", "button:Add Person\u2026", "field:field: Person name=Ada", "key:return",
                           "wait-text:Remove Ada\u2026"});
    const auto lines = walkLines(run.out);
    const auto all = states(lines);
    ASSERT_EQ(all.size(), 8u) << run.out;
    EXPECT_EQ(notes(lines), std::vector<std::string>{}) << run.out;
    // The sheet is seen open before each of the two keys, so the zeros that follow mean it was
    // closed and not that it had failed to open.
    EXPECT_EQ(all[2]["sheets"], 1);
    EXPECT_EQ(all[3]["sheets"], 0) << "Escape cancelled it";
    EXPECT_EQ(all[5]["sheets"], 1);
    EXPECT_EQ(all[6]["sheets"], 0) << "Return pressed the sheet's Add";
    // Exactly one: the cancelled sheet added nobody, and Return added the person once.
    EXPECT_EQ(sql("SELECT count(*) FROM people WHERE name = 'Ada'"), "1");
}

}  // namespace
