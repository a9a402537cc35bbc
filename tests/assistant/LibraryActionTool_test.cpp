// library_action over a library engine with a fixture release source, a recording mailer, a recording search index
// and no Amazon reader: each action against the real stores and services, and the refusals of every action.
#include "../catalog/CatalogTestSupport.hpp"
#include "Assistant/LibraryActionTool.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "LibraryHost.hpp"
#include "SendToKindle/KindleEmailSender.hpp"
#include "SendToKindle/RecordingMailer.hpp"
#include "SeriesWatch/ReleaseSetups.hpp"
#include "Spotlight/RecordingSpotlightIndex.hpp"
#include "Spotlight/SpotlightIndexer.hpp"

#include <gtest/gtest.h>

#include <atomic>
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

// The list as the refusal of an unknown action prints it, in this order. A new action has to be
// added here too.
constexpr const char* allActions =
    "cancel_job, back_up_now, move_books, save_collection, edit_collection, delete_collection, follow_series, "
    "unfollow_series, check_releases, retry_send, amazon_sync, amazon_status, spotlight_status, spotlight_rebuild";

// Made before the engine, which takes it.
struct SearchIndexHolder {
    // Kept by the test as well as handed to the engine, so both share one index.
    std::shared_ptr<tomery::spotlight::RecordingSpotlightIndex> index =
        std::make_shared<tomery::spotlight::RecordingSpotlightIndex>();
};

// Bases are built in the order listed. SearchIndexHolder has to come first, because the setup
// callback passed to LibraryHost reads index while LibraryHost is still being built.
struct LibraryActionHost : SearchIndexHolder, LibraryHost {
    LibraryActionHost()
        : LibraryHost({}, [this](libraryfs::Engine::Setup& setup) {
              // The only release on offer is volume 3 of Salt Kings. The series test owns volumes
              // 1 and 2, so exactly this one is new to it. The file is written before the release
              // source is made from it.
              testsupport::writeFile(releases(), R"({"Salt Kings": {"volumes": [{"title": "Salt Three", )"
                                                 R"("seriesIndex": 3, "authors": ["Jane Doe"], "languages": []}]}})");
              setup.releaseSetup = tomery::serieswatch::ReleaseSetups::fixture(releases());
              setup.kindleMail = tomery::sendtokindle::KindleEmailSender::setup(
                  std::make_shared<tomery::sendtokindle::RecordingMailer>(outbox()));
              setup.spotlightSetup = tomery::spotlight::live(index, std::nullopt, 10ms);
          }) {
        // Waits for the setting to be stored, so a test that imports a book straight away already
        // has a library folder.
        EXPECT_TRUE(services.settings->set(catalog::SettingKeys::libraryLocation(), library().string()).wait());
    }
    fs::path releases() const { return dir.path() / "releases.json"; }
    fs::path outbox() const { return dir.path() / "outbox"; }
    fs::path library() const { return dir.path() / "library"; }
    // Takes the arguments by value and sets action on its own copy, replacing one that is already
    // there. A refusal comes back as text that starts with "error: ", so a single string
    // comparison covers both outcomes.
    std::string act(const std::string& action, JSON::Object arguments = {}) const {
        arguments.insert_or_assign("action", action);
        return reply("library_action", JSON(std::move(arguments)));
    }
    // A fixture book imported into the library folder; its id.
    std::int64_t imported(const std::string& name) const {
        // Works on a copy, which keeps the shared fixture out of the import. Overwriting lets a
        // test import the same name again.
        const auto copy = dir.path() / "incoming" / (name + ".epub");
        fs::create_directories(copy.parent_path());
        fs::copy_file(testsupport::fixturesDir() / "books" / (name + ".epub"), copy,
                      fs::copy_options::overwrite_existing);
        engine->adder()->add({copy});
        // The newest row has the highest id. This relies on add having finished its work by the
        // time it returns.
        return number("SELECT max(id) FROM books");
    }
};

std::string str(std::int64_t n) { return std::to_string(n); }

