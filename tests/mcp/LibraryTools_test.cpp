// The real tools over a library engine, served by a socket host and reached through `tomery-mcp`, as an MCP
// client reaches them.
#include "Assistant/SocketHost.hpp"
#include "../catalog/CatalogTestSupport.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Stores/BackupStore.hpp"
#include "AssistantTestSupport.hpp"
#include "LibraryHost.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using assistanttest::Child;
using assistanttest::LibraryHost;
using tomery::assistant::JSON;
using tomery::assistant::SocketHost;

namespace {

// Builds one tools/call message ended by a line feed, so each call is a single line of input for
// the bridge. Both tool and arguments are spliced in unescaped, so arguments must already be a
// JSON object in text form: call(2, "query", R"({"sql":"SELECT 2"})") puts that object under
// "params" as it stands.
std::string call(int id, const std::string& tool, const std::string& arguments) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
           R"(","arguments":)" + arguments + "}}\n";
}

// The text of a tools/call reply line, and whether it is an error.
std::pair<std::string, bool> toolText(const std::optional<std::string>& line) {
    // A missing reply becomes a readable error text, so a comparison fails with "(no reply)"
    // instead of dereferencing an empty optional.
    if (!line) return {"(no reply)", true};
    // A line that doesn't decode becomes a default JSON value. It has no "result", just like a
    // JSON-RPC error reply, and both come back below as the whole raw line marked as an error.
    const auto reply = JSON::decode(*line).value_or(JSON());
    const auto* result = reply.member("result");
    if (!result) return {*line, true};
    // A result is taken to have the tools/call shape: a first content item with text, and an
    // isError flag. Only that first item is looked at.
    return {*result->member("content")->arrayValue()->at(0).member("text")->stringValue(),
            *result->member("isError")->boolValue()};
}

TEST(LibraryTools, AnAgentReadsAndChangesSettingsThroughTheBridge) {
    LibraryHost library;
    SocketHost host(library.dataDirectory(), *library.server);
    ASSERT_TRUE(host.start());
    Child bridge(assistanttest::bridgeProgram(), {"--socket", host.path().string()});

    // The handshake is written by hand because call() can only produce tools/call messages.
    ASSERT_TRUE(bridge.write(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
                             "\n"));
    const auto init = JSON::decode(bridge.readLine().value_or("")).value_or(JSON());
    ASSERT_NE(init.member("result"), nullptr);
    EXPECT_EQ(*init.member("result")->member("instructions")->stringValue(),
              tomery::assistant::TomeryTools::instructions);

    ASSERT_TRUE(bridge.write(call(2, "query", R"({"sql":"SELECT name, isSelf FROM people"})")));
    const auto [people, peopleFailed] = toolText(bridge.readLine());
    EXPECT_FALSE(peopleFailed) << people;
    const auto answer = JSON::decode(people).value_or(JSON());
    // A new library already holds one person, "You", and the flag arrives as the number 1 rather
    // than as true.
    EXPECT_EQ(answer.member("rows")->encoded(), R"([["You",1]])");
    EXPECT_EQ(answer.member("columns")->encoded(), R"(["name","isSelf"])");

    // The two changes take different paths. 87.6 is adjusted and reported as 90, the value that
    // now holds, while asciiFileNames is only staged: inEffect stays false until the books are
    // moved.
    ASSERT_TRUE(bridge.write(call(3, "settings", R"({"changes":{"fixThreshold":87.6,"asciiFileNames":true}})")));
    EXPECT_EQ(toolText(bridge.readLine()).first,
              R"({"filesWaitingForMoveBooks":true,"results":{"asciiFileNames":{"note":"Staged: library_action )"
              R"(move_books puts it in effect and moves every book to match.","value":{"inEffect":false,"staged":true}},)"
              R"("fixThreshold":{"value":90}}})");
    // Reads the rows behind that reply. The staged value sits under its own key,
    // asciiFileNames.pending, and both values are stored as text, "1" and "90.0". ORDER BY makes
    // the order of the two rows certain.
    ASSERT_TRUE(bridge.write(
        call(4, "query", R"({"sql":"SELECT key, value FROM settings WHERE key IN (?, ?) ORDER BY key",)"
                         R"("params":["fixThreshold","asciiFileNames.pending"]})")));
    const auto stored = JSON::decode(toolText(bridge.readLine()).first).value_or(JSON());
    EXPECT_EQ(stored.member("rows")->encoded(), R"([["asciiFileNames.pending","1"],["fixThreshold","90.0"]])");

    // A refused statement comes back as a tool result with isError set. Matching the exact text
    // also rules out the raw-line fallback of toolText, which reports an error too.
    ASSERT_TRUE(bridge.write(call(5, "query", R"({"sql":"DELETE FROM settings"})")));
    const auto [refusal, refused] = toolText(bridge.readLine());
    EXPECT_TRUE(refused);
    EXPECT_EQ(refusal,
              "Only one SELECT (or WITH, VALUES, EXPLAIN) statement can run here, and it must not change anything.");
    // Input is closed before the host stops, so the bridge ends by itself with status 0. If the
    // connection went first, it would exit with 1, as the restore test below expects.
    bridge.closeInput();
    EXPECT_EQ(bridge.wait(10s), 0);
    host.stop();
}

