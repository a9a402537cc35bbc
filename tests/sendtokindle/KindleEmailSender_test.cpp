/*
 * Drives book sends from a list of ids to the job that carries them out, and checks what each
 * leaves behind: the job's state and detail, a row per book, and the messages the mailer got. Most
 * tests use a mailer that writes to a folder under the test directory, so the outbox can be read
 * back once the job has ended. The stop tests use a mailer that blocks instead, so that a cancel
 * or an engine stop lands while a message is in flight. An address has to be set before a send, or
 * the request is turned down without a job.
 */
#include "SendTestSupport.hpp"
#include "SendToKindle/RecordingMailer.hpp"

#include <condition_variable>
#include <fstream>
#include <mutex>

namespace {

using namespace sendtest;
using tomery::sendtokindle::RecordingMailer;
using Failure = KindleEmailSending::Failure;

// Reads one message per line, in the order the lines were written. If the file doesn't exist, the
// first getline fails and the result is empty.
std::vector<KindleMessage> outbox(const std::filesystem::path& folder) {
    std::ifstream in(folder / "outbox.jsonl");
    std::vector<KindleMessage> out;
    for (std::string line; std::getline(in, line);) out.push_back(*RecordingMailer::decode(line));
    return out;
}

class KindleEmailSenderTest : public SenderFixture {
protected:
    // The mailer gets the same folder that outbox() reads and where a test puts the file "fail" to
    // make sending fail.
    void SetUp() override {
        open(std::make_shared<RecordingMailer>(dir / "outbox"));
        setAddress("reader@kindle.example");
    }
    // Relies on jobs() listing the newest job last, and on at least one job existing, since back()
    // needs a non-empty list.
    std::int64_t lastJob() { return jobs().back().id; }
};

TEST_F(KindleEmailSenderTest, SendsTheAcceptedBooksInOneMessageAndRefusesTheMOBIOnlyOne) {
    const auto a = addBook("Book 1", {{"a.epub", "epub bytes"}});
    // Two formats for one book: the PDF is sent and the MOBI beside it is ignored, so this book
    // isn't refused.
    const auto b = addBook("Book 2", {{"b.pdf", "pdf"}, {"b.mobi", "m"}});
    const auto c = addBook("Book 3", {{"c.mobi", "mobi"}});
    // True means that the job was started and has ended, not that it went well: this one ends as
    // failed.
    ASSERT_TRUE(sender().sendAndWait({a, b, c}));

    const auto sent = outbox(dir / "outbox");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].recipient, "reader@kindle.example");
    EXPECT_EQ(sent[0].sender, "");
    EXPECT_EQ(sent[0].subject, "2 books from Tomery");
    ASSERT_EQ(sent[0].files.size(), 2u);
    // The stored file carries the book's id in front of its name, so equal file names of different
    // books stay apart.
    EXPECT_EQ(sent[0].files[0].path, (dir / "books" / (std::to_string(a) + "-a.epub")).string());
    // "epub bytes" is 10 bytes long and "pdf" is 3, so the sizes are those of the files on disk.
    EXPECT_EQ(sent[0].files[0].size, 10);
    EXPECT_EQ(sent[0].files[1].size, 3);

    const auto j = jobs().back();
    EXPECT_EQ(j.title, "Sending 3 books to Kindle");
    // One refused book is enough to mark the job failed, although the other two were handed over.
    EXPECT_EQ(j.state, JobState::failed);
    EXPECT_EQ(j.detail, "2 handed to the mail server; “Book 3” has only MOBI, which Amazon no longer takes by email");
    const auto r = rows(j.id);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].bookID, c);  // refusals are written first
    EXPECT_EQ(r[0].state, KindleSendState::refused);
    EXPECT_EQ(r[0].reason, "has only MOBI, which Amazon no longer takes by email");
    EXPECT_EQ(r[1].state, KindleSendState::handedToMail);
    EXPECT_EQ(r[1].fileName, std::to_string(a) + "-a.epub");
    EXPECT_EQ(r[2].format, "pdf");
    EXPECT_EQ(r[2].state, KindleSendState::handedToMail);
    EXPECT_TRUE(KindleEmailSending::isSendJob(j.title));
}

