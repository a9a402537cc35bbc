// destructive_action over a library engine: the count handshake of emptying Recently Deleted, the preview and
// confirm handshake of a restore (with the quit it asks for), the name checks of removing a person and forgetting a
// device, and the refusals of each.
#include "../catalog/CatalogTestSupport.hpp"
#include "Assistant/DestructiveActionTool.hpp"
#include "Catalog/Stores/BackupStore.hpp"
#include "LibraryFS/Files/BookDeleter.hpp"
#include "LibraryHost.hpp"
#include "ThreadsSettle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

using assistanttest::LibraryHost;
using tomery::assistant::Arguments;
using tomery::assistant::JSON;
namespace assistant = tomery::assistant;
namespace catalog = tomery::catalog;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Held in a base of its own so that the counter exists before LibraryHost is constructed. Bases
// are initialised in the order they are listed, and the quit callback given to LibraryHost copies
// this pointer.
struct QuitCount {
    // Shared and atomic because the quit may come from another thread, after the call that asked
    // for it has returned. The callback owns a share, so the counter stays alive as long as the
    // callback does.
    std::shared_ptr<std::atomic<int>> quits = std::make_shared<std::atomic<int>>(0);
};

// QuitCount must stay ahead of LibraryHost in the base list: the constructor reads quits while it
// builds the arguments for LibraryHost.
struct DestructiveHost : QuitCount, LibraryHost {
    DestructiveHost() : LibraryHost({}, {}, [quits = quits] { ++*quits; }) {}
    std::string act(const std::string& action, JSON::Object arguments = {}) const {
        // Sets the action last, replacing one already in the arguments. Tests that need a missing
        // or odd set of arguments call reply directly. A refusal comes back as text that begins
        // with "error: ".
        arguments.insert_or_assign("action", action);
        return reply("destructive_action", JSON(std::move(arguments)));
    }
    // Books put into Recently Deleted; their ids.
    std::vector<std::int64_t> deleted(int count, const std::string& prefix = "Gone") const {
        std::vector<std::int64_t> ids;
        // Titles are the prefix and a running number, such as "Gone 0" and "Gone 1", and each row
        // gets a deletedAt of 5.0. Later checks look the rows up by these titles.
        for (int i = 0; i < count; ++i)
            ids.push_back(catalogtest::insertBook(db(), prefix + " " + std::to_string(i), {5.0}, "\"deletedAt\""));
        return ids;
    }
    // Today's backup of the catalog, made now; its file name.
    std::string backup() const {
        services.backups->backUp();
        const auto list = services.backups->backups();
        // An EXPECT, since ASSERT can't be used in a function that returns a value. The next line
        // therefore handles an empty list itself instead of calling front() on it.
        EXPECT_EQ(list.size(), 1u);
        return list.empty() ? std::string() : list.front().url.filename().string();
    }
};

TEST(DestructiveActionTool, EmptiesRecentlyDeletedOnlyWithTheCountItHolds) {
    DestructiveHost host;
    // With nothing in Recently Deleted an expect of 0 succeeds, and the reply has no "left"
    // member, unlike the one after a real removal.
    EXPECT_EQ(host.act("empty_recently_deleted", {{"expect", 0}}), R"({"removed":0})");
    host.deleted(5);
    catalogtest::insertBook(host.db(), "Kept");
    // A null expect counts as missing. A negative one is refused for its range before it is
    // compared with the five books, whereas the book selector reports -1 as a count that doesn't
    // match.
    const std::vector<std::pair<JSON::Object, std::string>> cases = {
        {{}, "\u201Cexpect\u201D is required: the number of books in Recently Deleted now (status shows it)."},
        {{{"expect", JSON()}}, "\u201Cexpect\u201D is required: the number of books in Recently Deleted now (status "
                               "shows it)."},
        {{{"expect", 3}}, "Recently Deleted holds 5 books, not the 3 expected. Nothing was removed."},
        {{{"expect", -1}}, "\u201Cexpect\u201D must be at least 0."},
        {{{"expect", 2.5}}, "\u201Cexpect\u201D must be a whole number."},
    };
    for (const auto& [arguments, refusal] : cases)
        EXPECT_EQ(host.act("empty_recently_deleted", arguments), "error: " + refusal) << JSON(arguments).encoded();
    // Five deleted books and the kept one: none of the refused calls removed anything.
    EXPECT_EQ(host.number("SELECT count(*) FROM books"), 6);
    EXPECT_EQ(host.act("empty_recently_deleted", {{"expect", 5}}), R"({"left":0,"removed":5})");
    EXPECT_EQ(host.text("SELECT group_concat(title) FROM books"), "Kept");
}

