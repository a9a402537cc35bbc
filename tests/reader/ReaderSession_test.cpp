// The reading session: opening, following messages, the delayed save on a fake clock, quitting, progress text.
#include "Tomery/ReaderSession/ReaderSession.hpp"
#include "Tomery/ReaderPage/ReaderPage.hpp"

#include "ReaderTestSupport.hpp"
#include "TestSupport.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QSignalSpy>

#include <QTest>

#include <gtest/gtest.h>

namespace {

using tomery::app::ReaderMessage;
using tomery::app::ReaderPage;
using tomery::app::ReaderProgress;
using tomery::app::ReaderSession;
using tomery::app::ReaderStyle;
using tomery::catalog::ReadingPosition;

// Builds sessions with a null page, so messages go straight into handle() and the results are read
// back from the engine's store. Two kinds of time are under the tests' control: the manual clock
// decides when a delayed save is due, and wallTime supplies the timestamp that is stored with a
// place.
class ReaderSessionTest : public readertest::ReaderTest {
protected:
    void SetUp() override {
        // The base fixture has to run first: it assigns environment as a whole, which would
        // overwrite a wall clock set before it, and it provides the engine and folder used below.
        ReaderTest::SetUp();
        environment.wallClock = [this] { return wallTime; };
        bookID = apptest::addBook(*engine, "Moby-Dick");
        // A copy of its own: the test program's catalog is shared, and a file belongs to one book.
        bookPath = (folder / "moby-dick.epub").string();
        std::filesystem::copy_file(testsupport::sampleBook("moby-dick.epub"), bookPath);
        // A saved place carries the path of the file it belongs to, so the book must point at the
        // same bookPath that the tests compare with.
        ASSERT_TRUE(engine->books()->relocate(bookID, {tomery::catalog::BookFileInfo{"epub", bookPath, {}, {}}}));
    }
    std::unique_ptr<ReaderSession> session() {
        return std::make_unique<ReaderSession>(bookID, "Moby-Dick",
                                               tomery::libraryfs::ReaderFiles::Readable{bookPath, "epub"}, nullptr,
                                               environment, [this](const QUrl& url) { opened.push_back(url); });
    }
    static ReaderMessage move(std::string cfi, double fraction, std::optional<std::string> chapter = "One") {
        return ReaderMessage{ReaderMessage::Relocated{std::move(cfi), fraction, std::move(chapter), "c1.xhtml", 3, std::nullopt}};
    }
    // position() wraps an optional in an outer result. The dereference takes off the outer layer
    // and expects the read to have succeeded; what is left is empty when the book has no stored
    // place.
    std::optional<ReadingPosition> saved() { return *engine->reading()->position(bookID); }
    // Lets the workers store and the answers come back.
    void settle() { QTest::qWait(150); }

