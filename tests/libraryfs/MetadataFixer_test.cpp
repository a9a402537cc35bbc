// The AI metadata fixer with a canned agent, on an engine over a temporary data directory whose books were added
// through the front door.
#include "Catalog/Records/JobState.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "ImportBooks.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "LibraryFS/Import/FakeAgent.hpp"
#include "LibraryFS/Import/MetadataFixer.hpp"

#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

using namespace tomery::catalog;
using namespace tomery::libraryfs;
using tomery::metadata::BookAuthor;
using tomery::metadata::BookMetadata;
using importtest::epub;
using importtest::put;
using Mode = MetadataFixer::Mode;
namespace fs = std::filesystem;

namespace {

// Answers by the title in the prompt; counts the calls in flight.
struct CannedAgent : StructuredAgent {
    using Answer = std::function<std::expected<AgentReply, AgentFailure>(const std::string& prompt)>;
    // Held in run while byTitle, prompts and onCall are used, since the fixer calls run from
    // several threads at once. Tests fill byTitle without it, before they start a run.
    std::mutex mutex;
    std::map<std::string, Answer> byTitle;
    std::vector<std::string> prompts;
    std::function<void()> onCall;
    // The second counter is the high-water mark of the first; both are atomic because they are
    // updated outside the lock.
    std::atomic<int> inFlight{0}, mostInFlight{0};

    // Picks the reply by the book title it reads out of the prompt, so it depends on the prompt
    // holding a line that starts with "Title: ". The system text, the schema and the stop token
    // are ignored.
    std::expected<AgentReply, AgentFailure> run(const std::string&, const std::string& prompt, const std::string&,
                                                std::stop_token) override {
        const int now = ++inFlight;
        // Raises the high-water mark to now. When another thread changes the mark first, the
        // failed exchange reloads most, and the loop goes on only while now is still the larger.
        for (int most = mostInFlight; now > most && !mostInFlight.compare_exchange_weak(most, now);) {}
        // Keeps each call open long enough for the others of its batch to overlap with it; without
        // the wait a call could end before the next begins and mostInFlight would stay too low.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Answer answer;
        {
            std::lock_guard lock(mutex);
            prompts.push_back(prompt);
            // Called under the lock, so a test's callback may append to a plain vector without a
            // lock of its own.
            if (onCall) onCall();
            // The 8 is the length of the searched text, newline and trailing space included. From
            // "\nTitle: Alpha\n" the key becomes "Alpha", and it has to equal a key of byTitle
            // exactly.
            const auto start = prompt.find("\nTitle: ") + 8;
            const auto found = byTitle.find(prompt.substr(start, prompt.find('\n', start) - start));
            // Copies the function out, so that it can be called after the lock is released. A
            // title nobody registered leaves it empty.
            answer = found == byTitle.end() ? Answer{} : found->second;
        }
        --inFlight;
        // The reply for a title without a canned answer: not identified, at no cost. Several tests
        // lean on it for books that should simply be left alone.
        if (!answer) return AgentReply{R"({"identified":false,"confidence":0,"reasoning":"?"})", 0};
        return answer(prompt);
    }
};

// Builds an answer that gives the same JSON and cost for any prompt. The lambda owns its JSON, so
// it may outlive the caller's string.
std::function<std::expected<AgentReply, AgentFailure>(const std::string&)> answering(std::string json,
                                                                                     double cost = 0.01) {
    return [json = std::move(json), cost](const std::string&) -> std::expected<AgentReply, AgentFailure> {
        return AgentReply{json, cost};
    };
}

// Gives each test its own temporary directory, canned agent and open engine. A test usually adds
// books, registers answers under their titles, runs the fixer, then reads the outcome from the
// database or through the engine's stores.
class MetadataFixerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Engine::Setup s;
        s.folder = dir / "data";
        // The engine and the fixture share this one agent, so answers registered after the engine
        // has opened still reach the fixer.
        s.agent = agent;
        auto opened = Engine::open(s);
        ASSERT_TRUE(opened) << opened.error().description();
        engine.emplace(std::move(*opened));
        // Books are added in the tests only after this setting is stored; wait makes SetUp hold
        // until the write has reported its result.
        ASSERT_TRUE(engine->settings()->set(SettingKeys::libraryLocation(), (dir / "Library").string()).wait());
    }
    void TearDown() override {
        // The engine is empty when opening it failed in SetUp, because GoogleTest calls TearDown
        // even then.
        if (engine) engine->stop();
    }
    // Adds an EPUB with the title and author through the front door; its book id.
    std::int64_t book(const std::string& title, const std::string& author = "Ann Author") {
        // The title names the file and is also what the id is looked up by, so titles within one
        // test have to differ.
        const fs::path file = put(dir / "in" / (title + ".epub"), epub(title, author, title + " text"));
        // The lookup below runs straight away, so it relies on the book being stored by the time
        // add returns.
        engine->adder()->add({file});
        return count("SELECT \"id\" FROM \"books\" WHERE \"title\" = ?", {title});
    }
    // Returns the integer the query yields, which need not be a count: the tests read ids, states
    // and progress with it too.
    std::int64_t count(const std::string& sql, const Arguments& args = {}) {
        return importtest::count(*engine->database(), sql, args);
    }
    std::string text(const std::string& sql, const Arguments& args = {}) {
        return importtest::text(*engine->database(), sql, args);
    }
    // Reads the book afresh on every call, so a test sees changes made since the last one. The
    // book must exist, as the result is dereferenced unchecked.
    BookMetadata details(std::int64_t id) { return engine->books()->book(id).value()->metadata(); }
    // Ids grow, so the largest belongs to the newest fix. After a run over several books this
    // finds just one of their fixes; such tests query by book id instead.
    std::int64_t lastFix() { return count("SELECT max(\"id\") FROM \"bookFixes\""); }
    // The detail of the newest fixer job, which is its summary or, after a failed run, the error
    // text. A job without a detail reads as an empty string.
    std::string fixJob() {
        return text("SELECT coalesce(\"detail\", '') FROM \"jobs\" WHERE \"title\" = 'Fixing metadata with AI' "
                    "ORDER BY \"id\" DESC");
    }
    // Registers the reply for the book with exactly this title, replacing an earlier one. It has
    // to be called before the run that should get it.
    void answer(const std::string& title, const std::string& json, double cost = 0.01) {
        agent->byTitle[title] = answering(json, cost);
    }

    testsupport::TempDir dir;
    std::shared_ptr<CannedAgent> agent = std::make_shared<CannedAgent>();
    // Optional because it can only be filled once SetUp has opened it. Being declared last it is
    // destroyed first, before the directory that holds its files.
    std::optional<Engine> engine;
};

