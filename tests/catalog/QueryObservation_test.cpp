/*
 * Builds small in-memory requests over the "books" table, observes them through QueryObservation
 * directly or through ObservedKeyRegistry, and compares the deliveries with an expected sequence.
 * Most tests commit writes and then call settle() or pass(), so work on the rig's executors and
 * clock advances under the test's control, while the pool test and the last one use real threads.
 * The request types supply the fetching, patching and splitting that the observation calls, and
 * Watched or a recorder lambda turns each result into text. A call to edits->bump() ahead of a
 * write marks it as a user edit, which is what separates a patch from a whole fetch held back by
 * the gap.
 */
#include "ObservationTestSupport.hpp"

#include "Catalog/Observation/FixedSQLRequest.hpp"
#include "Catalog/Observation/ObservedKeyRegistry.hpp"
#include "Catalog/Observation/OffMainScheduler.hpp"
#include "Catalog/Observation/QuietScheduler.hpp"
#include "Catalog/Observation/TimerQueue.hpp"
#include "Catalog/Records/Job.hpp"
#include "Catalog/Records/LibraryRoot.hpp"
#include "Catalog/Threads/WorkerPool.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <thread>

using namespace catalogtest;

namespace {

// Books as (id, title), ordered by title; patches rows of "books" by id, keeping the list's order.
struct Titled {
    std::int64_t id;
    std::string title;
    // Compares id and title, so two lists that read the same but hold different books are unequal.
    bool operator==(const Titled&) const = default;
};

struct TitlesRequest {
    using Value = std::vector<Titled>;
    // `ids` holds every id asked about and `rows` what the table still has for them. An id without
    // a row means the book is gone, and patch() drops it.
    struct Changed {
        std::vector<std::int64_t> ids;
        Value rows;
    };
    static constexpr const char* sql = "SELECT \"id\", \"title\" FROM \"books\" ORDER BY \"title\"";

    DbResult<DatabaseRegion> region(Connection& c) const { return statementRegion(c, sql); }
    static DbResult<Value> rows(Connection& c, const std::string& query, const Arguments& args = {}) {
        Value value;
        auto status = c.forEachRow(query, args, [&](const Row& row) -> DbResult<void> {
            // Both columns are dereferenced unchecked, so a query passed here must select a
            // non-null id first and a non-null title second.
            value.push_back({*row[0].integer(), *row[1].text()});
            return {};
        });
        if (!status) return std::unexpected(status.error());
        return value;
    }
    DbResult<Value> fetch(Connection& c) const { return rows(c, sql); }
    std::optional<std::string_view> patchTable() const { return "books"; }
    // The ids are integers, so they go into the SQL text without quoting. No ORDER BY is needed,
    // since patch() takes the order from the current value.
    DbResult<Changed> fetchChanged(std::span<const std::int64_t> ids, Connection& c) const {
        auto changed = rows(c, fmt::format("SELECT \"id\", \"title\" FROM \"books\" WHERE \"id\" IN ({})",
                                           fmt::join(ids, ",")));
        if (!changed) return std::unexpected(changed.error());
        return Changed{{ids.begin(), ids.end()}, std::move(*changed)};
    }
    // Walks the current value, so order comes from there: with A,B,C and B retitled Z the result
    // is A,Z,C, although a sorted read gives A,C,Z. A fresh row whose id isn't in the current
    // value is ignored, so an insert can't arrive this way.
    Value patch(const Changed& changed, const Value& current) const {
        Value patched;
        for (const auto& row : current) {
            if (std::find(changed.ids.begin(), changed.ids.end(), row.id) == changed.ids.end()) {
                patched.push_back(row);
                continue;
            }
            for (const auto& fresh : changed.rows)
                if (fresh.id == row.id) patched.push_back(fresh);
        }
        return patched;
    }
    bool operator==(const TitlesRequest&) const = default;
};

// The same list read in `parts`: part i is the i-th title, the last one the rest. `reading` (when set) is told of
// each part as it begins, on the thread reading it.
struct PartsRequest : TitlesRequest {
    std::size_t parts = 2;
    // Not owned: the function must outlive every read made through the request. Being a pointer,
    // it keeps the request comparable and lets a test replace the function after the observation
    // was made.
    std::function<void(std::size_t)>* reading = nullptr;

