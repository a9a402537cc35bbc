/*
 * Drives the undoable read-state commands against a real engine opened in a test folder. Both
 * executors are manual, so a command or an undo only queues its work, and settle() decides when
 * that work reaches the database. This lets a test act between a step appearing on the undo stack
 * and its write landing. Expected results are read back from the database as snapshots, and SQL
 * triggers stand in for writes that fail partway.
 */
#include "AppTestSupport.hpp"

#include "Tomery/Books/BookReadState.hpp"

#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Threads/ManualExecutor.hpp"

#include <QUndoStack>

#include <fmt/format.h>

using namespace tomery::app;
using tomery::catalog::Connection;
using tomery::catalog::DbResult;
using tomery::catalog::ReadState;
using tomery::catalog::ReadStateSnapshot;
using Command = BookCommands::Command;

namespace {

class BookReadStateTest : public apptest::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        engine.emplace(apptest::openEngine(folder / "data"));
        // The lambda reads the member at each call, so a test can set stack to null after
        // construction and the next command sees it.
        readState = std::make_unique<BookReadState>(engine->readStates(), engine->settings(), workers, gui,
                                                    [this] { return stack; });
    }
    void TearDown() override {
        // Goes before the engine stops, because it was built on the engine's stores.
        readState.reset();
        engine->stop();
        AppTest::TearDown();
    }

    // Runs everything the steps posted, off and on the GUI thread, until nothing is left.
    void settle() {
        // One pass is not enough, because work run on one executor can post to the other. The sum
        // runs both queues in every round, and the loop ends only after a round in which neither
        // had anything to run.
        while (workers->runPending() + gui->runPending() > 0) {}
    }
    // A failed lookup is recorded as a test failure and yields a default snapshot, so the caller
    // never reads the front of an empty result.
    ReadStateSnapshot state(std::int64_t id) {
        auto found = engine->readStates()->snapshots({id});
        EXPECT_TRUE(found && found->size() == 1);
        return found && !found->empty() ? found->front() : ReadStateSnapshot{};
    }
    // Goes straight to the store, past BookReadState, so setting up a state leaves no undo step.
    void write(const ReadStateSnapshot& s) { ASSERT_TRUE(engine->readStates()->restore({s})); }
    void sql(const std::string& statement) {
        ASSERT_TRUE(engine->database()->write([&](Connection& c) { return c.execute(statement); }));
    }

    std::optional<tomery::libraryfs::Engine> engine;
    std::shared_ptr<tomery::catalog::ManualExecutor> workers = std::make_shared<tomery::catalog::ManualExecutor>();
    std::shared_ptr<tomery::catalog::ManualExecutor> gui = std::make_shared<tomery::catalog::ManualExecutor>();
    QUndoStack ownStack;
    QUndoStack* stack = &ownStack;
    std::unique_ptr<BookReadState> readState;
};

TEST_F(BookReadStateTest, UndoBeforeTheWriteLandsRestoresStatesTimesAndMarks) {
    const auto a = apptest::addBook(*engine, "A"), b = apptest::addBook(*engine, "B"), c = apptest::addBook(*engine, "C");
    // Three different starting points: one time, two times with the mark set, and a blank row. An
    // undo that reset every book to one fixed state would fail on at least one of them.
    const std::vector<ReadStateSnapshot> before{{a, ReadState::reading, 100.0, std::nullopt, false},
                                                {b, ReadState::read, 50.0, 80.0, true},
                                                {c, ReadState::unread, std::nullopt, std::nullopt, false}};
    for (const auto& s : before) write(s);

    // The ids 0 and -4 name no book and must not keep the three real ones from changing.
    readState->applyUndoably(Command::markRead, {a, b, c, 0, -4});
    ASSERT_EQ(ownStack.count(), 1);
    EXPECT_EQ(ownStack.undoText(), "Mark as Read");
    ownStack.undo();  // the change has not run yet
    EXPECT_EQ(state(a), before[0]) << "nothing written yet";
    // The change and its undo are both still queued here and run in this one call; together they
    // must leave no trace.
    settle();
    for (const auto& s : before) EXPECT_EQ(state(s.bookID), s);

    // Redo applies it afresh; Undo after it has landed restores again.
    ownStack.redo();
    settle();
    EXPECT_EQ(state(a).state, ReadState::read);
    EXPECT_TRUE(state(c).byHand);
    ownStack.undo();
    settle();
    for (const auto& s : before) EXPECT_EQ(state(s.bookID), s);
}

