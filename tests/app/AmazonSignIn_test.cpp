// Signing in to Amazon in a whole app launched on a data directory with a loopback Amazon server: the sheet's web
// view goes through the server's sign-in page, lands back on the start page with two cookies, has them checked
// with one library request, saves them and prints their count; a check Amazon refuses or can't answer keeps the
// sheet open; a check that Cancel interrupts still runs to its end and saves the session; a cookie set that came
// during a check is checked after it.
// Also the rules that pick the start page, the landings and the cookies kept.
#include "AppTestSupport.hpp"

#include "Tomery/AmazonSync/AmazonSyncSettings.hpp"
#include "Tomery/Devices/DevicesPane.hpp"
#include "Tomery/Settings/SettingsWindow.hpp"
#include "Tomery/App/TomeryApp.hpp"

#include "LoopbackHTTP.hpp"
#include "TestSupport.hpp"

#include <QSignalSpy>
#include <QTest>
#include <QWebEnginePage>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

using namespace tomery::app;
using namespace std::chrono_literals;
using tomery::catalog::AmazonSession;
using tomery::libraryfs::StoredCookie;
using testsupport::LoopbackHTTP;
namespace fs = std::filesystem;

namespace {

// The body is JSON text inside a JSON string, hence the two levels of quoting. A library without
// items still counts as a successful check.
const std::string emptyListing = R"({"body": "{\"itemsList\": []}"})";
// Distinctive values, so that a search through the files of the data directory can't match them by
// chance.
const std::string sessionValue = "S1-a8c31f", mainValue = "A1-77d02e";

// A request can carry several Cookie headers. The semicolon after each keeps the end of one from
// running into the start of the next in a search.
std::string joined(const std::vector<std::string>& values) {
    std::string text;
    for (const auto& v : values) text += v + ";";
    return text;
}

}  // namespace

