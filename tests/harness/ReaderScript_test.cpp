// Runs of the real program with the "reader" script: a library of two sample books from opening to the book's
// own window, an empty library, and a library whose first book the reader can't open. Lines are compared by their
// fields, never by their timings.
#include "HarnessRunner.hpp"

#include "AppTestSupport.hpp"
#include "TestSupport.hpp"

#include <unistd.h>

using namespace std::chrono_literals;
using harnesstest::Line;

namespace {

// A data directory whose library holds copies of these sample books, made once per test program; with `spoil`
// the first book's file is overwritten after the import, so the library lists it but no reader can open it.
std::filesystem::path sampleLibrary(const std::string& name, const std::vector<std::string>& books, bool spoil = false) {
    const auto& data = harnesstest::sampleLibrary("reader-" + name, books);
    if (spoil) testsupport::writeFile(data.parent_path() / "books" / books.front(), "not an e-book");
    return data;
}

class ReaderScriptTest : public apptest::AppTest {
protected:
    // The script on a copy of the data directory (none: a new, empty library).
    harnesstest::Run reader(const std::optional<std::filesystem::path>& from) {
        const auto data = folder / "data";
        if (from) std::filesystem::copy(*from, data, std::filesystem::copy_options::recursive);
        auto run = harnesstest::runTomery({"--data-dir", data.string(), "--script", "reader"}, folder / "home",
                                          harnesstest::runDeadline());
        EXPECT_TRUE(run.finished) << run.out << run.err;
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run;
    }
    // The lines after the display line.
    static std::vector<Line> scriptLines(const harnesstest::Run& run) {
        std::vector<Line> lines;
        for (const auto& line : run.lines)
            if (line.event != "display") lines.push_back(line);
        return lines;
    }
    static double decimal(const Line& line, const std::string& key) {
        return std::stod(line.value(key).value_or("-9"));
    }
};

TEST_F(ReaderScriptTest, TheFirstBookOpensTurnsTakesEachStyleClosesReopensAndEndsInAWindowOfItsOwn) {
    const auto run = reader(sampleLibrary("two", {"moby-dick.epub", "wasteland.epub"}));
    const auto lines = scriptLines(run);
    std::vector<std::string> events;
    for (const auto& line : lines) events.push_back(line.event + (line.value("case") ? ":" + *line.value("case") : ""));
    ASSERT_EQ(events, (std::vector<std::string>{"reader_before", "reader_open", "reader_turn", "reader_style",
                                                "reader_css:theme", "reader_css:text", "reader_css:scroll",
                                                "reader_css:automatic", "reader_css:one", "reader_edge",
                                                "reader_close", "reader_chrome", "reader_reopen", "reader_progress",
                                                "reader_progress", "reader_progress", "reader_progress",
                                                "reader_detach", "reader_placement"}))
        << run.out;

    // Opening: Moby-Dick sorts first; it starts at its very beginning in the library window.
    const auto& open = lines[1];
    EXPECT_EQ(open.keys(), (std::vector<std::string>{"book", "ms", "toc", "fraction", "chapter", "stall", "window"}));
    EXPECT_EQ(open.value("fraction"), "0.000") << open.text;
    EXPECT_GT(std::stol(*open.value("toc")), 0);
    const auto libraryWindow = *open.value("window");
    EXPECT_GT(decimal(lines[2], "fraction"), 0) << "six right arrows turn pages: " << lines[2].text;
    EXPECT_EQ(lines[3].text, "vorn reader_style theme=paper page_title=Moby-Dick");

    // What the page applied in each round.
    const auto css = [&lines](std::size_t i, const std::string& key) { return lines[i].value(key).value_or("?"); };
    EXPECT_EQ(css(4, "theme"), "paper");
    EXPECT_EQ(css(4, "size"), "150");
    EXPECT_EQ(css(5, "paragraphs"), "indented");
    EXPECT_EQ(css(5, "align"), "justified");
    EXPECT_EQ(css(5, "lineHeight"), "1.8");
    EXPECT_EQ(css(6, "flow"), "scrolled");
    EXPECT_EQ(css(6, "size"), "100");
    EXPECT_EQ(css(7, "flow"), "paginated");
    EXPECT_EQ(css(7, "columns"), "2") << "automatic columns";
    EXPECT_EQ(css(8, "columns"), "1");
    for (std::size_t i = 4; i <= 8; ++i) {
        auto keys = lines[i].keys();
        EXPECT_TRUE(std::is_sorted(keys.begin() + 2, keys.end())) << lines[i].text;
        EXPECT_GT(std::stol(css(i, "window")), 0);
    }
    const auto& edge = lines[9];
    EXPECT_GT(decimal(edge, "right"), decimal(edge, "before")) << edge.text;
    EXPECT_LT(decimal(edge, "left"), decimal(edge, "right")) << edge.text;

    // Closing saved the place the reopening starts from; the night theme darkened the window while reading.
    const auto& close = lines[10];
    EXPECT_EQ(close.value("closed"), "1") << close.text;
    EXPECT_EQ(close.value("list_focused"), "1") << close.text;
    EXPECT_GE(decimal(close, "saved_fraction"), 0) << close.text;
    EXPECT_EQ(lines[11].text, "vorn reader_chrome reading=dark after=light system=light");
    EXPECT_NEAR(decimal(lines[12], "fraction"), decimal(close, "saved_fraction"), 0.002)
        << "reopened where it closed: " << lines[12].text;

    const char* styles[] = {"timeLeft", "percent", "page", "page"};
    const char* flows[] = {"paginated", "paginated", "paginated", "scrolled"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[13 + i].value("style"), styles[i]);
        EXPECT_EQ(lines[13 + i].value("flow"), flows[i]);
    }
    EXPECT_TRUE(lines[13].value("label").value_or("").ends_with("left_in_chapter")) << lines[13].text;
    EXPECT_TRUE(lines[15].value("label").value_or("").starts_with("Page_")) << lines[15].text;
    EXPECT_TRUE(lines[16].value("label").value_or("").ends_with("left_in_chapter")) << "scrolled: the time left";
    EXPECT_TRUE(lines[16].text.ends_with(" page_item=off paged_item=on")) << lines[16].text;

