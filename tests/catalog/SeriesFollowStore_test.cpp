/*
 * Checks a store that remembers which book series are followed and which volumes an outside source
 * has found for them. Tests put books into the fixture's database, follow a series by name, feed
 * in source answers or failures, and read the stored rows back. Times are plain numbers chosen by
 * the test, so waiting periods can be checked without a clock. Order matters: a series can be
 * followed only once a live book carries its name, and the first complete answer sets a baseline
 * without announcing anything, so a test that wants a notice sends an earlier answer first.
 */
#include "Catalog/Stores/SeriesFollowStore.hpp"
#include "Catalog/Records/FollowedSeriesSummary.hpp"
#include "CatalogTestSupport.hpp"

#include <gtest/gtest.h>

using namespace tomery::catalog;
using namespace catalogtest;

namespace {

// The helpers unwrap the store's results. On an error they record a test failure and return an
// empty value, so the rest of the test still runs. The streamed error() text is safe to write
// there because gtest evaluates it only when the check has failed.
class SeriesFollowStoreTest : public BookStoreFixture {
protected:
    void SetUp() override {
        BookStoreFixture::SetUp();
        // Comes after the base SetUp so that whatever it prepares in db is in place when the store
        // takes it.
        following = std::make_unique<SeriesFollowStore>(db);
    }

    // With the defaults the book is live: isMissing is 0 and deletedAt is null. Passing missing or
    // deletedAt makes a book that must not count as owned.
    std::int64_t addBook(const std::string& title, const std::string& series, std::optional<double> index,
                         const std::string& author = "Jane Doe", bool missing = false,
                         std::optional<double> deletedAt = std::nullopt,
                         std::optional<std::string> language = std::nullopt) {
        const auto id = insertBook(*db, title, {series, index, missing ? 1 : 0, deletedAt, language},
                                   "\"seriesName\", \"seriesIndex\", \"isMissing\", \"deletedAt\", \"language\"");
        // A second statement because author is not among the columns named in the insert, and it
        // needs the new id.
        exec(*db, "UPDATE \"books\" SET \"author\" = ? WHERE \"id\" = ?", {author, id});
        return id;
    }

    FollowedSeries follow(const std::string& name, double at = 100) {
        auto followed = following->follow(name, at);
        EXPECT_TRUE(followed) << followed.error().description();
        return followed.value_or(FollowedSeries{});
    }

    // The store's result has two layers: an error, or an optional notice that is empty when there
    // is nothing to announce. An error also comes back as nullopt here, but by then the test is
    // already marked as failed.
    std::optional<ReleaseNotice> answer(std::int64_t seriesID, std::vector<FoundVolume> volumes, double now,
                                        bool partial = false, std::optional<std::string> key = std::nullopt) {
        auto notice = following->recordAnswer(SourceAnswer{"Hardcover", std::move(key), std::move(volumes), partial},
                                              seriesID, now);
        EXPECT_TRUE(notice) << notice.error().description();
        return notice.value_or(std::nullopt);
    }

    // The result is tested before the optional inside it, since reading the inner one on an error
    // would not be valid. A series that isn't followed fails the test here.
    FollowedSeries row(const std::string& name) {
        auto series = following->followedSeries(name);
        EXPECT_TRUE(series && *series) << name;
        return series && *series ? **series : FollowedSeries{};
    }

    // Reads the finds through the store's own query, so tests that index into the list or compare
    // whole lists also depend on that query's order.
    std::vector<SeriesRelease> releases() {
        auto rows = db->read([](Connection& c) { return SeriesFollowStore::releasesQuery().fetch(c); });
        EXPECT_TRUE(rows);
        return rows.value_or(std::vector<SeriesRelease>{});
    }

    // Builds a find with a position and no date or link; without a title, position 2 gives "Volume
    // 2".
    static FoundVolume numbered(double index, std::string title = {}) {
        if (title.empty()) title = "Volume " + seriesPositionText(index);
        return FoundVolume{std::move(title), index, std::nullopt, std::nullopt, {}, {}};
    }