// The server's routes play both the reader and the library. A test scripts the checks through
// `answers` and can stop them with hold(), then follows the sheet through the status texts in
// `states` and the requests in checks().
class AmazonSignInTest : public apptest::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // A held check blocks its handler, and the web view must still get its pages in the
        // meantime.
        http.serveConcurrently();
        // The reader's start page: a visitor without the session goes to the sign-in page.
        http.route("/", [](const LoopbackHTTP::Request& r) {
            if (joined(r.header("Cookie")).find("session-id=") == std::string::npos)
                return LoopbackHTTP::Response{302, "", {{"Location", "/ap/signin"}}};
            return LoopbackHTTP::Response{200, "<html><body>Your Kindle library</body></html>", {{"Content-Type", "text/html"}}};
        });
        // The form's POST sets both cookies and redirects to the start page, which now finds the
        // session cookie and answers with the library. Any other request gets the form.
        http.route("/ap/signin", [](const LoopbackHTTP::Request& r) {
            if (r.line.rfind("POST", 0) == 0)
                return LoopbackHTTP::Response{302, "", {{"Location", "/"},
                                                        {"Set-Cookie", "session-id=" + sessionValue + "; Path=/"},
                                                        {"Set-Cookie", "at-main=" + mainValue + "; Path=/"}}};
            return LoopbackHTTP::Response{200,
                                          "<html><body><form method='post' action='/ap/signin'><input name='email'>"
                                          "<button>Sign in</button></form></body></html>",
                                          {{"Content-Type", "text/html"}}};
        });
        // A later page of the reader that renews one cookie.
        http.route("/renew", [](const LoopbackHTTP::Request& r) {
            // The query becomes the cookie's value, so /renew?A2 sets at-main to A2 and leaves
            // session-id alone. The redirect then brings a new landing with a changed cookie set,
            // which is what makes the sheet check again.
            return LoopbackHTTP::Response{302, "", {{"Location", "/"}, {"Set-Cookie", "at-main=" + r.query() + "; Path=/"}}};
        });
        http.route("/kindle-library/search", [this](const LoopbackHTTP::Request&) {
            std::unique_lock lock(mutex);
            // Blocks while `held` is set. The status is taken after the wait, so an answer is used
            // up only when the check is let go.
            changed.wait(lock, [this] { return !held; });
            const int status = answers.empty() ? 200 : answers.front();
            if (!answers.empty()) answers.erase(answers.begin());
            return LoopbackHTTP::Response{status, status == 200 ? emptyListing : "", {}};
        });
    }
    void TearDown() override {
        // Comes first, since a check still held here would never get its answer. `section` points
        // into the app's windows and is dropped before they go, and the launch options are cleared
        // only once the app that used them is gone.
        hold(false);
        section = nullptr;
        app.reset();
        LaunchOptions::install({});
        AppTest::TearDown();
    }
    void launch() {
        const std::vector<std::string> switches{"--data-dir", (folder / "D").string(), "--amazon-server", http.url("/")};
        // The same switches go to the global options and to the app, so both agree on the data
        // directory and the server.
        LaunchOptions::install(apptest::options(switches));
        TomeryApp::Environment environment;
        environment.out = &out;
        app = makeApp(switches, environment);
        ASSERT_TRUE(app->engine());
        app->showFirstWindow();
        auto* window = qobject_cast<SettingsWindow*>(app->windows().open(Scene::settings));
        ASSERT_TRUE(window);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        window->select(SettingsPane::devices);
        auto* pane = qobject_cast<DevicesPane*>(window->content());
        ASSERT_TRUE(pane);
        section = qobject_cast<AmazonSyncSettings*>(pane->amazon());
        ASSERT_TRUE(section);
        // The account button is of use only once the section has received its first status from
        // the engine.
        ASSERT_TRUE(apptest::waitUntil([&] { return section->delivered(); }));
    }
    // Opens the sheet and waits for the sign-in page.
    AmazonSignInSheet* openSheet() {
        section->accountButton()->click();
        auto* sheet = section->signInSheet();
        if (!sheet || !sheet->webView()) return nullptr;
        // Connected before the sign-in page has loaded, so a status change caused by the first
        // redirect would be recorded too.
        QObject::connect(sheet, &AmazonSignInSheet::stateChanged, sheet, [this, sheet] { states << sheet->statusText(); });
        const bool ready = apptest::waitUntil([&] {
            // The address alone isn't enough: it can change before the page is complete, and
            // submit() needs the form to be there.
            return sheet->webView()->url().path() == "/ap/signin" && !loading(sheet);
        }, 60s);
        return ready ? sheet : nullptr;
    }
    // The page answers scripts asynchronously, so this waits for the callback. No answer within 10
    // seconds leaves the state empty, which counts as still loading.
    bool loading(AmazonSignInSheet* sheet) {
        bool done = false;
        QVariant state;
        sheet->webView()->page()->runJavaScript("document.readyState", [&](const QVariant& v) {
            state = v;
            done = true;
        });
        apptest::waitUntil([&] { return done; }, 10s);
        return state.toString() != "complete";
    }
    void submit(AmazonSignInSheet* sheet) { sheet->webView()->page()->runJavaScript("document.forms[0].submit()"); }
    void go(AmazonSignInSheet* sheet, const std::string& path) {
        sheet->webView()->load(QUrl(QString::fromStdString(http.url(path))));
    }
    // The lock is released before the notification, so that a woken handler can take it straight
    // away.
    void hold(bool on) {
        {
            std::scoped_lock lock(mutex);
            held = on;
        }
        changed.notify_all();
    }
    // The log holds a request as soon as it arrives, so a check that is being held is counted as
    // well.
    std::vector<LoopbackHTTP::Request> checks() const {
        std::vector<LoopbackHTTP::Request> found;
        for (const auto& r : http.log())
            if (r.path() == "/kindle-library/search") found.push_back(r);
        return found;
    }
    AmazonSession session() const { return app->engine()->amazonTitles()->status().value().session; }
    // Every file of the data directory holds none of the cookie values.
    void expectNoSessionInFiles(const std::vector<std::string>& values) {
        for (const auto& entry : fs::recursive_directory_iterator(folder / "D")) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string bytes{std::istreambuf_iterator<char>(in), {}};
            for (const auto& value : values)
                EXPECT_EQ(bytes.find(value), std::string::npos) << entry.path() << " holds " << value;
        }
    }

    // Guards `held` and the route's use of `answers`, since the route runs on the server's
    // threads.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    std::vector<int> answers;  // the statuses of the next checks; then 200
    // Declared before `app`, as is `out`, so that both outlive it: members are destroyed in
    // reverse order.
    LoopbackHTTP http;
    std::ostringstream out;
    std::unique_ptr<TomeryApp> app;
    AmazonSyncSettings* section = nullptr;
    QStringList states;
};