// Covers a job that can be stopped, the same job once it has ended, and a job that never could be.
TEST(LibraryActionTool, CancelJobStopsARunningJobThatCanBeStopped) {
    LibraryActionHost host;
    // Written by the worker thread and read by the test, hence atomic. 0 means the job has no id
    // yet.
    std::atomic<std::int64_t> id{0};
    // run does not return before its body does, and this body waits for a stop request, so it
    // needs a thread of its own. The test then waits for canCancel as well as the id, because the
    // job may have an id before it can be stopped.
    std::thread worker([&] {
        (void)host.services.jobs->run(
            "Waiting", 1,
            [](std::int64_t, std::stop_token stop) -> catalog::JobResult {
                while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
                return std::unexpected(catalog::JobError::cancellation());
            },
            [&](std::int64_t job) { id = job; });
    });
    while (id == 0 || !host.services.jobs->canCancel(id)) std::this_thread::sleep_for(5ms);
    // The reply says only that the job is stopping, since the body may take a moment to notice the
    // request.
    EXPECT_EQ(host.act("cancel_job", {{"job", id.load()}}), "{\"stopping\":" + str(id) + "}");
    // After the join run has returned, so the row read next is the final one.
    worker.join();
    // A cancelled job is stored as state 1 with "stopped" in its detail, not as a failure.
    EXPECT_EQ(host.text("SELECT state || '|' || detail FROM jobs WHERE id = " + str(id)), "1|Waiting stopped");
    EXPECT_EQ(host.act("cancel_job", {{"job", id.load()}}),
              "error: Job " + str(id) + " isn't running, or can't be stopped.");
    // start is given no body that could receive a stop request, so the job is refused in the same
    // words as one that has ended.
    const auto plain = host.services.jobs->start("Not stoppable", 1);
    ASSERT_TRUE(plain);
    EXPECT_EQ(host.act("cancel_job", {{"job", *plain}}),
              "error: Job " + str(*plain) + " isn't running, or can't be stopped.");
}

// Both actions reply before their work is done and name the job by its title, so the test finds
// the job by title and waits for state 1 before it looks at the disk.
TEST(LibraryActionTool, BackUpNowAndMoveBooksStartTheirJobs) {
    LibraryActionHost host;
    const auto book = host.imported("trees");
    EXPECT_EQ(host.act("back_up_now"), R"({"job":"Backing up the catalog","started":true})");
    EXPECT_EQ(host.waitFor("SELECT count(*) FROM jobs WHERE title = 'Backing up the catalog' AND state = 1", 1), 1);
    std::vector<std::string> backups;
    // The number of files matters as much as the name: one request must leave one backup.
    for (const auto& entry : fs::directory_iterator(host.dataDirectory() / "Backups"))
        backups.push_back(entry.path().filename().string());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(backups[0].starts_with("tomery-") && backups[0].ends_with(".sqlite")) << backups[0];

    // With nothing waiting this is an ordinary answer with started false and a note, not an error.
    EXPECT_EQ(host.act("move_books"), R"({"note":"No file settings are waiting for Move Books.","started":false})");
    // Kept from before the setting changes, to compare with the path after the move.
    const auto before = host.text("SELECT path FROM books WHERE id = " + str(book));
    // Changing the folder structure leaves the change waiting. The books move when move_books is
    // asked for.
    EXPECT_FALSE(host.call("settings", JSON::object({{"changes", JSON::object({{"folderStructure", "Shelf/{title}"}})}}))
                     .isError);
    EXPECT_EQ(host.act("move_books"), R"({"job":"Moving your library","started":true})");
    EXPECT_EQ(host.waitFor("SELECT count(*) FROM jobs WHERE title = 'Moving your library' AND state = 1", 1), 1);
    const auto after = host.text("SELECT path FROM books WHERE id = " + str(book));
    EXPECT_NE(after, before);
    // The new pattern puts books under a Shelf folder, so this shows that the move followed the
    // setting and did not just rename the file.
    EXPECT_NE(after.find("/Shelf/"), std::string::npos) << after;
    EXPECT_TRUE(fs::exists(after));
    // The old file must be gone: the book is moved, not copied.
    EXPECT_FALSE(fs::exists(before));
}