// Nine books make batches of four, four and one. The completed count moves on only after a whole
// batch, so the calls of the first batch read 0, those of the second 4 and the last one 8.
TEST_F(MetadataFixerTest, NineBooksRunFourAtATimeWithProgressPerBatch) {
    std::vector<std::int64_t> ids;
    for (int i = 1; i <= 9; ++i) ids.push_back(book("Book " + std::to_string(i)));
    std::vector<std::int64_t> progressSeen;
    agent->onCall = [&] {
        // Reads the job's progress from inside the agent call, that is, while the batch is still
        // running.
        progressSeen.push_back(count("SELECT \"completed\" FROM \"jobs\" WHERE \"title\" = 'Fixing metadata with AI'"));
    };
    engine->fixer()->fix({ids, Mode::review, 80});
    // Calls within a batch come in any order; sorting keeps the comparison independent of it.
    std::sort(progressSeen.begin(), progressSeen.end());
    EXPECT_EQ(progressSeen, (std::vector<std::int64_t>{0, 0, 0, 0, 4, 4, 4, 4, 8}));
    EXPECT_EQ(count("SELECT \"completed\" FROM \"jobs\" WHERE \"title\" = 'Fixing metadata with AI'"), 9);
    EXPECT_EQ(agent->mostInFlight.load(), 4);
    // No answer was registered, so each book got the unidentified reply and its fix is stored as
    // left alone, which is state 2.
    EXPECT_EQ(count("SELECT count(*) FROM \"bookFixes\" WHERE \"state\" = 2"), 9);

    // An empty request starts no job.
    engine->fixer()->fix({{}, Mode::review, 80});
    EXPECT_EQ(count("SELECT count(*) FROM \"jobs\" WHERE \"title\" = 'Fixing metadata with AI'"), 1);
}

