// The Send to Kindle views over a real catalog: a book's e-mail status line from its send log, and the Retry of a
// send job, retried for real through a recording mailer that fails until told otherwise.
#include "SettingsTestSupport.hpp"
#include "TestSupport.hpp"

#include "Tomery/Devices/KindleEmailLine.hpp"
#include "Tomery/Devices/RetrySendButton.hpp"

#include "Catalog/Settings/SettingKeys.hpp"
#include "Metadata/RelativeDates.hpp"
#include "SendToKindle/KindleEmailSender.hpp"
#include "SendToKindle/RecordingMailer.hpp"

#include <QDateTime>
#include <QTest>

#include <fstream>

using namespace tomery::app;
using tomery::catalog::KindleSend;
using tomery::catalog::KindleSendState;

// Fixture whose engine sends mail through a mailer that writes to a folder. Tests either insert
// rows into the send log themselves, for exact times and states, or start a real send.
class KindleEmailLineTest : public apptest::SettingsTest {
protected:
    // The base set-up opens an engine without this mailer, so it is reopened with one. The queries
    // are made after that, so they aren't built on the engine that was replaced. The macro is
    // needed because a failed ASSERT inside reopenEngine would return from that function alone.
    void SetUp() override {
        SettingsTest::SetUp();
        tomery::libraryfs::Engine::Setup setup;
        setup.kindleMail = tomery::sendtokindle::KindleEmailSender::setup(
            std::make_shared<tomery::sendtokindle::RecordingMailer>(outbox()));
        ASSERT_NO_FATAL_FAILURE(reopenEngine(std::move(setup)));
        makeQueries();
    }
    // Both views use the queries, and the button also holds a plain pointer to the engine, so they
    // have to go first.
    void destroyViews() override {
        line.reset();
        retry.reset();
    }
    std::filesystem::path outbox() const { return folder / "outbox"; }
    // Inserts one row of the send log. The reason goes into the SQL as it stands, so pass NULL or
    // a text with its own single quotes. As the tests show, state 0 is sending, 1 handed over, 2
    // failed and 3 refused.
    void send(std::int64_t id, std::int64_t book, std::int64_t job, int state, const std::string& reason, double at,
              const std::string& format = "epub", std::int64_t size = 2'400'000) {
        seed({"INSERT INTO kindleSends (id, bookID, jobID, recipient, fileName, format, size, state, reason, at) "
              "VALUES (" + std::to_string(id) + ", " + std::to_string(book) + ", " + std::to_string(job) +
              ", 'reader@kindle.example', 'f', '" + format + "', " + std::to_string(size) + ", " +
              std::to_string(state) + ", " + reason + ", " + std::to_string(at) + ")"});
    }
    // The clock is read from now, so the word "today" doesn't depend on when the test runs.
    KindleEmailLine& show(std::int64_t book) {
        line = std::make_unique<KindleEmailLine>(book, queries, [this] { return now; });
        line->show();
        return *line;
    }
    // A book with an EPUB file on disk.
    std::int64_t bookWithFile(const std::string& title) {
        const auto id = book(title);
        const auto path = folder / "books" / (title + ".epub");
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "PK not really a zip, but a file to attach";
        seed({"INSERT INTO bookFiles (bookID, format, path, size, modified) VALUES (" + std::to_string(id) +
              ", 'epub', '" + path.string() + "', 41, 0)"});
        return id;
    }

    // 9:41 this morning, local time; now a little later.
    double morning = QDateTime(QDate::currentDate(), QTime(9, 41)).toSecsSinceEpoch();
    // Ten minutes after the sends, 9:51.
    double now = morning + 600;
    std::unique_ptr<KindleEmailLine> line;
    std::unique_ptr<RetrySendButton> retry;
};

TEST_F(KindleEmailLineTest, SummariesOfOneSend) {
    KindleSend send;
    send.recipient = "reader@kindle.example";
    send.format = "epub";
    send.size = 2'400'000;
    send.at = morning;
    const QString today = QString::fromStdString(tomery::metadata::text::shortRelativeDate(morning, now));
    // Checks the date text itself once, so the cases below can build on it. A narrow no-break
    // space stands before AM.
    EXPECT_EQ(today, "today, 9:41\u202FAM");
    struct Case {
        KindleSendState state;
        std::optional<std::string> reason;
        QString summary;
    };
    // The size is given in decimal units, so 2,400,000 bytes read as 2.4 MB, and the format is in
    // capitals. A failure without a reason gets "unknown reason", and a refusal reads just like a
    // failure.
    for (const auto& c : std::vector<Case>{
             {KindleSendState::sending, {}, "Sending since " + today},
             {KindleSendState::handedToMail, {}, "Handed to the mail server " + today + " \u00B7 EPUB, 2.4 MB \u00B7 to reader@kindle.example"},
             {KindleSendState::failed, "the server said no", "Not sent " + today + ": the server said no"},
             {KindleSendState::failed, {}, "Not sent " + today + ": unknown reason"},
             {KindleSendState::refused, {}, "Not sent " + today + ": unknown reason"},
         }) {
        send.state = c.state;
        send.reason = c.reason;
        EXPECT_EQ(KindleEmailLine::summary(send, now), c.summary);
    }
}