// Follows one collection from save to delete, so each step relies on the name the step before it
// left.
TEST(LibraryActionTool, CollectionsAreSavedEditedAndDeleted) {
    LibraryActionHost host;
    // This book fits the query "sea" and "Land" does not, which is why booksListed is 1 and not 2.
    catalogtest::insertBook(host.db(), "Sea Stories", {"sea"}, "\"tagsText\"");
    catalogtest::insertBook(host.db(), "Land");
    // A refusal is not JSON and would not decode. Falling back to a null value makes the next
    // check fail cleanly, because member finds nothing in it.
    const auto saved = JSON::decode(host.act("save_collection", {{"name", "Sea"}, {"query", "sea"}})).value_or(JSON());
    ASSERT_NE(saved.member("saved"), nullptr);
    const auto id = *saved.member("saved")->member("id")->integerValue();
    EXPECT_EQ(saved.encoded(), R"({"saved":{"booksListed":1,"id":)" + str(id) + R"(,"name":"Sea","query":"sea"}})");
    // Names are compared without regard to case, so "sea" clashes with the saved "Sea". The
    // message quotes the name as it was asked for.
    EXPECT_EQ(host.act("save_collection", {{"name", "sea"}, {"query", "x"}}),
              "error: There's already a collection called \u201Csea\u201D.");
    // Only the name is given, so the query stays. The reply also carries the old values under was,
    // enough to put the edit back.
    EXPECT_EQ(host.act("edit_collection", {{"collection_id", id}, {"name", "Salt"}}),
              R"({"edited":{"booksListed":1,"id":)" + str(id) +
                  R"(,"name":"Salt","query":"sea"},"was":{"name":"Sea","query":"sea"}})");
    EXPECT_EQ(host.act("delete_collection", {{"collection_id", id}}),
              R"({"deleted":{"id":)" + str(id) + R"(,"name":"Salt","query":"sea"}})");
    // Deleting a collection removes the saved search and leaves both books in the library.
    EXPECT_EQ(host.number("SELECT count(*) FROM books"), 2);

    // The collection is already deleted here, yet edit_collection without name or query complains
    // about the missing fields, so they are checked before the id is looked up. An empty query is
    // refused in the same words as an absent one.
    const std::vector<std::pair<JSON::Object, std::string>> refusals = {
        {{{"action", "save_collection"}, {"name", "X"}, {"query", ""}}, "\u201Cquery\u201D is required."},
        {{{"action", "save_collection"}, {"query", "x"}}, "\u201Cname\u201D is required."},
        {{{"action", "edit_collection"}, {"collection_id", id}}, "edit_collection needs name, query or both."},
        {{{"action", "edit_collection"}, {"collection_id", 99}, {"name", "Y"}}, "No collection has id 99."},
        {{{"action", "delete_collection"}, {"collection_id", id}}, "No collection has id " + str(id) + "."},
        {{{"action", "delete_collection"}}, "\u201Ccollection_id\u201D is required."},
    };
    for (const auto& [arguments, refusal] : refusals)
        EXPECT_EQ(host.reply("library_action", JSON(arguments)), "error: " + refusal) << JSON(arguments).encoded();
}

// Needs its steps in this order: the series must be followed before it can be checked, and a
// release must be found before unfollowing has something to forget.
TEST(LibraryActionTool, SeriesAreFollowedCheckedAndUnfollowed) {
    LibraryActionHost host;
    // The series exists only through its books, so two of them are added before it can be
    // followed.
    catalogtest::insertBook(host.db(), "Salt One", {"Salt Kings", 1.0}, "\"seriesName\", \"seriesIndex\"");
    catalogtest::insertBook(host.db(), "Salt Two", {"Salt Kings", 2.0}, "\"seriesName\", \"seriesIndex\"");
    const auto followed = JSON::decode(host.act("follow_series", {{"series", "Salt Kings"}})).value_or(JSON());
    ASSERT_NE(followed.member("following"), nullptr) << followed.encoded();
    EXPECT_EQ(*followed.member("following")->member("name")->stringValue(), "Salt Kings");
    // The request names no author, so the tool has to supply one itself.
    EXPECT_EQ(*followed.member("following")->member("author")->stringValue(), "Ann Author");

    EXPECT_EQ(host.act("check_releases", {{"series", "Salt Kings"}}),
              R"({"job":"Checking for New Releases","started":true})");
    // Waits for the release row, and then for the job to leave state 0, so the job is no longer
    // writing when the series is unfollowed.
    EXPECT_EQ(host.waitFor("SELECT count(*) FROM seriesReleases", 1), 1);
    EXPECT_EQ(host.waitFor("SELECT count(*) FROM jobs WHERE title = 'Checking for New Releases' AND state <> 0", 1), 1);
    // Unfollowing also drops the releases found for the series. The reply lists them by number and
    // title, here the single volume 3.
    EXPECT_EQ(host.act("unfollow_series", {{"series", "Salt Kings"}}),
              R"({"forgot":["3 · Salt Three"],"unfollowed":"Salt Kings"})");

    // By now the series is no longer followed, so both unfollow_series and check_releases are
    // refused, although its books are still in the library.
    const std::vector<std::pair<JSON::Object, std::string>> refusals = {
        {{{"action", "follow_series"}, {"series", "Nope"}}, "No book in the library is in a series called \u201CNope\u201D."},
        {{{"action", "unfollow_series"}, {"series", "Salt Kings"}}, "\u201CSalt Kings\u201D isn't followed."},
        {{{"action", "check_releases"}, {"series", "Salt Kings"}}, "\u201CSalt Kings\u201D isn't followed."},
        {{{"action", "follow_series"}}, "\u201Cseries\u201D is required."},
    };
    for (const auto& [arguments, refusal] : refusals)
        EXPECT_EQ(host.reply("library_action", JSON(arguments)), "error: " + refusal) << JSON(arguments).encoded();

    // Without a release source nothing starts.
    LibraryHost plain;
    EXPECT_EQ(plain.reply("library_action", JSON::object({{"action", "check_releases"}})),
              "error: This launch has no release source.");
}

