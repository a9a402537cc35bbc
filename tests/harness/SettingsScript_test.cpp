// Runs of the real program with the "settings" script: on a copy of the template (no people, no devices) on one
// desktop screen, and with two people and a device on two screens; then the cover grid check that ends it.
#include "HarnessRunner.hpp"

#include "AppTestSupport.hpp"
#include "TestSupport.hpp"

using namespace std::chrono_literals;
using harnesstest::Line;

namespace {

// The order matters: the tests compare these names by index with the printed pane lines, all
// twelve of them when there are no people or devices, and the first twelve of fifteen when there
// are. A pane added to or moved in the program needs the same change here, and the literal counts
// 12, 14 and 15 below have to follow.
const std::vector<std::string> panes = {"files",         "import", "metadata", "browsing", "people", "devices",
                                        "backups",       "notifications", "text", "page", "themes", "reader"};

class SettingsScriptTest : public apptest::AppTest {
protected:
    std::filesystem::path copyTemplate() {
        // Empty counts mean that the shared template could not be built. The check is an EXPECT
        // because a method that returns a value can't use ASSERT, so the copy below is still
        // attempted.
        const auto& made = harnesstest::sharedTemplate();
        EXPECT_FALSE(made.counts.empty()) << "the test library and its template could not be made";
        const auto data = folder / "data";
        harnesstest::copyDataDirectory(made, data);
        return data;
    }
    // The script on the data directory, with these screens (name, x, width, height).
    harnesstest::Run settings(const std::filesystem::path& data, const std::string& screens) {
        // Qt's offscreen platform reads its screens from the JSON file named in the platform
        // argument, so the file has to be on disk before the program starts. It lies beside the
        // data directory, not in it.
        const auto config = folder / "screens.json";
        testsupport::writeFile(config, R"({"screens": [)" + screens + "]}");
        auto run = harnesstest::runTomery({"--data-dir", data.string(), "--script", "settings"}, folder / "home",
                                          harnesstest::runDeadline(),
                                          QString::fromStdString("offscreen:configfile=" + config.string()));
        EXPECT_TRUE(run.finished) << run.out << run.err;
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run;
    }
    // The top edge is fixed at 0, so several screens are laid out side by side by x alone. Callers
    // join the objects with commas to make the array that settings() wraps.
    static std::string screen(const std::string& name, int x, int width, int height) {
        return R"({"name": ")" + name + R"(", "x": )" + std::to_string(x) + R"(, "y": 0, "width": )" +
               std::to_string(width) + R"(, "height": )" + std::to_string(height) +
               R"(, "logicalDpiX": 96, "logicalDpiY": 96})";
    }
    // The pointers lead into run.lines, so the run must be kept in a variable for as long as they
    // are used; passing a temporary run would leave them dangling.
    static std::vector<const Line*> paneLines(const harnesstest::Run& run) {
        std::vector<const Line*> lines;
        for (const auto& line : run.lines)
            if (line.event == "settings_pane") lines.push_back(&line);
        return lines;
    }
    // The grid check must be the last line of the run, not just present somewhere. Emptiness is
    // tested first because back() on an empty vector is undefined.
    static const Line* grid(const harnesstest::Run& run) {
        return run.lines.empty() || run.lines.back().event != "library_grid" ? nullptr : &run.lines.back();
    }
};

TEST_F(SettingsScriptTest, WithoutPeopleOrDevicesItShowsTheTwelvePanesInOrderThenTheSharpestCovers) {
    const auto run = settings(copyTemplate(), screen("desk", 0, 1920, 1200));
    const auto lines = paneLines(run);
    ASSERT_EQ(lines.size(), 12u) << run.out;
    ASSERT_EQ(run.lines.size(), 14u) << "display, twelve panes, the grid: " << run.out;
    // The first pane's window is the reference for the other eleven, and later for the library
    // window, which must differ from it.
    const auto window = lines[0]->value("window");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The keys are compared as a list, so a field that is added, dropped or moved fails, not
        // only a wrong value.
        EXPECT_EQ(lines[i]->keys(), (std::vector<std::string>{"pane", "window", "width", "height", "primary", "screens"}));
        EXPECT_EQ(lines[i]->value("pane"), panes[i]);
        EXPECT_EQ(lines[i]->value("window"), window) << "one settings window";
        EXPECT_EQ(lines[i]->value("height"), "920") << "grown to the limit on a tall screen: " << lines[i]->text;
        EXPECT_EQ(lines[i]->value("primary"), "1");
        EXPECT_EQ(lines[i]->value("screens"), "1");
    }
    const auto* check = grid(run);
    ASSERT_NE(check, nullptr) << run.out;
    EXPECT_EQ(check->keys(),
              (std::vector<std::string>{"window", "cover_size", "cell_width", "scale", "primary", "covers", "sharpness"}));
    EXPECT_NE(check->value("window"), window) << "the library window, not the settings window";
    EXPECT_EQ(check->value("cover_size"), "5");
    EXPECT_EQ(check->value("scale"), "1.0");
    EXPECT_EQ(check->value("primary"), "1");
    // A missing field reads as "0" and fails the comparison with a message, where std::stol on an
    // empty text would throw.
    EXPECT_GT(std::stol(check->value("cell_width").value_or("0")), 0);
    const long covers = std::stol(check->value("covers").value_or("0"));
    EXPECT_GT(covers, 0) << "the template's covers show: " << check->text;
    std::vector<double> values;
    // The field is a comma-separated list, so "1.5,2" gives two values. An empty or missing field
    // gives none, because getline fails at once on an empty stream, and the count check below then
    // reports the difference.
    std::istringstream list(check->value("sharpness").value_or(""));
    for (std::string item; std::getline(list, item, ',');) values.push_back(std::stod(item));
    EXPECT_EQ(static_cast<long>(values.size()), covers);
    // Ascending order puts the least sharp cover first; equal neighbours pass.
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << check->text;
}