    std::unique_ptr<SeriesFollowStore> following;
};

// The author is taken once, at the moment of following. Salt Zero has the lowest number, 0.5, but
// is missing, so the lowest live number is 1, and "Jane Doe & John Roe" is cut to its first name.
// The unnumbered book does not compete with numbered ones.
TEST_F(SeriesFollowStoreTest, FollowTakesTheFirstAuthorOfTheLowestNumberedLiveBook) {
    addBook("Salt Two", "Salt Kings", 2, "Jane Doe");
    addBook("Salt One", "Salt Kings", 1, "Jane Doe & John Roe");
    addBook("Salt Zero", "Salt Kings", 0.5, "Missing Author", true);
    addBook("Salt Loose", "Salt Kings", std::nullopt, "Loose Author");
    const auto salt = follow("Salt Kings", 100);
    EXPECT_EQ(salt.author, "Jane Doe");
    EXPECT_EQ(salt.followedAt, 100);
    EXPECT_EQ(salt.failures, 0);
    // A new row has not been checked yet, so all five optional fields must be empty; one that is
    // set makes the whole expression true.
    EXPECT_FALSE(salt.checkedAt || salt.baselineAt || salt.sourceKey || salt.lastError || salt.nextCheckAt);

    // Another ASCII case finds the same row, unchanged.
    EXPECT_EQ(follow("SALT KINGS", 500), salt);

    // With no numbered book in the series, an unnumbered one supplies the author. An empty author
    // is kept as it is and does not stop the follow.
    addBook("Loose", "Loose Ends", std::nullopt, "Ann Other & Bo");
    EXPECT_EQ(follow("Loose Ends").author, "Ann Other");
    addBook("Blank", "Blank Author", 1, "");
    EXPECT_EQ(follow("Blank Author").author, "");

    // Book series names are matched with exact case here, so "dune" does not find "Dune", although
    // an already followed row is found in another case. Missing and deleted books do not make a
    // series followable either.
    addBook("Dune", "Dune", 1);
    addBook("Gone", "Gone Series", 1, "A", true);
    addBook("Binned", "Binned Series", 1, "A", false, 50.0);
    for (const std::string name : {"dune", "Gone Series", "Binned Series", "nope"}) {
        auto refused = following->follow(name, 100);
        ASSERT_FALSE(refused) << name;
        ASSERT_TRUE(refused.error().failure());
        EXPECT_EQ(refused.error().description(),
                  "No book in the library is in a series called \u201C" + name + "\u201D.");
    }
    // Salt Kings, Loose Ends and Blank Author: the repeated follow added no row, and neither did
    // the four refusals.
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"followedSeries\""), 3);
}

TEST_F(SeriesFollowStoreTest, UnfollowThenPutBackRestoresTheSeriesAndItsFindsExactly) {
    addBook("Salt One", "Salt Kings", 1);
    const auto salt = follow("Salt Kings", 100);
    // Builds a state with a source key, seen finds, one unseen find and a failure, so that losing
    // any of these on the way back shows up in the comparisons below.
    answer(salt.id, {numbered(2), FoundVolume{"Coda", std::nullopt, "2027", "https://x/coda", {}, {}}}, 200, false,
           "hardcover:7");
    answer(salt.id, {numbered(3)}, 300);
    ASSERT_TRUE(following->markAllSeen(350));
    answer(salt.id, {numbered(4)}, 400);
    ASSERT_TRUE(following->recordFailure(salt.id, "Timed out", 500));
    const auto before = row("Salt Kings");
    const auto findsBefore = releases();
    // Volume 2, Coda, 3 and 4; the failure recorded last removes none of them.
    ASSERT_EQ(findsBefore.size(), 4u);

    auto refused = following->unfollow("nope");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description(), "\u201Cnope\u201D isn't followed.");

    // The row is found in another ASCII case. Unfollowing hands back the series and its finds as
    // one value, the only copy left once both are deleted.
    auto unfollowed = following->unfollow("salt kings");
    ASSERT_TRUE(unfollowed) << unfollowed.error().description();
    EXPECT_EQ(unfollowed->series, before);
    EXPECT_EQ(unfollowed->releases.size(), 4u);
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"seriesReleases\""), 0);

    // Both comparisons include ids, so putting back has to write the old ids and not let the
    // database assign new ones.
    ASSERT_TRUE(following->putBack(*unfollowed));
    EXPECT_EQ(row("Salt Kings"), before);
    EXPECT_EQ(releases(), findsBefore);
    // The undo value survives its JSON form.
    EXPECT_EQ(UnfollowedSeries::fromJSON(nlohmann::json::parse(unfollowed->toJSON().dump())), *unfollowed);

    // Followed again meanwhile: putting back changes nothing and brings no old finds.
    auto again = following->unfollow("Salt Kings");
    ASSERT_TRUE(again);
    const auto fresh = follow("Salt Kings", 900);
    // The old id is not given out again. Answers are addressed by id, so a late one for the
    // earlier follow cannot land in the new row.
    EXPECT_NE(fresh.id, salt.id);
    // Finding the name followed already counts as success, not as an error; the current row wins
    // over the saved one.
    ASSERT_TRUE(following->putBack(*again));
    EXPECT_EQ(row("Salt Kings"), fresh);
    EXPECT_TRUE(releases().empty());
}