    std::size_t wholeParts() const { return parts; }
    // Each part but the last is one row; the last has LIMIT -1, meaning no limit. With count 3 the
    // parts are LIMIT 1 OFFSET 0, LIMIT 1 OFFSET 1 and LIMIT -1 OFFSET 2. The offsets fit together
    // only if all parts see the same table contents.
    DbResult<Value> fetchPart(Connection& c, std::size_t part, std::size_t count) const {
        if (reading && *reading) (*reading)(part);
        return rows(c, fmt::format("{} LIMIT {} OFFSET {}", sql, part + 1 < count ? 1 : -1, part));
    }
    // Concatenates without sorting, so the values must come in part order.
    Value joinParts(std::vector<Value> values) const {
        Value out;
        for (auto& v : values) out.insert(out.end(), v.begin(), v.end());
        return out;
    }
    bool operator==(const PartsRequest&) const = default;
};

}  // namespace

template <>
struct std::hash<TitlesRequest> {
    // The request has no state, so all instances are equal and must share one hash; any constant
    // will do.
    std::size_t operator()(const TitlesRequest&) const noexcept { return 7; }
};

template <>
struct std::hash<PartsRequest> {
    // Requests that differ only in `reading` collide here and are told apart by operator==. Equal
    // requests have equal `parts`, as a hash requires.
    std::size_t operator()(const PartsRequest& r) const noexcept { return r.parts; }
};

namespace {

using Observation = QueryObservation<TitlesRequest>;

std::string describe(const Observation::Value& value) {
    std::string text;
    for (const auto& row : value) text += (text.empty() ? "" : ",") + row.title;
    return text;
}

// An observation whose deliveries are posted to the rig's main executor and written down there as
// "kind:titles", and the times at which whole fetches were handed to the fetch executor.
struct Watched {
    // Held by reference, so the rig must outlive the Watched.
    ObservationRig& rig;
    std::vector<std::string> log;
    std::shared_ptr<Observation> observation;

    explicit Watched(ObservationRig& r, bool withEdits = true, double gap = 0.5) : rig(r) {
        // The callback captures `this`, so a Watched must stay at its address, and alive, while
        // deliveries or posted log entries can still run.
        observation = Observation::make(TitlesRequest{}, rig.db, withEdits ? rig.edits : nullptr, gap, rig.runtime,
                                        [this](const Observation::Result& result, ObservationDelivery kind) {
                                            // Indexed by the numeric value of ObservationDelivery,
                                            // so the order must match that enum.
                                            static const char* names[] = {"initial", "fetched", "patched"};
                                            std::string entry = names[static_cast<int>(kind)];
                                            entry += ":" + (result ? describe(**result) : "error");
                                            // The entry is built first and captured by copy,
                                            // because the posted work runs after the callback, and
                                            // its result reference, are finished. The log
                                            // therefore grows only when the main executor runs.
                                            rig.main->post([this, entry] { log.push_back(entry); });
                                        });
    }
    std::string last() const { return log.empty() ? "" : log.back(); }
};

// A catalog with the books A, B and C.
struct Books {
    // Must stay the first member: the initialisers below insert through rig.db, and members are
    // initialised in declaration order.
    ObservationRig rig;
    std::int64_t a = insertBook(*rig.db, "A");
    std::int64_t b = insertBook(*rig.db, "B");
    std::int64_t c = insertBook(*rig.db, "C");
};

struct ObservationTest : ::testing::Test, Books {};

}  // namespace