    const auto& detach = lines[17];
    EXPECT_EQ(detach.value("library_reading"), "0") << detach.text;
    EXPECT_NE(detach.value("new_window"), "none") << detach.text;
    EXPECT_NE(detach.value("new_window"), libraryWindow);
    const auto& placement = lines[18];
    EXPECT_EQ(placement.value("setting"), "newWindow");
    EXPECT_EQ(placement.value("detached_closed"), "1") << placement.text;
    EXPECT_EQ(placement.value("library_reading"), "0");
    EXPECT_EQ(placement.value("windows_before"), detach.value("windows_before")) << "the detached window is gone";
    EXPECT_NE(placement.value("new_window"), "none") << placement.text;
    EXPECT_NE(placement.value("new_window"), libraryWindow);
    EXPECT_EQ(placement.value("title"), "Moby-Dick");
}

TEST_F(ReaderScriptTest, AnEmptyLibraryPrintsOnlyThatThereAreNoBooks) {
    const auto run = reader(std::nullopt);
    const auto lines = scriptLines(run);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    EXPECT_EQ(lines[0].text, "vorn reader_failed reason=no_books");
}

TEST_F(ReaderScriptTest, AFirstBookTheReaderRefusesGivesItsReasonThenNoSession) {
    const auto run = reader(sampleLibrary("spoilt", {"moby-dick.epub", "wasteland.epub"}, true));
    const auto lines = scriptLines(run);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[0].event, "reader_before");
    EXPECT_EQ(lines[1].event, "reader_failed");
    const auto reason = lines[1].value("reason").value_or("");
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason.find(' '), std::string::npos);
    EXPECT_EQ(lines[2].text, "vorn reader_failed reason=no_session phase=failed(" + reason + ")");
    EXPECT_EQ(run.out.find("reader_open"), std::string::npos);
}

}  // namespace