// Makes one send fail, removes the cause and retries, then retries the job that succeeded.
TEST(LibraryActionTool, RetrySendSendsAgainWhatFailedToReachMail) {
    LibraryActionHost host;
    // A real file is imported, since a send needs something to attach.
    const auto book = host.imported("trees");
    ASSERT_TRUE(host.services.settings->set(catalog::SettingKeys::kindleEmail(), std::string("reader@kindle.example"))
                    .wait());
    // Nothing has been sent yet, so the test makes the outbox folder itself before placing a file
    // in it.
    fs::create_directories(host.outbox());
    // While a file with this name is in the outbox, the recording mailer fails its sends. Removing
    // it later lets mail through again.
    testsupport::writeFile(host.outbox() / tomery::sendtokindle::RecordingMailer::failName, "Mail is closed");
    const auto sent = JSON::decode(host.reply("book_action", JSON::object({{"action", "send_to_kindle"},
                                                                            {"ids", JSON::array({book})}})))
                          .value_or(JSON());
    ASSERT_NE(sent.member("job"), nullptr) << sent.encoded();
    const auto failed = *sent.member("job")->integerValue();
    // State 2 is a failed job. The reply to send_to_kindle comes before the outcome is known, so
    // the failure has to be waited for.
    EXPECT_EQ(host.waitFor("SELECT state FROM jobs WHERE id = " + str(failed), 2), 2);

    fs::remove(host.outbox() / tomery::sendtokindle::RecordingMailer::failName);
    const auto retried = JSON::decode(host.act("retry_send", {{"job", failed}})).value_or(JSON());
    ASSERT_NE(retried.member("job"), nullptr) << retried.encoded();
    const auto again = *retried.member("job")->integerValue();
    // A retry runs as a new job, and the failed one keeps its own row.
    EXPECT_NE(again, failed);
    EXPECT_EQ(*retried.member("to")->stringValue(), "reader@kindle.example");
    // The request gives only the job, so the book to send must have been recovered from it.
    EXPECT_EQ(retried.member("sending")->arrayValue()->at(0).member("id")->encoded(), str(book));
    EXPECT_EQ(host.waitFor("SELECT state FROM jobs WHERE id = " + str(again), 1), 1);
    // The retry has delivered its book, so it leaves nothing to send again. This also keeps a
    // repeated request from mailing the book twice.
    EXPECT_EQ(host.act("retry_send", {{"job", again}}),
              "error: Job " + str(again) + ": Nothing in that job failed to reach the mail server.");
}

TEST(LibraryActionTool, AmazonAndSpotlightReportTheirState) {
    LibraryActionHost host;
    // With no sync done, times and errors are null and counts are 0. The fields are compared as
    // one string, so a missing or renamed one fails the test.
    EXPECT_EQ(host.act("amazon_status"),
              R"({"lastError":null,"lastSyncAt":null,"matched":0,"nextSyncAt":null,"notMatched":[],"on":false,)"
              R"("session":"signed out","sessionChangedAt":null,"store":"com","titles":0,"updated":0})");
    // This host was set up without an Amazon reader, so a sync is refused, while amazon_status
    // still answers from what is stored.
    EXPECT_EQ(host.act("amazon_sync"), "error: This launch can't reach Amazon.");
    // One row for each outcome: match 3 is reported as more than one fitting book, 0 as none, and
    // 1 counts as found. B3 must therefore be absent from notMatched.
    host.execute("INSERT INTO amazonTitles (asin, title, author, sample, rank, match, seenAt) VALUES "
                 "('B1', 'Twice', 'Ann', 0, 1, 3, 1), ('B2', 'Never', 'Bob', 0, 2, 0, 1), ('B3', 'Found', 'Cy', 0, 3, 1, 1)");
    const auto status = JSON::decode(host.act("amazon_status")).value_or(JSON());
    EXPECT_EQ(status.member("notMatched")->encoded(),
              R"([{"asin":"B1","author":"Ann","title":"Twice","why":"more than one book fits"},)"
              R"({"asin":"B2","author":"Bob","title":"Never","why":"no book fits"}])");

    const auto spotlight = JSON::decode(host.act("spotlight_status")).value_or(JSON());
    ASSERT_NE(spotlight.objectValue(), nullptr);
    std::vector<std::string> keys;
    // Objects hand out their keys in sorted order, so the list below can be compared as it stands,
    // whatever order the tool filled it in.
    for (const auto& [key, value] : *spotlight.objectValue()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"available", "books", "built", "inSpotlight", "indexedAt", "lastError",
                                              "on", "queued"}));
    EXPECT_TRUE(*spotlight.member("available")->boolValue());
    // count was not given in this call, and the number in the search index is then null instead of
    // 0.
    EXPECT_TRUE(spotlight.member("inSpotlight")->isNull());
    EXPECT_EQ(host.act("spotlight_status", {{"count", "yes"}}), "error: \u201Ccount\u201D must be true or false.");
    // This action replies with the job's id as a number, unlike back_up_now, which gives a title.
    const auto rebuilt = JSON::decode(host.act("spotlight_rebuild")).value_or(JSON());
    ASSERT_NE(rebuilt.member("job"), nullptr) << rebuilt.encoded();
    EXPECT_TRUE(rebuilt.member("job")->integerValue().has_value());
    // Switches the setting off last, since the rebuild above needs it on.
    ASSERT_TRUE(host.services.settings->set(catalog::SettingKeys::spotlight(), false).wait());
    EXPECT_EQ(host.act("spotlight_rebuild"),
              "error: Tomery's books are kept out of desktop search: the spotlight setting is off.");
}