TEST_F(ObservationTest, FirstValueThenCommitsInAQuickRowGiveOneFetchAtTheGap) {
    Watched w(rig);
    w.observation->start();
    EXPECT_TRUE(w.log.empty()) << "start returns at once";
    rig.settle();  // the first fetch begins now, at t
    ASSERT_EQ(w.log, (std::vector<std::string>{"initial:A,B,C"}));

    rig.pass(0.1);
    insertBook(*rig.db, "D");
    rig.pass(0.1);
    insertBook(*rig.db, "E");
    rig.pass(0.1);
    insertBook(*rig.db, "F");
    EXPECT_EQ(rig.clock->pendingCount(), 1u) << "one gap timer";
    // The clock now stands at 0.1 + 0.1 + 0.1 + 0.19 = 0.49 after the first fetch, just short of
    // the 0.5 gap; the next step takes it to 0.51.
    rig.pass(0.19);
    EXPECT_EQ(w.log.size(), 1u) << "nothing before t + 0.5";
    rig.pass(0.02);
    EXPECT_EQ(w.log, (std::vector<std::string>{"initial:A,B,C", "fetched:A,B,C,D,E,F"}));
    rig.pass(1);
    EXPECT_EQ(w.log.size(), 2u);
}

TEST_F(ObservationTest, AUserEditIsPatchedAtOnceThenFetchedWhenDifferent) {
    Watched w(rig);
    w.observation->start();
    rig.settle();
    // The bump has to come before the commit, which is otherwise treated as an ordinary one and
    // waits for the gap.
    rig.edits->bump();
    rig.setTitle(b, "Z");  // moves B to the end: the patch keeps its place, the whole fetch doesn't
    rig.settle();          // no time passes: the edit skips the gap
    EXPECT_EQ(w.log, (std::vector<std::string>{"initial:A,B,C", "patched:A,Z,C", "fetched:A,C,Z"}));

    rig.edits->bump();
    rig.setTitle(a, "AA");  // same place: the whole fetch equals the patched value and isn't delivered
    rig.settle();
    EXPECT_EQ(w.last(), "patched:AA,C,Z");
    // Three entries from the first edit plus one patch. A fifth would mean that the equal whole
    // fetch had been delivered.
    EXPECT_EQ(w.log.size(), 4u);
}