    std::int64_t bookID = 0;
    std::string bookPath;
    double wallTime = 1'700'000'000;
    std::vector<QUrl> opened;
};

// The delay counts from the first unsaved move and later moves don't push it back, while the place
// stored is the latest one. The tenth move comes at 0.18 s; if each move restarted the wait, the
// save would be due at 0.68 s and the final check at 0.55 s would find nothing.
TEST_F(ReaderSessionTest, SavesOnceHalfASecondAfterTheFirstMove) {
    auto reader = session();
    for (int i = 1; i <= 10; ++i) {
        reader->handle(move("cfi-" + std::to_string(i), i / 100.0));
        clock->advance(0.02);
    }
    // Ten steps of 0.02 s put the clock at 0.2 s. That nothing was saved can't be waited for as an
    // event, so the workers get time to store a place that came too early.
    settle();
    EXPECT_FALSE(saved());
    clock->advance(0.25);  // 0.45 s after the first move
    settle();
    EXPECT_FALSE(saved());
    clock->advance(0.1);
    ASSERT_TRUE(apptest::waitUntil([&] { return saved().has_value(); }));
    // The exact comparison of the fraction holds because 10 / 100.0 gives the same double as the
    // literal 0.1.
    EXPECT_EQ(*saved(), (ReadingPosition{bookID, bookPath, "cfi-10", 0.1, "One", wallTime}));
    EXPECT_FALSE(reader->unsaved());
    EXPECT_FALSE(reader->isSaving());

    // A move after a save schedules the next one; an empty cfi records nothing.
    reader->handle(move("", 0.3));
    EXPECT_FALSE(reader->unsaved());
    // The clock stands at about 0.55 s here, and the new half second runs from this move.
    reader->handle(move("cfi-11", 0.2));
    EXPECT_TRUE(reader->isSaving());
    clock->advance(0.5);
    ASSERT_TRUE(apptest::waitUntil([&] { return saved()->location == "cfi-11"; }));
}

// After saveNow the task that the move scheduled is still waiting on the clock. It must find
// nothing left to save when it wakes, or it would write an old place over a newer one.
TEST_F(ReaderSessionTest, SaveNowSavesAtOnceAndTheWokenTaskFindsNothing) {
    auto reader = session();
    bool done = false;
    reader->saveNow([&] { done = true; });  // nothing to save
    // Checked without waiting: when nothing is pending, the callback has to run before saveNow
    // returns.
    EXPECT_TRUE(done);
    reader->handle(move("cfi-1", 0.4));
    done = false;
    reader->saveNow([&] { done = true; });
    ASSERT_TRUE(apptest::waitUntil([&] { return done; }));
    EXPECT_EQ(saved()->location, "cfi-1");
    // Another place is written past the session, as a marker. If the task woken at half a second
    // still held "cfi-1", it would replace "elsewhere".
    ASSERT_TRUE(engine->reading()->save({bookID, bookPath, "elsewhere", 0.9, std::nullopt, 1}));
    clock->advance(0.5);
    settle();
    EXPECT_EQ(saved()->location, "elsewhere");
}

// At 0.1 s the delayed save isn't due yet. The place is read back without any wait, so flushAll,
// which is given no session and must find this one itself, has to finish storing before it
// returns.
TEST_F(ReaderSessionTest, QuittingRightAfterAMoveKeepsIt) {
    auto reader = session();
    reader->handle(move("cfi-quit", 0.6));
    clock->advance(0.1);
    ReaderSession::flushAll();
    EXPECT_EQ(saved()->location, "cfi-quit");
    EXPECT_FALSE(reader->unsaved());
}

// Setters compare before they signal. Two moves with the same fraction and chapter count once,
// although their cfi differs.
TEST_F(ReaderSessionTest, FieldsSignalOnlyOnChange) {
    auto reader = session();
    QSignalSpy fraction(reader.get(), &ReaderSession::fractionChanged);
    QSignalSpy chapter(reader.get(), &ReaderSession::chapterChanged);
    QSignalSpy phase(reader.get(), &ReaderSession::phaseChanged);
    reader->handle(move("a", 0.5));
    reader->handle(move("b", 0.5));
    EXPECT_EQ(fraction.count(), 1);
    EXPECT_EQ(chapter.count(), 1);
    // Losing the chapter is a change as well, from "One" to none, hence the second signal.
    reader->handle(move("c", 0.5, std::nullopt));
    EXPECT_EQ(chapter.count(), 2);

    reader->handle(ReaderMessage{ReaderMessage::Failed{"Broken"}});
    EXPECT_EQ(reader->phase(), (ReaderSession::Phase{ReaderSession::Phase::Kind::failed, "Broken"}));
    // Opening after a failure goes back to reading. The repeated message leaves the phase equal,
    // so the count ends at 2 (failed, reading), and it replaces the contents instead of adding to
    // them, so one entry remains.
    reader->handle(ReaderMessage{ReaderMessage::Opened{"T", {{0, "One", "c1.xhtml", 0}}}});
    reader->handle(ReaderMessage{ReaderMessage::Opened{"T", {{0, "One", "c1.xhtml", 0}}}});
    EXPECT_EQ(reader->phase().kind, ReaderSession::Phase::Kind::reading);
    EXPECT_EQ(phase.count(), 2);
    EXPECT_EQ(reader->toc().size(), 1u);

    int escapes = 0;
    reader->onEscape = [&] { ++escapes; };
    reader->handle(ReaderMessage{ReaderMessage::Escape{}});
    reader->handle(ReaderMessage{ReaderMessage::Link{QUrl("https://example.org/")}});
    EXPECT_EQ(escapes, 1);
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl("https://example.org/")});
}

TEST_F(ReaderSessionTest, ProgressText) {
    // The expected texts depend on the locale, and setDefault applies to the whole program.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    auto reader = session();
    EXPECT_EQ(reader->progressText(ReaderProgress::percent, ReaderStyle::Flow::paginated), "");  // loading
    // Until the session is reading, the progress text is empty in any mode, so this message must
    // come before the table.
    reader->handle(ReaderMessage{ReaderMessage::Opened{}});
    struct Case {
        double minutes;
        double fraction;
        std::optional<std::pair<std::int64_t, std::int64_t>> page;
        ReaderProgress progress;
        ReaderStyle::Flow flow;
        const char* text;
    };
    using F = ReaderStyle::Flow;
    // Minutes are rounded before they are split into hours. 0.4 rounds to 0 and reads "Under a
    // minute", 0.5 rounds up to 1, and 59.6 becomes 60 and so "1 h 0 min", not "60 min". Page
    // numbers need the paginated flow: scrolled text falls back to the time left, and a paginated
    // book without a page count gives an empty text.
    const std::vector<Case> cases{
        {0.4, 0, std::nullopt, ReaderProgress::timeLeft, F::paginated, "Under a minute left in chapter"},
        {0.5, 0, std::nullopt, ReaderProgress::timeLeft, F::paginated, "1 min left in chapter"},
        {59.4, 0, std::nullopt, ReaderProgress::timeLeft, F::paginated, "59 min left in chapter"},
        {59.6, 0, std::nullopt, ReaderProgress::timeLeft, F::paginated, "1 h 0 min left in chapter"},
        {75, 0, std::nullopt, ReaderProgress::timeLeft, F::paginated, "1 h 15 min left in chapter"},
        {0, 0.423, std::nullopt, ReaderProgress::percent, F::paginated, "42%"},
        {0, 1, std::nullopt, ReaderProgress::percent, F::scrolled, "100%"},
        {5, 0, std::pair{3, 12}, ReaderProgress::page, F::paginated, "Page 3 of 12"},
        {5, 0, std::pair{3, 12}, ReaderProgress::page, F::scrolled, "5 min left in chapter"},
        {5, 0, std::nullopt, ReaderProgress::page, F::paginated, ""},
    };
    for (const Case& c : cases) {
        // The empty cfi keeps these moves from scheduling saves, while the fraction, minutes and
        // page are still taken over.
        reader->handle(ReaderMessage{ReaderMessage::Relocated{"", c.fraction, std::nullopt, std::nullopt, c.minutes, c.page}});
        EXPECT_EQ(reader->progressText(c.progress, c.flow), c.text) << c.minutes << " " << c.fraction;
    }
}