TEST_F(KindleEmailSenderTest, FailedMessagesAreRetriedInANewJobOnce) {
    const auto a = addBook("A", {{"a.epub", "a"}});
    const auto b = addBook("B", {{"b.txt", "b"}});
    // While this file exists the mailer fails, with the file's text as the reason. The line break
    // at its end doesn't show up in the reason.
    testsupport::writeFile(dir / "outbox" / "fail", "SMTP down\n");
    ASSERT_TRUE(sender().sendAndWait({a, b}));
    const auto first = lastJob();
    EXPECT_EQ(job(first)->state, JobState::failed);
    EXPECT_EQ(job(first)->detail, "2 didn’t reach the mail server: SMTP down");
    for (const auto& r : rows(first)) {
        EXPECT_EQ(r.state, KindleSendState::failed);
        EXPECT_EQ(r.reason, "SMTP down");
    }

    // Has to go before the retry, or the new job would fail in the same way.
    std::filesystem::remove(dir / "outbox" / "fail");
    auto retried = sender().retry(first);
    ASSERT_TRUE(retried) << retried.error().description();
    EXPECT_NE(retried->job, first);
    EXPECT_EQ(retried->plan.allChosen().size(), 2u);
    const auto second = ended(retried->job);
    EXPECT_EQ(second.state, JobState::finished);
    EXPECT_EQ(second.detail, "Handed 2 books to the mail server for reader@kindle.example");
    EXPECT_EQ(states(retried->job), (std::vector{KindleSendState::handedToMail, KindleSendState::handedToMail}));
    EXPECT_EQ(states(first), (std::vector{KindleSendState::failed, KindleSendState::failed}));  // old rows stay

    // The first job's rows still say failed, yet nothing is left to retry. So what counts as
    // retryable can't be read from that job's own row states alone: the later success has to count
    // too.
    auto again = sender().retry(first);
    ASSERT_FALSE(again);
    ASSERT_TRUE(again.error().failure());
    EXPECT_EQ(again.error().description(), "Nothing in that job failed to reach the mail server");
}

TEST_F(KindleEmailSenderTest, RequestsThatNeverBecomeJobs) {
    const auto a = addBook("A", {{"a.epub", "a"}});
    const auto gone = addBook("Gone", {{"g.epub", "g"}});
    // Marks the book as deleted straight in the database; its row stays, so the id still exists
    // but must not be sent.
    catalogtest::exec(*engine->database(), "UPDATE \"books\" SET \"deletedAt\" = 1 WHERE \"id\" = ?", {gone});
    struct Case {
        std::string address;
        std::vector<std::int64_t> ids;
        std::string description;
    };
    // The first case lacks both address and books and reports the address, so that check comes
    // first. The 201 ids are one book repeated: the limit of 200 applies to the ids as given,
    // before duplicates are merged. 98765 is an id that no book here was given.
    const std::vector<Case> cases = {
        {"", {}, "No Kindle address yet: set kindleEmail (Settings › Devices › Send to Kindle by Email)"},
        {"", {a}, "No Kindle address yet: set kindleEmail (Settings › Devices › Send to Kindle by Email)"},
        {"reader@kindle.example", {}, "No books to send"},
        {"reader@kindle.example", std::vector<std::int64_t>(201, a), "201 books is more than 200 at once"},
        {"reader@kindle.example", {gone, 98765}, "No books to send"},
    };
    for (const auto& c : cases) {
        setAddress(c.address);
        auto result = sender().send(c.ids);
        ASSERT_FALSE(result) << c.description;
        ASSERT_TRUE(result.error().failure());
        EXPECT_EQ(result.error().description(), c.description);
    }
    // The engine may be moving the deleted book's files meanwhile: that job is its own, not a send.
    for (const auto& j : jobs()) EXPECT_EQ(j.title.find("to Kindle"), std::string::npos) << j.title;
    EXPECT_TRUE(rows(1).empty());

    setAddress("reader@kindle.example");
    // Three mentions of one book give one chosen file. The deleted book is dropped silently: it is
    // neither chosen nor listed as refused.
    auto plan = sender().plan({a, a, gone, a});
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->allChosen().size(), 1u);
    EXPECT_TRUE(plan->refused.empty());
}