TEST_F(SeriesFollowStoreTest, PutBackIsAllOrNothing) {
    addBook("Salt One", "Salt Kings", 1);
    const auto salt = follow("Salt Kings");
    answer(salt.id, {numbered(2), numbered(3)}, 200);
    auto unfollowed = following->unfollow("Salt Kings");
    ASSERT_TRUE(unfollowed);
    auto broken = *unfollowed;
    broken.releases[1].key = broken.releases[0].key;  // the second insert breaks UNIQUE("seriesID", "key")
    // Neither the series row nor the first find may stay behind when a later insert fails.
    EXPECT_FALSE(following->putBack(broken));
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"followedSeries\""), 0);
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"seriesReleases\""), 0);
    // The failed attempt left nothing in the way, so the intact value can still be put back.
    ASSERT_TRUE(following->putBack(*unfollowed));
    EXPECT_EQ(releases(), unfollowed->releases);
}

// The baseline is the time of the complete answer from which later finds count as news. Without
// one, finds are stored but not announced, which keeps volumes that were already known to the
// source from being reported as new.
TEST_F(SeriesFollowStoreTest, BaselineDecidesWhatIsAnnounced) {
    addBook("Salt One", "Salt Kings", 1);
    addBook("Salt Two", "Salt Kings", 2);
    addBook("Salt Three", "Salt Kings", 3);
    const auto salt = follow("Salt Kings");

    // The first complete answer is recorded quietly and sets the baseline.
    EXPECT_EQ(answer(salt.id, {numbered(4), numbered(5)}, 1000, false, "hardcover:1"), std::nullopt);
    EXPECT_EQ(row("Salt Kings").baselineAt, 1000);
    EXPECT_EQ(row("Salt Kings").sourceKey, "hardcover:1");

    // A later complete answer announces its new numbered find only.
    const auto notice = answer(salt.id, {numbered(4), numbered(5), numbered(6), FoundVolume{"Coda", {}, {}, {}, {}, {}}},
                               2000);
    // Volumes 4 and 5 already have rows. Volume 6 and Coda are both new, but Coda has no position,
    // so it is stored without being announced.
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->series, "Salt Kings");
    ASSERT_EQ(notice->releases.size(), 1u);
    const auto six = notice->releases[0];
    // The key of a numbered find comes from its position, so index 6 gives "n:6" whatever the
    // title is.
    EXPECT_EQ(six.key, "n:6");
    EXPECT_EQ(six.foundAt, 2000);
    EXPECT_EQ(six.notifiedAt, 2000);
    EXPECT_FALSE(six.seenAt);
    const auto stored = releases();
    ASSERT_TRUE(std::ranges::find(stored, six) != stored.end()) << "the notice holds the stored row with its id";
    // Later complete answers leave the baseline at the time it was first set, 1000.
    EXPECT_EQ(row("Salt Kings").baselineAt, 1000);
    EXPECT_EQ(row("Salt Kings").sourceKey, "hardcover:1");  // an answer without a key keeps the stored one

    // A partial answer never announces and clears the baseline; the next complete one is quiet again.
    EXPECT_EQ(answer(salt.id, {numbered(7)}, 3000, true, "openlibrary:OL1"), std::nullopt);
    // Clearing the baseline matters because a partial answer may have left volumes out; they would
    // look new in the next complete one. The source key is still replaced.
    EXPECT_FALSE(row("Salt Kings").baselineAt);
    EXPECT_EQ(row("Salt Kings").sourceKey, "openlibrary:OL1");
    EXPECT_EQ(answer(salt.id, {numbered(8)}, 4000), std::nullopt);
    // Volume 8 arrived without a baseline and only set a new one at 4000, so volume 9 is the first
    // to be announced again.
    EXPECT_EQ(row("Salt Kings").baselineAt, 4000);
    ASSERT_TRUE(answer(salt.id, {numbered(9)}, 5000));

    // Every inserted find got foundAt and notifiedAt of its answer, announced or not.
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"seriesReleases\" WHERE \"notifiedAt\" IS NOT \"foundAt\""), 0);
    // Volumes 4 to 9 and Coda. The count above uses IS NOT, which also catches a row where just
    // one of the two times is null; a plain <> would skip it.
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"seriesReleases\""), 7);

    // An answer for a series unfollowed meanwhile is dropped.
    ASSERT_TRUE(following->unfollow("Salt Kings"));
    EXPECT_EQ(answer(salt.id, {numbered(10)}, 6000), std::nullopt);
    // The dropped answer is no error, and it must not leave finds without a series behind.
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"seriesReleases\""), 0);
}