TEST(DestructiveActionTool, EmptyingRemovesOnlyTheBooksCounted) {
    DestructiveHost host;
    const auto counted = host.deleted(2);
    const auto putBack = host.deleted(1, "Back");
    // The ids as they stood at the count: Gone 0, Gone 1 and Back 0. The book deleted afterwards
    // is not among them.
    auto counting = counted;
    counting.push_back(putBack[0]);
    // Between the count and the emptying one book is deleted and one is put back.
    host.deleted(1, "Later");
    host.execute("UPDATE books SET deletedAt = NULL WHERE title = 'Back 0'");
    // Calls the deleter directly, because the change between the count and the removal can't be
    // placed inside a single call of the tool.
    ASSERT_TRUE(host.engine->deleter()->emptyRecentlyDeleted(counting));
    // A book goes only if it is in the list and still deleted. Back 0 is in the list but was put
    // back, Later 0 is deleted but not in the list, and both stay; the two Gone books meet both
    // conditions and are removed.
    EXPECT_EQ(host.text("SELECT group_concat(title || ':' || ifnull(deletedAt, '-'), ',') FROM books ORDER BY id"),
              "Back 0:-,Later 0:5.0");
}

TEST(DestructiveActionTool, ARestoreIsPreviewedThenConfirmedAndQuitsAfterAPause) {
    DestructiveHost host;
    // One book before the backup and one after it, so the listing must show 1 for the backup and 2
    // for the catalog now.
    catalogtest::insertBook(host.db(), "Before");
    const auto name = host.backup();
    catalogtest::insertBook(host.db(), "After");

    // Without a backup name the call only lists, even with confirm set. Text that isn't JSON turns
    // into an empty value, which the next assertion reports along with what was decoded.
    const auto listed = JSON::decode(host.act("restore_backup", {{"confirm", true}})).value_or(JSON());
    ASSERT_NE(listed.member("backups"), nullptr) << listed.encoded();
    EXPECT_EQ(listed.member("booksNow")->encoded(), "2");
    const auto& entry = listed.member("backups")->arrayValue()->at(0);
    EXPECT_EQ(*entry.member("backup")->stringValue(), name);
    EXPECT_EQ(entry.member("books")->encoded(), "1");
    EXPECT_GT(*entry.member("bytes")->integerValue(), 0);
    const auto madeAt = *entry.member("madeAt")->stringValue();

    // Being listed doesn't count as a preview. A confirm is accepted only after a call that named
    // this backup without confirm.
    EXPECT_EQ(host.act("restore_backup", {{"backup", name}, {"confirm", true}}),
              "error: Call restore_backup with this backup and without confirm first, to see what it replaces.");
    EXPECT_EQ(host.act("restore_backup", {{"backup", name + "x"}}),
              "error: No backup is named \u201C" + name + "x\u201D. Call without backup for the list.");
    // This call is the preview that unlocks the confirm further down. It changes nothing yet,
    // which the quit counter at 0 bears out.
    const auto preview = JSON::decode(host.act("restore_backup", {{"backup", name}})).value_or(JSON());
    EXPECT_EQ(*preview.member("next")->stringValue(), "Call again with confirm: true to quit and restore.");
    EXPECT_EQ(*preview.member("replaces")->stringValue(),
              "Every change to the catalog since " + madeAt +
                  " leaves it: books added, edits, deletions, AI fixes and reading places. The catalog now is kept "
                  "beside the backups. Book files on disk are not touched. Tomery quits and restores at its next "
                  "launch.");
    EXPECT_EQ(*host.quits, 0);

    // Taken before the confirming call, so the time measured at the end covers the whole pause and
    // can't come out shorter than it was.
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(host.act("restore_backup", {{"backup", name}, {"confirm", true}}),
              R"({"note":"Tomery quits now and restores at its next launch.","quitting":true,"restoring":")" + name +
                  R"("})");
    // The reply must arrive before the quit, or the caller would never see it. The count is
    // therefore still 0 right after the call.
    EXPECT_EQ(*host.quits, 0);
    // The restore itself is left to the next launch, so the request has to be on disk by the time
    // the reply is given. It must contain the name of the chosen backup.
    std::ifstream request(host.dataDirectory() / catalog::BackupStore::restoreRequestName);
    std::string requested((std::istreambuf_iterator<char>(request)), {});
    EXPECT_NE(requested.find(name), std::string::npos) << requested;
    while (*host.quits == 0 && std::chrono::steady_clock::now() - sent < 5s) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(*host.quits, 1);
    // The loop above waits at most five seconds for the quit. The lower bound of 900 ms shows that
    // a pause really took place.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 900ms);
}

