/*
 * Checks a mailer that appends each message to a file as one line of JSON instead of delivering
 * it. Tests that write use a fresh temporary folder, then read outbox.jsonl back line by line to
 * compare, count or decode the records. A file named fail in the same folder makes sends fail, and
 * removing it lets them through again.
 */
#include "SendToKindle/RecordingMailer.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace tomery::sendtokindle;

std::vector<std::string> lines(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

KindleMessage sample(std::string subject, std::vector<KindleMessage::File> files = {{"/b/a.epub", 12}}) {
    return {"reader@kindle.example", "", std::move(subject), std::move(files)};
}

TEST(RecordingMailer, AppendsOneCompactLinePerMessageAndCreatesItsFolder) {
    testsupport::TempDir dir;
    RecordingMailer mailer(dir / "deep" / "outbox");
    ASSERT_TRUE(mailer.send(sample("One"), {}));
    // The line feed in this subject has to be escaped in the JSON: written raw it would split the
    // record, and the count below would be three.
    ASSERT_TRUE(mailer.send(sample("Two \"quoted\"\nline", {}), {}));
    const auto written = lines(dir / "deep" / "outbox" / "outbox.jsonl");
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0],
              R"({"files":[{"path":"/b/a.epub","size":12}],"recipient":"reader@kindle.example","sender":"","subject":"One"})");
    EXPECT_EQ(RecordingMailer::decode(written[1]), sample("Two \"quoted\"\nline", {}));
    EXPECT_EQ(written[1].find(' '), written[1].find("Two") + 3);  // no spaces but the subject's own
}

TEST(RecordingMailer, TheFailFileFailsEverySendWithItsTrimmedText) {
    testsupport::TempDir dir;
    RecordingMailer mailer(dir.path());
    testsupport::writeFile(dir / "fail", "  SMTP down\n");
    EXPECT_EQ(mailer.send(sample("x"), {}), std::unexpected(MailFailure{"SMTP down"}));
    // Blank text trims to an empty reason, yet the send still fails: the presence of the file
    // decides, not its content.
    testsupport::writeFile(dir / "fail", " \n\t");
    EXPECT_EQ(mailer.send(sample("x"), {}), std::unexpected(MailFailure{""}));
    EXPECT_FALSE(std::filesystem::exists(dir / "outbox.jsonl"));
    ASSERT_TRUE(mailer.send(sample("before"), {}) == std::unexpected(MailFailure{""}));
    std::filesystem::remove(dir / "fail");
    ASSERT_TRUE(mailer.send(sample("after"), {}));
    EXPECT_EQ(lines(dir / "outbox.jsonl").size(), 1u);
}

TEST(RecordingMailer, ConcurrentSendsWriteWholeLines) {
    testsupport::TempDir dir;
    RecordingMailer mailer(dir.path());
    std::vector<KindleMessage::File> many;
    // Each path is over 100 characters, so one record runs past 20,000 bytes, long enough for
    // unguarded writes from several threads to mix.
    for (int i = 0; i < 200; ++i) many.push_back({"/books/" + std::string(100, 'x') + std::to_string(i), i});
    {
        // Leaving this scope joins the threads, so the file is complete before it is read: 8
        // threads times 20 sends give 160 lines. Each thread has its own copy of the mailer, so
        // lines must stay whole across copies too.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t, copy = mailer] mutable {
                for (int i = 0; i < 20; ++i) ASSERT_TRUE(copy.send(sample(std::to_string(t), many), {}));
            });
    }
    const auto written = lines(dir / "outbox.jsonl");
    ASSERT_EQ(written.size(), 160u);
    for (const auto& line : written) ASSERT_TRUE(RecordingMailer::decode(line)) << line.substr(0, 80);
}

TEST(RecordingMailer, ListsItsTwoAccountsAndNoMailerListsNone) {
    RecordingMailer mailer("/nonexistent");
    EXPECT_EQ(mailer.accounts(), MailAccounts::listing({"first@example.invalid", "second@example.invalid"}));
    tomery::libraryfs::NoMailer none;
    EXPECT_EQ(none.accounts(), MailAccounts::listing({}));
    EXPECT_EQ(none.send(sample("x"), {}),
              std::unexpected(MailFailure{"sending by email isn’t available in this launch"}));
}

}  // namespace