TEST_F(KindleEmailSenderTest, SixtyBooksGoInThreeMessagesCountedAsProgress) {
    std::vector<std::int64_t> ids;
    // At 1 MB a book, 25 books weigh 25 MB, half of what a message may hold, so here the number of
    // files closes each message, not the weight: 60 = 25 + 25 + 10.
    const std::string megabyte(1'000'000, 'x');
    for (int i = 0; i < 60; ++i) ids.push_back(addBook("Book " + std::to_string(i), {{"b.epub", megabyte}}));
    auto started = sender().send(ids);
    ASSERT_TRUE(started) << started.error().description();
    EXPECT_EQ(started->plan.messages.size(), 3u);
    const auto j = ended(started->job);
    EXPECT_EQ(j.state, JobState::finished);
    // Progress counts messages, not books: 3 of 3 for 60 books.
    EXPECT_EQ(j.completed, 3);
    EXPECT_EQ(j.total, 3);
    EXPECT_EQ(j.detail, "Handed 60 books to the mail server for reader@kindle.example");
    std::vector<std::string> subjects;
    std::vector<std::size_t> counts;
    for (const auto& m : outbox(dir / "outbox")) {
        subjects.push_back(m.subject);
        counts.push_back(m.files.size());
    }
    EXPECT_EQ(subjects, (std::vector<std::string>{"25 books from Tomery", "25 books from Tomery", "10 books from Tomery"}));
    EXPECT_EQ(counts, (std::vector<std::size_t>{25, 25, 10}));
}

TEST_F(KindleEmailSenderTest, OneBookIsNamedInTitleSubjectAndDetail) {
    // The second argument is the sender address, which must turn up in the recorded message.
    setAddress("reader@kindle.example", "me@example.com");
    const auto a = addBook("Ægir’s Saga", {{"a.epub", "a"}});
    ASSERT_TRUE(sender().sendAndWait({a}));
    const auto j = jobs().back();
    EXPECT_EQ(j.title, "Sending “Ægir’s Saga” to Kindle");
    EXPECT_EQ(j.detail, "Handed “Ægir’s Saga” to the mail server for reader@kindle.example");
    const auto sent = outbox(dir / "outbox");
    ASSERT_EQ(sent.size(), 1u);
    // The subject is the bare title, while the job's title and detail put it in quotation marks.
    EXPECT_EQ(sent[0].subject, "Ægir’s Saga");
    EXPECT_EQ(sent[0].sender, "me@example.com");

    // A book with only a MOBI file: a job of its own with one refused row and a total of 1.
    const auto m = addBook("Old", {{"m.mobi", "m"}});
    ASSERT_TRUE(sender().sendAndWait({m}));
    const auto refused = jobs().back();
    EXPECT_EQ(refused.title, "Sending “Old” to Kindle");
    EXPECT_EQ(refused.total, 1);
    EXPECT_EQ(refused.detail, "“Old” has only MOBI, which Amazon no longer takes by email");
    EXPECT_EQ(states(refused.id), std::vector{KindleSendState::refused});
    // Only failed rows can be retried. A refused book would be refused again, so this job offers
    // nothing.
    EXPECT_EQ(sender().retry(refused.id).error().description(), "Nothing in that job failed to reach the mail server");
}