// The pause before the quit is work of the engine: stopping the engine within it quits at once and leaves no
// thread behind.
TEST(DestructiveActionTool, StoppingTheEngineDuringThePauseQuitsAndLeavesNoThread) {
    { DestructiveHost warm; }  // libraries may keep threads of their own after their first use
    // Taken after one host has come and gone, so that threads which libraries keep after their
    // first use are part of the baseline and don't look like leaks.
    const int before = testsupport::threadCount();
    {
        DestructiveHost host;
        const auto name = host.backup();
        ASSERT_FALSE(host.call("destructive_action", JSON::object({{"action", "restore_backup"}, {"backup", name}}))
                         .isError);
        ASSERT_EQ(host.act("restore_backup", {{"backup", name}, {"confirm", true}}),
                  R"({"note":"Tomery quits now and restores at its next launch.","quitting":true,"restoring":")" +
                      name + R"("})");
        // Stops the engine while the pause is still running. The quit must have happened by the
        // time stop() returns, as the next line checks the counter without waiting.
        host.engine->stop();
        EXPECT_EQ(*host.quits, 1);
    }
    // Checked after the inner scope, once the host is destroyed, so only a thread that outlived
    // the engine would raise the number above the baseline.
    EXPECT_TRUE(testsupport::threadsSettle(before)) << testsupport::threadCount() << " vs " << before;
}

TEST(DestructiveActionTool, ABackupChangedSinceItsPreviewIsRefused) {
    // The first change appends four bytes. The second leaves contents and length alone and moves
    // only the write time forward by five seconds, so a comparison of sizes would not be enough to
    // notice it.
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> changes = {
        {"rewritten", [](const fs::path& file) { std::ofstream(file, std::ios::app) << "more"; }},
        {"touched", [](const fs::path& file) { fs::last_write_time(file, fs::last_write_time(file) + 5s); }},
    };
    for (const auto& [what, change] : changes) {
        // A new host for each change, so neither a preview nor a restore request from the previous
        // round can affect this one.
        DestructiveHost host;
        const auto name = host.backup();
        EXPECT_FALSE(host.call("destructive_action", JSON::object({{"action", "restore_backup"}, {"backup", name}}))
                         .isError);
        // Changes the file between preview and confirm. The preview described the backup as it
        // was, so it no longer entitles anyone to restore this one.
        change(host.dataDirectory() / "Backups" / name);
        EXPECT_EQ(host.act("restore_backup", {{"backup", name}, {"confirm", true}}),
                  "error: Call restore_backup with this backup and without confirm first, to see what it replaces.")
            << what;
        // A refusal must leave no request behind, since a file of this name is what a confirmed
        // restore writes for the next launch.
        EXPECT_FALSE(fs::exists(host.dataDirectory() / catalog::BackupStore::restoreRequestName)) << what;
        // Previewed again as it is now, it can be confirmed.
        EXPECT_FALSE(host.call("destructive_action", JSON::object({{"action", "restore_backup"}, {"backup", name}}))
                         .isError);
        EXPECT_FALSE(host.call("destructive_action", JSON::object({{"action", "restore_backup"}, {"backup", name},
                                                                   {"confirm", true}}))
                         .isError)
            << what;
    }
}