TEST_F(SeriesFollowStoreTest, FindsKeepTheirRowWhenUpdatedOrNumbered) {
    addBook("Salt One", "Salt Kings", 1);
    const auto salt = follow("Salt Kings");
    answer(salt.id, {FoundVolume{"The Ember Road", std::nullopt, "2027", std::nullopt, {}, {}}}, 1000);
    const auto unnumbered = releases().at(0);
    // Without a position the key comes from the title, in lower case and without the leading
    // "The", so "The Ember Road" and "Ember Road" meet in one row.
    EXPECT_EQ(unnumbered.key, "t:ember road");
    // Marks the find as seen so that the later checks can tell whether moving the row keeps that
    // time.
    ASSERT_TRUE(following->markAllSeen(1500));

    // Baselined now: numbering the find moves its row to "n:3" and announces nothing.
    EXPECT_EQ(answer(salt.id, {FoundVolume{"Ember Road", 3, std::nullopt, "https://x/3", {}, {}}}, 2000), std::nullopt);
    auto moved = releases().at(0);
    // The same id shows that the row was changed in place. Deleting and inserting again would lose
    // its times and make an old find look new.
    EXPECT_EQ(moved.id, unnumbered.id);
    EXPECT_EQ(moved.key, "n:3");
    EXPECT_EQ(moved.seriesIndex, 3);
    // The second answer had no date, so the stored "2027" stays, while its link fills the empty
    // field.
    EXPECT_EQ(moved.releaseDate, "2027");
    EXPECT_EQ(moved.link, "https://x/3");
    EXPECT_EQ(moved.foundAt, 1000);
    EXPECT_EQ(moved.notifiedAt, 1000);
    EXPECT_EQ(moved.seenAt, 1500);

    // The same numbered volume twice in one answer: one row, updated by the later entry where it has values.
    const auto notice = answer(salt.id,
                               {FoundVolume{"Four", 4, "2028", "https://x/4", {}, {}},
                                FoundVolume{"Four Again", 4, "2028-05", std::nullopt, {}, {}},
                                FoundVolume{"Ember Road", 3, "2027-06-01", std::nullopt, {}, {}}},
                               3000);
    ASSERT_TRUE(notice);
    // Two entries for volume 4 give one notice. Ember Road is in the answer too, but it already
    // has a row, so its new date is an update and not news.
    ASSERT_EQ(notice->releases.size(), 1u);
    const auto all = releases();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].releaseDate, "2027-06-01");
    EXPECT_EQ(all[0].link, "https://x/3");
    // The first title stays although the later entry says "Four Again". Its date replaces "2028",
    // and its absent link leaves the first one in place.
    EXPECT_EQ(all[1].title, "Four");
    EXPECT_EQ(all[1].releaseDate, "2028-05");
    EXPECT_EQ(all[1].link, "https://x/4");
}