TEST(LibraryTools, ARunawayQueryHoldsUpNoOtherCall) {
    LibraryHost library;
    SocketHost host(library.dataDirectory(), *library.server);
    ASSERT_TRUE(host.start());
    Child bridge(assistanttest::bridgeProgram(), {"--socket", host.path().string()});
    // The recursion has no end condition, so the count can never finish and only the time limit
    // can end this call.
    ASSERT_TRUE(bridge.write(call(1, "query", R"({"sql":"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"})")));
    // Gives the endless query time to get going before the second call is sent.
    std::this_thread::sleep_for(100ms);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(bridge.write(call(2, "query", R"({"sql":"SELECT 2"})")));
    const auto quick = bridge.readLine();
    // Two seconds is well under the 5 s limit of the first query, so a reply within it can't have
    // waited for that query to be stopped.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
    ASSERT_TRUE(quick);
    // Replies come in the order the calls finish, so the client has to match them by id: 2 arrives
    // before 1. The prefix check relies on "id" being the first key of the reply line.
    EXPECT_TRUE(quick->starts_with(R"({"id":2,)")) << *quick;
    // The wait must outlast the 5 s query limit, hence the explicit 10 s.
    const auto slow = bridge.readLine(10s);
    ASSERT_TRUE(slow);
    EXPECT_TRUE(slow->starts_with(R"({"id":1,)")) << *slow;
    EXPECT_EQ(toolText(slow).first,
              "The query took longer than 5 s and was stopped. Narrow it, or use an index (see schema).");
    bridge.closeInput();
    EXPECT_EQ(bridge.wait(10s), 0);
    host.stop();
}

TEST(LibraryTools, AnAgentEditsBooksAndUndoesAMarkThroughTheBridge) {
    LibraryHost library;
    // The books get the ids 1 and 2 in this order, and the calls below name them by those ids.
    for (const char* title : {"First", "Second"}) catalogtest::insertBook(*library.engine->database(), title);
    SocketHost host(library.dataDirectory(), *library.server);
    ASSERT_TRUE(host.start());
    Child bridge(assistanttest::bridgeProgram(), {"--socket", host.path().string()});

    ASSERT_TRUE(bridge.write(call(1, "edit_books", R"({"ids":[1],"title":"  New  "})")));
    EXPECT_EQ(toolText(bridge.readLine()), std::make_pair(std::string(R"({"changed":[1],"unchanged":0})"), false));
    // The expected count matches the two books selected, so the refusal is about setting one title
    // on several books.
    ASSERT_TRUE(bridge.write(call(2, "edit_books", R"({"where":"SELECT id FROM books","expect":2,"title":"X"})")));
    EXPECT_EQ(toolText(bridge.readLine()),
              std::make_pair(std::string("\u201Ctitle\u201D belongs to one book: change it one book at a time."), true));
    ASSERT_TRUE(bridge.write(call(3, "book_action", R"({"action":"mark_read","ids":[1,2]})")));
    EXPECT_EQ(toolText(bridge.readLine()).first, R"({"changed":[1,2],"receipt":1,"state":"read","unchanged":[]})");
    // The undo names its change by the receipt from the mark_read reply, not by book ids.
    ASSERT_TRUE(bridge.write(call(4, "book_action", R"({"action":"undo_read_state","receipt":1})")));
    EXPECT_EQ(toolText(bridge.readLine()).first, R"({"restored":[1,2]})");
    // Checks all the steps at once: "New" was stored without its surrounding spaces and outlives
    // the undo, "Second" was not overwritten by the refused "X", and both read states are back to
    // 0.
    ASSERT_TRUE(bridge.write(call(5, "query", R"({"sql":"SELECT title, readState FROM books ORDER BY id"})")));
    EXPECT_EQ(JSON::decode(toolText(bridge.readLine()).first).value_or(JSON()).member("rows")->encoded(),
              R"([["New",0],["Second",0]])");
    bridge.closeInput();
    EXPECT_EQ(bridge.wait(10s), 0);
    host.stop();
}