TEST(DestructiveActionTool, PeopleAndDevicesGoOnlyWithTheirExactNames) {
    DestructiveHost host;
    auto ann = host.services.people->addPerson("Ann", "", 1);
    ASSERT_TRUE(ann);
    host.execute("INSERT INTO devices (id, serial, kind, name, model, firstSeenAt, lastSeenAt) VALUES "
                 "(4, 'S-4', 'kindle', 'Reader', 'Kindle', 1, 1)");
    // The library already has a person for the user, so with Ann there are two. The table tries to
    // remove that one as well.
    const auto self = host.number("SELECT id FROM people WHERE isSelf");
    // The name must match exactly: other case, a trailing space and a missing name all fail. An
    // unknown id is reported first, since there is no name to compare with, which is why those
    // rows give none. The user can't be removed even with the right name.
    const std::vector<std::pair<JSON::Object, std::string>> cases = {
        {{{"action", "remove_person"}, {"person_id", ann->id}, {"name", "ann"}},
         "\u201Cname\u201D must be theirs, \u201CAnn\u201D, as a check. Nobody was removed."},
        {{{"action", "remove_person"}, {"person_id", ann->id}, {"name", "Ann "}},
         "\u201Cname\u201D must be theirs, \u201CAnn\u201D, as a check. Nobody was removed."},
        {{{"action", "remove_person"}, {"person_id", ann->id}},
         "\u201Cname\u201D must be theirs, \u201CAnn\u201D, as a check. Nobody was removed."},
        {{{"action", "remove_person"}, {"person_id", 99}}, "There is no person 99."},
        {{{"action", "remove_person"}}, "\u201Cperson_id\u201D is required."},
        {{{"action", "remove_person"}, {"person_id", self}, {"name", "You"}}, "you can't remove yourself"},
        {{{"action", "forget_device"}, {"device_id", 4}, {"name", "reader"}},
         "\u201Cname\u201D must be the device's, \u201CReader\u201D, as a check. Nothing was forgotten."},
        {{{"action", "forget_device"}, {"device_id", 9}}, "There is no device 9."},
        {{{"action", "forget_device"}}, "\u201Cdevice_id\u201D is required."},
        {{{"action", "Remove_person"}}, "Unknown action \u201CRemove_person\u201D: empty_recently_deleted, "
                                        "restore_backup, remove_person, forget_device."},
    };
    for (const auto& [arguments, refusal] : cases)
        EXPECT_EQ(host.reply("destructive_action", JSON(arguments)), "error: " + refusal) << JSON(arguments).encoded();
    EXPECT_EQ(host.number("SELECT count(*) FROM people"), 2);

    EXPECT_EQ(host.act("remove_person", {{"person_id", ann->id}, {"name", "Ann"}}),
              R"({"name":"Ann","removed":)" + std::to_string(ann->id) + "}");
    EXPECT_EQ(host.act("forget_device", {{"device_id", 4}, {"name", "Reader"}}), R"({"forgot":4,"name":"Reader"})");
    // The same call a second time finds no device 4, so the first one really removed the row and a
    // repeat does no harm.
    EXPECT_EQ(host.act("forget_device", {{"device_id", 4}, {"name", "Reader"}}), "error: There is no device 4.");
    EXPECT_EQ(host.number("SELECT count(*) FROM people"), 1);
}

TEST(DestructiveActionTool, ALaunchWithoutTheServiceRefusesItsAction) {
    LibraryHost host;
    // Each row takes one service away and names the action that depends on it, with the refusal
    // expected.
    const std::vector<std::tuple<std::function<void(assistant::AssistantServices&)>, std::string, std::string>> cases = {
        {[](auto& s) { s.deleter.reset(); }, "empty_recently_deleted", "Deleting isn't available here."},
        {[](auto& s) { s.backups.reset(); }, "restore_backup", "Backups aren't available here."},
    };
    for (const auto& [remove, action, refusal] : cases) {
        // A copy, so that taking a service away doesn't reach the host or the next row.
        auto services = host.services;
        remove(services);
        const auto tool = assistant::destructiveActionTool(services, std::make_shared<assistant::PreviewedRestores>());
        // The tool is still marked as destructive when a service it needs is absent.
        EXPECT_TRUE(tool.destructive);
        // The expect is deliberately of the wrong kind. If the arguments were read first, the
        // refusal would be about a whole number; getting the other text shows that the missing
        // service is checked before them. The tool is run directly here, so the error has no
        // "error: " in front.
        const auto reply = tool.run(Arguments{JSON::Object{{"action", action}, {"expect", "not read"}}});
        ASSERT_FALSE(reply) << action;
        EXPECT_EQ(reply.error().description, refusal);
    }
}

}  // namespace
