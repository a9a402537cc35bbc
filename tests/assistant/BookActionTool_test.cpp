// book_action over a library engine: its dispatch, the refusals of a launch without one optional service, and each
// action against real stores, a canned AI program, a recording mailer, a fixture Kindle volume and the Trash of a
// temporary XDG_DATA_HOME.
#include "../catalog/CatalogTestSupport.hpp"
#include "../devices/KindleVolumes.hpp"
#include "Assistant/BookActionTool.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Stores/ReadStateStore.hpp"
#include "LibraryFS/Import/BookImporter.hpp"
#include "LibraryFS/Import/StructuredAgent.hpp"
#include "LibraryHost.hpp"
#include "Platform/Trash.hpp"
#include "SendToKindle/KindleEmailSender.hpp"
#include "SendToKindle/RecordingMailer.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

using assistanttest::LibraryHost;
using tomery::assistant::Arguments;
using tomery::assistant::JSON;
namespace assistant = tomery::assistant;
namespace catalog = tomery::catalog;
namespace libraryfs = tomery::libraryfs;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The names in the order the tool's refusal prints them; the dispatch test puts this text between
// its colon and its full stop. A new, renamed or reordered action must change here too, and a new
// one also the count of 16 checked against the schema's enum.
constexpr const char* allActions =
    "delete, undo_delete, put_back, fix_metadata, copy_to_device, cancel_waiting_copies, send_to_kindle, "
    "set_owners, undo_owner_change, open, show_in_finder, mark_read, mark_reading, mark_unread, follow_devices, "
    "undo_read_state";

// Answers every question with one identification.
class CannedAgent final : public libraryfs::StructuredAgent {
public:
    // The prompt arguments and the stop token are ignored, so no program is started and each book
    // gets the same answer, whatever its row holds.
    std::expected<libraryfs::AgentReply, libraryfs::AgentFailure> run(const std::string&, const std::string&,
                                                                      const std::string&, std::stop_token) override {
        // The confidence of 95 lies above the threshold of 80 that an automatic fix without one
        // reports below, and under the highest accepted value, 100.
        return libraryfs::AgentReply{R"({"identified":true,"confidence":95,"reasoning":"Known.","title":"Fixed"})", 0};
    }
};

// Puts each book file into the volume's books folder as it is.
class PlainCopier final : public libraryfs::KindleCopier {
public:
    // Metadata, cover, options and the stop token are ignored, and the file keeps its own name.
    // That is why the copy test can look for "book1.epub" in the documents folder.
    std::expected<Outcome, Error> copy(const fs::path& file, const tomery::metadata::BookMetadata&,
                                       const std::optional<std::string>&, const libraryfs::MountedDevice& device,
                                       const Options&, std::stop_token) const override {
        const auto target = device.booksFolder / file.filename();
        std::error_code error;
        // Without an overwrite option, a file already at the target is an error, so a second copy
        // of the same name comes back as a failure and leaves the first as it was. The error_code
        // form keeps such failures from being thrown.
        fs::copy_file(file, target, error);
        if (error) return std::unexpected(Error(error));
        return Outcome{Outcome::Kind::copied, target};
    }
};

// A host whose engine has the services these actions reach: the Trash, a copier, an AI program and a mailer.
struct ActionHost : LibraryHost {
    // The lambda goes to the base's constructor, before this struct's own part exists. What it
    // reaches through `this` must therefore be a base member that is already built, as `dir` is
    // for outbox(). A field added to ActionHost couldn't be used in it.
    ActionHost()
        : LibraryHost({}, [this](libraryfs::Engine::Setup& setup) {
              setup.recycle = tomery::platform::moveToTrash;
              setup.copier = std::make_shared<PlainCopier>();
              setup.agent = std::make_shared<CannedAgent>();
              setup.kindleMail = tomery::sendtokindle::KindleEmailSender::setup(
                  std::make_shared<tomery::sendtokindle::RecordingMailer>(outbox()));
          }) {
        // Waits until the setting is stored, so that an import right after construction files its
        // books under library(). It is an EXPECT because a fatal ASSERT can't return from a
        // constructor.
        EXPECT_TRUE(services.settings->set(catalog::SettingKeys::libraryLocation(), library().string()).wait());
    }
    fs::path outbox() const { return dir.path() / "outbox"; }
    fs::path library() const { return dir.path() / "library"; }

