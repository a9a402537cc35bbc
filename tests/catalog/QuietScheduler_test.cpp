/*
 * Checks when a scheduler releases queued callbacks, with a clock and an executor driven by hand
 * so that no real time has to pass. Scripts are read left to right; deliveries append their label
 * to a shared list when they run, and the "=" steps compare that list with the expected order. Two
 * more tests cover the scheduling call itself, which runs nothing, and the identity of copies.
 */
#include "Catalog/Observation/ManualClock.hpp"
#include "Catalog/Observation/QuietScheduler.hpp"
#include "Catalog/Threads/ManualExecutor.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <unordered_set>

using namespace tomery::catalog;

namespace {

// Drives one scheduler by a script of steps separated by ";":
//   d X  schedule delivery X          k X  schedule X that must not be dropped (a load's answer)
//   p X  schedule patch X             e    the user edits (the counter moves)
//   b1   the list starts scrolling    b0   it stops
//   w S  S seconds pass (in 10 ms steps, the main executor drained after each)
//   = …  the deliveries run so far, in order
struct Rig {
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<UserEdits> edits = std::make_shared<UserEdits>();
    bool busy = false;
    // Declared after the members it is built from, because members are initialised in declaration
    // order. The callback holds this, so a Rig has to stay where it was built.
    QuietScheduler scheduler{edits, [this] { return busy; }, main, clock};
    std::vector<std::string> ran;

    void run(const std::string& script) {
        std::stringstream steps(script);
        std::string step;
        while (std::getline(steps, step, ';')) {
            std::stringstream words(step);
            std::string op, arg;
            words >> op;
            std::getline(words >> std::ws, arg);
            if (op == "d" || op == "k")
                scheduler.schedule([this, arg] { ran.push_back(arg); }, op == "d");
            else if (op == "p")
                scheduler.schedulePatch([this, arg] { ran.push_back(arg); });
            else if (op == "e")
                edits->bump();
            else if (op == "b1" || op == "b0")
                busy = op == "b1";
            else if (op == "w")
                for (int i = 0, n = static_cast<int>(std::stod(arg) * 100 + 0.5); i < n; ++i) {
                    // Small steps let a recheck run near its due time instead of at the end of the
                    // wait. Adding 0.5 before the cast rounds the step count.
                    clock->advance(0.01);
                    main->runPending();
                }
            else if (op == "=") {
                std::string seen;
                for (const auto& r : ran) seen += (seen.empty() ? "" : " ") + r;
                ASSERT_EQ(seen, arg) << "at step '" << step << "' of: " << script;
            }
            main->runPending();
        }
    }
};

struct Case {
    const char* name;
    const char* script;
};

// Last case in numbers: A and B run at 1.0 s; 1, 2 and 3 arrive at 1.1, 1.2 and 1.3 and wait; by
// 1.55 the deliveries 1 and 3 have run and 2 was dropped; 4, queued at 1.65, has run by 2.15.
const Case cases[] = {
    {"the first two deliveries run at once, even 0.1 s apart",
     "w 1; d A; w 0.1; d B; = A B; w 0.1; d C; = A B"},
    {"every delivery in the first 0.5 s runs at once",
     "d A; w 0.1; d B; w 0.1; d C; w 0.1; d D; = A B C D"},
    {"a delivery 0.2 s after the previous one runs at the recheck 0.5 s after it",
     "w 1; d A; w 0.1; d B; w 0.2; d C; = A B; w 0.25; = A B; w 0.2; = A B C"},
    {"of five held deliveries the first and the fifth run, in that order",
     "w 1; d A; d B; w 0.1; d 1; d 2; d 3; d 4; d 5; = A B; w 0.6; = A B 1 5"},
    {"scrolling holds a delivery past the gap until the list is still",
     "w 1; d A; d B; w 1; b1; d C; w 1; = A B; b0; w 0.15; = A B C"},
    {"after a user edit the next delivery runs at once, while scrolling and within the gap",
     "w 1; d A; d B; b1; w 0.1; e; d C; = A B C; d D; = A B C"},
    {"a patch runs the held deliveries, then itself, and leaves the gap's clock alone",
     "w 1; d A; d B; w 0.1; d C; d D; p P; = A B C D P; w 0.1; d E; = A B C D P; w 0.4; = A B C D P E"},
    {"a held load answer is never dropped; it runs in its place",
     "w 1; d A; d B; w 0.1; d 1; k L; d 2; d 3; = A B; w 0.6; = A B 1 L 3"},
    {"without edits and never busy, releases come at most every 0.5 s",
     "w 1; d A; d B; w 0.1; d 1; w 0.1; d 2; w 0.1; d 3; w 0.25; = A B 1 3; w 0.1; d 4; = A B 1 3; w 0.5; = A B 1 3 4"},
};

}  // namespace

TEST(QuietScheduler, ScriptedCases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // A failed assertion leaves run but not this loop, so the remaining cases still execute,
        // with a Rig of their own.
        rig.run(c.script);
    }
}

TEST(QuietScheduler, NothingRunsDuringTheCallThatSchedulesIt) {
    Rig rig;
    rig.scheduler.schedule([&] { rig.ran.push_back("A"); });
    rig.scheduler.schedulePatch([&] { rig.ran.push_back("P"); });
    EXPECT_TRUE(rig.ran.empty());
    rig.main->runPending();
    EXPECT_EQ(rig.ran, (std::vector<std::string>{"A", "P"}));
}

TEST(QuietScheduler, ACopyIsTheSameSchedulerAndEqualSettingsAreNot) {
    auto main = std::make_shared<ManualExecutor>();
    auto clock = std::make_shared<ManualClock>();
    auto edits = std::make_shared<UserEdits>();
    auto busy = [] { return false; };
    QuietScheduler one(edits, busy, main, clock);
    QuietScheduler copy = one;
    QuietScheduler other(edits, busy, main, clock);
    EXPECT_EQ(one, copy);
    EXPECT_NE(one, other);
    // The hash has to agree with equality: one and copy share an entry, other makes the second.
    std::unordered_set<QuietScheduler> set{one, copy, other};
    EXPECT_EQ(set.size(), 2u);
}