TEST_F(SettingsScriptTest, PeopleAndDevicesAddTheirPagesAndASecondScreenTakesTheWindow) {
    const auto data = copyTemplate();
    std::vector<std::int64_t> people;
    std::int64_t device = 0;
    {
        // The block destroys the engine before the program is started on the same data directory,
        // so the test holds no catalog open during the run.
        auto engine = apptest::openEngine(data);
        // Zoe is added before Ann on purpose for the check: the order of adding and the order by
        // name differ, so only sorting by name puts people[1] in front of people[0].
        people.push_back(engine.people()->addPerson("Zoe", "", 1).value().id);
        people.push_back(engine.people()->addPerson("Ann", "", 1).value().id);
        device = engine.devices()->recordConnection("K1", "kindle", "Kindle", 1).value().device.id;
    }
    // The second screen begins at x 1280, where the first one ends. The first is only 800 tall, so
    // the expected height of 920 also shows that the window was sized for the second.
    const auto run = settings(data, screen("first", 0, 1280, 800) + "," + screen("second", 1280, 2560, 1415));
    const auto lines = paneLines(run);
    ASSERT_EQ(lines.size(), 15u) << run.out;
    for (std::size_t i = 0; i < panes.size(); ++i) EXPECT_EQ(lines[i]->value("pane"), panes[i]);
    // The people by name, then the device.
    EXPECT_EQ(lines[12]->value("pane"), "person-" + std::to_string(people[1]));
    EXPECT_EQ(lines[13]->value("pane"), "person-" + std::to_string(people[0]));
    EXPECT_EQ(lines[14]->value("pane"), "device-" + std::to_string(device));
    for (const auto* line : lines) {
        EXPECT_EQ(line->value("primary"), "0") << line->text;
        EXPECT_EQ(line->value("screens"), "2");
        EXPECT_EQ(line->value("height"), "920") << line->text;
    }
    ASSERT_NE(grid(run), nullptr) << run.out;
    EXPECT_EQ(grid(run)->value("primary"), "0") << "the library window is on the test display";
}

TEST_F(SettingsScriptTest, AnEmptyCatalogStillWalksEveryPane) {
    // This directory is not created or filled from the template here, so the run begins without
    // books.
    const auto run = settings(folder / "empty", screen("small", 0, 1280, 800));
    const auto lines = paneLines(run);
    ASSERT_EQ(lines.size(), 12u) << run.out;
    // The 800 of this screen is below the 920 limit seen on tall screens, so the visible height
    // decides.
    for (const auto* line : lines) EXPECT_EQ(line->value("height"), "800") << "as tall as the visible area";
    ASSERT_NE(grid(run), nullptr) << run.out;
    EXPECT_EQ(grid(run)->value("covers"), "0");
    // The field has to be present and empty; an absent one would be a null optional, which is not
    // equal to "".
    EXPECT_EQ(grid(run)->value("sharpness"), "");
}

}  // namespace