    // Catalog rows only, titled "Row 1", "Row 2" and so on; no book file is made for them. Tests
    // on a fresh host then name them by the literal ids 1, 2 and 3.
    std::vector<std::int64_t> rows(int count) const {
        std::vector<std::int64_t> ids;
        for (int i = 0; i < count; ++i) ids.push_back(catalogtest::insertBook(db(), "Row " + std::to_string(i + 1)));
        return ids;
    }
    // Imports fixture books into the library folder; their ids in order.
    std::vector<std::int64_t> imported(const std::vector<fs::path>& fixtures) const {
        // Each import works on a copy in "incoming", so the shared fixture stays whole even if the
        // import moves its source. The overwrite option lets one fixture be imported again.
        std::vector<fs::path> copies;
        for (const auto& fixture : fixtures) {
            const auto copy = dir.path() / "incoming" / fixture.filename();
            fs::create_directories(copy.parent_path());
            fs::copy_file(fixture, copy, fs::copy_options::overwrite_existing);
            copies.push_back(copy);
        }
        // One file at a time, so the ids follow the order given (one import files its books in any order).
        std::vector<std::int64_t> ids;
        for (const auto& copy : copies) {
            // The new ids are those above the highest one before the import. In an empty table
            // coalesce gives 0, so the first book is found as id 1, and the next round starts from
            // 1. An import that adds nothing makes the result shorter, which is why callers check
            // its size before indexing.
            const auto before = number("SELECT coalesce(max(id), 0) FROM books");
            engine->adder()->add({copy});
            for (std::int64_t id = before + 1; id <= number("SELECT max(id) FROM books"); ++id) ids.push_back(id);
        }
        return ids;
    }
    // The whole reply, for tests that need isError or decode the JSON themselves. The action is
    // written last, so it replaces an "action" already among the arguments.
    assistanttest::ToolReply act(const std::string& action, JSON::Object arguments = {}) const {
        arguments.insert_or_assign("action", action);
        return call("book_action", JSON(std::move(arguments)));
    }
    // The reply as one string, with "error: " in front of a refusal, so that success and failure
    // compare the same way. The base is named in full because this function hides its `reply`.
    std::string reply(const std::string& action, JSON::Object arguments = {}) const {
        arguments.insert_or_assign("action", action);
        return LibraryHost::reply("book_action", JSON(std::move(arguments)));
    }
};

JSON list(std::initializer_list<JSON> items) { return JSON::array(items); }
std::string str(std::int64_t n) { return std::to_string(n); }

// Names match by exact bytes: a capital letter or a leading space makes an action unknown, and the
// refusal quotes the name as it came. A null action counts as missing, while a number is the wrong
// type.
TEST(BookAction, DispatchesTheSixteenActionsByExactName) {
    ActionHost host;
    // The order of checks shows in the last three cases. For open, unusable ids are told before
    // the missing windows, whereas show_in_finder without ids tells of the missing windows.
    const std::vector<std::pair<JSON, std::string>> cases = {
        {JSON::object({{"action", "Mark_Read"}, {"ids", list({1})}}),
         std::string("Unknown action \u201CMark_Read\u201D: ") + allActions + "."},
        {JSON::object({{"action", " mark_read"}}), std::string("Unknown action \u201C mark_read\u201D: ") + allActions + "."},
        {JSON::object({}), "\u201Caction\u201D is required."},
        {JSON::object({{"action", nullptr}}), "\u201Caction\u201D is required."},
        {JSON::object({{"action", 5}}), "\u201Caction\u201D must be a string."},
        {JSON::object({{"action", "open"}, {"ids", JSON::array({1})}}), "Opening books needs Tomery's windows, which aren't here."},
        {JSON::object({{"action", "open"}, {"ids", "bad"}}), "\u201Cids\u201D must be a non-empty list of whole numbers."},
        {JSON::object({{"action", "show_in_finder"}}), "Showing files needs Tomery's windows, which aren't here."},
    };
    for (const auto& [arguments, refusal] : cases) {
        const auto answer = host.call("book_action", arguments);
        EXPECT_TRUE(answer.isError) << arguments.encoded();
        EXPECT_EQ(answer.text, refusal);
    }
    // The published schema is read through a real tools/list request, so it is checked as a client
    // sees it.
    const auto tools = host.request(JSON::object({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}));
    for (const auto& tool : *tools.member("result")->member("tools")->arrayValue()) {
        if (*tool.member("name")->stringValue() != "book_action") continue;
        const auto* schema = tool.member("inputSchema");
        // Just the action is required by the schema, since the other arguments depend on it. What
        // each action needs is checked when it is called, as the refusals in the tests below show.
        EXPECT_EQ(schema->member("required")->encoded(), R"(["action"])");
        EXPECT_EQ(schema->member("properties")->member("action")->member("enum")->arrayValue()->size(), 16u);
        EXPECT_NE(schema->member("properties")->member("where"), nullptr);
    }
}