TEST_F(SeriesFollowStoreTest, FailuresBackOffAndAnAnswerResetsThem) {
    addBook("Salt One", "Salt Kings", 1);
    const auto salt = follow("Salt Kings");
    // Sets a baseline at 50, so the loop can show that failures, unlike partial answers, leave it
    // alone.
    answer(salt.id, {numbered(2)}, 50);
    // The wait starts at 3600 and doubles with each failure in a row. The sixth would be 3600 * 32
    // = 115200 and is capped at 86400.
    const std::vector<double> waits = {3600, 7200, 14400, 28800, 57600, 86400, 86400, 86400};
    double now = 1000;
    for (std::size_t i = 0; i < waits.size(); ++i) {
        ASSERT_TRUE(following->recordFailure(salt.id, "Timed out", now));
        const auto failing = row("Salt Kings");
        EXPECT_EQ(failing.failures, static_cast<std::int64_t>(i + 1));
        // A failure also counts as a check, so the wait runs from its own time: the first, at
        // 1000, puts the next check at 4600.
        EXPECT_EQ(*failing.nextCheckAt - *failing.checkedAt, waits[i]) << i;
        EXPECT_EQ(failing.lastError, "Timed out");
        EXPECT_EQ(failing.baselineAt, 50);
        now += 100000;
    }
    EXPECT_TRUE(following->recordFailure(9999, "Gone", now));  // no such series: nothing happens

    // Even an answer without volumes is a success: it clears the error and the planned retry, and
    // the failure count starts over.
    answer(salt.id, {}, now);
    const auto answered = row("Salt Kings");
    EXPECT_EQ(answered.failures, 0);
    EXPECT_EQ(answered.checkedAt, now);
    EXPECT_FALSE(answered.lastError || answered.nextCheckAt);
}

// A series without a planned retry is due once 21600 has passed since its last check. Where
// nextCheckAt is set, that time decides instead.
TEST_F(SeriesFollowStoreTest, LookupsListTheDueSeries) {
    addBook("Apple One", "apple", 1, "A", false, std::nullopt, "");
    addBook("Apple Two", "apple", 2, "A", false, std::nullopt, "en-US");
    addBook("Banana One", "Banana", 1, "B");
    addBook("Émile One", "Émile", 1, "C", false, std::nullopt, "fr");
    addBook("Cherry One", "cherry", 1, "D", false, std::nullopt, "sv");
    const auto apple = follow("apple");
    const auto banana = follow("Banana");
    const auto cherry = follow("cherry");
    const auto emile = follow("Émile");

    const double now = 100000;
    answer(apple.id, {}, now - 21600, false, "hardcover:3");  // due: exactly the interval
    answer(banana.id, {}, now - 21599);                        // not yet
    ASSERT_TRUE(following->recordFailure(cherry.id, "Down", now - 30000));  // next check at now - 26400: due
    ASSERT_TRUE(following->recordFailure(emile.id, "Down", now - 21600));
    // The normal interval has just passed for this series, yet a retry planned one past now still
    // holds it back.
    exec(*db, "UPDATE \"followedSeries\" SET \"nextCheckAt\" = ? WHERE \"id\" = ?", {now + 1, emile.id});

    auto due = following->lookups(false, std::nullopt, now);
    ASSERT_TRUE(due) << due.error().description();
    ASSERT_EQ(due->size(), 2u);
    // The first apple book has a blank language, so the second one supplies it, and "en-US"
    // becomes "eng". Cherry's "sv" is passed on unchanged.
    EXPECT_EQ((*due)[0], (SeriesLookup{apple.id, "apple", "A", "hardcover:3", "eng"}));
    EXPECT_EQ((*due)[1], (SeriesLookup{cherry.id, "cherry", "D", std::nullopt, "sv"}));

    // A retry planned for exactly now is due. The name filter finds "Émile" from "ÉMILE", so it
    // also ignores case outside ASCII.
    exec(*db, "UPDATE \"followedSeries\" SET \"nextCheckAt\" = ? WHERE \"id\" = ?", {now, emile.id});
    EXPECT_EQ(following->lookups(false, std::string("ÉMILE"), now).value_or(std::vector<SeriesLookup>{}),
              (std::vector<SeriesLookup>{{emile.id, "Émile", "C", std::nullopt, "fre"}}));

    // Forcing skips the schedule, so Banana is listed too. The order ignores case: "Banana" falls
    // between "apple" and "cherry".
    auto forced = following->lookups(true, std::nullopt, now);
    ASSERT_TRUE(forced);
    std::vector<std::string> names;
    for (const auto& lookup : *forced) names.push_back(lookup.name);
    EXPECT_EQ(names, (std::vector<std::string>{"apple", "Banana", "cherry", "Émile"}));
    EXPECT_EQ((*forced)[1].language, std::nullopt);
    // An unknown name gives an empty list and not an error.
    EXPECT_TRUE(following->lookups(true, std::string("nope"), now).value().empty());
}