TEST_F(ReaderSessionTest, RegistryListsOnlyLiveSessions) {
    auto first = session();
    auto second = session();
    auto* kept = second.get();
    first.reset();
    const auto live = ReaderSession::liveSessions();
    EXPECT_EQ(std::count(live.begin(), live.end(), kept), 1);
    // The list covers the whole program, so a size of 1 also requires that no session of an
    // earlier test is still alive.
    EXPECT_EQ(live.size(), 1u);
}

// A location only has meaning inside the file it was saved from. When the stored path differs from
// the book's present file, the location is dropped, but the fraction and chapter still apply and
// give the page a place to start from.
TEST_F(ReaderSessionTest, OpenAsksThePageForTheSavedPlace) {
    struct Case {
        const char* name;
        std::optional<ReadingPosition> position;
        const char* location;
        double fraction;
        std::optional<std::string> chapter;
    };
    const std::vector<Case> cases{
        {"no saved place", std::nullopt, "", 0, std::nullopt},
        {"saved in this file", ReadingPosition{0, "", "epubcfi(/6/8)", 0.3, "Loomings", 5}, "epubcfi(/6/8)", 0.3,
         "Loomings"},
        {"saved in another file", ReadingPosition{0, "/elsewhere/moby.azw3", "kindle:pos", 0.4, "Two", 5}, "", 0.4,
         "Two"},
    };
    // Each case is copied because its position is completed here: the book's id and path are known
    // only at run time, and an empty path stands for this book's own file. The order of cases
    // matters, as the first needs a book with no saved place and the later ones save over each
    // other.
    for (Case c : cases) {
        if (c.position) {
            c.position->bookID = bookID;
            if (c.position->path.empty()) c.position->path = bookPath;
            ASSERT_TRUE(engine->reading()->save(*c.position));
        }
        std::shared_ptr<ReaderSession> reader;
        bool done = false;
        // The answer comes through the event loop. A separate flag marks its arrival because a
        // null session is also a valid answer.
        ReaderSession::open(bookID, environment, [&](std::shared_ptr<ReaderSession> s) {
            reader = std::move(s);
            done = true;
        });
        ASSERT_TRUE(apptest::waitUntil([&] { return done; })) << c.name;
        ASSERT_TRUE(reader) << c.name;
        EXPECT_EQ(reader->title(), "Moby-Dick");
        EXPECT_EQ(reader->fraction(), c.fraction) << c.name;
        EXPECT_EQ(reader->chapter(), c.chapter) << c.name;
        EXPECT_EQ(reader->phase().kind, ReaderSession::Phase::Kind::loading);
        auto& page = *reader->page();
        ASSERT_TRUE(readertest::waitForRelay(page)) << c.name;
        // The stub page never reports itself ready, so the test does; only then does the page
        // receive its open call.
        readertest::runScript(page, "post({type: 'ready'})");
        QJsonArray calls;
        ASSERT_TRUE(apptest::waitUntil([&] {
            calls = QJsonDocument::fromJson(readertest::runScript(page, "JSON.stringify(window.calls)").toString().toUtf8()).array();
            return !calls.isEmpty();
        }));
        // A recorded call is an array of name and argument, so the first entry's second element
        // holds the options given to open.
        const QJsonObject options = calls[0].toArray()[1].toObject();
        EXPECT_EQ(options["location"], c.location) << c.name;
        EXPECT_EQ(options["fraction"], c.fraction) << c.name;
    }

    // No such book: no session.
    for (std::int64_t id : {std::int64_t(9999)}) {
        bool done = false;
        // Starts as a real session, so that the null checked below can only have come from the
        // callback.
        std::shared_ptr<ReaderSession> reader = std::make_shared<ReaderSession>();
        ReaderSession::open(id, environment, [&](std::shared_ptr<ReaderSession> s) {
            reader = std::move(s);
            done = true;
        });
        ASSERT_TRUE(apptest::waitUntil([&] { return done; }));
        EXPECT_FALSE(reader) << id;
    }
}

}  // namespace