TEST_F(MetadataFixerTest, EachAnswerBecomesOneFixRecord) {
    // The summaries checked below hold English number formats such as $0.0412. ICU's default
    // locale belongs to the whole process, so it is set for this test and put back at its end.
    const icu::Locale before = icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    struct Case {
        const char* title;
        Mode mode;
        std::string json;
        FixState state;
        std::int64_t confidence;
        bool changed;  // the book's title is now "New"
    };
    // The spaces around the title are deliberate: the checks expect plain "New", so they also
    // prove that the proposal is trimmed.
    const std::string newTitle = R"("title":"  New  ","reasoning":"r")";
    // All cases run with a threshold of 70. In automatic mode 70 is applied and 69 is left alone,
    // and an unidentified book is left alone even at 99. Review mode proposes at any confidence.
    // Confidences are clamped to 0 to 100, so 140 is kept as 100 and -5 as 0. "Same Work" equals
    // the current details once trimmed, which makes it unchanged.
    const std::vector<Case> cases = {
        {"Unknown Work", Mode::automatic, R"({"identified":false,"confidence":99,)" + newTitle + "}",
         FixState::leftAlone, 99, false},
        {"Same Work", Mode::automatic, R"({"identified":true,"confidence":99,"title":" Same Work\n","reasoning":"r",
           "authors":["Ann Author"],"tags":null})",
         FixState::unchanged, 99, false},
        {"Review Work", Mode::review, R"({"identified":true,"confidence":10,)" + newTitle + "}", FixState::proposed, 10,
         false},
        {"At Threshold", Mode::automatic, R"({"identified":true,"confidence":70,)" + newTitle + "}", FixState::applied,
         70, true},
        {"Below Threshold", Mode::automatic, R"({"identified":true,"confidence":69,)" + newTitle + "}",
         FixState::leftAlone, 69, false},
        {"Sure Work", Mode::automatic, R"({"identified":true,"confidence":140,)" + newTitle + "}", FixState::applied,
         100, true},
        {"Unsure Work", Mode::review, R"({"identified":true,"confidence":-5,)" + newTitle + "}", FixState::proposed, 0,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const auto id = book(c.title);
        answer(c.title, c.json);
        engine->fixer()->fix({{id}, c.mode, 70});
        // The first value unwraps the database result, the second the fix itself, which might not
        // exist.
        const auto fix = engine->fixes()->fix(lastFix()).value().value();
        EXPECT_EQ(fix.bookID, id);
        EXPECT_EQ(fix.bookTitle, c.title);
        EXPECT_EQ(fix.state, c.state);
        EXPECT_EQ(fix.confidence, c.confidence);
        EXPECT_EQ(fix.threshold, 70);
        EXPECT_EQ(fix.reasoning, "r");
        EXPECT_FALSE(fix.note);  // the EPUB's text was read
        // The fix keeps the details as they were before it, even where the book's title has since
        // been changed.
        EXPECT_EQ(BookMetadata::fromJSONText(*fix.previousJSON).value().title, c.title);
        // The unchanged case never proposes "New", so the proposal's title is checked for the
        // other states only.
        if (c.state != FixState::unchanged)
            EXPECT_EQ(BookMetadata::fromJSONText(*fix.proposedJSON).value().title, "New");
        EXPECT_EQ(details(id).title, c.changed ? "New" : c.title);
    }
    // A tally over several outcomes, with its cost.
    const auto a = book("Alpha"), b = book("Beta"), g = book("Gamma");
    answer("Alpha", R"({"identified":true,"confidence":90,"title":"Alpha Two","reasoning":"r"})", 0.02);
    answer("Beta", R"({"identified":true,"confidence":90,"reasoning":"r"})", 0.0112);
    answer("Gamma", R"({"identified":true,"confidence":90,"title":"Gamma Two","reasoning":"r"})", 0.01);
    engine->fixer()->fix({{a, b, g}, Mode::automatic, 80});
    EXPECT_EQ(fixJob(), "AI Fixes: 2 fixed, 1 already right ($0.0412)");
    // Counts of zero are left out of the summary, and with nothing but zeros it says there was
    // nothing to do. The cost shows at least two decimals and more when it has them.
    EXPECT_EQ((MetadataFixer::Tally{3, 1, 0, 2, 0, 0.0412}.summary()), "AI Fixes: 3 fixed, 1 to review, 2 already right ($0.0412)");
    EXPECT_EQ(MetadataFixer::Tally{}.summary(), "AI Fixes: nothing to do ($0.00)");
    // Other tests in the same process would otherwise run under the locale set above.
    icu::Locale::setDefault(before, status);
}