TEST_F(ObservationTest, CommitsThatPatchNothing) {
    struct Case {
        const char* name;
        std::function<void(Books&)> write;
        const char* expected;  // the deliveries after the initial one
    };
    const Case cases[] = {
        {"51 updates in one transaction fall back to the whole fetch",
         [](Books& t) {
             mustWrite(*t.rig.db, [&](Connection& c) -> DbResult<void> {
                 // Runs i from 0 to 50, which is 51 updates of the same row. What reaches the
                 // limit is thus the number of update events, not of distinct ids. The last title
                 // is BB, so the fetched list reads A,BB,C.
                 for (int i = 0; i <= 50; ++i)
                     if (auto s = c.execute("UPDATE \"books\" SET \"title\" = ? WHERE \"id\" = ?",
                                            {i == 50 ? std::string("BB") : fmt::format("B{}", i), t.b});
                         !s)
                         return s;
                 return {};
             });
         },
         "fetched:A,BB,C"},
        {"an insert-only transaction", [](Books& t) { insertBook(*t.rig.db, "AB"); },
         "fetched:A,AB,B,C"},
        {"a rolled-back transaction",
         [](Books& t) {
             auto failed = t.rig.db->write([&](Connection& c) -> DbResult<void> {
                 if (auto s = c.execute("UPDATE \"books\" SET \"title\" = 'X' WHERE \"id\" = ?", {t.b}); !s) return s;
                 // Returning an error from the callback makes write() roll back and report
                 // failure, although the UPDATE itself succeeded.
                 return std::unexpected(DatabaseError::misuse("given up"));
             });
             EXPECT_FALSE(failed);
         },
         ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case gets its own catalog, hiding the fixture's, so that one case's writes don't
        // show up in the next one's expected titles.
        Books t;
        Watched w(t.rig);
        w.observation->start();
        t.rig.settle();
        t.rig.edits->bump();
        test.write(t);
        t.rig.settle();
        std::string after;
        // Starts at 1 to skip the initial delivery; an empty string then means that nothing
        // followed it.
        for (std::size_t i = 1; i < w.log.size(); ++i) after += (after.empty() ? "" : " ") + w.log[i];
        EXPECT_EQ(after, test.expected);
    }
}

TEST_F(ObservationTest, ARolledBackTransactionLeavesNoIDsBehind) {
    Watched w(rig);
    w.observation->start();
    rig.settle();
    // 50 update events that roll back, then one edit: had the first 50 stayed, the edit would overflow.
    (void)rig.db->write([&](Connection& c) -> DbResult<void> {
        // Exactly 50 events: with the one real edit below they would make 51, the count that falls
        // back to a whole fetch in the test above. The expected "patched" entry shows that they
        // were discarded.
        for (int i = 0; i < 50; ++i)
            if (auto s = c.execute("UPDATE \"books\" SET \"title\" = 'X' WHERE \"id\" = ?", {a}); !s) return s;
        return std::unexpected(DatabaseError::misuse("given up"));
    });
    rig.edits->bump();
    rig.setTitle(c, "Z");
    rig.settle();
    EXPECT_EQ(w.log, (std::vector<std::string>{"initial:A,B,C", "patched:A,B,Z"}));
}

// Hands posted work out one item at a time, in any order.
class SteppingExecutor final : public Executor {
public:
    void post(std::function<void()> work) override { items_.push_back(std::move(work)); }
    std::size_t size() const { return items_.size(); }
    // The item is moved out and erased before it runs, because the work may post more items and so
    // reallocate the vector. Later items move down by one index. An index out of range throws from
    // at().
    void runItem(std::size_t index) {
        auto work = std::move(items_.at(index));
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
        work();
    }

private:
    std::vector<std::function<void()>> items_;
};

TEST_F(ObservationTest, AWholeFetchThatBeganBeforeAPatchedCommitIsDroppedWhenItEndsAfterThePatch) {
    auto stepping = std::make_shared<SteppingExecutor>();
    // Replaced before Watched is built, since the observation receives rig.runtime in its
    // constructor.
    rig.runtime.fetches = stepping;
    Watched w(rig);
    w.observation->start();
    stepping->runItem(0);
    rig.settle();
    // Goes past the 0.5 gap, so the next ordinary commit has no timer to wait for.
    rig.pass(1);
    rig.setTitle(a, "A1");  // an ordinary commit after the gap: its fetch (tag 1) is posted at once
    ASSERT_EQ(stepping->size(), 1u);
    rig.edits->bump();
    rig.setTitle(b, "B2");  // the user's edit: a patch (tag 2); the whole fetch waits for the one under way
    ASSERT_EQ(stepping->size(), 2u);

    stepping->runItem(1);  // the patch ends first
    rig.settle();
    EXPECT_EQ(w.last(), "patched:A,B2,C");
    // Index 0 is still the older fetch, because the patch was taken from behind it.
    stepping->runItem(0);  // the older whole fetch ends: stale, dropped
    rig.settle();
    // The title is still A although A1 is committed: the patch read just the edited id, and the
    // dropped fetch changed nothing. A1 arrives with the follow-up fetch.
    EXPECT_EQ(describe(*w.observation->current()), "A,B2,C");
    ASSERT_EQ(stepping->size(), 1u) << "the fetch the edit asked for follows";
    stepping->runItem(0);
    rig.settle();
    EXPECT_EQ(w.log, (std::vector<std::string>{"initial:A,B,C", "patched:A,B2,C", "fetched:A1,B2,C"}));
}

TEST_F(ObservationTest, EqualResultsAndChangesOutsideTheRegionDeliverNothing) {
    Watched w(rig);
    w.observation->start();
    rig.settle();
    rig.setTitle(a, "A");  // the same title: fetched again, equal
    exec(*rig.db, "UPDATE \"books\" SET \"fileSize\" = 5");  // a column the request doesn't read
    exec(*rig.db, "INSERT INTO \"libraryRoots\" (\"path\") VALUES ('/x')");
    // Two seconds is four gaps, enough for a fetch caused by any of the three writes to have been
    // delivered.
    rig.pass(2);
    EXPECT_EQ(w.log, (std::vector<std::string>{"initial:A,B,C"}));
}

TEST_F(ObservationTest, WithoutUserEditsNothingIsPatchedAndTheGapHolds) {
    Watched w(rig, false);
    w.observation->start();
    rig.settle();
    rig.edits->bump();
    rig.setTitle(b, "Z");
    rig.settle();
    EXPECT_EQ(w.log.size(), 1u);
    // Past the 0.5 gap. The single delivery is a whole fetch in sorted order, with no patch before
    // it.
    rig.pass(0.6);
    EXPECT_EQ(w.log, (std::vector<std::string>{"initial:A,B,C", "fetched:A,C,Z"}));
}

TEST_F(ObservationTest, CancelAnswersWaitersAndLaterCommitsCostNothing) {
    Watched w(rig);
    std::vector<std::string> answers;
    w.observation->currentOrWait([&](const Observation::Result& r) {
        answers.push_back(r ? "value" : (r.error().cancelled ? "cancelled" : "error"));
    });
    w.observation->start();
    w.observation->cancel();
    // Checked before settle(), so the waiter must be answered inside cancel() itself. The result
    // is an error whose `cancelled` flag is set, which tells it from a failed read.
    EXPECT_EQ(answers, (std::vector<std::string>{"cancelled"}));
    rig.settle();
    rig.setTitle(a, "A1");
    rig.pass(1);
    EXPECT_TRUE(w.log.empty());
    EXPECT_EQ(rig.fetches->pendingCount(), 0u);
    w.observation->currentOrWait([&](const Observation::Result& r) { answers.push_back(r ? "value" : "cancelled"); });
    EXPECT_EQ(answers.back(), "cancelled");
}

TEST_F(ObservationTest, AWaiterGetsTheFirstResultAndALaterOneGetsTheValueAtOnce) {
    Watched w(rig);
    std::vector<std::string> answers;
    auto record = [&](const Observation::Result& r) { answers.push_back(r ? describe(**r) : "error"); };
    w.observation->currentOrWait(record);
    w.observation->start();
    rig.settle();
    EXPECT_EQ(answers, (std::vector<std::string>{"A,B,C"}));
    w.observation->currentOrWait(record);
    // No settle() in between: once a value exists, the callback runs within currentOrWait().
    EXPECT_EQ(answers.size(), 2u);
}

TEST_F(ObservationTest, AnObservationThatOutlivesItsDatabaseDoesNothing) {
    Watched w(rig);
    std::vector<std::string> answers;
    w.observation->currentOrWait([&](const Observation::Result& r) { answers.push_back(r ? "value" : "cancelled"); });
    w.observation->start();
    // Dropped after start() but before settle() runs the first fetch, so that work finds the
    // database gone.
    rig.db.reset();
    rig.settle();
    rig.pass(1);
    EXPECT_TRUE(w.log.empty());
    // Losing the database leaves the waiter pending; the cancel() below is what answers it.
    EXPECT_TRUE(answers.empty());
    w.observation->cancel();
    EXPECT_EQ(answers, (std::vector<std::string>{"cancelled"}));
}

// The parts of a first value are read on snapshots of the moment the observation started: a commit made while the
// first part is read reaches none of the others, and comes with the next fetch.
TEST_F(ObservationTest, AFirstValueReadInPartsIsOfOneMoment) {
    static_assert(ReadInParts<PartsRequest>);
    std::function<void(std::size_t)> reading = [&](std::size_t part) {
        // Commits from inside the read of part 0, before its query runs. Were the parts read from
        // the live table, the list would be A,AA,B,C, and the first value would be "A,AA,B,C"
        // instead of "A,B,C".
        if (part == 0) insertBook(*rig.db, "AA");
    };
    std::vector<std::string> log;
    auto observation = QueryObservation<PartsRequest>::make(
        PartsRequest{{}, 3, &reading}, rig.db, nullptr, 0.5, rig.runtime,
        [&](const auto& result, ObservationDelivery) { log.push_back(result ? describe(**result) : "error"); });
    observation->start();
    rig.settle();
    ASSERT_EQ(log, (std::vector<std::string>{"A,B,C"}));
    // The request points at this variable, so clearing it keeps the next fetch from inserting a
    // second "AA".
    reading = nullptr;
    rig.pass(1);
    EXPECT_EQ(log, (std::vector<std::string>{"A,B,C", "A,AA,B,C"}));
    observation->cancel();
}

// On a pool of workers the parts are read at the same time: the first part waits until the second has begun.
TEST_F(ObservationTest, PartsAreReadAtOnceOnThePool) {
    auto pool = std::make_shared<WorkerPool>(4);
    std::mutex mutex;
    std::condition_variable begun;
    bool secondBegun = false;
    bool overlapped = false;
    std::function<void(std::size_t)> reading = [&](std::size_t part) {
        std::unique_lock lock(mutex);
        if (part == 1) {
            secondBegun = true;
            begun.notify_all();
        } else {
            // wait_for releases the mutex while it waits, so part 1 can enter and set the flag;
            // the predicate covers part 1 having begun first. If the parts were read one after the
            // other, the wait would time out and leave `overlapped` false instead of hanging the
            // test.
            overlapped = begun.wait_for(lock, std::chrono::seconds(20), [&] { return secondBegun; });
        }
    };
    std::promise<std::string> first;
    auto observation = QueryObservation<PartsRequest>::make(
        PartsRequest{{}, 2, &reading}, rig.db, nullptr, 0.5, {pool, rig.clock},
        [&, delivered = false](const auto& result, ObservationDelivery) mutable {
            // Setting a promise twice throws, so deliveries after the first are ignored.
            if (!std::exchange(delivered, true)) first.set_value(result ? describe(**result) : "error");
        });
    observation->start();
    EXPECT_EQ(first.get_future().get(), "A,B,C");
    EXPECT_TRUE(overlapped);
    observation->cancel();
    // The callbacks refer to locals of this test, so the observation is cancelled and the workers
    // stopped before those locals go out of scope.
    pool->stop();
}

TEST_F(ObservationTest, ARegionThatCantBeComputedIsDeliveredOnceAsTheFirstFailure) {
    static_assert(ObservedRequest<FixedSQLRequest<Job>>);
    std::vector<std::string> log;
    // The table "nothing" doesn't exist, so the statement's region can't be worked out.
    auto observation = QueryObservation<FixedSQLRequest<LibraryRoot>>::make(
        FixedSQLRequest<LibraryRoot>("SELECT \"path\" FROM \"nothing\""), rig.db, nullptr, 0.5, rig.runtime,
        [&](const auto& result, ObservationDelivery kind) {
            log.push_back(fmt::format("{}:{}", static_cast<int>(kind), result ? "value" : "error"));
        });
    observation->start();
    rig.settle();
    exec(*rig.db, "INSERT INTO \"libraryRoots\" (\"path\") VALUES ('/x')");
    rig.pass(1);
    // Kind 0 is the initial delivery. The later commit adds no entry, so the failed observation
    // isn't retried.
    EXPECT_EQ(log, (std::vector<std::string>{"0:error"}));
}

// --- Shared observed state

namespace {

struct RegistryTest : ObservationTest {
    std::shared_ptr<ObservedKeyRegistry> registry = ObservedKeyRegistry::make(rig.runtime);
    bool busy = false;
    // The predicate reads `busy` through `this` each time it is called, so a test can hold or
    // release deliveries by changing the field.
    QuietScheduler quiet{rig.edits, [this] { return busy; }, rig.main, rig.clock};
    using Key = ObservedKey<TitlesRequest, QuietScheduler>;
    // Keys made from copies of the same scheduler compare equal, and that is how subscriptions
    // come to share an observation.
    Key key(QuietScheduler scheduler) { return Key(TitlesRequest{}, rig.db, rig.edits, 0.5, std::move(scheduler)); }
    auto recorder(std::vector<std::string>& log) {
        // Keeps a reference to the log, which must outlive the subscription.
        return [&log](const Observation::Result& r, ObservationDelivery) { log.push_back(r ? describe(**r) : "error"); };
    }
};

}  // namespace

TEST_F(RegistryTest, EqualKeysShareOneObservationAndSeeTheSameDeliveries) {
    std::vector<std::string> first, second, third;
    auto one = registry->subscribe(key(quiet), recorder(first));
    auto two = registry->subscribe(key(quiet), recorder(second));
    EXPECT_EQ(registry->observationCount(), 1u);
    // Built from the same edits, executor and clock as `quiet`, yet it counts as a different
    // scheduler and so gives a different key.
    QuietScheduler other{rig.edits, [] { return false; }, rig.main, rig.clock};
    auto three = registry->subscribe(key(other), recorder(third));
    EXPECT_EQ(registry->observationCount(), 2u) << "another scheduler, another observation";
    rig.settle();
    rig.edits->bump();
    rig.setTitle(c, "CC");
    rig.settle();
    EXPECT_EQ(first, (std::vector<std::string>{"A,B,C", "A,B,CC"}));
    EXPECT_EQ(second, first);
    EXPECT_EQ(third, first);

    std::vector<std::string> late;
    auto four = registry->subscribe(key(quiet), recorder(late));
    rig.settle();
    EXPECT_EQ(late, (std::vector<std::string>{"A,B,CC"})) << "a late subscriber starts from the latest value";

    // Assigning an empty handle ends the subscription. The observation goes with its last
    // subscriber: these three shared one, so the count falls from 2 to 1, and to 0 with `three`.
    one = {};
    two = {};
    four = {};
    EXPECT_EQ(registry->observationCount(), 1u);
    three = {};
    EXPECT_EQ(registry->observationCount(), 0u);
}

TEST_F(RegistryTest, LoadGivesTheCurrentValueOrWaitsAndIsNeverDroppedByAHeldGate) {
    std::vector<std::string> loads;
    // An empty optional means "keep what you have" and is told apart from a result that holds an
    // error. The three stars go through the optional, the result and the pointer to the value.
    auto loaded = [&](std::optional<Observation::Result> r) {
        loads.push_back(!r ? "keep" : *r ? describe(***r) : "error");
    };
    registry->load(key(quiet), LoadContext::initialValue, loaded);
    EXPECT_EQ(loads, (std::vector<std::string>{"keep"}));
    registry->load(key(quiet), LoadContext::userAction, loaded);  // nothing observed: one read
    rig.settle();
    EXPECT_EQ(loads.back(), "A,B,C");

    std::vector<std::string> seen;
    auto handle = registry->subscribe(key(quiet), recorder(seen));
    registry->load(key(quiet), LoadContext::userAction, loaded);  // waits for the first value
    rig.settle();
    EXPECT_EQ(loads.back(), "A,B,C");
    rig.pass(1);
    rig.setTitle(a, "A1");
    rig.pass(0.6);  // the second free delivery
    ASSERT_EQ(seen.back(), "A1,B,C");

    busy = true;  // the list scrolls: deliveries are held
    rig.setTitle(a, "A2");
    rig.pass(0.6);
    registry->load(key(quiet), LoadContext::userAction, loaded);
    rig.setTitle(a, "A3");
    rig.pass(0.6);
    rig.setTitle(a, "A4");
    rig.pass(0.6);
    EXPECT_EQ(seen.back(), "A1,B,C");
    // Still the "keep" and the two earlier answers: the load made while busy is waiting, not lost.
    EXPECT_EQ(loads.size(), 3u);
    busy = false;
    rig.pass(0.2);
    // The load answers with the value current when it was asked for, A2, not with the newest one
    // at release.
    EXPECT_EQ(loads.back(), "A2,B,C") << "the held load answer ran";
    // A2 is still delivered, ahead of the load's answer, while A3 never appears because A4 took
    // its place during the hold.
    EXPECT_EQ(seen, (std::vector<std::string>{"A,B,C", "A1,B,C", "A2,B,C", "A4,B,C"}));
}

TEST_F(RegistryTest, ASubscriberMayEndItsSubscriptionFromInsideADelivery) {
    std::vector<std::string> seen;
    // Declared before subscribing so that the callback can reach it. The delivery comes in
    // settle(), after the assignment, so cancel() acts on the real subscription.
    ObservationHandle handle;
    handle = registry->subscribe(key(quiet), [&](const Observation::Result& r, ObservationDelivery) {
        seen.push_back(r ? describe(**r) : "error");
        handle.cancel();
        // The cancel has just removed the sole subscriber, so this load finds nothing observed and
        // does a read of its own, started from within a delivery.
        registry->load(key(quiet), LoadContext::userAction, [&](auto) { seen.push_back("loaded"); });
    });
    rig.settle();
    EXPECT_EQ(seen, (std::vector<std::string>{"A,B,C", "loaded"}));
    EXPECT_EQ(registry->observationCount(), 0u);
    rig.setTitle(a, "A1");
    rig.pass(1);
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(RegistryTest, FixedSQLListsOfJobsAndLibraryRootsFollowTheirTables) {
    OffMainScheduler offMain(rig.main);
    std::vector<std::size_t> roots, jobs;
    auto r = registry->subscribe(
        ObservedKey(FixedSQLRequest<LibraryRoot>(LibraryRoot::selection()), rig.db, nullptr, 0.5, offMain),
        [&](const auto& result, ObservationDelivery) { roots.push_back(result ? (*result)->size() : 99); });
    auto j = registry->subscribe(
        ObservedKey(FixedSQLRequest<Job>(Job::selection()), rig.db, nullptr, 0.5, offMain),
        [&](const auto& result, ObservationDelivery) { jobs.push_back(result ? (*result)->size() : 99); });
    rig.settle();
    exec(*rig.db, "INSERT INTO \"libraryRoots\" (\"path\") VALUES ('/books')");
    rig.pass(1);
    exec(*rig.db, "INSERT INTO \"jobs\" (\"title\", \"total\", \"startedAt\") VALUES ('Work', 1, 0)");
    rig.pass(1);
    // One entry per insert into its own table: a commit to "jobs" doesn't deliver the roots again,
    // nor the reverse.
    EXPECT_EQ(roots, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(jobs, (std::vector<std::size_t>{0, 1}));
}

TEST_F(RegistryTest, OnRealThreadsConcurrentEditsEndInTheFinalValue) {
    auto fetchThread = std::make_shared<TimerQueue>();
    auto mainThread = std::make_shared<TimerQueue>();
    // One queue serves as both fetch executor and clock, so fetches and gap timers share a thread
    // while deliveries go to the other.
    auto threaded = ObservedKeyRegistry::make({fetchThread, fetchThread});
    QuietScheduler scheduler{rig.edits, [] { return false; }, mainThread, fetchThread};
    std::mutex mutex;
    std::vector<std::string> seen;
    auto handle = threaded->subscribe(Key(TitlesRequest{}, rig.db, rig.edits, 0.05, scheduler),
                                      [&](const Observation::Result& r, ObservationDelivery) {
                                          std::lock_guard lock(mutex);
                                          seen.push_back(r ? describe(**r) : "error");
                                      });
    std::vector<std::jthread> writers;
    for (int w = 0; w < 3; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 30; ++i) {
                // Odd rounds are marked as user edits, so patches and whole fetches mix. The last
                // round, 29, is odd, so each writer ends on an edit.
                if (i % 2) rig.edits->bump();
                // Each writer has a row of its own, so the final titles don't depend on how the
                // threads interleave: A29, B29 and C29.
                rig.setTitle(w == 0 ? a : w == 1 ? b : c, fmt::format("{}{:02}", "ABC"[w], i));
            }
        });
    // Destroying a jthread joins it, so all 90 writes are committed from here on and the expected
    // value can't change.
    writers.clear();
    const std::string final = "A29,B29,C29";
    // Polls for up to 500 × 10 ms, about five seconds. The lock is released before each sleep so
    // that a delivery can take it.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(mutex);
            if (!seen.empty() && seen.back() == final) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    handle.cancel();
    // Both queues are stopped before the mutex is taken again, so a delivery still running isn't
    // blocked by this thread while it is being stopped.
    fetchThread->stop();
    mainThread->stop();
    std::lock_guard lock(mutex);
    // Has to abort the test when nothing arrived, since back() on an empty vector is undefined.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), final);
}