TEST_F(SeriesFollowStoreTest, SummariesAndTheUnseenCount) {
    addBook("Apple One", "apple", 1);
    addBook("Apple Two", "apple", 2);
    addBook("Apple Two Again", "apple", 2);
    addBook("Apple Missing", "apple", 3, "A", true);
    addBook("Apple Binned", "apple", 4, "A", false, 9.0);
    addBook("Apple Other Case", "Apple", 5);
    addBook("Banana Loose", "Banana", std::nullopt);
    addBook("Banana Loose Too", "Banana", std::nullopt);
    addBook("Cherry", "cherry", 1.5);
    const auto apple = follow("apple");
    follow("Banana");
    follow("cherry");
    // The book is removed after following, since a series without a live book could not have been
    // followed.
    exec(*db, "DELETE FROM \"books\" WHERE \"seriesName\" = 'cherry'");

    auto summaries = db->read([](Connection& c) { return FollowedSeriesSummary::query().fetch(c); });
    ASSERT_TRUE(summaries) << summaries.error().description();
    ASSERT_EQ(summaries->size(), 3u);
    EXPECT_EQ((*summaries)[0].name, "apple");
    // Volume 1 and two copies of volume 2. The missing book, the deleted one and the one in
    // "Apple" are left out, and the repeated 2 appears once in the index list, which is then shown
    // as a range.
    EXPECT_EQ((*summaries)[0].owned, 3);
    EXPECT_EQ((*summaries)[0].ownedIndexes, "1.0 2.0");
    EXPECT_EQ((*summaries)[0].ownedText(), "1\u20132");
    EXPECT_EQ((*summaries)[1].name, "Banana");
    EXPECT_EQ((*summaries)[1].ownedText(), "2 unnumbered");
    EXPECT_EQ((*summaries)[2].name, "cherry");
    EXPECT_EQ((*summaries)[2].ownedText(), "None");
    // With no books the index list is null and not an empty text.
    EXPECT_FALSE((*summaries)[2].ownedIndexes);

    const auto unseen = [&] {
        // A failed query gives -1, which cannot be mistaken for a count of zero.
        return db->read([](Connection& c) { return SeriesFollowStore::unseenReleasesQuery().fetch(c); }).value_or(-1);
    };
    answer(apple.id, {numbered(3), numbered(4), FoundVolume{"Coda", {}, {}, {}, {}, {}}}, 1000);
    // Three finds were stored, but the unnumbered Coda is not counted, just as it would not be
    // announced. Marking as seen does include it, hence the three rows at 2000.
    EXPECT_EQ(unseen(), 2);
    ASSERT_TRUE(following->markAllSeen(2000));
    EXPECT_EQ(unseen(), 0);
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"seriesReleases\" WHERE \"seenAt\" = 2000"), 3);
    answer(apple.id, {numbered(5)}, 3000);
    ASSERT_TRUE(following->markAllSeen(4000));
    // The second call stamped only the find that was still unseen; the three earlier ones keep
    // 2000.
    EXPECT_EQ(integer(*db, "SELECT count(*) FROM \"seriesReleases\" WHERE \"seenAt\" = 2000"), 3);
}

TEST_F(SeriesFollowStoreTest, InsertReleaseAssignsOrKeepsIds) {
    addBook("Salt One", "Salt Kings", 1);
    const auto salt = follow("Salt Kings");
    // Id 0 asks the database to assign one. Any other id, such as 77 below, is written as given,
    // which is what restoring an unfollowed series needs.
    SeriesRelease release{0, salt.id, "n:2", "Two", 2, std::nullopt, "Hardcover", std::nullopt, 10, 10, std::nullopt};
    auto first = db->write([&](Connection& c) { return SeriesFollowStore::insertRelease(c, release); });
    ASSERT_TRUE(first);
    EXPECT_GT(*first, 0);
    release.id = 77;
    release.key = "n:3";
    auto kept = db->write([&](Connection& c) { return SeriesFollowStore::insertRelease(c, release); });
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, 77);
    // Repeating the insert with the same id and key is an error; it does not replace the row.
    auto twice = db->write([&](Connection& c) { return SeriesFollowStore::insertRelease(c, release); });
    EXPECT_FALSE(twice);
}

}  // namespace