TEST_F(MetadataFixerTest, AThresholdOutsideFiftyToAHundredIsClamped) {
    struct Case {
        const char* title;
        std::int64_t threshold;  // asked for
        std::int64_t confidence;
        std::int64_t recorded;  // the threshold the fix keeps
        FixState state;
    };
    // The threshold is clamped before it is compared. Asked for 30, the run uses 50, so a
    // confidence of 40 is left alone although it is above 30. Asked for 130, it uses 100, which
    // 100 still meets and 99 does not.
    const std::vector<Case> cases = {
        {"Low Bar", 30, 40, 50, FixState::leftAlone},
        {"At Low Bar", -10, 50, 50, FixState::applied},
        {"High Bar", 130, 100, 100, FixState::applied},
        {"Above High Bar", 130, 99, 100, FixState::leftAlone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const auto id = book(c.title);
        answer(c.title, R"({"identified":true,"confidence":)" + std::to_string(c.confidence) +
                            R"(,"title":"Other","reasoning":"r"})");
        engine->fixer()->fix({{id}, Mode::automatic, c.threshold});
        const auto fix = engine->fixes()->fix(lastFix()).value().value();
        EXPECT_EQ(fix.bookID, id);
        EXPECT_EQ(fix.threshold, c.recorded);
        EXPECT_EQ(fix.state, c.state);
    }
}

TEST_F(MetadataFixerTest, FailuresOfOneBookAndOfTheRun) {
    // An answer that can't be decoded, and an answer the program failed to give: failed fixes, the run goes on.
    const auto bad = book("Bad Answer"), refused = book("Refused"), fine = book("Fine");
    // The JSON is well formed but lacks the required reasoning, so decoding fails and the fix's
    // note names the missing field.
    answer("Bad Answer", R"({"identified":true,"confidence":50})");
    agent->byTitle["Refused"] = [](const std::string&) -> std::expected<AgentReply, AgentFailure> {
        return std::unexpected(AgentFailure::failure("Credit balance is too low"));
    };
    engine->fixer()->fix({{bad, refused, fine}, Mode::review, 80});
    // State 5 is a failed fix. It is recorded like any other outcome, with the cause in its note.
    EXPECT_EQ(count("SELECT \"state\" FROM \"bookFixes\" WHERE \"bookID\" = ?", {bad}), 5);
    EXPECT_EQ(text("SELECT \"note\" FROM \"bookFixes\" WHERE \"bookID\" = ?", {bad}), "The answer has no “reasoning”.");
    EXPECT_EQ(text("SELECT \"note\" FROM \"bookFixes\" WHERE \"bookID\" = ?", {refused}), "Credit balance is too low");
    // This book has no canned answer, so it is left alone; its record shows that the two failures
    // before it didn't end the run.
    EXPECT_EQ(count("SELECT \"state\" FROM \"bookFixes\" WHERE \"bookID\" = ?", {fine}), 2);
    // Compared only up to the bracket, so the check doesn't depend on the cost.
    EXPECT_TRUE(fixJob().starts_with("AI Fixes: 1 left alone, 2 failed (")) << fixJob();

    // A deleted book is skipped and counted nowhere.
    const auto deleted = book("Deleted");
    ASSERT_TRUE(engine->books()->markDeleted({deleted}, 5));
    // Unlike an empty request, this one does start a job: the newest job now says there was
    // nothing to do.
    engine->fixer()->fix({{deleted}, Mode::review, 80});
    EXPECT_EQ(count("SELECT count(*) FROM \"bookFixes\" WHERE \"bookID\" = ?", {deleted}), 0);
    EXPECT_TRUE(fixJob().starts_with("AI Fixes: nothing to do (")) << fixJob();

    // No program: the run ends at the first book that asks, the job fails with the text; earlier fixes stay.
    const auto before = count("SELECT count(*) FROM \"bookFixes\"");
    std::vector<std::int64_t> many;
    for (int i = 0; i < 6; ++i) many.push_back(book("Many " + std::to_string(i)));
    // The first four books fill the first batch and get the unidentified reply. The last two make
    // up the second batch and both find no program, so neither gets a record and the count below
    // grows by 4, not 6.
    for (int i = 4; i < 6; ++i)
        agent->byTitle["Many " + std::to_string(i)] = [](const std::string&) -> std::expected<AgentReply, AgentFailure> {
            return std::unexpected(AgentFailure{AgentFailure::Kind::notInstalled, {}});
        };
    engine->fixer()->fix({many, Mode::review, 80});
    // This failure carries no text of its own; the message comes from its kind and replaces the
    // summary in the job's detail.
    EXPECT_EQ(fixJob(), "Claude Code isn’t installed, so there’s nothing to ask. Install it and sign in, then try again.");
    EXPECT_EQ(count("SELECT \"state\" FROM \"jobs\" WHERE \"title\" = 'Fixing metadata with AI' ORDER BY \"id\" DESC"),
              static_cast<std::int64_t>(JobState::failed));
    EXPECT_EQ(count("SELECT count(*) FROM \"bookFixes\""), before + 4);

    // An engine without an agent has one that is not installed.
    Engine::Setup s;
    // A folder of its own, because the fixture's engine still has the other one open.
    s.folder = dir / "other";
    auto bare = Engine::open(s);
    ASSERT_TRUE(bare);
    bare->stop();
}

TEST_F(MetadataFixerTest, ApplyKeepsWhatIsAskedAndUndoPutsBackOnlyWhatTheFixChanged) {
    const auto id = book("Old Title", "Ann Author");
    // The callback receives the stored book and returns the details to write, so an edit starts
    // from what is there now.
    ASSERT_TRUE(engine->books()->updateDetails(id, [](const Book& b) -> std::expected<std::optional<BookMetadata>, DatabaseError> {
        auto d = b.metadata();
        // A sort name that can't be derived from the name, so the test can tell whether undo
        // restores the stored one.
        d.authors = {BookAuthor("Ann Author", "Author, Ann (custom)")};
        d.publisher = "Old House";
        return d;
    }));
    answer("Old Title", R"({"identified":true,"confidence":90,"reasoning":"r","title":"New Title",
        "authors":["Bea Writer"],"publisher":"New House","tags":["Fantasy"]})");
    engine->fixer()->fix({{id}, Mode::review, 80});
    const auto fix = lastFix();

    // Keeping the title: everything else of the proposal.
    ASSERT_TRUE(engine->fixer()->apply(fix, {BookField::title}));
    EXPECT_EQ(details(id).title, "Old Title");
    EXPECT_EQ(details(id).publisher, "New House");
    EXPECT_EQ(details(id).authors.front().name, "Bea Writer");
    // State 1 is applied: a partly accepted fix counts as applied too.
    EXPECT_EQ(count("SELECT \"state\" FROM \"bookFixes\" WHERE \"id\" = ?", {fix}), 1);

    // A hand edit after the fix survives the undo; the rest comes back, sort names too.
    ASSERT_TRUE(engine->books()->updateDetails(id, [](const Book& b) -> std::expected<std::optional<BookMetadata>, DatabaseError> {
        auto d = b.metadata();
        // The publisher no longer holds the "New House" the fix wrote, which is how undo can tell
        // that it was edited since and must be left alone.
        d.publisher = "Hand Edit House";
        return d;
    }));
    ASSERT_TRUE(engine->fixer()->undo(fix));
    const auto undone = details(id);
    EXPECT_EQ(undone.title, "Old Title");
    EXPECT_EQ(undone.publisher, "Hand Edit House");
    EXPECT_EQ(undone.authors, (std::vector<BookAuthor>{BookAuthor("Ann Author", "Author, Ann (custom)")}));
    EXPECT_EQ(undone.authors.front().sortName, "Author, Ann (custom)");
    // The book had no tags before the fix, so undoing it removes "Fantasy" again.
    EXPECT_TRUE(undone.tags.empty());
    // State 4 is undone.
    EXPECT_EQ(count("SELECT \"state\" FROM \"bookFixes\" WHERE \"id\" = ?", {fix}), 4);

    // A book in Recently Deleted refuses the decision and the fix keeps its state.
    ASSERT_TRUE(engine->books()->markDeleted({id}, 5));
    // The fix is already undone, and for a book that isn't deleted another undo would succeed and
    // do nothing. The refusal therefore comes from the book being deleted, not from the state of
    // the fix.
    auto refused = engine->fixer()->undo(fix);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "This book is in Recently Deleted. Put it back to change its details.");
    EXPECT_EQ(count("SELECT \"state\" FROM \"bookFixes\" WHERE \"id\" = ?", {fix}), 4);
    EXPECT_TRUE(engine->fixer()->apply(9999, {}));  // no such fix: nothing happens
}