TEST_F(AmazonSignInTest, SigningInOnTheLoopbackAccountSavesTheSessionAndPrintsItsCookieCount) {
    launch();
    auto* sheet = openSheet();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(states.isEmpty()) << "the redirect to the sign-in page is no landing";
    EXPECT_EQ(sheet->statusText(), "Waiting for you to sign in…");
    apptest::screenshot(sheet, "amazon-sign-in-page");
    submit(sheet);
    // The sheet closes by itself only after a successful check, so its absence marks the end of
    // the sign-in.
    ASSERT_TRUE(apptest::waitUntil([&] { return !section->signInSheet(); }, 60s)) << states.join(" | ").toStdString();

    // One status change and one library request: the redirects on the way cause no extra checks.
    EXPECT_EQ(states, QStringList{"Checking your library…"});
    const auto checked = checks();
    ASSERT_EQ(checked.size(), 1u);
    const auto cookies = joined(checked[0].header("Cookie"));
    EXPECT_NE(cookies.find("session-id=" + sessionValue), std::string::npos) << cookies;
    EXPECT_NE(cookies.find("at-main=" + mainValue), std::string::npos) << cookies;
    EXPECT_EQ(out.str(), "amazon_signed_in cookies=2\n");
    EXPECT_EQ(session(), AmazonSession::signedIn);
    ASSERT_TRUE(apptest::waitUntil([&] { return section->accountButton()->text() == "Sign Out"; }));
    // The session has been saved by now, yet its values must not stand in plain bytes in the data
    // directory.
    expectNoSessionInFiles({sessionValue, mainValue});
}

TEST_F(AmazonSignInTest, ARefusedOrUnansweredCheckKeepsTheSheetAndCancelDuringACheckStillSignsIn) {
    launch();
    auto* sheet = openSheet();
    ASSERT_TRUE(sheet);
    // The first check gets 401 and the second 503. The list is then empty, so the third succeeds.
    answers = {401, 503};
    submit(sheet);
    // Each check adds two entries, "Checking" and its outcome. A refusal goes back to the waiting
    // text without an error, since the user may simply not have finished signing in.
    ASSERT_TRUE(apptest::waitUntil([&] { return states.size() == 2; }, 60s)) << states.join(" | ").toStdString();
    EXPECT_EQ(states, (QStringList{"Checking your library…", "Waiting for you to sign in…"}));

    // A new cookie value is needed here, because the same set wouldn't count as something new to
    // check.
    go(sheet, "/renew?A2");
    ASSERT_TRUE(apptest::waitUntil([&] { return states.size() == 4; }, 60s)) << states.join(" | ").toStdString();
    EXPECT_EQ(states.back(), "Amazon didn’t answer (HTTP 503). Sign in on the page, or Cancel.");
    EXPECT_EQ(sheet->status()->text(), states.back());
    apptest::screenshot(sheet, "amazon-sign-in-failed");

    // Held before the page is loaded, so that the third check is certain to be under way when
    // Cancel is clicked.
    hold(true);
    go(sheet, "/renew?A3");
    // The sheet's state alone could change before the request is sent, so the arrival at the
    // server is awaited as well.
    ASSERT_TRUE(apptest::waitUntil([&] { return sheet->state() == AmazonSignInSheet::State::checking && checks().size() == 3; }, 60s));
    sheet->cancelButton()->click();
    ASSERT_TRUE(apptest::waitUntil([&] { return !section->signInSheet(); }));
    EXPECT_EQ(session(), AmazonSession::signedOut) << "nothing is saved before the check answers";
    // The check goes on without the sheet; its success saves the session and marks it signed in.
    hold(false);
    // Nothing of the sheet is left, so the stored session, the printed line and the button show
    // that the check was carried through.
    ASSERT_TRUE(apptest::waitUntil([&] { return session() == AmazonSession::signedIn; }, 60s));
    ASSERT_TRUE(apptest::waitUntil([&] { return out.str() == "amazon_signed_in cookies=2\n"; })) << out.str();
    ASSERT_TRUE(apptest::waitUntil([&] { return section->accountButton()->text() == "Sign Out"; }));
    expectNoSessionInFiles({sessionValue, mainValue});
}