TEST_F(BookReadStateTest, EachCommandIsOneStepNamedByItsTitle) {
    const auto a = apptest::addBook(*engine, "A");
    // The rows run in order on one book, so the last one finds the state read and the mark left by
    // the row before it.
    const struct {
        Command command;
        const char* name;
        ReadState after;
    } cases[] = {
        {Command::markReading, "Mark as Reading", ReadState::reading},
        {Command::markUnread, "Mark as Unread", ReadState::unread},
        {Command::markRead, "Mark as Read", ReadState::read},
        {Command::followDevices, "Let Devices Decide", ReadState::read},  // no progress: the state stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int count = ownStack.count();
        readState->applyUndoably(c.command, {a});
        settle();
        EXPECT_EQ(ownStack.count(), count + 1);
        EXPECT_EQ(ownStack.undoText(), c.name);
        EXPECT_EQ(state(a).state, c.after);
    }
    EXPECT_FALSE(state(a).byHand) << "Let Devices Decide clears the mark";

    // Nothing to act on, another command or no undo stack: no step.
    readState->applyUndoably(Command::markRead, {0, -1});
    readState->applyUndoably(Command::deleteBooks, {a});
    stack = nullptr;
    readState->applyUndoably(Command::markUnread, {a});
    settle();
    // Four steps come from the loop; the three calls above add none.
    EXPECT_EQ(ownStack.count(), 4);
    EXPECT_EQ(state(a).state, ReadState::unread) << "without a stack the change still runs";
}

TEST_F(BookReadStateTest, APartlyFailedChangeIsUndoneExactly) {
    std::vector<std::int64_t> ids;
    // More books than one slice holds: indexes 0 to 249 are written together, the rest in a later
    // slice.
    for (int i = 0; i < 300; ++i) ids.push_back(apptest::addBook(*engine, "Book " + std::to_string(i)));
    // Refuses only the value 2 for the book at index 260, so the second slice fails while the
    // undo, which writes another value, can pass.
    sql(fmt::format("CREATE TRIGGER \"failing\" BEFORE UPDATE OF \"readState\" ON \"books\" WHEN new.\"id\" = {} AND "
                    "new.\"readState\" = 2 BEGIN SELECT RAISE(ABORT, 'refused'); END",
                    ids[260]));
    readState->applyUndoably(Command::markRead, ids);
    settle();
    EXPECT_EQ(state(ids[249]).state, ReadState::read) << "the first slice committed";
    // Index 250 comes before the refused book but shares its slice, so it is rolled back too.
    EXPECT_EQ(state(ids[250]).state, ReadState::unread);
    ASSERT_EQ(ownStack.count(), 1);
    ownStack.undo();
    settle();
    for (const auto id : {ids[0], ids[249]}) {
        EXPECT_EQ(state(id).state, ReadState::unread);
        EXPECT_FALSE(state(id).byHand);
        EXPECT_FALSE(state(id).startedAt);
    }

    // Failing before anything is written leaves no step.
    sql("DROP TRIGGER \"failing\"");
    // Without the condition on the value, every state change of the first book is refused, and
    // with it the single slice of this call.
    sql(fmt::format("CREATE TRIGGER \"failing\" BEFORE UPDATE OF \"readState\" ON \"books\" "
                    "WHEN new.\"id\" = {} BEGIN SELECT RAISE(ABORT, 'refused'); END",
                    ids[0]));
    const int index = ownStack.index();
    readState->applyUndoably(Command::markReading, {ids[0], ids[1]});
    settle();
    EXPECT_EQ(ownStack.index(), index);
    // The undo above left index 0 and count 1. Pushing the new step discards the one that could be
    // redone, and removing the failed step then leaves 0 and 0.
    EXPECT_EQ(ownStack.count(), index) << "the failed step left the stack";
    EXPECT_EQ(state(ids[1]).state, ReadState::unread);
}

TEST_F(BookReadStateTest, LetDevicesDecideUsesTheThreshold) {
    const auto a = apptest::addBook(*engine, "A");
    write({a, ReadState::unread, std::nullopt, std::nullopt, true});
    sql(fmt::format("INSERT INTO \"readingProgress\" (\"bookID\", \"personID\", \"fraction\", \"readAt\", \"deviceName\") "
                    "SELECT {}, \"id\", 0.85, 500, 'Kindle' FROM \"people\" WHERE \"isSelf\"",
                    a));
    // The setting is a percentage and the progress a fraction: 0.85 is 85, which reaches 80, so
    // the book counts as read. The wait makes sure the value is stored before the command needs
    // it.
    ASSERT_TRUE(engine->settings()->set(tomery::catalog::SettingKeys::readThreshold(), 80.0).wait());
    readState->applyUndoably(Command::followDevices, {a});
    settle();
    EXPECT_EQ(state(a).state, ReadState::read);
    ownStack.undo();
    settle();
    EXPECT_EQ(state(a), (ReadStateSnapshot{a, ReadState::unread, std::nullopt, std::nullopt, true}));

    // Without the setting: 90.
    sql("DELETE FROM \"settings\" WHERE \"key\" = 'readThreshold'");
    readState->applyUndoably(Command::followDevices, {a});
    settle();
    EXPECT_EQ(state(a).state, ReadState::reading) << "85% is under 90%";
}

}  // namespace