namespace {

// A fix recorded by hand for the book: its title "Old" becomes "New", its author "Ann" becomes "Bea".
std::int64_t recordFix(Engine& engine, std::int64_t bookID, FixState state) {
    // Taken from the book as it stands now, so a test has to give the book its old title before
    // calling this.
    const BookMetadata before = engine.books()->book(bookID).value()->metadata();
    // Starting from a copy leaves title and authors as the only fields that can differ, and so the
    // only ones the fix changes.
    BookMetadata after = before;
    after.title = "New";
    after.authors = {BookAuthor("Bea Writer")};
    // Stores the state just as given without touching the book. For an applied fix the caller has
    // to put the new title into the book itself.
    EXPECT_TRUE(engine.fixes()->record({bookID, "Old", state, 90, 80, "r", std::nullopt, after, before}));
    // The largest id is the fix just recorded, provided nothing else records one in between.
    return importtest::count(*engine.database(), "SELECT max(\"id\") FROM \"bookFixes\"");
}

}  // namespace

// Plays every row of the table against the same book with a fresh fix. A decision that its state
// doesn't allow is no error: it reports success and leaves both the fix and the book alone.
TEST_F(MetadataFixerTest, EachDecisionActsOnlyFromTheStatesThatAllowIt) {
    const auto id = book("Old", "Ann Author");
    enum class Decision { accept, turnDown, undo };
    struct Case {
        FixState from;
        Decision decision;
        FixState to;
        bool changesBook;
    };
    // In this table accepting works from proposed and left alone, turning down only from proposed,
    // and undo only from applied. The remaining rows must end in the state they began in.
    const std::vector<Case> cases = {
        {FixState::proposed, Decision::accept, FixState::applied, true},
        {FixState::leftAlone, Decision::accept, FixState::applied, true},
        {FixState::applied, Decision::accept, FixState::applied, false},
        {FixState::rejected, Decision::accept, FixState::rejected, false},
        {FixState::undone, Decision::accept, FixState::undone, false},
        {FixState::failed, Decision::accept, FixState::failed, false},
        {FixState::unchanged, Decision::accept, FixState::unchanged, false},
        {FixState::proposed, Decision::turnDown, FixState::rejected, false},
        {FixState::leftAlone, Decision::turnDown, FixState::leftAlone, false},
        {FixState::applied, Decision::turnDown, FixState::applied, false},
        {FixState::undone, Decision::turnDown, FixState::undone, false},
        {FixState::applied, Decision::undo, FixState::undone, true},
        {FixState::proposed, Decision::undo, FixState::proposed, false},
        {FixState::rejected, Decision::undo, FixState::rejected, false},
        {FixState::undone, Decision::undo, FixState::undone, false},
    };
    // A failed ASSERT_TRUE returns from the lambda only, not from the test, and needs the lambda
    // to return void.
    const auto setTitle = [&](const std::string& title) {
        ASSERT_TRUE(engine->books()->updateDetails(
            id, [&](const Book& b) -> std::expected<std::optional<BookMetadata>, DatabaseError> {
                auto d = b.metadata();
                d.title = title;
                return d;
            }));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << static_cast<int>(c.from) << ", decision "
                                        << static_cast<int>(c.decision));
        // An earlier row may have left "New" in the book. The title must be "Old" before the fix
        // is recorded, since the fix takes its previous details from the book.
        setTitle("Old");
        const auto fix = recordFix(*engine, id, c.from);
        // An applied fix's book holds the fix's title, so undo has something to put back.
        const std::string before = c.from == FixState::applied ? "New" : "Old";
        setTitle(before);
        std::expected<void, std::string> done;
        switch (c.decision) {
            case Decision::accept: done = engine->fixer()->apply(fix, {}); break;
            // Called with the fix id alone, setState turns the fix down: proposed becomes
            // rejected.
            case Decision::turnDown: done = engine->fixer()->setState(fix); break;
            case Decision::undo: done = engine->fixer()->undo(fix); break;
        }
        EXPECT_TRUE(done);
        EXPECT_EQ(engine->fixes()->fix(fix).value()->state, c.to);
        // Without a change the title stays at what it was before the decision. Otherwise undo goes
        // from "New" back to "Old", and accepting goes from "Old" to "New".
        const std::string after = !c.changesBook ? before : c.decision == Decision::undo ? "Old" : "New";
        EXPECT_EQ(details(id).title, after);
    }
}

