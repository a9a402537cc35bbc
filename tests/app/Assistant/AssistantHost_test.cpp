// The assistant in the real app: `tomery --data-dir D` serves D/mcp.sock to the real `tomery-mcp` until it quits;
// measurement and script launches without a data directory serve nothing; a socket that can't be made is logged
// and the app goes on; a restore quits it even with a message box open. In-process: the host starts once per
// process.
#include "AppTestSupport.hpp"
#include "FileManagerDouble.hpp"
#include "LoopbackHTTP.hpp"

#include "../devices/KindleVolumes.hpp"

#include "Tomery/Assistant/AssistantHost.hpp"
#include "Tomery/Assistant/AssistantScreen.hpp"
#include "Tomery/App/Preferences.hpp"

#include "Assistant/JSON.hpp"
#include "TestSupport.hpp"
#include "Assistant/SocketHost.hpp"

#include <QProcess>
#include <QUrl>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

using namespace std::chrono_literals;
using tomery::assistant::JSON;
namespace fs = std::filesystem;

namespace {

// Drives the real program from outside: the app runs as one child process, and requests go to it
// through a `tomery-mcp` child started anew for each batch, which meets the app at the data
// directory's socket. Tests therefore wait for mcp.sock before the first call, and poll for
// whatever the app does in the background, such as adding books or backing up. A tool's answer is
// itself JSON carried as text, so replies are decoded twice: once by the bridge helper and once by
// the test. Between calls only the app keeps state. The last test instead runs the host inside the
// test process.
class AssistantHostTest : public apptest::AppTest {
protected:
    std::unique_ptr<QProcess> start(const std::vector<std::string>& arguments,
                                    const std::vector<std::string>& environment = {}) {
        // The app is left running for the test to end. If an assertion leaves the test early, the
        // QProcess destructor kills the child, so nothing lives on into the next test.
        return apptest::startProgram(arguments, environment);
    }
    // Ends the app with SIGTERM; answers whether it ended by itself, with exit code 0.
    bool terminate(QProcess& process) {
        process.terminate();
        // waitForFinished also answers false for a process already known to have finished, so this
        // has to be called while the app still runs; an app that ended earlier counts as a failure
        // here.
        const bool ended = process.waitForFinished(20'000);
        if (!ended) {
            // An app that ignored the signal is killed and reaped here, but `ended` stays false,
            // so the answer is still a failure.
            process.kill();
            process.waitForFinished(3000);
        }
        // A process that dies of an unhandled SIGTERM is reported as CrashExit, so true means the
        // app caught the signal and left with code 0.
        return ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    // The replies `tomery-mcp --data-dir <data>` prints for these request lines, by id.
    std::map<std::int64_t, JSON> bridge(const fs::path& data, const std::vector<JSON>& requests) {
        QProcess process;
        process.setProgram(testsupport::builtProgram("tomery-mcp"));
        process.setArguments({"--data-dir", QString::fromStdString(data.string())});
        process.setProcessEnvironment(apptest::programEnvironment());
        process.start();
        EXPECT_TRUE(process.waitForStarted(5000));
        // Requests are framed one per line, and all are written before any reply is read; the
        // replies are matched by id afterwards, not by their order.
        for (const auto& request : requests) process.write(QByteArray::fromStdString(request.encoded() + "\n"));
        // End of input is what lets the bridge finish. QProcess closes the channel only after the
        // queued requests are written, so none is cut off; with the channel left open the wait
        // below would run to its limit.
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(30'000)) << process.readAllStandardError().toStdString();
        std::map<std::int64_t, JSON> replies;
        std::istringstream lines(process.readAllStandardOutput().toStdString());
        for (std::string line; std::getline(lines, line);) {
            auto reply = JSON::decode(line);
            // Lines that aren't JSON or carry no id are passed over, so a caller finds a missing
            // reply by its absent key. Should two replies share an id, the later one wins.
            if (!reply || !reply->member("id")) continue;
            if (auto id = reply->member("id")->integerValue()) replies[*id] = *reply;
        }
        return replies;
    }
    static JSON request(std::int64_t id, const std::string& method, JSON params = JSON(JSON::Object{})) {
        return JSON::object({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    }
    // Keeps the order of the reply, because the caller compares the whole list. A reply without a
    // result or without tools gives an empty list, which then shows up as a plain mismatch.
    static std::vector<std::string> toolNames(const JSON& reply) {
        std::vector<std::string> names;
        const auto* result = reply.member("result");
        if (!result || !result->member("tools")) return names;
        for (const auto& tool : *result->member("tools")->arrayValue())
            names.push_back(*tool.member("name")->stringValue());
        return names;
    }
    // One tool call through the bridge: its text, "error: " first for a refusal.
    std::string callTool(const fs::path& data, const std::string& tool, const JSON& arguments) {
        // The id can be the same every time because each call has a bridge process to itself. No
        // initialize request goes first; the tool call is the only line sent.
        const auto replies = bridge(data, {request(9, "tools/call", JSON::object({{"name", tool},
                                                                                 {"arguments", arguments}}))});
        // This text, "<no result> ..." and "error: ..." are all not JSON, so callers that decode
        // the answer get nothing and a polling loop simply tries again instead of crashing.
        if (!replies.contains(9)) return "<no reply>";
        const auto* result = replies.at(9).member("result");
        if (!result) return "<no result> " + replies.at(9).encoded();
        const bool refused = *result->member("isError")->boolValue();
        return (refused ? "error: " : "") + *result->member("content")->arrayValue()->at(0).member("text")->stringValue();
    }
    static bool waitForFile(const fs::path& path, std::chrono::milliseconds limit = 30s) {
        // symlink_status reports a missing path, or a missing parent folder, as not found instead
        // of throwing, so the wait may begin before the app has made its data directory.
        return apptest::waitUntil([&] { return fs::exists(fs::symlink_status(path)); }, limit);
    }
};

TEST_F(AssistantHostTest, TheAppServesItsToolsOnMcpSockToTheBridgeUntilSigterm) {
    const auto data = folder / "D", volumes = folder / "V";
    const auto kindle = devicetests::makeKindle(volumes, "Kindle");
    devicetests::put(kindle / ".tomery-serial", "K1\n");
    auto app = start({"--data-dir", data.string(), "--device-volumes", volumes.string()});
    const auto socket = data / "mcp.sock";
    ASSERT_TRUE(waitForFile(socket)) << app->readAllStandardError().toStdString();
    struct stat info {};
    // lstat looks at the path itself, so a link pointing to a socket elsewhere would not pass as
    // one.
    ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask drops the file type and keeps the permission bits: a mode of 0140600 becomes 0600.
    // Only the owner may then read or write, and on Linux connecting to a socket needs write
    // permission.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // Both requests travel through one bridge process, so this also covers several requests on a
    // single connection's input. An id without a reply stops the test before `at` could throw.
    const auto replies = bridge(data, {request(1, "initialize", JSON::object({{"protocolVersion", "2025-06-18"},
                                                                               {"capabilities", JSON::Object{}},
                                                                               {"clientInfo", JSON::object({
                                                                                   {"name", "test"},
                                                                                   {"version", "1"}})}})),
                                       request(2, "tools/list")});
    ASSERT_TRUE(replies.contains(1) && replies.contains(2));
    const auto* info1 = replies.at(1).member("result");
    ASSERT_TRUE(info1) << replies.at(1).encoded();
    EXPECT_EQ(*info1->member("serverInfo")->member("name")->stringValue(), "tomery");
    EXPECT_EQ(*info1->member("serverInfo")->member("version")->stringValue(), tomery::app::TomeryApp::version());
    // The names are compared with their order and number, so adding, renaming or moving a tool
    // means changing this list too.
    EXPECT_EQ(toolNames(replies.at(2)),
              (std::vector<std::string>{"status", "schema", "query", "edit_books", "book_action", "add_books", "review_fix",
                                        "people_and_devices", "settings", "library_action", "show", "destructive_action"}));

    // The plugged-in Kindle, once recorded, with its volume's capacities; the library window as shown.
    JSON status;
    const auto call = [](std::int64_t id, const std::string& tool) {
        return request(id, "tools/call", JSON::object({{"name", tool}, {"arguments", JSON::Object{}}}));
    };
    // The device is recorded some time after the socket appears, so status is asked again, through
    // a new bridge each time, until the list is no longer empty. The last answer stays in `status`
    // for the checks below.
    ASSERT_TRUE(apptest::waitUntil(
        [&] {
            auto reply = bridge(data, {call(3, "status")});
            if (!reply.contains(3)) return false;
            const auto* content = reply.at(3).member("result")->member("content");
            status = JSON::decode(*content->arrayValue()->at(0).member("text")->stringValue()).value_or(JSON());
            const auto* devices = status.member("connectedDevices");
            return devices && devices->arrayValue() && !devices->arrayValue()->empty();
        },
        30s))
        << status.encoded();
    // Pins the number of top-level members: a field added to or dropped from the status reply has
    // to be counted here.
    EXPECT_EQ(status.objectValue()->size(), 12u);
    const auto& device = status.member("connectedDevices")->arrayValue()->at(0);
    EXPECT_EQ(*device.member("name")->stringValue(), "Kindle");
    EXPECT_EQ(*device.member("path")->stringValue(), kindle.string());
    // The fallbacks are chosen to fail: a missing total becomes 0, which is not above 0, and a
    // missing free count becomes -1, which is not at least 0. A full volume with 0 bytes free
    // still passes.
    EXPECT_GT(device.member("totalBytes")->integerValue().value_or(0), 0);
    EXPECT_GE(device.member("freeBytes")->integerValue().value_or(-1), 0);

    EXPECT_TRUE(terminate(*app)) << app->readAllStandardError().toStdString();
    // The path must be gone, not merely without a listener, so the app has to remove its socket
    // file on the way out.
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

TEST_F(AssistantHostTest, ShowDrivesTheLibraryWindowAndBooksOpenAndRevealThroughTheApp) {
    TOMERY_REQUIRE_FIXTURES();
    const auto data = folder / "D";
    auto app = start({"--data-dir", data.string(), "--record-opens", "--add-books",
                      testsupport::sampleBook("moby-dick.epub").string(), "--add-books",
                      testsupport::sampleBook("hefty-water.epub").string()});
    ASSERT_TRUE(waitForFile(data / "mcp.sock")) << app->readAllStandardError().toStdString();
    // An answer that can't be decoded or has no count gives 0, so the wait below keeps polling
    // through it.
    const auto count = [&] {
        auto status = JSON::decode(callTool(data, "status", JSON::Object{}));
        return status && status->member("books") ? status->member("books")->integerValue().value_or(0) : 0;
    };
    // Everything after this uses the book ids 1 and 2, so both books must be in the catalog first.
    ASSERT_TRUE(apptest::waitUntil([&] { return count() == 2; }, 60s));

    auto shown = JSON::decode(callTool(data, "show", JSON::Object{}));
    ASSERT_TRUE(shown && shown->member("place")) << callTool(data, "show", JSON::Object{});
    EXPECT_EQ(shown->member("place")->encoded(), R"({"scope":"all"})");
    EXPECT_EQ(shown->member("booksListed")->integerValue(), 2);

    // The sort asked for isn't one this place has. The call is still carried out: the place
    // changes and both books are selected, and the refused part comes back only as a note. Having
    // left the "all" place gives the window somewhere to go back to.
    shown = JSON::decode(callTool(data, "show", JSON::object({{"scope", "recently_added"}, {"sort", "title"},
                                                              {"ids", JSON::array({1, 2})}})));
    ASSERT_TRUE(shown && shown->member("note"));
    EXPECT_EQ(*shown->member("note")->stringValue(), "This place sorts by recent; it doesn't offer title.");
    EXPECT_EQ(shown->member("selected")->encoded(), "[1,2]");
    EXPECT_EQ(shown->member("place")->encoded(), R"({"scope":"recently_added"})");
    EXPECT_EQ(shown->member("canGoBack")->boolValue(), true);

    shown = JSON::decode(callTool(data, "show", JSON::object({{"window", "settings"}, {"pane", "devices"}})));
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown->member("window")->stringValue(), "settings");
    // The settings window shows the pane stored for it.
    const auto stored = tomery::platform::PreferenceStore::atFile(
        tomery::app::Preferences::configFolder() / tomery::app::Preferences::harnessFileName, false);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ((*stored)->text("settingsPane"), "devices");
    EXPECT_EQ(callTool(data, "show", JSON::object({{"reader", "next"}})), "error: No book is open in Tomery's reader.");

    std::string out;
    // readAllStandardOutput hands over each piece once, and a line may arrive in two pieces, so
    // the text is gathered in `out` and the whole of it searched every time.
    const auto printed = [&](const std::string& line) {
        out += app->readAllStandardOutput().toStdString();
        return out.find(line) != std::string::npos;
    };
    // The books may have been added in either order, so the file name behind an id is looked up in
    // the catalog instead of being assumed from the order of the switches.
    const auto file = [&](std::int64_t id) {
        auto reply = JSON::decode(callTool(
            data, "query", JSON::object({{"sql", "SELECT path FROM books WHERE id = " + std::to_string(id)}})));
        return fs::path(*reply->member("rows")->arrayValue()->at(0).arrayValue()->at(0).stringValue()).filename().string();
    };
    EXPECT_EQ(callTool(data, "book_action", JSON::object({{"action", "open"}, {"ids", JSON::array({1})},
                                                          {"how", "default_app"}})),
              R"({"books":[1],"how":"default_app","opened":true,"where":"in its default app"})");
    // The tool's reply comes over the socket and this line through the app's standard output, so
    // the line may arrive after the reply and is waited for.
    EXPECT_TRUE(apptest::waitUntil([&] { return printed("opened\tOpen with Default App\t" + file(1) + "\n"); }, 10s))
        << out;
    // The ids are given as 2, 1 on purpose: the reply and the recorded lines must both keep the
    // order asked for, not the order of the catalog.
    EXPECT_EQ(callTool(data, "book_action", JSON::object({{"action", "show_in_finder"}, {"ids", JSON::array({2, 1})}})),
              R"({"books":[2,1],"shown":true})");
    EXPECT_TRUE(apptest::waitUntil(
        [&] { return printed("opened\tShow in Folder\t" + file(2) + "\nopened\tShow in Folder\t" + file(1) + "\n"); },
        10s))
        << out;

    // The reader: opened in the library window, its pages turned, detached once.
    EXPECT_EQ(callTool(data, "book_action", JSON::object({{"action", "open"}, {"ids", JSON::array({1})}})),
              R"({"books":[1],"how":"open","opened":true,"where":"in the library window's reader"})");
    // Sends one show call and gives the reader part of its answer, or a null JSON when there is
    // none. With empty arguments it only reads the state; with "next" or "previous" it also turns
    // the page.
    const auto readerAfter = [&](const JSON& arguments) -> JSON {
        auto shown = JSON::decode(callTool(data, "show", arguments));
        if (!shown || !shown->member("reader") || !shown->member("reader")->objectValue()) return JSON();
        return *shown->member("reader");
    };
    const auto fraction = [](const JSON& reader) {
        return reader.member("fraction") ? reader.member("fraction")->numberValue().value_or(-1) : -1;
    };
    // The place the page settles on: the same fraction twice, a moment apart.
    const auto settled = [&] {
        // `last` starts at -2, which neither a real fraction nor the -1 for a missing one equals,
        // so at least two readings are compared. After 20 rounds of 300 ms, about 6 seconds plus
        // the calls, the latest reading is returned even if it still moves.
        double last = -2;
        double now = fraction(readerAfter(JSON::Object{}));
        for (int i = 0; i < 20 && now != last; ++i) {
            // A condition that never holds makes this a plain pause, with the event loop still
            // running.
            apptest::waitUntil([] { return false; }, std::chrono::milliseconds(300));
            last = now;
            now = fraction(readerAfter(JSON::Object{}));
        }
        return now;
    };
    // Turns wait for the book's first place.
    ASSERT_TRUE(apptest::waitUntil(
        [&] {
            const auto now = readerAfter(JSON::Object{});
            return now.member("chapter") && now.member("chapter")->stringValue();
        },
        30s))
        << callTool(data, "show", JSON::Object{});
    // The page can still move after the book opens or a page is turned, so the positions used as
    // reference are settled ones; comparing with a passing value could turn the result around.
    const double start = settled();
    auto reader = readerAfter(JSON::object({{"reader", "next"}}));
    ASSERT_TRUE(reader.objectValue()) << callTool(data, "show", JSON::Object{});
    EXPECT_EQ(reader.member("book")->integerValue(), 1);
    EXPECT_EQ(reader.member("ownWindow")->boolValue(), false);
    EXPECT_GT(fraction(reader), start);
    // This reply is dropped: `ahead` is read only after the page has come to rest, and is what the
    // step back must fall short of.
    readerAfter(JSON::object({{"reader", "next"}}));
    const double ahead = settled();
    EXPECT_GT(ahead, start);
    reader = readerAfter(JSON::object({{"reader", "previous"}}));
    ASSERT_TRUE(reader.objectValue());
    EXPECT_EQ(reader.member("book")->integerValue(), 1);
    EXPECT_LT(fraction(reader), ahead);
    auto detached = JSON::decode(callTool(data, "show", JSON::object({{"reader", "detach"}})));
    ASSERT_TRUE(detached && detached->member("reader")->objectValue());
    EXPECT_EQ(detached->member("reader")->member("ownWindow")->boolValue(), true);
    EXPECT_EQ(callTool(data, "show", JSON::object({{"reader", "detach"}})),
              "error: This book is already in a window of its own.");

    // SIGINT quits the ordinary way too.
    ::kill(static_cast<pid_t>(app->processId()), SIGINT);
    EXPECT_TRUE(app->waitForFinished(20'000));
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "mcp.sock")));
}

TEST_F(AssistantHostTest, ShowInFinderAsksTheDesktopsFileManagerOnceForAllTheFiles) {
    TOMERY_REQUIRE_FIXTURES();
    apptest::PrivateBus bus;
    if (!bus.isInstalled()) GTEST_SKIP() << "no dbus-daemon";
    ASSERT_TRUE(bus.isRunning()) << bus.failure();
    apptest::FileManagerDouble manager;
    ASSERT_TRUE(manager.registerOn(bus.connect("files")));
    const auto data = folder / "D";
    // The address in the environment puts the app on the private bus, where the test's file
    // manager listens, and keeps the desktop's own session out of it.
    auto app = start({"--data-dir", data.string(), "--add-books", testsupport::sampleBook("moby-dick.epub").string(),
                      "--add-books", testsupport::sampleBook("hefty-water.epub").string()},
                     {"DBUS_SESSION_BUS_ADDRESS=" + bus.address().toStdString()});
    ASSERT_TRUE(waitForFile(data / "mcp.sock")) << app->readAllStandardError().toStdString();
    const auto paths = [&] {
        // Ordering by id makes files[0] the path of book 1 and files[1] that of book 2, which the
        // comparison of the shown files relies on.
        auto reply = JSON::decode(callTool(data, "query", JSON::object({{"sql", "SELECT path FROM books ORDER BY id"}})));
        std::vector<std::string> list;
        if (reply && reply->member("rows"))
            for (const auto& row : *reply->member("rows")->arrayValue())
                list.push_back(*row.arrayValue()->at(0).stringValue());
        return list;
    };
    std::vector<std::string> files;
    // The assignment inside the condition keeps the list that ended the wait, so it needn't be
    // asked for again.
    ASSERT_TRUE(apptest::waitUntil([&] { return (files = paths()).size() == 2; }, 60s));

    EXPECT_EQ(callTool(data, "book_action", JSON::object({{"action", "show_in_finder"}, {"ids", JSON::array({2, 1})}})),
              R"({"books":[2,1],"shown":true})");
    ASSERT_TRUE(apptest::waitUntil([&] { return !manager.shown.empty(); }));
    // A second request would come just after the first. Without this pause the count below would
    // be taken as soon as the first arrived, and one call per file could pass unnoticed.
    apptest::waitUntil([] { return false; }, 300ms);
    ASSERT_EQ(manager.shown.size(), 1u);
    const auto uri = [](const std::string& path) {
        return QUrl::fromLocalFile(QString::fromStdString(path)).toString(QUrl::FullyEncoded);
    };
    // Ids 2, 1 were asked for, so book 2's URI comes first. The URIs are compared in
    // percent-encoded form, where a space in a path reads %20.
    EXPECT_EQ(manager.shown.front(), (QStringList{uri(files[1]), uri(files[0])}));
    EXPECT_TRUE(terminate(*app)) << app->readAllStandardError().toStdString();
}

TEST_F(AssistantHostTest, ABackupShowsInStatusAndARestoreQuitsTheAppTheOrdinaryWay) {
    const auto data = folder / "D";
    auto app = start({"--data-dir", data.string()});
    ASSERT_TRUE(waitForFile(data / "mcp.sock")) << app->readAllStandardError().toStdString();
    const auto backup = [&] {
        auto status = JSON::decode(callTool(data, "status", JSON::Object{}));
        // The text "none" stands for a status that couldn't be read or lacks the member. It
        // differs from a JSON null, so the isNull check that follows passes only if the app really
        // reported that there is no backup.
        return status && status->member("latestBackup") ? *status->member("latestBackup") : JSON(std::string("none"));
    };
    EXPECT_TRUE(backup().isNull());
    // The reply says only that the job has started; the backup itself shows up later in status,
    // hence the wait below.
    EXPECT_EQ(callTool(data, "library_action", JSON::object({{"action", "back_up_now"}})),
              R"({"job":"Backing up the catalog","started":true})");
    JSON latest;
    // Both null and the "none" text have no object value, so the wait goes on until status
    // describes a finished backup.
    ASSERT_TRUE(apptest::waitUntil([&] { return (latest = backup()).objectValue() != nullptr; }, 30s))
        << latest.encoded();
    EXPECT_EQ(latest.objectValue()->size(), 2u) << latest.encoded();
    EXPECT_GT(latest.member("bytes")->integerValue().value_or(0), 0);
    const std::string madeAt = *latest.member("madeAt")->stringValue();
    // A UTC time to the second has 20 characters: 10 for the date, 1 for the T, 8 for the time and
    // 1 for the Z, as in 2001-02-03T04:05:06Z.
    EXPECT_EQ(madeAt.size(), 20u) << madeAt;
    EXPECT_EQ(madeAt.back(), 'Z') << madeAt;

    // The restore quits through the app's own quit: the socket goes with it.
    auto listed = JSON::decode(callTool(data, "destructive_action", JSON::object({{"action", "restore_backup"}})));
    ASSERT_TRUE(listed && listed->member("backups")) << callTool(data, "destructive_action",
                                                                 JSON::object({{"action", "restore_backup"}}));
    const auto name = *listed->member("backups")->arrayValue()->at(0).member("backup")->stringValue();
    EXPECT_NE(callTool(data, "destructive_action", JSON::object({{"action", "restore_backup"}, {"backup", name}}))
                  .find(R"("next":"Call again with confirm: true to quit and restore.")"),
              std::string::npos);
    EXPECT_NE(callTool(data, "destructive_action",
                       JSON::object({{"action", "restore_backup"}, {"backup", name}, {"confirm", true}}))
                  .find(R"("quitting":true)"),
              std::string::npos);
    // No event loop has run since the confirmed call, so the QProcess still counts the app as
    // running even if it has already exited, and this wait can answer true.
    EXPECT_TRUE(app->waitForFinished(20'000)) << app->readAllStandardError().toStdString();
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app->exitCode(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "mcp.sock")));
}

// The restore's quit is not held by an open "Tomery X is available" box: the app ends and the restore goes ahead.
TEST_F(AssistantHostTest, ARestoreQuitsWhileTheUpdateBoxIsOpen) {
    testsupport::LoopbackHTTP feed;
    // The version is set high so that the app takes it as newer than itself and puts up the box.
    feed.route("/feed.json", testsupport::LoopbackHTTP::Response{
                                 200, R"({"version": "9.9.9", "page": "https://tomery.example.org/9.9.9"})", {}});
    const auto data = folder / "D";
    // Used twice: as a step of the script and, further down, as the step name looked for in the
    // app's output, so the two can't drift apart.
    const std::string shown = "wait-text:Tomery 9.9.9 is available.";
    // The last step waits for a text that nothing here puts up, which keeps the script from moving
    // on while the box is open and the restore is asked for.
    auto app = start({"--data-dir", data.string(), "--update-feed", feed.url("/feed.json"), "--script", "walk",
                      "--case", "mainmenu:Check for Updates\u2026", "--case", shown, "--case", "wait-text:Never shown"});
    ASSERT_TRUE(waitForFile(data / "mcp.sock")) << app->readAllStandardError().toStdString();
    std::string out;
    // The step is printed once its text has been found, so from here on the box is known to be
    // open. Asking for the restore earlier could test a quit with no box in the way.
    ASSERT_TRUE(apptest::waitUntil(
        [&] {
            out += app->readAllStandardOutput().toStdString();
            return out.find("\"step\":\"" + shown + "\"") != std::string::npos;
        },
        60s))
        << out;
    EXPECT_EQ(callTool(data, "library_action", JSON::object({{"action", "back_up_now"}})),
              R"({"job":"Backing up the catalog","started":true})");
    std::string name;
    // The backup runs as a job in the app, so the list may be empty at first; it is asked for
    // until it has an entry, whose name the restore then uses.
    ASSERT_TRUE(apptest::waitUntil(
        [&] {
            auto listed = JSON::decode(callTool(data, "destructive_action", JSON::object({{"action", "restore_backup"}})));
            if (!listed || !listed->member("backups") || listed->member("backups")->arrayValue()->empty()) return false;
            name = *listed->member("backups")->arrayValue()->at(0).member("backup")->stringValue();
            return true;
        },
        30s));
    (void)callTool(data, "destructive_action", JSON::object({{"action", "restore_backup"}, {"backup", name}}));
    const auto answer = callTool(data, "destructive_action",
                                 JSON::object({{"action", "restore_backup"}, {"backup", name}, {"confirm", true}}));
    EXPECT_NE(answer.find(R"("quitting":true)"), std::string::npos) << answer;
    // If the open box held up the quit, this would run into its 20 seconds. The checks here don't
    // stop the test, so the clean-up below is still reached.
    EXPECT_TRUE(app->waitForFinished(20'000)) << app->readAllStandardError().toStdString();
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app->exitCode(), 0);
    if (app->state() != QProcess::NotRunning) {
        app->kill();
        app->waitForFinished(5000);
    }
}

TEST_F(AssistantHostTest, TheSettingsToolListsAndChangesTheAppsOwnPreferences) {
    const auto data = folder / "D";
    auto app = start({"--data-dir", data.string()});
    ASSERT_TRUE(waitForFile(data / "mcp.sock")) << app->readAllStandardError().toStdString();

    auto listed = JSON::decode(callTool(data, "settings", JSON::Object{}));
    ASSERT_TRUE(listed && listed->member("settings"));
    // A reference into `listed`, and the pointers `row` gives point there too, so `listed` must
    // stay unchanged until the last of them has been used.
    const auto& rows = *listed->member("settings")->arrayValue();
    // Must stop the test when it fails: the loop below starts at size - 39 in unsigned arithmetic,
    // which would wrap round to a huge index for a shorter list.
    ASSERT_GE(rows.size(), 39u);
    std::vector<std::string> names;
    // The preferences checked here are the last 39 rows: with 42 rows, indexes 3 to 41. The first
    // and last names pin both ends, so a preference added to the block means changing the count.
    for (auto i = rows.size() - 39; i < rows.size(); ++i) names.push_back(*rows[i].member("name")->stringValue());
    EXPECT_EQ(names.front(), "newWindowLayout");
    EXPECT_EQ(names.back(), "readerProgress");
    const auto row = [&](const std::string& name) -> const JSON* {
        for (const auto& r : rows)
            if (*r.member("name")->stringValue() == name) return &r;
        return nullptr;
    };
    // The values are compared as encoded JSON, which checks the type as well: a text keeps its
    // quotes, and 1.45 must be written just so, without stray digits.
    const std::pair<std::string, std::string> defaults[] = {
        {"newWindowLayout", R"("lastUsed")"}, {"coverSize", "3"}, {"ledgerColumns", R"(["owners","device","progress"])"},
        {"readerLineHeight", "1.45"}, {"readerDarkTheme", R"("night")"}, {"readerCustomInk", R"("#24352a")"},
        {"readerFace", R"("book")"}};
    for (const auto& [name, value] : defaults) {
        const auto* r = row(name);
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(r->member("value")->encoded(), value) << name;
    }
    EXPECT_EQ(*row("readerMatchSystem")->member("note")->stringValue(), "Light or dark theme follows the desktop.");

    const auto change = [&](const std::string& name, const JSON& value) {
        auto reply = JSON::decode(callTool(data, "settings", JSON::object({{"changes", JSON::object({{name, value}})}})));
        return reply ? reply->member("results")->member(name)->encoded() : std::string("<none>");
    };
    // 72 lies within the range but off the steps of 5 counted from 70, so it is refused; 75 is the
    // next one up and is taken.
    EXPECT_EQ(change("readerTextSize", 72),
              R"({"error":"readerTextSize: must be a whole number from 70 to 200 in steps of 5."})");
    EXPECT_EQ(change("readerTextSize", 75), R"({"value":75})");
    // Unlike the text size, a line height off its steps is not refused but moved to a step, and
    // the reply gives the value it became.
    EXPECT_EQ(change("readerLineHeight", 1.47), R"({"value":1.45})");
    EXPECT_EQ(change("readerFace", "DejaVu Sans"), R"({"value":"DejaVu Sans"})");
    // Font names must match in case as well. The 30 characters compared end just after "must be ",
    // leaving out the rest of the message.
    EXPECT_EQ(change("readerFace", "dejavu sans").substr(0, 30), R"({"error":"readerFace: must be )");
    // The columns come back in the app's own order, not the order they were given in.
    EXPECT_EQ(change("ledgerColumns", JSON::array({"progress", "author"})), R"({"value":["author","progress"]})");
    EXPECT_EQ(change("newWindowSort", "deleted"),
              R"({"error":"newWindowSort: must be one of title, author, series, recent."})");

    EXPECT_TRUE(terminate(*app)) << app->readAllStandardError().toStdString();
}

TEST_F(AssistantHostTest, MeasurementAndScriptLaunchesWithoutADataDirectoryServeNothing) {
    // Without --data-dir the app falls back to the data folder under HOME, which in the sandbox is
    // this one and not the user's.
    const auto defaultData = apptest::sandbox() / "home/.local/share/Tomery";
    // Refused at once: a script needs a data directory.
    const auto script = apptest::runProgram({"--script", "open"}, 20s, {"QT_QPA_PLATFORM=offscreen"});
    EXPECT_TRUE(script.finished);
    EXPECT_EQ(script.exitCode, 2);
    EXPECT_FALSE(fs::exists(defaultData / "mcp.sock"));

    // A layout alone opens the default library and its window, but serves nothing.
    auto layout = start({"--layout", "list"});
    // There is no socket to wait for here, so this entry in the data folder is the sign that the
    // app has got as far as its library.
    ASSERT_TRUE(waitForFile(defaultData / "Release Cache")) << layout->readAllStandardError().toStdString();
    // Gives a server that shouldn't be there time to appear; checking at once could pass merely
    // because the app was still starting.
    apptest::waitUntil([] { return false; }, 1500ms);
    EXPECT_FALSE(fs::exists(fs::symlink_status(defaultData / "mcp.sock")));
    // The answer is left unused: this only ends the app, and how it ends is not what is being
    // tested.
    terminate(*layout);
}

TEST_F(AssistantHostTest, ASocketPathTooLongIsLoggedAndTheAppGoesOn) {
    // Each round adds 26 characters, the slash included: a folder of 40 grows to 66, 92 and then
    // 118, where it stops. A Unix socket address on Linux holds 108 bytes, so the directory alone
    // is already too long before /mcp.sock is added.
    auto data = folder;
    while (data.string().size() < 110) data /= "a-rather-long-folder-name";
    auto app = start({"--data-dir", data.string()});
    const auto line = "MCP server didn't start: The socket path is too long for a Unix socket: " +
                      (data / "mcp.sock").string();
    // Gathered over the polls, since each read takes away what has arrived and the message may
    // come in pieces or among other lines.
    std::string err;
    EXPECT_TRUE(apptest::waitUntil(
        [&] {
            err += app->readAllStandardError().toStdString();
            return err.find(line) != std::string::npos;
        },
        30s))
        << err;
    // The missing server must not take the app down with it: the app still runs after logging the
    // message, and then still quits normally on SIGTERM.
    EXPECT_EQ(app->state(), QProcess::Running);
    EXPECT_TRUE(terminate(*app)) << err << app->readAllStandardError().toStdString();
}

TEST_F(AssistantHostTest, StartsOncePerProcessAndOnlyForLaunchesThatServe) {
    using tomery::app::AssistantHost;
    // A data directory named in the launch always serves in these cases, even with --script or
    // --measure. Without one, only the launch with no switches does; a script, a measurement, a
    // layout or a cover size turns serving off.
    const struct {
        std::vector<std::string> switches;
        bool serves;
    } cases[] = {
        {{}, true},
        {{"--data-dir", "/d"}, true},
        {{"--data-dir", "/d", "--script", "open"}, true},
        {{"--data-dir", "/d", "--measure"}, true},
        {{"--script", "open"}, false},
        {{"--measure"}, false},
        {{"--layout", "grid"}, false},
        {{"--cover-size", "120"}, false},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& s : c.switches) line += s + " ";
        EXPECT_EQ(AssistantHost::serves(apptest::options(c.switches)), c.serves) << line;
    }

    // The host and the screen below are given a pointer to this engine, so it has to outlive their
    // use of it: the host is stopped first and the engine last.
    auto engine = apptest::openEngine(folder / "E");
    AssistantHost::Setup setup;
    setup.engine = &engine;
    setup.dataDirectory = folder / "E";
    setup.options = apptest::options({"--layout", "grid"});
    EXPECT_FALSE(AssistantHost::startAssistant(setup));
    // A refused start must leave no host behind, or the start with a data directory below would be
    // turned away as a second one.
    EXPECT_EQ(AssistantHost::running(), nullptr);

    setup.options = apptest::options({"--data-dir", (folder / "E").string()});
    ASSERT_TRUE(AssistantHost::startAssistant(setup));
    auto* host = AssistantHost::running();
    ASSERT_NE(host, nullptr);
    EXPECT_TRUE(waitForFile(folder / "E" / "mcp.sock", 5s));
    // A second library window asks again: the one server stays.
    EXPECT_FALSE(AssistantHost::startAssistant(setup));
    // Comparing the pointers shows that the second request neither replaced nor restarted the
    // host.
    EXPECT_EQ(AssistantHost::running(), host);
    AssistantHost::stop();
    // Checked straight after stop() without waiting, so the socket file must be gone by the time
    // stop() returns.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "E" / "mcp.sock")));

    // Opening or revealing no books at all is refused before any window is asked.
    tomery::app::AppAssistantScreen::Setup screenSetup;
    // Only the engine is filled in and no window is supplied, so both refusals have to come from
    // the empty list of books alone.
    screenSetup.engine = &engine;
    tomery::app::AppAssistantScreen screen(screenSetup);
    EXPECT_EQ(screen.open({}, tomery::assistant::OpenHow::open).error().description,
              "None of these books has a file on disk.");
    EXPECT_EQ(screen.reveal({}).error().description, "None of these books has a file on disk.");
    engine.stop();
}

}  // namespace