TEST(LibraryTools, AnAgentAddsBooksAndRestoresABackupThroughTheBridge) {
    // The test host's quit stops its socket host, as the app's quit does.
    auto quit = std::make_shared<std::function<void()>>();
    // The callback goes through a shared holder because the library must exist before the socket
    // host that its quit has to stop. The holder stays empty until that host has started, hence
    // the check.
    LibraryHost library({}, {}, [quit] {
        if (*quit) (*quit)();
    });
    ASSERT_TRUE(library.services.settings
                    ->set(tomery::catalog::SettingKeys::libraryLocation(), (library.dir.path() / "library").string())
                    .wait());
    const auto incoming = library.dir.path() / "incoming";
    std::filesystem::create_directories(incoming);
    std::filesystem::copy_file(testsupport::fixturesDir() / "books" / "trees.epub", incoming / "a.epub");
    // This book goes in before the backup and the EPUB is added after it, so the backup holds one
    // book and the live library two. The final check tells them apart by that.
    catalogtest::insertBook(*library.engine->database(), "In the backup");
    library.services.backups->backUp();
    const auto backups = library.services.backups->backups();
    ASSERT_EQ(backups.size(), 1u);
    const auto name = backups[0].url.filename().string();

    SocketHost host(library.dataDirectory(), *library.server);
    ASSERT_TRUE(host.start());
    *quit = [&host] { host.stop(); };
    Child bridge(assistanttest::bridgeProgram(), {"--socket", host.path().string()});

    // The reply only says that the job has started. The book appears later, so the test waits for
    // the count to reach 2 before going on.
    ASSERT_TRUE(bridge.write(call(1, "add_books", R"({"paths":[")" + (incoming / "a.epub").string() + R"("]})")));
    EXPECT_EQ(toolText(bridge.readLine()),
              std::make_pair(std::string(R"({"force":false,"job":"Adding books","owners":"Settings › People",)"
                                         R"("paths":1,"started":true})"),
                             false));
    EXPECT_EQ(library.waitFor("SELECT count(*) FROM books", 2), 2);

    // Confirming without a preview of this backup is refused. The same call is accepted further
    // down, once the preview has been asked for.
    ASSERT_TRUE(bridge.write(call(2, "destructive_action",
                                  R"({"action":"restore_backup","backup":")" + name + R"(","confirm":true})")));
    EXPECT_EQ(toolText(bridge.readLine()).first,
              "Call restore_backup with this backup and without confirm first, to see what it replaces.");
    ASSERT_TRUE(bridge.write(call(3, "destructive_action", R"({"action":"restore_backup","backup":")" + name + R"("})")));
    const auto preview = JSON::decode(toolText(bridge.readLine()).first).value_or(JSON());
    ASSERT_NE(preview.member("replaces"), nullptr) << preview.encoded();
    EXPECT_EQ(preview.member("booksNow")->encoded(), "2");
    ASSERT_TRUE(bridge.write(call(4, "destructive_action",
                                  R"({"action":"restore_backup","backup":")" + name + R"(","confirm":true})")));
    // Taken before the reply is read, so the 800 ms lower bound below covers the delay that lets
    // the reply get out before the connection ends.
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(toolText(bridge.readLine()).first,
              R"({"note":"Tomery quits now and restores at its next launch.","quitting":true,"restoring":")" + name +
                  R"("})");
    // About a second later the host quits; the bridge sees the connection end, says so and exits 1.
    EXPECT_EQ(bridge.wait(10s), 1) << bridge.errorOutput();
    EXPECT_EQ(bridge.errorOutput(), "tomery-mcp: Tomery closed the connection\n");
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 800ms);

    // The first engine is stopped before a second one opens the same folder. That opening plays
    // the part of the next launch and carries out the restore.
    library.engine->stop();
    tomery::libraryfs::Engine::Setup setup;
    setup.folder = library.dataDirectory();
    auto reopened = tomery::libraryfs::Engine::open(setup);
    ASSERT_TRUE(reopened) << reopened.error().description();
    auto titles = reopened->database()->read([](tomery::catalog::Connection& c) {
        return c.fetchValue<std::string>("SELECT group_concat(title) FROM books");
    });
    reopened->stop();
    // Two layers are checked: the outer one is empty when the read fails, the inner one when
    // group_concat gives NULL because there are no books.
    ASSERT_TRUE(titles && *titles);
    EXPECT_EQ(**titles, "In the backup");
}

}  // namespace