TEST_F(MetadataFixerTest, AcceptingWithEveryChangedFieldTurnedDownTurnsTheFixDown) {
    const auto id = book("Old", "Ann Author");
    const auto original = details(id);
    const auto fix = recordFix(*engine, id, FixState::proposed);
    // Fields the fix doesn't change may be in the set too.
    ASSERT_TRUE(engine->fixer()->apply(fix, {BookField::title, BookField::authors, BookField::tags}));
    EXPECT_EQ(engine->fixes()->fix(fix).value()->state, FixState::rejected);
    EXPECT_EQ(details(id), original);

    // One changed field left ticked is applied alone.
    const auto second = recordFix(*engine, id, FixState::proposed);
    ASSERT_TRUE(engine->fixer()->apply(second, {BookField::authors}));
    EXPECT_EQ(engine->fixes()->fix(second).value()->state, FixState::applied);
    EXPECT_EQ(details(id).title, "New");
    EXPECT_EQ(details(id).authors, original.authors);
}

TEST_F(MetadataFixerTest, AcceptingChangesOnlyTheFieldsTheFixChangesSoLaterEditsOfTheOthersStay) {
    const auto id = book("Old", "Ann Author");
    // Both states from which a fix can be accepted have to behave alike.
    for (const auto state : {FixState::proposed, FixState::leftAlone}) {
        SCOPED_TRACE(static_cast<int>(state));
        ASSERT_TRUE(engine->books()->updateDetails(
            id, [&](const Book& b) -> std::expected<std::optional<BookMetadata>, DatabaseError> {
                // Puts back title and publisher, because the first round leaves "New" and "Hand
                // House" in the book.
                auto d = b.metadata();
                d.title = "Old";
                d.publisher = "Old House";
                return d;
            }));
        const auto fix = recordFix(*engine, id, state);
        // Edited by hand while the fix waits: the fix doesn't touch the publisher.
        ASSERT_TRUE(engine->books()->updateDetails(
            id, [&](const Book& b) -> std::expected<std::optional<BookMetadata>, DatabaseError> {
                auto d = b.metadata();
                // Both the previous and the proposed details of the fix hold "Old House". Writing
                // the proposal back as a whole would lose this edit; only fields that differ
                // between the two may be written.
                d.publisher = "Hand House";
                return d;
            }));
        ASSERT_TRUE(engine->fixer()->apply(fix, {}));
        EXPECT_EQ(engine->fixes()->fix(fix).value()->state, FixState::applied);
        EXPECT_EQ(details(id).title, "New");
        EXPECT_EQ(details(id).authors.front().name, "Bea Writer");
        EXPECT_EQ(details(id).publisher, "Hand House");
    }
}