// One case drops one service and calls one action that needs it. The other services stay, so the
// refusal can come from nothing but the missing one.
TEST(BookAction, ALaunchWithoutOneServiceRefusesItsActionsFirst) {
    ActionHost host;
    using Member = std::function<void(assistant::AssistantServices&)>;
    struct Case {
        Member drop;
        std::string action;
        std::string refusal;
    };
    // Each of these clears one pointer of the services it is given. They are generic lambdas
    // stored as Member, so all five fit the one `drop` field.
    const Member noDeleter = [](auto& s) { s.deleter = nullptr; };
    const Member noFixer = [](auto& s) { s.fixer = nullptr; };
    const Member noSender = [](auto& s) { s.sender = nullptr; };
    const Member noMail = [](auto& s) { s.kindleMail = nullptr; };
    const Member noReadStates = [](auto& s) { s.readStates = nullptr; };
    // Three actions depend on the deleter, but put_back has a wording of its own. The five read
    // state actions share one sentence.
    const std::vector<Case> cases = {
        {noDeleter, "delete", "Deleting isn't available here."},
        {noDeleter, "undo_delete", "Deleting isn't available here."},
        {noDeleter, "put_back", "Put Back isn't available here."},
        {noFixer, "fix_metadata", "AI fixes aren't available here."},
        {noSender, "copy_to_device", "Device copies aren't available here."},
        {noMail, "send_to_kindle", "Sending by email isn't available here."},
        {noReadStates, "mark_read", "Read state isn't available here."},
        {noReadStates, "mark_reading", "Read state isn't available here."},
        {noReadStates, "mark_unread", "Read state isn't available here."},
        {noReadStates, "follow_devices", "Read state isn't available here."},
        {noReadStates, "undo_read_state", "Read state isn't available here."},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case: otherwise the service dropped by one case would still be
        // missing in the next, and the wrong refusal could appear.
        auto services = host.services;
        c.drop(services);
        // The tool is built directly from the changed copy, because the host's own server keeps
        // the full services. It gets empty receipt stores, so no receipt of another case can play
        // a part.
        const auto tool = assistant::bookActionTool(services, std::make_shared<assistant::DeletionReceipts>(),
                                                    std::make_shared<assistant::ReadStateReceipts>());
        // Arguments the action can't use: the missing service is told first.
        const auto result = tool.call(Arguments{*JSON::object({{"action", c.action}, {"ids", JSON::array({1})}}).objectValue()});
        EXPECT_TRUE(*result.member("isError")->boolValue()) << c.action;
        EXPECT_EQ(*result.member("content")->arrayValue()->at(0).member("text")->stringValue(), c.refusal) << c.action;
    }
}

// Follows the receipts through marking, undoing and following the devices. The numbers in the
// expected replies depend on each other, so a call added in between that changes something shifts
// the later ones.
TEST(BookAction, MarksHandOutReceiptsThatUndoOnce) {
    ActionHost host;
    const auto ids = host.rows(3);
    // Book 2 starts as set by hand to reading, with a start time, while book 1 has its defaults.
    // The undo must bring back two different states, not one common value.
    host.execute("UPDATE books SET readState = 1, readStartedAt = 100, readStateByHand = 1 WHERE id = 2");
    // Book 3 is in Recently Deleted, for the refusal near the end.
    host.execute("UPDATE books SET deletedAt = 5 WHERE id = 3");
    // Sorted by book id, so two readings can be compared as a whole whatever order the store
    // returns them in.
    const auto states = [&] {
        auto read = host.services.readStates->snapshots({1, 2});
        EXPECT_TRUE(read);
        std::ranges::sort(*read, {}, &catalog::ReadStateSnapshot::bookID);
        return *read;
    };
    const auto before = states();

    // Both books change, so the call hands out receipt 1.
    EXPECT_EQ(host.reply("mark_read", {{"ids", list({1, 2})}}),
              R"({"changed":[1,2],"receipt":1,"state":"read","unchanged":[]})");
    // Nothing changes the second time, so there is no receipt, and the next real change gets
    // number 2. The unchanged ids come in the order asked, [2,1], not sorted.
    EXPECT_EQ(host.reply("mark_read", {{"ids", list({2, 1})}}), R"({"changed":[],"state":"read","unchanged":[2,1]})");
    EXPECT_EQ(host.reply("undo_read_state", {{"receipt", 1}}), R"({"restored":[1,2]})");
    // Compares full snapshots and not just the state, so a lost start time or hand-set mark among
    // their fields would show here.
    EXPECT_EQ(states(), before);
    EXPECT_EQ(host.reply("undo_read_state", {{"receipt", 1}}),
              "error: No receipt 1: it was used, or Tomery quit since. Set the state again with mark_read, "
              "mark_reading or mark_unread.");

    // follow_devices clears the hand-set mark; without progress the state stays.
    EXPECT_EQ(host.reply("follow_devices", {{"ids", list({1, 2})}}),
              R"({"changed":[2],"receipt":2,"states":{"2":"reading"},"unchanged":[1]})");
    EXPECT_EQ(host.number("SELECT readStateByHand FROM books WHERE id = 2"), 0);
    // Undoing has to restore the hand-set mark as well: the state was "reading" before and after
    // follow_devices, so the mark is the visible difference.
    EXPECT_EQ(host.reply("undo_read_state", {{"receipt", 2}}), R"({"restored":[2]})");
    EXPECT_EQ(host.number("SELECT readStateByHand FROM books WHERE id = 2"), 1);

    // A selection that matches no book, with 0 expected, succeeds without a receipt.
    EXPECT_EQ(host.reply("mark_unread", {{"where", "SELECT id FROM books WHERE 0"}, {"expect", 0}}),
              R"({"changed":[],"state":"unread","unchanged":[]})");
    // One deleted book stops the whole call: book 1 isn't marked either. The refusal names the
    // deleted id, 3.
    EXPECT_EQ(host.reply("mark_reading", {{"ids", list({1, 3})}, {"device_id", 9}}),
              "error: 1 of these books are in Recently Deleted (3). Put them back first, or leave them out with "
              "deletedAt IS NULL. Nothing was changed.");
    EXPECT_EQ(host.reply("undo_read_state"), "error: \u201Creceipt\u201D is required.");
    // Numbers in quotes aren't converted, even when they would name a used or valid receipt.
    EXPECT_EQ(host.reply("undo_read_state", {{"receipt", "1"}}), "error: \u201Creceipt\u201D must be a whole number.");
    (void)ids;
}