// A bare host is enough, because each call here is refused before it does any work.
TEST(LibraryActionTool, RefusesUnknownActionsAndAbsentServices) {
    LibraryHost host;
    // Action names are matched exactly, capitals included, and the refusal lists the valid ones.
    EXPECT_EQ(host.reply("library_action", JSON::object({{"action", "Cancel_Job"}})),
              std::string("error: Unknown action \u201CCancel_Job\u201D: ") + allActions + ".");
    EXPECT_EQ(host.reply("library_action", JSON::object({})), "error: \u201Caction\u201D is required.");
    // 2.5 is refused, not rounded to a job id.
    EXPECT_EQ(host.reply("library_action", JSON::object({{"action", "cancel_job"}, {"job", 2.5}})),
              "error: \u201Cjob\u201D must be a whole number.");
    EXPECT_EQ(host.reply("library_action", JSON::object({{"action", "cancel_job"}})),
              "error: \u201Cjob\u201D is required.");

    using Field = std::function<void(assistant::AssistantServices&)>;
    // Each case takes away one service and names an action that depends on it. Following a series
    // needs following, while checking and unfollowing need releases, and they share one message.
    const std::vector<std::tuple<Field, std::string, std::string>> cases = {
        {[](auto& s) { s.backups.reset(); }, "back_up_now", "Backups aren't available here."},
        {[](auto& s) { s.files.reset(); }, "move_books", "Moving books isn't available here."},
        {[](auto& s) { s.collections.reset(); }, "save_collection", "Collections aren't available here."},
        {[](auto& s) { s.collections.reset(); }, "delete_collection", "Collections aren't available here."},
        {[](auto& s) { s.following.reset(); }, "follow_series", "Following series isn't available here."},
        {[](auto& s) { s.releases.reset(); }, "check_releases", "Following series isn't available here."},
        {[](auto& s) { s.releases.reset(); }, "unfollow_series", "Following series isn't available here."},
        {[](auto& s) { s.kindleMail.reset(); }, "retry_send", "Sending by email isn't available here."},
        {[](auto& s) { s.amazon.reset(); }, "amazon_sync", "Reading from Amazon isn't available here."},
        {[](auto& s) { s.amazonTitles.reset(); }, "amazon_status", "Reading from Amazon isn't available here."},
        {[](auto& s) { s.spotlight.reset(); }, "spotlight_status", "Desktop search isn't available here."},
        {[](auto& s) { s.spotlight.reset(); }, "spotlight_rebuild", "Desktop search isn't available here."},
    };
    for (const auto& [remove, action, refusal] : cases) {
        // A fresh copy for each case, so a service removed here is back for the next one.
        auto services = host.services;
        remove(services);
        const auto tool = assistant::libraryActionTool(services);
        // The job is text on purpose: a tool that read its arguments first would complain about
        // that. Getting the service message instead proves that the service is checked before
        // them.
        const auto reply = tool.run(Arguments{JSON::Object{{"action", action}, {"job", "not read"}}});
        // Stops here if the call succeeded, because error() may be read only from a failed result.
        ASSERT_FALSE(reply) << action;
        EXPECT_EQ(reply.error().description, refusal) << action;
    }
}

}  // namespace