// Accepting and turning down the same fix at once must have one winner. The later decision finds
// the fix no longer proposed, does nothing and still reports success, so both threads expect true.
TEST_F(MetadataFixerTest, RacingDecisionsOnOneFixLeaveTheBookAndTheStateAgreeing) {
    const auto id = book("Old", "Ann Author");
    // Which thread comes first is up to the scheduler; repeated rounds give both orders a chance.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(engine->books()->updateDetails(
            id, [&](const Book& b) -> std::expected<std::optional<BookMetadata>, DatabaseError> {
                auto d = b.metadata();
                // A round won by accept leaves "New" behind, and the next one needs "Old" to start
                // from.
                d.title = "Old";
                return d;
            }));
        const auto fix = recordFix(*engine, id, FixState::proposed);
        std::thread accept([&] { EXPECT_TRUE(engine->fixer()->apply(fix, {})); });
        std::thread turnDown([&] { EXPECT_TRUE(engine->fixer()->setState(fix)); });
        // Both threads must have finished before the state and the title are read, or the two
        // could come from different moments.
        accept.join();
        turnDown.join();
        const auto state = engine->fixes()->fix(fix).value()->state;
        ASSERT_TRUE(state == FixState::applied || state == FixState::rejected);
        // The state and the book must agree: an applied fix with the old title, or a rejected one
        // with the new title, would mean the two decisions had mixed.
        EXPECT_EQ(details(id).title, state == FixState::applied ? "New" : "Old");
    }
}

TEST_F(MetadataFixerTest, TheProposalFieldByField) {
    BookMetadata current;
    current.title = "Title";
    current.authors = {BookAuthor("Ann Author", "Author, Ann")};
    current.seriesName = "Saga";
    current.seriesIndex = 2;
    current.isbn = "111";
    current.asin = "B000000001";
    current.tags = {"Fantasy"};
    // Decodes an answer and lays it over the current details directly, with no agent or database
    // involved. The JSON must decode, as value is called unchecked.
    const auto propose = [&](const std::string& json) {
        return MetadataFixer::proposal(current, MetadataFixer::Answer::decode(json).value());
    };
    // The required fields without their braces, so each check can append the one field it is
    // about.
    const std::string base = R"("identified":true,"confidence":1,"reasoning":"")";
    // The word, the space and the hyphens are dropped while the final X stays, as an ISBN-10 may
    // end in X.
    EXPECT_EQ(propose("{" + base + R"(,"isbn":"ISBN 0-8044-2957-X"})").isbn, "080442957X");
    // A blank value counts as no answer and keeps "111". The next one, "ISBN", isn't blank but has
    // nothing left once cleaned, so it empties the field.
    EXPECT_EQ(propose("{" + base + R"(,"isbn":"   "})").isbn, "111");
    EXPECT_EQ(propose("{" + base + R"(,"isbn":"ISBN"})").isbn, "");
    // Tags are matched without regard to case, so "fantasy" ends up as the "Fantasy" the book
    // already has, and the blank tag is dropped.
    EXPECT_EQ(propose("{" + base + R"(,"tags":["fantasy","Adventure"," "]})").tags,
              (std::vector<std::string>{"Fantasy", "Adventure"}));
    // An author the book already has keeps the stored sort name, while a new one gets none. A list
    // with only blank names leaves the authors as they were.
    EXPECT_EQ(propose("{" + base + R"(,"authors":["Ann Author"]})").authors.front().sortName, "Author, Ann");
    EXPECT_FALSE(propose("{" + base + R"(,"authors":["Bea"]})").authors.front().sortName);
    EXPECT_EQ(propose("{" + base + R"(,"authors":[" "]})").authors, current.authors);
    // Series: an index without a name changes nothing; the same name keeps the index; another name clears it.
    const auto indexOnly = propose("{" + base + R"(,"series_index":5})");
    EXPECT_EQ(indexOnly.seriesName, "Saga");
    EXPECT_EQ(indexOnly.seriesIndex, 2);
    EXPECT_EQ(propose("{" + base + R"(,"series_name":"Saga"})").seriesIndex, 2);
    EXPECT_FALSE(propose("{" + base + R"(,"series_name":"Other"})").seriesIndex);
    EXPECT_EQ(propose("{" + base + R"(,"series_name":"Other","series_index":1})").seriesIndex, 1);
    // A field the answer doesn't mention keeps its current value.
    EXPECT_EQ(propose("{" + base + "}").asin, "B000000001");

    // Decoding: wrong types and whole numbers.
    for (const char* bad : {R"({"identified":"yes","confidence":1,"reasoning":""})",
                            R"({"identified":true,"confidence":1.5,"reasoning":""})",
                            R"({"identified":true,"confidence":1,"reasoning":"","tags":"x"})",
                            R"({"identified":true,"confidence":1})", "[]"})
        EXPECT_FALSE(MetadataFixer::Answer::decode(bad)) << bad;
    // A number written 80.0 is whole and accepted, whereas 1.5 above is refused. A null title is
    // allowed and decodes like a missing one.
    EXPECT_EQ(MetadataFixer::Answer::decode(R"({"identified":true,"confidence":80.0,"reasoning":"","title":null})")
                  .value()
                  .confidence,
              80);
}