// The desktop's Trash in a folder of the test's own, set before any thread of the engine runs.
struct TrashFolder {
    testsupport::TempDir dir;
    TrashFolder() { ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1); }
    ~TrashFolder() { ::unsetenv("XDG_DATA_HOME"); }
};

TEST(BookAction, DeletesToRecentlyDeletedOrTheTrashAndUndoes) {
    TOMERY_REQUIRE_FIXTURES();
    // Declared before the host, and so destroyed after it: the variable is set before the engine
    // starts and is cleared once the engine is gone. Swapping the two lines would change the
    // environment while engine threads may be reading it.
    const TrashFolder trash;
    ActionHost host;
    const auto& xdg = trash.dir.path();
    const auto books = host.imported({testsupport::sampleBook("trees.epub"), testsupport::sampleBook("wasteland.epub")});
    ASSERT_EQ(books.size(), 2u);
    const auto a = books[0], b = books[1];
    const auto pathOf = [&](std::int64_t id) { return host.text("SELECT path FROM books WHERE id = " + str(id)); };
    // Remembered before the delete, because the checks need the place the file left and must
    // return to.
    const auto placeA = pathOf(a);

    EXPECT_EQ(host.reply("delete", {{"ids", list({a})}}),
              R"({"deleted":[)" + str(a) + R"(],"notDeleted":[],"note":"In Recently Deleted for 30 days: put_back )"
              R"(restores them, or undo_delete with this receipt.","receipt":1,"wentTo":"recently_deleted"})");
    EXPECT_EQ(host.number("SELECT deletedAt IS NOT NULL FROM books WHERE id = " + str(a)), 1);
    EXPECT_FALSE(fs::exists(placeA));
    // Book b is still in the library, so the call is refused for a as well. Book a must stay
    // deleted here, or the undo with receipt 1 that follows would have nothing to restore.
    EXPECT_EQ(host.reply("put_back", {{"ids", list({b, a})}}),
              "error: " + str(b) + " aren't in Recently Deleted. Nothing was changed.");
    EXPECT_EQ(host.reply("undo_delete", {{"receipt", 1}}), R"({"restored":[)" + str(a) + "]}");
    EXPECT_EQ(host.number("SELECT deletedAt IS NULL FROM books WHERE id = " + str(a)), 1);
    EXPECT_TRUE(fs::exists(placeA));
    EXPECT_EQ(host.reply("put_back", {{"ids", list({a, b})}}),
              "error: " + str(a) + ", " + str(b) + " aren't in Recently Deleted. Nothing was changed.");
    // Nothing was deleted, so the reply has no receipt, note or destination, and the next delete
    // gets receipt 2.
    EXPECT_EQ(host.reply("delete", {{"where", "SELECT id FROM books WHERE 0"}, {"expect", 0}}),
              R"({"deleted":[],"notDeleted":[]})");

    // From here a delete goes to the desktop's Trash. The wait makes sure the next call already
    // sees the new setting.
    ASSERT_TRUE(host.services.settings->set(catalog::SettingKeys::deleteTo(), catalog::DeleteDestination::trash).wait());
    const auto placeB = pathOf(b);
    EXPECT_EQ(host.reply("delete", {{"ids", list({a, b})}}),
              R"({"deleted":[)" + str(a) + "," + str(b) +
                  R"(],"notDeleted":[],"note":"The files went to the file manager's Trash and the books left the catalog. )"
                  R"(undo_delete with this receipt brings them back while Tomery runs.","receipt":2,"wentTo":"trash"})");
    // Unlike Recently Deleted, which keeps the row and sets deletedAt, the Trash takes the books
    // out of the catalog. The undo has to bring back rows as well as files.
    EXPECT_EQ(host.number("SELECT count(*) FROM books"), 0);
    for (const auto& place : {placeA, placeB}) {
        const auto name = fs::path(place).filename().string();
        // The desktop's Trash keeps each file in "files" and a record of where it came from in
        // "info", under the same name with ".trashinfo" added. Both halves are checked.
        EXPECT_TRUE(fs::exists(xdg / "Trash" / "files" / name)) << name;
        EXPECT_TRUE(fs::exists(xdg / "Trash" / "info" / (name + ".trashinfo"))) << name;
    }
    EXPECT_EQ(host.reply("undo_delete", {{"receipt", 2}}), R"({"restored":[)" + str(a) + "," + str(b) + "]}");
    EXPECT_EQ(host.number("SELECT count(*) FROM books"), 2);
    // The path is asked from the catalog again, since the row was gone in between. The ids are the
    // same as before, as the undo's reply shows.
    EXPECT_TRUE(fs::exists(pathOf(a)));
    EXPECT_TRUE(fs::exists(pathOf(b)));
}