TEST(KindleEmailSenderTexts, SummaryNamesAtMostThreeRefusals) {
    std::vector<KindleEmailSending::Refusal> refused;
    for (int i = 1; i <= 5; ++i) refused.push_back({i, "T" + std::to_string(i), "its file is missing"});
    // Of the two mail errors only the first is quoted, beside the count of 4. Of the five refusals
    // three are named and the rest are counted: 5 - 3 = 2 more.
    EXPECT_EQ(KindleEmailSender::failureSummary(2, 4, {"first", "second"}, refused),
              "2 handed to the mail server; 4 didn’t reach the mail server: first; “T1” its file is missing; “T2” its file is missing; "
              "“T3” its file is missing; 2 more can’t be sent");
    // A send is recognised by its title alone, so both the "Sending" at the start and the "to
    // Kindle" at the end matter, and so does the capital letter.
    const std::vector<std::pair<std::string, bool>> titles = {
        {"Sending 3 books to Kindle", true}, {"Sending “X” to Kindle", true}, {"Sending to Kindle", true},
        {"Adding books", false},             {"Sending 3 books", false},      {"sending x to Kindle", false},
    };
    for (const auto& [title, isSend] : titles) EXPECT_EQ(KindleEmailSending::isSendJob(title), isSend) << title;
}

// A mailer that holds each message until the test lets it go or the send is stopped.
class HeldMailer : public KindleMailer {
public:
    std::expected<void, MailFailure> send(const KindleMessage&, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        ++arrived_;
        // Wakes waitForArrival, which waits on the same condition variable; the count was raised
        // under the lock, so it can't miss the change.
        changed_.notify_all();
        changed_.wait(lock, stop, [&] { return released_; });
        // The wait ends on a release or on a stop, so the token is asked which it was. The text
        // "stopped" doesn't reach the rows, which carry a wording of their own.
        if (stop.stop_requested()) return std::unexpected(MailFailure{"stopped"});
        return {};
    }
    MailAccounts accounts() override { return MailAccounts::listing({}); }
    // The count covers arrivals since the mailer was made and is never reset. There is no time
    // limit: if too few messages come, the test hangs here.
    void waitForArrival(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return arrived_ >= count; });
    }

private:
    std::mutex mutex_;
    // The _any variant is needed because std::condition_variable has no wait that takes a stop
    // token.
    std::condition_variable_any changed_;
    int arrived_ = 0;
    bool released_ = false;
};

class HeldSendTest : public SenderFixture {
protected:
    void SetUp() override {
        open(mailer);
        setAddress("reader@kindle.example");
    }
    // Built before SetUp runs, and shared with what open() sets up, so the test can watch the very
    // mailer that the send uses.
    std::shared_ptr<HeldMailer> mailer = std::make_shared<HeldMailer>();
};

TEST_F(HeldSendTest, StoppingTheJobMidSendEndsItStoppedWithItsRowsMarked) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 30; ++i) ids.push_back(addBook("B" + std::to_string(i), {{"b.epub", "x"}}));
    auto started = sender().send(ids);
    ASSERT_TRUE(started);
    // Without this wait the cancel could come before the first message reaches the mailer, and
    // there might be no rows to check.
    mailer->waitForArrival(1);
    engine->jobs()->cancel(started->job);
    const auto j = ended(started->job);
    EXPECT_EQ(j.detail, "Sending 30 books to Kindle stopped");
    const auto r = rows(started->job);
    ASSERT_EQ(r.size(), 25u);  // the second message was never begun
    for (const auto& row : r) {
        EXPECT_EQ(row.state, KindleSendState::failed);
        EXPECT_EQ(row.reason, "Stopped before the mail server had it");
    }
    // Only the 25 books of the message in flight have rows, so only they are planned again; the
    // other 5 left no trace to retry from. Planning doesn't send, so the mailer can't block here.
    auto retried = sender().plan(engine->kindleSends()->retryable(started->job).value());
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->allChosen().size(), 25u);
}

TEST_F(HeldSendTest, StoppingTheEngineStopsARunningSend) {
    const auto a = addBook("A", {{"a.epub", "x"}});
    auto started = sender().send({a});
    ASSERT_TRUE(started);
    mailer->waitForArrival(1);
    // Job and rows are read right after this call with no further wait, so stop() may return only
    // once the send has written its end.
    engine->stop();
    EXPECT_EQ(job(started->job)->detail, "Sending “A” to Kindle stopped");
    EXPECT_EQ(rows(started->job).at(0).reason, "Stopped before the mail server had it");
}

}  // namespace
