/*
 * Checks how job ends, read-state changes and release notices turn into notification posts, and
 * how the policy's enum values and read changes pass through text and JSON. Many cases sit in
 * tables: a loop feeds each row to a policy call and compares the result, with an empty optional
 * meaning that no post is made. Small builders fill in read-state changes and volumes, so a row
 * names only what matters to it. The release tests pass in the current date and the locale, so the
 * expected texts don't depend on when or where they run.
 */
#include "LibraryFS/Engine/NotificationPolicy.hpp"

#include <gtest/gtest.h>

using namespace tomery::catalog;
using tomery::libraryfs::NotificationPolicy;
using Kind = NotificationPolicy::Kind;
using Outcome = JobEnd::Outcome;

namespace {

// Titles match by case and need more than the leading verb: "adding books" and a bare "Copying"
// both fall through to other.
TEST(NotificationPolicy, KindsOfJobTitles) {
    const std::vector<std::pair<std::string, Kind>> cases = {
        {"Adding books", Kind::importing},
        {"Importing Calibre library", Kind::importing},
        {"adding books", Kind::other},
        {"Copying 3 books to Kindle", Kind::deviceSync},
        {"Reading progress from Kindle", Kind::deviceSync},
        {"Copying", Kind::other},
        {"Checking for New Releases", Kind::releaseCheck},
        {"Re-sorting books", Kind::other},
    };
    for (const auto& [title, kind] : cases) EXPECT_EQ(NotificationPolicy::kindOfJob(title), kind) << title;
    EXPECT_EQ(NotificationPolicy::destination(Kind::importing), NotificationPolicy::Destination::importHistory);
    EXPECT_EQ(NotificationPolicy::destination(Kind::newRelease), NotificationPolicy::Destination::following);
    EXPECT_EQ(NotificationPolicy::destination(Kind::markedRead), NotificationPolicy::Destination::library);
}

// The raw text may differ from the enumerator's name: importing is written as "import", so reading
// "importing" gives none. Matching is exact in case too, as "Following" shows.
TEST(NotificationPolicy, RawValuesRoundTripAndUnknownTextsGiveNone) {
    for (auto kind : {Kind::importing, Kind::deviceSync, Kind::markedRead, Kind::newRelease, Kind::releaseCheck,
                      Kind::other})
        EXPECT_EQ(tomery::libraryfs::kindFromRaw(tomery::libraryfs::rawValue(kind)), kind);
    EXPECT_EQ(tomery::libraryfs::rawValue(Kind::importing), "import");
    EXPECT_EQ(tomery::libraryfs::kindFromRaw("importing"), std::nullopt);
    EXPECT_EQ(tomery::libraryfs::importNoticeFromRaw("notification"), NotificationPolicy::ImportNotice::notification);
    EXPECT_EQ(tomery::libraryfs::importNoticeFromRaw("banner"), std::nullopt);
    EXPECT_EQ(tomery::libraryfs::destinationFromRaw("following"), NotificationPolicy::Destination::following);
    EXPECT_EQ(tomery::libraryfs::destinationFromRaw("Following"), std::nullopt);
}

// Each row holds its own copy of the policy, so rows can't affect one another. The initializers of
// `end` run in the order title, outcome, detail, duration in seconds.
struct JobCase {
    const char* name;
    NotificationPolicy policy;
    JobEnd end;
    bool active;
    std::optional<std::string> text;  // none: no post
};

// A finished job posts its detail as the text; a failed one posts the title, " failed: " and the
// detail. The duration must exceed the threshold: with 60 s set, 61 posts and 60 doesn't. Being
// active holds back a long-job post, but not one that the import or device setting asks for, so
// `loud` posts a 5 s import while active.
TEST(NotificationPolicy, JobPosts) {
    NotificationPolicy quiet;  // activity bar, long jobs on, devices off, 60 s
    // The variants start as copies of `quiet`, so they differ from the defaults only in the fields
    // set below. Changing a default in the policy therefore shifts the expectations of many rows.
    NotificationPolicy loud = quiet;
    loud.importNotice = NotificationPolicy::ImportNotice::notification;
    loud.notifyDevice = true;
    NotificationPolicy noLong = quiet;
    noLong.notifyLongJobs = false;

    const std::vector<JobCase> cases = {
        {"import, activity bar, short", quiet, {"Adding books", Outcome::finished, "Added 3 books", 5}, false, {}},
        {"import, notification", loud, {"Adding books", Outcome::finished, "Added 3 books", 5}, true, "Added 3 books"},
        {"import, long in background", quiet, {"Adding books", Outcome::finished, "Added 3 books", 61}, false,
         "Added 3 books"},
        {"import, long but active", quiet, {"Adding books", Outcome::finished, "Added 3 books", 61}, true, {}},
        {"import, exactly the threshold", quiet, {"Adding books", Outcome::finished, "Added 3 books", 60}, false, {}},
        {"import, empty detail", loud, {"Adding books", Outcome::finished, "", 500}, false, {}},
        {"import, no detail", loud, {"Adding books", Outcome::finished, std::nullopt, 500}, false, {}},
        {"stopped", loud, {"Adding books", Outcome::stopped, "Adding books stopped", 500}, false, {}},
        {"device failed, devices on", loud, {"Copying 2 books", Outcome::failed, "disk full", 1}, true,
         "Copying 2 books failed: disk full"},
        {"device failed, devices off, short", quiet, {"Copying 2 books", Outcome::failed, "disk full", 1}, false, {}},
        {"device failed, devices off, long", quiet, {"Copying 2 books", Outcome::failed, "disk full", 90}, false,
         "Copying 2 books failed: disk full"},
        {"release check never", loud, {"Checking for New Releases", Outcome::finished, "Found 2", 9000}, false, {}},
        {"other, long", quiet, {"Re-sorting books", Outcome::finished, "Done", 61}, false, "Done"},
        {"other, long, long jobs off", noLong, {"Re-sorting books", Outcome::finished, "Done", 61}, false, {}},
        {"other, short", loud, {"Re-sorting books", Outcome::finished, "Done", 59}, false, {}},
    };
    for (const auto& c : cases) {
        const auto post = c.policy.jobPost(c.end, c.active);
        // Must be an ASSERT: the lines below dereference both optionals, which is valid only when
        // they agree.
        ASSERT_EQ(post.has_value(), c.text.has_value()) << c.name;
        if (!post) continue;
        EXPECT_EQ(post->text, *c.text) << c.name;
        EXPECT_EQ(post->kind, NotificationPolicy::kindOfJob(c.end.title)) << c.name;
        EXPECT_TRUE(post->readChanges.empty());
        EXPECT_FALSE(post->series);
    }
}

// Builds a change for one book that starts out as being read. The finish time of 200 is set
// whatever `after` is, so a test can't tell the states apart by that time.
ReadStateChange change(std::int64_t id, std::string title, ReadState after) {
    return {std::move(title), {id, ReadState::reading, 100.5, std::nullopt, false}, {id, after, 100.5, 200, false}};
}

// Only changes that end in the read state count, and the second argument turns the post off
// altogether.
TEST(NotificationPolicy, MarkedReadPosts) {
    const auto one = change(1, "Dune", ReadState::read);
    const auto reading = change(2, "Emma", ReadState::reading);
    EXPECT_FALSE(NotificationPolicy::markedReadPost({reading}, true));
    EXPECT_FALSE(NotificationPolicy::markedReadPost({one}, false));
    // Three changes go in but one ends as read, so the text names that book instead of counting,
    // and `readChanges` carries just that one.
    const auto single = NotificationPolicy::markedReadPost({reading, one, reading}, true);
    ASSERT_TRUE(single);
    EXPECT_EQ(single->text, "Marked Dune as read");
    EXPECT_EQ(single->kind, Kind::markedRead);
    EXPECT_EQ(single->readChanges, std::vector<ReadStateChange>{one});
    const auto several = NotificationPolicy::markedReadPost({one, change(3, "Ivanhoe", ReadState::read)}, true);
    ASSERT_TRUE(several);
    EXPECT_EQ(several->text, "Marked 2 books as read");
}

TEST(NotificationPolicy, ReadChangesJSON) {
    // An empty list encodes to none, not to "[]".
    EXPECT_FALSE(NotificationPolicy::encodeReadChanges({}));
    const auto list = std::vector<ReadStateChange>{change(7, "Emma \"2\"", ReadState::read)};
    const auto json = NotificationPolicy::encodeReadChanges(list);
    ASSERT_TRUE(json);
    // Pins the stored form exactly: key order, states as numbers (reading is 1, read is 2), an
    // absent time left out rather than written as null, and 200 written as 200.0.
    EXPECT_EQ(*json, R"([{"title":"Emma \"2\"","before":{"bookID":7,"state":1,"startedAt":100.5,"byHand":false},)"
                     R"("after":{"bookID":7,"state":2,"startedAt":100.5,"finishedAt":200.0,"byHand":false}}])");
    EXPECT_EQ(NotificationPolicy::decodeReadChanges(*json), list);
    // One bad entry gives an empty list, not an error: here missing sides, or a state of 5 that
    // matches no known value.
    const std::vector<std::string> broken = {
        "", "nonsense", "{}", R"([{"title":"x"}])",
        R"([{"title":"x","before":{"bookID":1,"state":5,"byHand":false},"after":{"bookID":1,"state":2,"byHand":false}}])",
    };
    for (const auto& bytes : broken) EXPECT_TRUE(NotificationPolicy::decodeReadChanges(bytes).empty()) << bytes;
    // Null times read as absent.
    const auto nulls = NotificationPolicy::decodeReadChanges(
        R"([{"title":"x","before":{"bookID":1,"state":0,"startedAt":null,"byHand":true},)"
        R"("after":{"bookID":1,"state":2,"finishedAt":null,"byHand":false}}])");
    ASSERT_EQ(nulls.size(), 1u);
    EXPECT_FALSE(nulls[0].before.startedAt);
    EXPECT_TRUE(nulls[0].before.byHand);
}