// On a library that can't be written the books still go to Recently Deleted, but their files stay: the reply says
// so, with the reason, instead of a plain success.
TEST(BookAction, ADeleteWhoseFilesCantMoveSaysSo) {
    ActionHost host;
    fs::create_directories(host.library());
    // Mounted before the import, so that the book is filed on this disk. A mount over the folder
    // afterwards would hide the book instead.
    if (::mount("tmpfs", host.library().c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "can't mount a small disk here (needs root)";
    // Declared after the host, so it unmounts before the host is destroyed and its folder removed.
    // MNT_DETACH takes the mount away from the path even while something still holds a file open
    // on it.
    struct Unmount {
        fs::path folder;
        ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
    } unmount{host.library()};
    const auto book = host.imported({testsupport::sampleBook("trees.epub")}).at(0);
    const auto place = host.text("SELECT path FROM books WHERE id = " + str(book));
    ASSERT_TRUE(fs::exists(place));
    // Made read-only after the import, which had to write here. File permissions wouldn't do:
    // root, which the mount needs, passes over them.
    ASSERT_EQ(::mount("tmpfs", host.library().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=4m"), 0);

    // Decoded and checked by member, so the test fixes the parts about the files and leaves the
    // rest of the reply open.
    const auto reply = JSON::decode(host.act("delete", {{"ids", list({book})}}).text);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->member("deleted")->encoded(), "[" + str(book) + "]");
    ASSERT_TRUE(reply->member("filesNotMoved")) << reply->encoded();
    EXPECT_EQ(reply->member("filesNotMoved")->encoded(), "[" + str(book) + "]");
    EXPECT_EQ(reply->member("problem")->encoded(),
              "\"The files of 1 book couldn't be moved to Recently Deleted: Read-only file system; they stay where "
              "they were, and the books are in Recently Deleted.\"");
    EXPECT_TRUE(fs::exists(place));
}

// Runs against one book throughout: each round deletes it and puts it back, so the next round can
// delete it again.
TEST(BookAction, DeleteReceiptsKeepTheNewestTwentyAndUndoOnce) {
    TOMERY_REQUIRE_FIXTURES();
    ActionHost host;
    const auto book = host.imported({testsupport::sampleBook("trees.epub")}).at(0);
    // The deletes hand out receipts 1 to 21. With twenty kept, the last one pushes out receipt 1,
    // which was never used. Putting the book back by id neither uses up a receipt nor restarts the
    // numbers.
    for (int i = 1; i <= 21; ++i) {
        EXPECT_EQ(JSON::decode(host.act("delete", {{"ids", list({book})}}).text)->member("receipt")->encoded(), str(i));
        EXPECT_EQ(host.reply("put_back", {{"ids", list({book})}}), R"({"putBack":[)" + str(book) + "]}");
    }
    EXPECT_EQ(host.reply("undo_delete", {{"receipt", 1}}),
              "error: No receipt 1: it was used, or Tomery quit since. Books in Recently Deleted can still be put "
              "back.");

    // Two calls racing for one receipt: one undoes, the other is refused.
    EXPECT_FALSE(host.act("delete", {{"ids", list({book})}}).isError);
    std::atomic<int> restored{0}, refused{0};
    {
        // The threads join at the end of this block, so both answers are counted before the checks
        // below. Receipt 22 comes from the delete just above, the 22nd in this test.
        std::vector<std::jthread> racers;
        for (int i = 0; i < 2; ++i)
            racers.emplace_back([&] {
                const auto answer = host.act("undo_delete", {{"receipt", 22}});
                // The counters are atomic because both threads may add to the same one, which is
                // what would happen if both undos succeeded.
                ++(answer.isError ? refused : restored);
            });
    }
    EXPECT_EQ(restored, 1);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(host.number("SELECT deletedAt IS NULL FROM books WHERE id = " + str(book)), 1);
}

// Each set_owners call that changes something is recorded as one batch with the source
// "assistant", and undoing takes back the batch as a whole.
TEST(BookAction, OwnerChangesAreOneUndoableBatch) {
    ActionHost host;
    host.rows(3);
    // Book 3 is deleted, so giving three books to Ann counts two in the summary. Owner changes
    // leave deleted books out, where the mark actions refuse the call.
    host.execute("UPDATE books SET deletedAt = 5 WHERE id = 3");
    const auto ann = host.services.people->addPerson("Ann", "", 1)->id;
    const std::string people = "[" + str(ann) + "]";

    const auto given = host.reply("set_owners", {{"ids", list({1, 2, 3})}, {"people", list({ann})}});
    // Read from the table, so the expected reply doesn't rest on which number the batch gets.
    const auto batch = host.number("SELECT max(id) FROM ownerBatches");
    EXPECT_EQ(given, R"({"batchID":)" + str(batch) + R"(,"changed":true,"summary":"Gave 2 books to Ann"})");
    EXPECT_EQ(host.text("SELECT source FROM ownerBatches WHERE id = " + str(batch)), "assistant");
    // Both books already belong to Ann, so no batch is written and the earlier one remains the
    // latest to undo.
    EXPECT_EQ(host.reply("set_owners", {{"ids", list({1, 2})}, {"people", list({ann})}}), R"({"changed":false})");
    // The summary's type is checked even though the one book named is deleted and there would be
    // nothing to change.
    EXPECT_EQ(host.reply("set_owners", {{"ids", list({3})}, {"people", list({ann})}, {"summary", 5}}),
              "error: \u201Csummary\u201D must be a string.");
    EXPECT_EQ(host.reply("undo_owner_change"), R"({"summary":"Gave 2 books to Ann","undone":)" + str(batch) + "}");
    EXPECT_EQ(host.number("SELECT count(*) FROM bookOwners"), 0);
    // A null batch_id counts as left out, so this asks for the latest change, and the single one
    // has been undone. The call after it names the used batch and gets the other wording.
    EXPECT_EQ(host.reply("undo_owner_change", {{"batch_id", nullptr}}),
              "error: There is no owner change of yours to undo.");
    EXPECT_EQ(host.reply("undo_owner_change", {{"batch_id", batch}}),
              "error: There is no owner change " + str(batch) + " to undo, or it was undone already.");

    // No case may write anything. A list with one bad entry is refused whole: 3.5 beside 3, or the
    // unknown person 99 beside Ann. The large number is 2 to the 53rd less 1, and it is refused
    // too.
    const std::vector<std::pair<JSON::Object, std::string>> refusals = {
        {{{"ids", list({1})}, {"people", list({3, 3.5})}}, "\u201Cpeople\u201D must be a list of whole numbers."},
        {{{"ids", list({1})}, {"people", "3"}}, "\u201Cpeople\u201D must be a list of whole numbers."},
        {{{"ids", list({1})}}, "\u201Cpeople\u201D must be a list of person ids."},
        {{{"ids", list({1})}, {"people", list({9007199254740991.0})}}, "\u201Cpeople\u201D must be a list of whole numbers."},
        {{{"ids", list({1})}, {"people", list({ann})}, {"change", "Add"}},
         "Unknown change \u201CAdd\u201D: add, remove, replace."},
        {{{"ids", list({1})}, {"people", JSON(JSON::Array{})}}, "\u201Cpeople\u201D must name at least one person."},
        {{{"ids", list({1})}, {"people", list({ann, 99})}}, "There is no person 99. Nothing was changed."},
        {{{"ids", list({1})}, {"people", list({ann})}, {"summary", 5}}, "\u201Csummary\u201D must be a string."},
    };
    for (const auto& [arguments, refusal] : refusals) EXPECT_EQ(host.reply("set_owners", arguments), "error: " + refusal);
    // Still the one batch from the start: undoing it left its row in place, and none of the
    // refused calls added another.
    EXPECT_EQ(host.number("SELECT count(*) FROM ownerBatches"), 1);
}

TEST(BookAction, FixMetadataStartsTheFixerAndAnswersAtOnce) {
    ActionHost host;
    host.rows(2);
    // The declared range holds: 30 is refused, not raised.
    EXPECT_EQ(host.reply("fix_metadata", {{"ids", list({1, 2})}, {"threshold", 30}}),
              "error: \u201Cthreshold\u201D must be at least 50.");
    // The lower limit itself, 50, is accepted. The mode was left out and comes back as "review".
    EXPECT_EQ(host.reply("fix_metadata", {{"ids", list({1, 2})}, {"threshold", 50}}),
              R"({"books":2,"mode":"review","started":true,"threshold":50})");
    // The reply came when the job started, so the test waits for the job to end before it counts
    // the fixes, one for each of the two books.
    EXPECT_EQ(host.waitFor("SELECT count(*) FROM jobs WHERE title = 'Fixing metadata with AI' AND state = 1", 1), 1);
    EXPECT_EQ(host.number("SELECT count(*) FROM bookFixes WHERE state = 0"), 2);

    // Two of these calls start a job. The selection without books starts none, yet a threshold of
    // the wrong type is still refused for it, so arguments are checked before the selection is
    // found empty.
    const std::vector<std::pair<JSON::Object, std::string>> cases = {
        {{{"ids", list({1})}, {"threshold", 150}, {"mode", "automatic"}},
         "error: \u201Cthreshold\u201D must be at most 100."},
        {{{"ids", list({1})}, {"threshold", 100}, {"mode", "Automatic"}},
         "error: Unknown mode \u201CAutomatic\u201D: review, automatic."},
        {{{"ids", list({1})}, {"threshold", 100}}, R"({"books":1,"mode":"review","started":true,"threshold":100})"},
        {{{"ids", list({1})}, {"mode", "automatic"}}, R"({"books":1,"mode":"automatic","started":true,"threshold":80})"},
        {{{"where", "SELECT id FROM books WHERE 0"}, {"expect", 0}}, R"({"books":0,"started":false})"},
        {{{"where", "SELECT id FROM books WHERE 0"}, {"expect", 0}, {"threshold", "high"}},
         "error: \u201Cthreshold\u201D must be a whole number."},
        {{{"ids", list({1})}, {"mode", 3}}, "error: \u201Cmode\u201D must be a string."},
    };
    for (const auto& [arguments, expected] : cases) EXPECT_EQ(host.reply("fix_metadata", arguments), expected);
    // Waits for the first job and the two started by the table, three in all, so none is still at
    // work when the host goes away.
    host.waitFor("SELECT count(*) FROM jobs WHERE title = 'Fixing metadata with AI' AND state = 1", 3);
}

TEST(BookAction, CopiesToThePluggedInReaderQueuesForAnAbsentOneAndAsksAboutOthersBooks) {
    ActionHost host;
    const auto ids = host.rows(3);
    // Each book gets a real file with its own text, and its row is pointed at it, because the
    // copier reads the file from the path in the catalog.
    for (const auto id : ids) {
        const auto file = host.dir.path() / "files" / ("book" + str(id) + ".epub");
        devicetests::put(file, "book " + str(id));
        host.execute("UPDATE books SET path = '" + file.string() + "' WHERE id = " + str(id));
    }
    const auto ann = host.services.people->addPerson("Ann", "", 1)->id;
    const auto bob = host.services.people->addPerson("Bob", "", 1)->id;
    // Device 4 belongs to Ann and device 7 to nobody. The serial ties a plugged-in reader to its
    // row: "S-4" below makes the mounted one "Ann's Kindle".
    host.execute("INSERT INTO devices (id, serial, kind, name, model, personID, firstSeenAt, lastSeenAt) VALUES "
                 "(4, 'S-4', 'kindle', 'Ann''s Kindle', 'K', " + str(ann) + ", 1, 1), "
                 "(7, 'S-7', 'kindle', 'Spare', 'K', NULL, 1, 1)");
    // Book 3 is Bob's and the other two have no owner, so just book 3 needs the user's consent on
    // Ann's device.
    host.execute("INSERT INTO bookOwners (bookID, personID, assignedBy, assignedAt) VALUES (3, " + str(bob) + ", 'user', 1)");
    const auto root = devicetests::makeKindle(host.dir.path() / "volumes", "Kindle");
    libraryfs::MountedDevice mounted;
    mounted.root = root;
    mounted.kind = "kindle";
    mounted.serial = "S-4";
    mounted.model = "K";
    mounted.booksFolder = root / "documents";

    EXPECT_EQ(host.reply("copy_to_device", {{"ids", list({1})}}),
              "error: No device is plugged in. Give a device_id (SELECT id, name FROM devices), and the books wait for "
              "it.");
    // One reader is plugged in from here on, so the same call without a device_id has a single
    // possible target.
    host.mounted = {mounted};
    EXPECT_EQ(host.reply("copy_to_device", {{"ids", list({1, 2})}}),
              R"({"books":2,"connected":true,"device":"Ann's Kindle","started":true})");
    // The copy runs after the reply, so the file is looked for once both copies are recorded.
    EXPECT_EQ(host.waitFor("SELECT count(*) FROM deviceCopies WHERE deviceID = 4", 2), 2);
    EXPECT_TRUE(fs::exists(root / "documents" / "book1.epub"));

    // One book of another owner holds back the whole call. Book 1, without an owner, isn't listed,
    // but it isn't copied again either.
    EXPECT_EQ(host.reply("copy_to_device", {{"ids", list({3, 1})}}),
              R"({"device":"Ann's Kindle","needsConfirmation":true,"note":"These books belong to someone, but not to )"
              R"(the device's owner. Nothing was copied. Ask the user, then call again with allow_others.",)"
              R"("othersBooks":[3]})");
    EXPECT_EQ(host.reply("copy_to_device", {{"ids", list({3})}, {"allow_others", true}, {"give_to_owner", "yes"}}),
              "error: \u201Cgive_to_owner\u201D must be true or false.");
    // Counted first, so the next check shows that giving the book to the device's owner adds
    // exactly one batch.
    const auto batches = host.number("SELECT count(*) FROM ownerBatches");
    EXPECT_EQ(host.reply("copy_to_device", {{"ids", list({3})}, {"allow_others", true}, {"give_to_owner", true}}),
              R"({"books":1,"connected":true,"device":"Ann's Kindle","started":true})");
    EXPECT_EQ(host.number("SELECT count(*) FROM ownerBatches"), batches + 1);
    EXPECT_EQ(host.text("SELECT source FROM ownerBatches ORDER BY id DESC LIMIT 1"), "assistant");
    // Ann is now an owner of book 3, through the same kind of batch that set_owners writes.
    EXPECT_EQ(host.number("SELECT count(*) FROM bookOwners WHERE bookID = 3 AND personID = " + str(ann)), 1);
    EXPECT_EQ(host.waitFor("SELECT count(*) FROM deviceCopies WHERE deviceID = 4 AND bookID = 3", 1), 1);

    // The device that isn't plugged in gets a waiting list.
    EXPECT_EQ(host.reply("copy_to_device", {{"ids", list({1, 2})}, {"device_id", 7}}),
              R"({"connected":false,"device":"Spare","queued":[1,2]})");
    // Book 3 was never waiting for this device, and naming it does no harm. Of the queued 1 and 2,
    // the reply lists what is left, [2].
    EXPECT_EQ(host.reply("cancel_waiting_copies", {{"ids", list({1, 3})}, {"device_id", 7}}),
              R"({"device":7,"stillWaiting":[2]})");
    // 0 is looked up like other ids and isn't taken for a missing device_id, which has its own
    // refusal on the next line.
    EXPECT_EQ(host.reply("cancel_waiting_copies", {{"ids", list({1})}, {"device_id", 0}}), "error: There is no device 0.");
    EXPECT_EQ(host.reply("cancel_waiting_copies", {{"ids", list({1})}}), "error: \u201Cdevice_id\u201D is required.");
    EXPECT_EQ(host.reply("copy_to_device", {{"ids", list({1})}, {"device_id", 9}}), "error: There is no device 9.");
    EXPECT_EQ(host.reply("copy_to_device", {{"where", "SELECT id FROM books WHERE 0"}, {"expect", 0}}),
              R"({"books":0,"started":false})");

    // A second reader with another serial, sharing the first one's folder. With two plugged in,
    // the tool refuses to pick one, even for a book that device 4 already has.
    auto second = mounted;
    second.serial = "S-7";
    host.mounted = {mounted, second};
    EXPECT_EQ(host.reply("copy_to_device", {{"ids", list({1})}}),
              "error: Several devices are plugged in (status lists them). Give a device_id.");
    // The two calls that started copying made one job each. Both must have ended before the host
    // and the volume's folder go away.
    host.waitFor("SELECT count(*) FROM jobs WHERE title LIKE 'Copying%' AND state <> 0", 2);
}

// Sends one book that can go and one that can't in a single call. The refused one is listed in the
// reply and doesn't stop the other.
TEST(BookAction, SendToKindleLeavesOneMessageAndListsWhatCantGo) {
    TOMERY_REQUIRE_FIXTURES();
    ActionHost host;
    const auto books =
        host.imported({testsupport::sampleBook("trees.epub"), testsupport::sampleKindleFile("sample-cp1252.mobi")});
    ASSERT_EQ(books.size(), 2u);
    // Without a recipient the call fails as a whole, before books are sorted into sending and
    // refused.
    EXPECT_EQ(host.reply("send_to_kindle", {{"ids", JSON(JSON::Array{books.begin(), books.end()})}}),
              "error: No Kindle address yet: set kindleEmail (Settings \u203A Devices \u203A Send to Kindle by Email)");
    ASSERT_TRUE(host.services.settings->set(catalog::SettingKeys::kindleEmail(), std::string("reader@kindle.example")).wait());

    const auto answer = host.act("send_to_kindle", {{"ids", JSON(JSON::Array{books.begin(), books.end()})}});
    ASSERT_FALSE(answer.isError) << answer.text;
    const auto reply = answer.json();
    EXPECT_EQ(*reply.member("to")->stringValue(), "reader@kindle.example");
    EXPECT_EQ(*reply.member("from")->stringValue(), "the first mail account");
    EXPECT_EQ(reply.member("messages")->encoded(), "1");
    // The EPUB goes and the MOBI is refused, so two books make one message. The sizes are asserted
    // first because the lines after them index the arrays.
    ASSERT_EQ(reply.member("sending")->arrayValue()->size(), 1u);
    EXPECT_EQ(reply.member("sending")->arrayValue()->at(0).member("id")->encoded(), str(books[0]));
    EXPECT_EQ(*reply.member("sending")->arrayValue()->at(0).member("format")->stringValue(), "epub");
    ASSERT_EQ(reply.member("refused")->arrayValue()->size(), 1u);
    EXPECT_EQ(reply.member("refused")->arrayValue()->at(0).member("id")->encoded(), str(books[1]));
    EXPECT_NE(reply.member("note")->stringValue()->find("means                 the mail server"), std::string::npos);
    const auto job = str(*reply.member("job")->integerValue());
    // The message is written by a job after the reply. Reading the outbox before the job has left
    // state 0 could find no file or an empty one.
    EXPECT_EQ(host.waitFor("SELECT state <> 0 FROM jobs WHERE id = " + job, 1), 1);
    // The outbox holds one line for each message, so counting lines counts what was sent.
    std::ifstream outbox(host.outbox() / tomery::sendtokindle::RecordingMailer::outboxName);
    int lines = 0;
    for (std::string line; std::getline(outbox, line);) ++lines;
    EXPECT_EQ(lines, 1);

    // One more than the limit of 200. Most of these ids have no book, but the refusal names the
    // limit, so the count is checked before the ids are looked up.
    JSON::Array many;
    for (int id = 1; id <= 201; ++id) many.emplace_back(id);
    EXPECT_EQ(host.reply("send_to_kindle", {{"ids", JSON(many)}}), "error: At most 200 books at once.");
    // An empty selection is an error here, where copying, fixing, marking and deleting answer it
    // with a plain success.
    EXPECT_EQ(host.reply("send_to_kindle", {{"where", "SELECT id FROM books WHERE 0"}, {"expect", 0}}),
              "error: No books to send");
}

}  // namespace