TEST_F(MetadataFixerTest, ThePromptCarriesTheBooksTextOrSaysItHasNone) {
    // The Kindle file and the EPUB used below come from the sample files, so this stands before
    // anything that opens them.
    TOMERY_REQUIRE_FIXTURES();
    fs::create_directories(dir / "in");
    fs::copy_file(testsupport::sampleKindleFile("sample-ncx.mobi"), dir / "in" / "Kindle.mobi");
    engine->adder()->add({dir / "in" / "Kindle.mobi"});
    // The title comes from the sample file and isn't known here, so the book is found as the
    // newest one.
    const auto id = count("SELECT max(\"id\") FROM \"books\"");
    const std::string title = text("SELECT \"title\" FROM \"books\" WHERE \"id\" = ?", {id});
    engine->fixer()->fix({{id}, Mode::review, 80});
    // Guards the call to front below, which needs at least one prompt.
    ASSERT_EQ(agent->prompts.size(), 1u);
    const auto& prompt = agent->prompts.front();
    EXPECT_TRUE(prompt.starts_with("<current_details>\nFile name: ")) << prompt;
    // The same line format that CannedAgent searches for; changing it in the prompt would break
    // the lookup of the canned answers.
    EXPECT_NE(prompt.find("\nTitle: " + title + "\n"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("\nSeries: (none)\n"), std::string::npos) << prompt;
    EXPECT_TRUE(prompt.ends_with("</current_details>\n\n<book_text>\n(The text of this book isn't available.)\n</book_text>"))
        << prompt;
    // The note is set only because the text was missing; with a readable EPUB the fix has none.
    EXPECT_EQ(text("SELECT \"note\" FROM \"bookFixes\" WHERE \"bookID\" = ?", {id}),
              "The book’s text couldn’t be read, so this is from its details only.");

    // Text files and PDFs: the text file's first characters; an EPUB before both.
    testsupport::writeFile(dir / "t.txt", "plain words");
    // The second file doesn't exist, and the text still comes from the first.
    EXPECT_EQ(MetadataFixer::bookText({{"txt", (dir / "t.txt").string(), {}, {}},
                                       {"mobi", (dir / "none.mobi").string(), {}, {}}}),
              "plain words");
    // The EPUB is chosen although it is listed second, so the order depends on the format and not
    // on the position in the list.
    EXPECT_EQ(MetadataFixer::bookText({{"txt", (dir / "t.txt").string(), {}, {}},
                                       {"epub", testsupport::sampleBook("moby-dick.epub").string(), {}, {}}})
                  ->find("plain words"),
              std::string::npos);
    testsupport::writeFile(dir / "blank.pdf", importtest::pdf("No Text"));
    // A PDF without text gives no value, and with no other file to turn to bookText gives none
    // either.
    EXPECT_FALSE(MetadataFixer::pdfText(dir / "blank.pdf"));
    EXPECT_FALSE(MetadataFixer::bookText({{"pdf", (dir / "blank.pdf").string(), {}, {}}}));
}

TEST_F(MetadataFixerTest, TheFakeAgentProposesOnlyThePublisherAtNinetyFive) {
    // Called directly first: the fake gives an equal reply whatever the system text, prompt or
    // schema, which the second run checks.
    FakeAgent fake;
    const auto first = fake.run("system", "one prompt", "{}", {});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->output.size(), 90u);
    EXPECT_EQ(first->cost, 0);
    EXPECT_EQ(fake.run("", "another prompt", R"({"type":"object"})", {}), first);

    // An engine gets its agent when it is opened, so the fixture's engine is stopped and replaced
    // by one with the fake. It takes the same member because book and lastFix work on that one.
    engine->stop();
    engine.reset();
    Engine::Setup s;
    s.folder = dir / "fake";
    s.agent = std::make_shared<FakeAgent>();
    auto opened = Engine::open(s);
    ASSERT_TRUE(opened) << opened.error().description();
    engine.emplace(std::move(*opened));
    // The new data folder starts without the setting SetUp made, so it is needed again before a
    // book is added.
    ASSERT_TRUE(engine->settings()->set(SettingKeys::libraryLocation(), (dir / "Fake Library").string()).wait());
    const auto id = book("Some Work", "Bea Writer");
    engine->fixer()->fix({{id}, Mode::review, 80});
    const auto fix = engine->fixes()->fix(lastFix()).value().value();
    EXPECT_EQ(fix.state, FixState::proposed);
    EXPECT_EQ(fix.confidence, 95);
    EXPECT_EQ(fix.reasoning, "Walk test.");
    const auto before = BookMetadata::fromJSONText(*fix.previousJSON).value();
    auto proposed = BookMetadata::fromJSONText(*fix.proposedJSON).value();
    EXPECT_EQ(proposed.publisher, "Corrected Press");
    // Puts the old publisher into the proposal; if the two are equal after that, the publisher was
    // the only difference.
    proposed.publisher = before.publisher;
    EXPECT_EQ(proposed, before) << "nothing but the publisher changes";
}

}  // namespace