SeriesRelease volume(std::string title, std::optional<double> index, std::optional<std::string> date) {
    SeriesRelease r;
    r.title = std::move(title);
    r.seriesIndex = index;
    r.releaseDate = std::move(date);
    return r;
}

// Against the fixed day, 2027-03-05 lies ahead and reads "Announced", while 2026-03 has passed and
// reads "New". A date that can't be parsed, "soon", counts as announced and is shown as it stands.
// Several volumes give a count and the first one's label, without dates.
TEST(NotificationPolicy, ReleasePostsInAmericanEnglish) {
    const std::string today = "2026-12-15";
    struct Case {
        std::vector<SeriesRelease> volumes;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{volume("Ember Road", 3, "2027-03-05")}, "Announced: 3 \u00B7 Ember Road, for Mar 5, 2027"},
        {{volume("Ember Road", 3, "2026-03")}, "New: 3 \u00B7 Ember Road, out March 2026"},
        {{volume("Ember Road", std::nullopt, "2025")}, "New: Ember Road, out 2025"},
        {{volume("Ember Road", 3, "soon")}, "Announced: 3 \u00B7 Ember Road, for soon"},
        {{volume("Ember Road", 2.5, std::nullopt)}, "New: 2.5 \u00B7 Ember Road"},
        {{volume("A", 4, {}), volume("B", 5, {}), volume("C", 6, {})}, "3 new volumes, from 4 \u00B7 A"},
    };
    for (const auto& c : cases) {
        const auto post = NotificationPolicy::releasePost({"Salt Kings", c.volumes}, today, "en_US");
        ASSERT_EQ(post.has_value(), c.text.has_value());
        if (!post) continue;
        EXPECT_EQ(post->text, *c.text);
        EXPECT_EQ(post->kind, Kind::newRelease);
        EXPECT_EQ(post->series, "Salt Kings");
    }
    // Series A has no volumes and so yields no post: three notices give two posts, in the order of
    // the notices.
    const std::vector<ReleaseNotice> notices = {{"A", {}}, {"B", {volume("X", 1, {})}}, {"C", {volume("Y", {}, {})}}};
    EXPECT_TRUE(NotificationPolicy::releasePosts(notices, false, today, "en_US").empty());
    const auto posts = NotificationPolicy::releasePosts(notices, true, today, "en_US");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].series, "B");
    EXPECT_EQ(posts[1].text, "New: Y");
}

// The text is as precise as the date: year, month or day. Impossible dates such as month 13 or
// February 30 come back unchanged, while missing zero padding and a doubled hyphen are accepted.
TEST(NotificationPolicy, ReleaseDateTexts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2026", "2026"},          {"2026-03", "March 2026"}, {"2026-03-05", "Mar 5, 2026"},
        {"2026-3-5", "Mar 5, 2026"}, {"2026-13", "2026-13"},    {"2026-02-30", "2026-02-30"},
        {"", ""},                  {"x-y", "x-y"},            {"2026--03", "March 2026"},
    };
    for (const auto& [date, text] : cases) EXPECT_EQ(NotificationPolicy::releaseDateText(date, "en_US"), text) << date;
}

}  // namespace
