// The Amazon round in the real program on a copy of the template, against a loopback Amazon whose sign-in page
// submits itself: the sheet signs in, closes, and once amazonSync is switched off over the bridge one sync runs and
// the session is reported; switching it on again ends the linger. Without an accepted server the round fails at once.
#include "HarnessRunner.hpp"
#include "SettingsOverMCP.hpp"

#include "AppTestSupport.hpp"
#include "LoopbackHTTP.hpp"
#include "TestSupport.hpp"

#include "Tomery/Harness/AmazonRound.hpp"

#include <QApplication>
#include <QDialog>

#include <atomic>

using namespace std::chrono_literals;
using harnesstest::Line;
using testsupport::LoopbackHTTP;
namespace fs = std::filesystem;

namespace {

// Puts a semicolon after each value, so a test can search several Cookie headers as one text.
std::string joined(const std::vector<std::string>& values) {
    std::string text;
    for (const auto& v : values) text += v + ";";
    return text;
}

// Plays the server and starts the program for each test. The routes form a small sign-in flow: the
// start page sends a visitor without a session cookie to the form, posting the form sets two
// cookies and leads back, and the start page then shows the library.
class AmazonRoundTest : public apptest::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // The program's web page and its own requests may be open at the same time, so the server
        // must answer them side by side.
        http.serveConcurrently();
        http.route("/", [](const LoopbackHTTP::Request& r) {
            if (joined(r.header("Cookie")).find("session-id=") == std::string::npos)
                return LoopbackHTTP::Response{302, "", {{"Location", "/ap/signin"}}};
            return LoopbackHTTP::Response{200, "<html><body>Your Kindle library</body></html>",
                                          {{"Content-Type", "text/html"}}};
        });
        // The same path serves the form and takes its post, told apart by the start of the request
        // line. The post sets session-id, which the start page looks for, and at-main, which
        // together give the "cookies=2" the first test expects.
        http.route("/ap/signin", [this](const LoopbackHTTP::Request& r) {
            if (r.line.rfind("POST", 0) == 0)
                return LoopbackHTTP::Response{302, "", {{"Location", "/"},
                                                        {"Set-Cookie", "session-id=S1-4d2a; Path=/"},
                                                        {"Set-Cookie", "at-main=A1-9e0c; Path=/"}}};
            return LoopbackHTTP::Response{200,
                                          "<html><body><form method='post' action='/ap/signin'>"
                                          "<input name='email' value='reader@example.com'></form>" +
                                              std::string(submits ? "<script>document.forms[0].submit()</script>" : "") +
                                              "</body></html>",
                                          {{"Content-Type", "text/html"}}};
        });
        // The body is JSON inside a JSON string, and it lists no books, so a sync has nothing to
        // import.
        http.route("/kindle-library/search",
                   LoopbackHTTP::Response{200, R"({"body": "{\"itemsList\": []}"})", {}});
    }
    harnesstest::Run amazon(std::vector<std::string> extra, const std::function<void(const Line&)>& onLine = {}) {
        // The member is set before the program starts, because the callbacks of the tests use it
        // to find the running program's data folder. The counter gives each run in a test its own
        // data and home folders.
        data = folder / ("data-" + std::to_string(++runs_));
        const auto& made = harnesstest::sharedTemplate();
        EXPECT_FALSE(made.counts.empty()) << "the test library and its template could not be made";
        harnesstest::copyDataDirectory(made, data);
        std::vector<std::string> arguments = {"--data-dir", data.string(), "--script", "amazon"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        auto run = harnesstest::runTomery(arguments, folder / ("home-" + std::to_string(runs_)), 300s, "offscreen",
                                          onLine);
        EXPECT_TRUE(run.finished) << run.out << run.err;
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run;
    }
    // Leaves out the display lines, so positions here differ from those in run.lines. In these
    // tests the sign-in report is at index 0 here and at index 1 there.
    static std::vector<std::string> texts(const harnesstest::Run& run) {
        std::vector<std::string> list;
        for (const auto& line : run.lines)
            if (line.event != "display") list.push_back(line.text);
        return list;
    }

    // Atomic because the test sets it while the server's handlers may read it on other threads. It
    // has to be set before the program asks for the sign-in page.
    std::atomic<bool> submits = true;  // the sign-in page submits itself
    LoopbackHTTP http;
    fs::path data;
    int runs_ = 0;
};

TEST_F(AmazonRoundTest, TheSheetSignsInOnTheLoopbackServerAndTheRoundWaitsForAmazonSyncToBeSwitchedOff) {
    std::vector<std::string> replies;
    // The callback runs while the program is still going and moves the round forward. The sheet's
    // report leads to switching amazonSync off, which starts the sync, and the sign-out report
    // leads to switching it on, which ends the wait. Without these two changes the round would
    // stay in its waits.
    const auto run = amazon({"--amazon-server", http.url("/")}, [&](const Line& line) {
        if (line.event == "amazon_sheet") replies.push_back(harnesstest::changeSetting(data, "amazonSync", false));
        if (line.event == "amazon_signout") replies.push_back(harnesstest::changeSetting(data, "amazonSync", true));
    });
    EXPECT_NE(run.out.find("\namazon_signed_in cookies=2\n"), std::string::npos) << run.out;
    const auto lines = texts(run);
    ASSERT_EQ(lines.size(), 3u) << run.out << run.err;
    EXPECT_EQ(run.lines[1].keys(), (std::vector<std::string>{"session", "sheet", "seconds", "host", "primary"}));
    // The first 36 characters end right after "sheet=1", which leaves out the seconds, as they
    // differ from run to run.
    EXPECT_EQ(run.lines[1].text.substr(0, 36), "vorn amazon_signin session=1 sheet=1") << run.lines[1].text;
    EXPECT_EQ(run.lines[1].value("host"), "127.0.0.1");
    EXPECT_EQ(run.lines[1].value("primary"), "1");
    // A missing value becomes 99 and so fails the comparison instead of passing unnoticed.
    EXPECT_LT(std::stol(run.lines[1].value("seconds").value_or("99")), 30);
    EXPECT_EQ(lines[1], "vorn amazon_sheet closed=1");
    EXPECT_EQ(lines[2], "vorn amazon_signout session=1") << "the sync read the account with the kept session";
    ASSERT_EQ(replies.size(), 2u);
    for (const auto& reply : replies) EXPECT_NE(reply.find("isError\":false"), std::string::npos) << reply;
    // The one sync read the library with the cookies the sheet kept.
    std::size_t listings = 0;
    // The server's log shows what the program really sent. Each listing request must carry the
    // session cookie handed out by the form.
    for (const auto& request : http.log())
        if (request.path() == "/kindle-library/search") {
            ++listings;
            EXPECT_NE(joined(request.header("Cookie")).find("session-id=S1-4d2a"), std::string::npos);
        }
    EXPECT_GE(listings, 2u) << "the sheet's check and the sync";
}

// The form is served without its script, so nobody posts it and no cookie is ever set. The round
// must still report each step and end with exit code 0.
TEST_F(AmazonRoundTest, ASignInThatNeverCompletesIsReportedAndTheRoundGoesOn) {
    submits = false;
    const auto run = amazon({"--amazon-server", http.url("/")}, [&](const Line& line) {
        if (line.event == "amazon_sheet") harnesstest::changeSetting(data, "amazonSync", false);
        if (line.event == "amazon_signout") harnesstest::changeSetting(data, "amazonSync", true);
    });
    EXPECT_EQ(run.out.find("amazon_signed_in"), std::string::npos);
    const auto lines = texts(run);
    ASSERT_EQ(lines.size(), 3u) << run.out << run.err;
    EXPECT_EQ(lines[0].substr(0, 36), "vorn amazon_signin session=0 sheet=1") << lines[0];
    // The wait is 300 times 100 ms, about 30 seconds, and 29 leaves room for rounding. Here the
    // default is 0, so a missing value fails this lower limit too.
    EXPECT_GE(std::stol(run.lines[1].value("seconds").value_or("0")), 29) << "300 reads 100 ms apart";
    EXPECT_EQ(lines[1], "vorn amazon_sheet closed=0") << "the sheet still waits for the person";
    EXPECT_EQ(lines[2], "vorn amazon_signout session=0");
}

TEST_F(AmazonRoundTest, WithoutALoopbackServerTheRoundFailsAtOnce) {
    // Leaving the server out and naming one that is not on the loopback must give the same
    // failure. The empty log shows that the test server was not contacted either.
    for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{"--amazon-server", "https://read.amazon.com/"}}) {
        const auto run = amazon(extra);
        EXPECT_EQ(texts(run), std::vector<std::string>{"vorn amazon_failed reason=no_fake_server"}) << run.out;
        EXPECT_TRUE(http.log().empty());
    }
}