TEST_F(KindleEmailLineTest, TheLineFollowsTheSendLog) {
    const auto book = this->book("Emma");
    // Never sent: no room, no text.
    show(book);
    // An unsent book and one not yet read both have no latest send, so loaded() has to tell them
    // apart.
    ASSERT_TRUE(apptest::waitUntil([&] { return line->loaded(); }));
    EXPECT_EQ(line->height(), 0);
    EXPECT_FALSE(line->latestLine()->isVisible());

    // Added while the line is on screen; the line has to notice the new row without being asked.
    send(1, book, 1, 1, "NULL", morning);
    ASSERT_TRUE(apptest::waitUntil([&] { return line->latest().has_value(); }));
    EXPECT_TRUE(line->heading()->isVisible());
    EXPECT_EQ(line->heading()->text(), "Kindle by email");
    EXPECT_EQ(line->latestLine()->text(),
              "Handed to the mail server today, 9:41\u202FAM \u00B7 EPUB, 2.4 MB \u00B7 to reader@kindle.example");
    // The latest send was itself handed over, so a second line would repeat it.
    EXPECT_FALSE(line->handedLine()->isVisible());

    // A later failure: its summary first, then the last time the book reached the mailer.
    send(2, book, 2, 2, "'Mail refused it'", morning + 60);
    ASSERT_TRUE(apptest::waitUntil([&] { return line->latest() && line->latest()->id == 2; }));
    EXPECT_EQ(line->latestLine()->text(),
              "Not sent " + QString::fromStdString(tomery::metadata::text::shortRelativeDate(morning + 60, now)) +
                  ": Mail refused it");
    EXPECT_TRUE(line->handedLine()->isVisible());
    EXPECT_TRUE(line->handedLine()->text().startsWith("Handed to the mail server today, 9:41"));

    // The same time: the greater id is the newer.
    send(3, book, 3, 0, "NULL", morning + 60);
    ASSERT_TRUE(apptest::waitUntil([&] { return line->latest() && line->latest()->id == 3; }));
    EXPECT_TRUE(line->latestLine()->text().startsWith("Sending since "));
}

TEST_F(KindleEmailLineTest, RetryShowsForAnUnresolvedFailureAndGoesOnceRetried) {
    const auto emma = this->book("Emma");
    const auto other = this->book("Other");
    // A refusal never counts; a failure later handed over by another job doesn't either.
    send(1, emma, 10, 3, "'too big'", 1);
    send(2, other, 11, 2, "'no'", 1);
    send(3, other, 12, 1, "NULL", 2);
    // Job 10 was refused. Job 11 failed at time 1, but job 12 handed the same book over at time 2.
    // Neither leaves anything to retry.
    for (const std::int64_t job : {10, 11}) {
        retry = std::make_unique<RetrySendButton>(job, queries, &*engine, workers);
        // failed() is empty before the log has been read too, so checking it earlier would prove
        // nothing.
        ASSERT_TRUE(apptest::waitUntil([&] { return retry->loaded(); }));
        EXPECT_FALSE(retry->failed().has_value()) << job;
        EXPECT_TRUE(retry->isHidden());
    }

    // A real send that fails at the mailer.
    ASSERT_TRUE(engine->settings()->set(tomery::catalog::SettingKeys::kindleEmail(), std::string("r@kindle.example")).wait());
    std::filesystem::create_directories(outbox());
    // While this file exists the mailer fails, with the file's text as the reason. The temporary
    // stream closes at the end of the statement, so the text is on disk before the send starts.
    std::ofstream(outbox() / tomery::sendtokindle::RecordingMailer::failName) << "The server is away";
    const auto book = bookWithFile("Persuasion");
    auto started = engine->kindleMail()->sendNow({book});
    ASSERT_TRUE(started) << started.error().description();
    const auto job = started->job;
    retry = std::make_unique<RetrySendButton>(job, queries, &*engine, workers);
    retry->show();
    // A real job has to run and fail first, so more time is allowed here.
    ASSERT_TRUE(apptest::waitUntil([&] { return retry->failed().has_value(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(retry->isVisible());
    EXPECT_EQ(retry->text(), "Retry");
    EXPECT_EQ(retry->failed()->reason, "The server is away");

    // Retried after the server came back: the book reaches the mailer and the button goes.
    std::filesystem::remove(outbox() / tomery::sendtokindle::RecordingMailer::failName);
    // The file that made the mailer fail is gone by now, so this attempt can succeed.
    retry->click();
    ASSERT_TRUE(apptest::waitUntil([&] { return !retry->failed().has_value(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(retry->isHidden());
    EXPECT_TRUE(std::filesystem::exists(outbox() / tomery::sendtokindle::RecordingMailer::outboxName));
    // The retry handed the book over once; the failed attempt doesn't count, as its state isn't 1.
    EXPECT_EQ(sqlite("SELECT count(*) FROM kindleSends WHERE bookID = " + std::to_string(book) + " AND state = 1"), "1");

    // Without an engine a press does nothing.
    RetrySendButton idle(job, queries, nullptr, workers);
    idle.retry();
}