TEST_F(AmazonSignInTest, ACookieSetThatCameDuringACheckIsCheckedAfterIt) {
    launch();
    auto* sheet = openSheet();
    ASSERT_TRUE(sheet);
    // Only the first check is refused. The one that follows it with the renewed cookie gets 200.
    answers = {401};
    hold(true);
    submit(sheet);
    ASSERT_TRUE(apptest::waitUntil([&] { return checks().size() == 1; }, 60s));
    // The reader renews a cookie while the first set is checked: that landing is dropped for now.
    QSignalSpy loaded(sheet->webView(), &QWebEngineView::loadFinished);
    go(sheet, "/renew?A2");
    ASSERT_TRUE(apptest::waitUntil([&] { return loaded.count() >= 1; }, 60s));
    EXPECT_EQ(loaded.last().at(0).toBool(), true);
    // The redirect has been followed to the start page, so this was a real landing with a new
    // cookie set.
    EXPECT_EQ(sheet->webView()->url().path(), "/");
    // No signal tells that a landing was put off, so a fixed wait has to show that it starts no
    // second check.
    QTest::qWait(500);  // the landing's collection has ended
    EXPECT_EQ(sheet->state(), AmazonSignInSheet::State::checking);
    EXPECT_EQ(checks().size(), 1u);
    // The first check now ends with 401. The sheet then takes up the set that came in the
    // meantime, and that check closes it without another page load.
    hold(false);
    ASSERT_TRUE(apptest::waitUntil([&] { return !section->signInSheet(); }, 60s)) << states.join(" | ").toStdString();
    const auto checked = checks();
    ASSERT_EQ(checked.size(), 2u);
    // The second request must carry the renewed value, not the set the first check was started
    // with.
    EXPECT_NE(joined(checked[1].header("Cookie")).find("at-main=A2"), std::string::npos);
    EXPECT_EQ(out.str(), "amazon_signed_in cookies=2\n");
    EXPECT_EQ(session(), AmazonSession::signedIn);
}

TEST(AmazonSignInRules, StartPageLandingsAndKeptCookies) {
    using tomery::catalog::AmazonStore;
    // The store stays the same throughout, so the switches alone decide the outcome.
    const auto start = [](std::vector<std::string> switches) {
        return AmazonSignInSheet::startURL(apptest::options(std::move(switches)), AmazonStore::couk);
    };
    // A plain launch goes to the store's own reader. With a separate data directory there is a
    // start page only if a loopback server is given too; a real host is refused, and so are
    // scripted and measuring runs.
    EXPECT_EQ(start({}), "https://read.amazon.co.uk/");
    EXPECT_EQ(start({"--data-dir", "/tmp/d"}), std::nullopt);
    EXPECT_EQ(start({"--data-dir", "/tmp/d", "--amazon-server", "https://read.amazon.com/"}), std::nullopt);
    EXPECT_EQ(start({"--data-dir", "/tmp/d", "--amazon-server", "http://127.0.0.1:8/"}), "http://127.0.0.1:8/");
    EXPECT_EQ(start({"--script", "walk", "--amazon-server", "http://127.0.0.1:8/"}), std::nullopt);
    EXPECT_EQ(start({"--measure"}), std::nullopt);

    // A landing is on the reader's host, compared without regard to case, and outside /ap, whose
    // pages belong to the sign-in and are matched in any case as well. Other hosts and blank pages
    // don't count.
    const QUrl reader("https://read.amazon.com/");
    const std::vector<std::pair<const char*, bool>> landings{
        {"https://read.amazon.com/", true},
        {"https://READ.Amazon.com/kindle-library", true},
        {"https://read.amazon.com/ap/signin", false},
        {"https://read.amazon.com/AP/mfa", false},
        {"https://www.amazon.com/", false},
        {"about:blank", false},
    };
    for (const auto& [at, landing] : landings) EXPECT_EQ(AmazonWebView::isLanding(reader, QUrl(at)), landing) << at;
    // A start page without a host can't make other pages count as landings.
    EXPECT_FALSE(AmazonWebView::isLanding(QUrl("file:///x"), QUrl("https://read.amazon.com/")));

    // For read.amazon.com the cookies of that host and of its parent domain are kept, with or
    // without the leading dot. Those of the sibling hosts www and signin would not be sent there
    // and are dropped.
    const std::vector<StoredCookie> cookies{{"a", "1", "read.amazon.com", "/", {}, true},
                                            {"b", "2", ".amazon.com", "/", {}, false},
                                            {"c", "3", "amazon.com", "/", {}, false},
                                            {"d", "4", "www.amazon.com", "/", {}, false},
                                            {"e", "5", "signin.amazon.com", "/", {}, false}};
    std::vector<std::string> names;
    for (const auto& c : AmazonWebView::kept(cookies, "read.amazon.com")) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    // The reported set is names and values: expiry, path or the secure flag changes nothing.
    auto renewed = cookies;
    // If these counted, a page that only extends a cookie's life would set off another library
    // check. A changed value does count, as the last comparison shows.
    renewed[0].expires = 5;
    renewed[0].path = "/x";
    renewed[0].secure = false;
    EXPECT_EQ(AmazonWebView::texts(renewed), AmazonWebView::texts(cookies));
    renewed[0].value = "9";
    EXPECT_NE(AmazonWebView::texts(renewed), AmazonWebView::texts(cookies));
}