// Tests the two window searches directly, without starting the program.
TEST(AmazonRoundWindows, TheSettingsWindowAndItsSheet) {
    apptest::ensureApplication();
    QWidget library, settings, other;
    settings.setObjectName("settingsWindow");
    other.setObjectName("settings");  // hidden: not the window
    library.resize(400, 300), settings.resize(400, 300);
    library.show(), settings.show();
    // The settings window is picked by its object name from a list in which it comes last, and a
    // list without it gives null.
    EXPECT_EQ(tomery::app::amazonround::settingsWindow({&library, &other, &settings}), &settings);
    EXPECT_EQ(tomery::app::amazonround::settingsWindow({&library}), nullptr);

    EXPECT_EQ(tomery::app::amazonround::attachedSheet(&settings), nullptr);
    QDialog modeless(&settings);
    modeless.show();
    EXPECT_EQ(tomery::app::amazonround::attachedSheet(&settings), nullptr) << "not window-modal";
    QDialog sheet(&settings);
    // Unlike show, open makes a dialog window-modal, and that is what marks it as a sheet. The
    // modeless dialog stays visible beside it and must not be returned in its place.
    sheet.open();
    EXPECT_EQ(tomery::app::amazonround::attachedSheet(&settings), &sheet);
    EXPECT_EQ(tomery::app::amazonround::attachedSheet(&library), nullptr);
    // A closed dialog is still a child of the window, so the search must also require that the
    // sheet is visible.
    sheet.close();
    EXPECT_EQ(tomery::app::amazonround::attachedSheet(&settings), nullptr);
}

}  // namespace
