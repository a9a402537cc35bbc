/*
 * Runs the SMTP mailer against a loopback server that records its sessions, then checks the mail
 * it received and the error texts the mailer returns. A fixture saves accounts to a file and
 * passwords to a memory store, builds a message from two files on disk, and makes a mailer that
 * trusts the server's own authority. Small parsers undo folding, percent encoding and base64, so
 * attachments can be compared byte for byte with their files. The last test goes through the
 * engine and its jobs instead of calling the mailer directly.
 */
#include "LoopbackSmtp.hpp"
#include "SendTestSupport.hpp"
#include "Metadata/TextTools.hpp"
#include "SendToKindle/MailHeaders.hpp"
#include "SendToKindle/MemoryMailPasswords.hpp"
#include "SendToKindle/SmtpMailer.hpp"

#include <strings.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace {

using namespace sendtest;
using namespace tomery::sendtokindle;
using loopback::SmtpServer;
using namespace std::string_literals;

// A recognisable value that the tests search for in error texts, send rows and job details, where
// it must not turn up.
constexpr const char* secret = "s3cret-Passw0rd";

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A received message split into its unfolded header lines and its attachments (name → bytes).
struct Parsed {
    std::vector<std::string> headers;
    std::vector<std::pair<std::string, std::string>> attachments;
    std::vector<std::vector<std::string>> partHeaders;  // unfolded, per attachment

    // Header names match without regard to case. The value keeps the space after the colon, which
    // is why the To check expects a leading space; repeated headers give several entries, so a
    // test can count them.
    std::vector<std::string> named(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& h : headers)
            if (h.size() > name.size() && strncasecmp(h.c_str(), (name + ":").c_str(), name.size() + 1) == 0)
                out.push_back(h.substr(name.size() + 1));
        return out;
    }
};

std::vector<std::string> unfold(const std::string& block) {
    std::vector<std::string> lines;
    std::istringstream in(block);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A line starting with a space or tab continues the header before it and is joined with
        // that white space kept; blank lines are skipped.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !lines.empty()) lines.back() += line;
        else if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

std::string percentDecoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A percent sign needs two more characters to count as an escape, so one at the very end
        // is copied as it is. %C3%86 gives the bytes C3 and 86, which together are Æ in UTF-8.
        if (text[i] == '%' && i + 2 < text.size() + 0) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits at the first blank line, takes the boundary from Content-Type and cuts the body at its
// delimiters. A message with no Content-Type gives headers and no attachments.
Parsed parse(const std::string& data) {
    Parsed p;
    const auto split = data.find("\r\n\r\n");
    p.headers = unfold(data.substr(0, split));
    const auto type = p.named("Content-Type");
    if (type.empty()) return p;
    const auto at = type[0].find("boundary=");
    std::string boundary = type[0].substr(at + 9);
    if (boundary.starts_with('"')) boundary = boundary.substr(1, boundary.find('"', 1) - 1);
    const std::string body = data.substr(split + 4);
    std::size_t pos = body.find("--" + boundary);
    while (pos != std::string::npos) {
        const auto start = pos + boundary.size() + 4;  // "--" boundary "\r\n"
        const auto next = body.find("\r\n--" + boundary, start);
        // The closing delimiter has two more dashes after the boundary. A part with no delimiter
        // after it, as in a message cut short, is left out too.
        if (next == std::string::npos || body.compare(pos + 2 + boundary.size(), 2, "--") == 0) break;
        const std::string part = body.substr(start, next - start);
        const auto partSplit = part.find("\r\n\r\n");
        const auto partHeaders = unfold(part.substr(0, partSplit));
        std::string name;
        // The name is read from the RFC 2231 form, whose prefix up to the second quote is 17
        // characters; a part without it keeps an empty name.
        for (const auto& h : partHeaders)
            if (auto f = h.find("filename*=UTF-8''"); f != std::string::npos) name = percentDecoded(h.substr(f + 17));
        p.attachments.emplace_back(name, loopback::base64Decode(part.substr(partSplit + 4)));
        p.partHeaders.push_back(partHeaders);
        // Steps over the CRLF that belongs to the delimiter, so pos is at the dashes again.
        pos = next + 2;
    }
    return p;
}

// The text of a Subject header's encoded words.
std::string decodedSubject(const std::string& value) {
    std::string out;
    std::size_t pos = 0;
    bool any = false;
    while ((pos = value.find("=?UTF-8?B?", pos)) != std::string::npos) {
        const auto end = value.find("?=", pos + 10);
        // The opening =?UTF-8?B? is 10 characters long. Decoded words are joined directly, which
        // drops the folding white space between them.
        out += loopback::base64Decode(value.substr(pos + 10, end - pos - 10));
        pos = end + 2;
        any = true;
    }
    return any ? out : std::string(tomery::metadata::text::trim(value));
}

class SmtpMailerTest : public ::testing::Test {
protected:
    // Both accounts point at the given server, but a password is stored for me alone, so a test
    // sending as other has to add its own. Each call rewrites the accounts file with the port of
    // the server passed in.
    std::shared_ptr<SmtpMailer> mailer(const SmtpServer& server, MailAccount::Security security = MailAccount::Security::startTLS,
                                       std::chrono::seconds stall = std::chrono::seconds(120)) {
        MailAccountsFile file(dir / "config" / "mail-accounts.json");
        EXPECT_TRUE(file.save({{"me@example.com", "127.0.0.1", server.port(), security, "me"},
                               {"other@example.com", "127.0.0.1", server.port(), security, "other"}}));
        passwords->setPassword(MailPasswords::key("me", "127.0.0.1", server.port()), secret);
        return std::make_shared<SmtpMailer>(file, passwords, SmtpMailer::Options{server.authority(), stall});
    }
    // Writes both files anew on each call, so changes made by an earlier case are undone.
    KindleMessage message(std::string subject = "A Book") {
        std::string bytes;
        // Multiplying by 7 runs through all 256 byte values, and i / 256 shifts the pattern by one
        // per block: byte 0 is 0 and byte 256 is 1. Swapped neighbouring blocks would therefore
        // show in the comparison.
        for (int i = 0; i < 300'000; ++i) bytes += static_cast<char>((i * 7 + i / 256) & 0xFF);
        testsupport::writeFile(dir / "books" / "Ægir – über.epub", bytes);
        // The s suffix keeps the NUL and what follows it. The dot on a line of its own would end
        // the SMTP data if the file were sent raw.
        testsupport::writeFile(dir / "books" / "plain name.pdf", "%PDF-1.4\n\0binary\r\n.\r\n"s);
        return {"reader@kindle.example", "", std::move(subject),
                {{(dir / "books" / "Ægir – über.epub").string(), static_cast<std::int64_t>(bytes.size())},
                 {(dir / "books" / "plain name.pdf").string(), 20}}};
    }

    testsupport::TempDir dir;
    std::shared_ptr<MemoryMailPasswords> passwords = std::make_shared<MemoryMailPasswords>();
};

TEST_F(SmtpMailerTest, DeliversAttachmentsByteIdenticalOverSTARTTLSWithAnEncodedSubjectAndNoInjectedHeader) {
    SmtpServer server(dir / "server");
    // The CRLF would start a header of its own if it got through; it has to come out as one space
    // inside the Subject, leaving no Bcc header.
    const std::string title = "Ægir’s “Œuvre”\r\nBcc: x@example.com";
    const auto m = message(title);
    auto sent = mailer(server)->send(m, {});
    ASSERT_TRUE(sent) << sent.error().text;

    const auto sessions = server.sessions(1);
    ASSERT_EQ(sessions.size(), 1u);
    const auto& s = sessions[0];
    EXPECT_TRUE(s.tls);
    EXPECT_FALSE(s.authBeforeTLS);
    EXPECT_EQ(s.user, "me");
    EXPECT_EQ(s.password, secret);
    // The SIZE given before the data has to equal the byte count the server received, so the
    // encoded length must be known up front.
    EXPECT_EQ(s.mailFrom, "FROM:<me@example.com> SIZE=" + std::to_string(s.dataBytes));
    EXPECT_EQ(s.commands.back(), "QUIT");
    EXPECT_EQ(s.recipients, std::vector<std::string>{"TO:<reader@kindle.example>"});

    const auto parsed = parse(s.data);
    ASSERT_EQ(parsed.named("Subject").size(), 1u);
    EXPECT_EQ(decodedSubject(parsed.named("Subject")[0]), "Ægir’s “Œuvre” Bcc: x@example.com");
    EXPECT_TRUE(parsed.named("Bcc").empty());
    EXPECT_EQ(parsed.named("To"), std::vector<std::string>{" <reader@kindle.example>"});
    for (const auto& h : parsed.headers) EXPECT_TRUE(tomery::metadata::text::isASCII(h)) << h;
    ASSERT_EQ(parsed.attachments.size(), 2u);
    EXPECT_EQ(parsed.attachments[0].first, "Ægir – über.epub");
    EXPECT_EQ(parsed.attachments[0].second, readAll(m.files[0].path));
    EXPECT_EQ(parsed.attachments[1].first, "plain name.pdf");
    EXPECT_EQ(parsed.attachments[1].second, readAll(m.files[1].path));
    // Each part says its type, encoding and name once, in ASCII: the name only in the RFC 2231 form.
    const std::vector<std::vector<std::string>> partHeaders = {
        {"Content-Type: application/epub+zip", "Content-Transfer-Encoding: base64",
         "Content-Disposition: attachment; filename*=UTF-8''%C3%86gir%20%E2%80%93%20%C3%BCber.epub"},
        {"Content-Type: application/pdf", "Content-Transfer-Encoding: base64",
         "Content-Disposition: attachment; filename*=UTF-8''plain%20name.pdf"}};
    EXPECT_EQ(parsed.partHeaders, partHeaders);
}

// A book that changes or goes while the server has the message fails the send with its name, and the message is
// left unfinished (the server never sees the end of the data, so it drops it).
TEST_F(SmtpMailerTest, ABookThatChangesDuringTheSendFailsItUnfinished) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> change;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"shorter", [](const auto& path) { std::filesystem::resize_file(path, 1000); },
         "Ægir – über.epub changed while it was being sent"},
        {"longer", [](const auto& path) { std::ofstream(path, std::ios::app) << "x"; },
         "Ægir – über.epub changed while it was being sent"},
        {"removed", [](const auto& path) { std::filesystem::remove(path); }, "Ægir – über.epub can’t be read"},
    };
    for (const auto& c : cases) {
        SmtpServer server(dir / "server");
        const auto m = message();
        server.onData([&] { c.change(m.files[0].path); });
        auto sent = mailer(server)->send(m, {});
        ASSERT_FALSE(sent) << c.what;
        EXPECT_EQ(sent.error().text, c.text) << c.what;
        const auto s = server.sessions(1).at(0);
        EXPECT_FALSE(s.dataEnded) << c.what;
        EXPECT_EQ(s.data.find("plain name.pdf"), std::string::npos) << c.what;
    }
}

TEST_F(SmtpMailerTest, SendsFromTheChosenAccountOverImplicitTLS) {
    SmtpServer server(dir / "server", SmtpServer::Mode::normal, true);
    auto smtp = mailer(server, MailAccount::Security::tls);
    passwords->setPassword(MailPasswords::key("other", "127.0.0.1", server.port()), "other-secret");
    auto m = message();
    // The sender matches an account without regard to case, and MAIL FROM then carries the address
    // as the account has it.
    m.sender = "OTHER@example.com";
    ASSERT_TRUE(smtp->send(m, {}));
    const auto s = server.sessions(1).at(0);
    EXPECT_EQ(s.user, "other");
    EXPECT_EQ(s.password, "other-secret");
    EXPECT_TRUE(s.mailFrom.starts_with("FROM:<other@example.com> SIZE=")) << s.mailFrom;
}

TEST_F(SmtpMailerTest, Failures) {
    struct Case {
        SmtpServer::Mode mode;
        std::function<void(KindleMessage&)> change;
        std::string text;
    };
    // Cases with no change function depend on the server's mode; the others fail on the message
    // itself against a normal server. The function is tested before it is called, since calling an
    // empty one throws.
    const std::vector<Case> cases = {
        {SmtpServer::Mode::noStartTLS, {}, "The mail server doesn’t offer an encrypted connection"},
        {SmtpServer::Mode::reject535, {}, "535 5.7.8 Authentication credentials invalid"},
        {SmtpServer::Mode::rejectRecipient, {}, "550 5.1.1 No such mailbox"},
        {SmtpServer::Mode::stall, {}, "The mail server didn’t answer in two minutes"},
        {SmtpServer::Mode::hangUpInData, {}, "The mail server closed the connection while sending"},
        {SmtpServer::Mode::normal, [](KindleMessage& m) { m.sender = "nobody@example.com"; },
         "No mail account for nobody@example.com is set up"},
        {SmtpServer::Mode::normal, [](KindleMessage& m) { m.recipient = "x>,<bcc@example.com"; },
         "“x>,<bcc@example.com” can’t be used as an e-mail address"},
        {SmtpServer::Mode::normal, [](KindleMessage& m) { m.files[1].path += ".gone"; }, "plain name.pdf.gone can’t be read"},
    };
    for (const auto& c : cases) {
        SmtpServer server(dir / "server", c.mode);
        auto m = message();
        if (c.change) c.change(m);
        // Two seconds keep the stall case short. The expected text still speaks of two minutes
        // because the wording doesn't follow the option.
        auto sent = mailer(server, MailAccount::Security::startTLS, std::chrono::seconds(2))->send(m, {});
        ASSERT_FALSE(sent) << c.text;
        EXPECT_EQ(sent.error().text, c.text);
        EXPECT_EQ(sent.error().text.find(secret), std::string::npos);
        for (const auto& s : server.sessions(c.change ? 0 : 1)) {
            EXPECT_FALSE(s.authBeforeTLS) << c.text;
            if (c.mode == SmtpServer::Mode::rejectRecipient) {
                EXPECT_EQ(s.commands.back(), "QUIT");
                EXPECT_TRUE(s.data.empty());
            }
            // With no encryption on offer the mailer must give up before AUTH, as the password
            // would otherwise travel in the clear.
            if (c.mode == SmtpServer::Mode::noStartTLS) {
                for (const auto& command : s.commands) EXPECT_FALSE(command.starts_with("AUTH")) << command;
            }
        }
    }
}

// Once the server has taken the message the send has succeeded, even when the server then never answers QUIT:
// with a five-minute stall limit, waiting on it would show as a hang.
TEST_F(SmtpMailerTest, ATakenMessageCountsWhenTheServerNeverAnswersQuit) {
    SmtpServer server(dir / "server", SmtpServer::Mode::silentAtQuit);
    auto sent = mailer(server, MailAccount::Security::startTLS, std::chrono::seconds(300))->send(message(), {});
    ASSERT_TRUE(sent) << sent.error().text;
    const auto s = server.sessions(1).at(0);
    EXPECT_TRUE(s.dataEnded);
    EXPECT_EQ(s.commands.back(), "QUIT");
}

TEST_F(SmtpMailerTest, AccountsAndPasswordsComeFromTheirOwnPlaces) {
    const auto path = dir / "config" / "mail-accounts.json";
    // This mailer is built before the file exists and kept to the end, so the later checks show
    // that it reads the file again instead of remembering the first result.
    SmtpMailer none(MailAccountsFile(path), passwords);
    EXPECT_EQ(none.accounts(), MailAccounts::listing({}));
    EXPECT_EQ(none.send(message(), {}).error().text, "No mail account is set up");

    MailAccountsFile file(path);
    // Four saved entries list as two: the first is trimmed, the second repeats it in another case,
    // and the blank one is dropped. Loading still returns the repeated entry, which is why index 1
    // has TLS.
    ASSERT_TRUE(file.save({{"  me@example.com\t", "smtp.example.com", 587, MailAccount::Security::startTLS, "me"},
                           {"ME@example.com", "smtp.example.com", 465, MailAccount::Security::tls, "me"},
                           {" ", "smtp.example.com", 587, MailAccount::Security::startTLS, "x"},
                           {"you@example.com", "smtp.example.com", 587, MailAccount::Security::startTLS, "you"}}));
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(none.accounts(), MailAccounts::listing({"me@example.com", "you@example.com"}));
    EXPECT_EQ(file.load()->at(1).security, MailAccount::Security::tls);
    EXPECT_EQ(none.send(message(), {}).error().text, "No password for me@example.com in the keyring");
    EXPECT_EQ(readAll(path).find(secret), std::string::npos);

    // Unreadable text has to be told apart from a missing file: the first is a failure, the second
    // an empty list.
    testsupport::writeFile(path, "{ not json");
    EXPECT_EQ(none.accounts().kind, MailAccounts::Kind::failed);
}

// A stop cuts the connection at once; with a five-minute stall limit, waiting on the silent server would show
// as a hang.
TEST_F(SmtpMailerTest, AStopEndsASendTheServerNeverAnswers) {
    SmtpServer server(dir / "server", SmtpServer::Mode::stall);
    auto smtp = mailer(server, MailAccount::Security::startTLS, std::chrono::seconds(300));
    std::stop_source stop;
    // The pause gives the send time to reach the silent server. The request also ends the loop
    // through its second condition, and the jthread joins at the end of the test, before stop and
    // server are destroyed.
    std::jthread stopper([&] {
        while (server.sessions().empty() && !stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            stop.request_stop();
        }
    });
    auto sent = smtp->send(message(), stop.get_token());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text, "Sending was stopped");
}

TEST(MailHeaders, SubjectsAndFileNames) {
    using tomery::sendtokindle::MailHeaders::subject;
    EXPECT_EQ(subject("Plain Title"), "Subject: Plain Title");
    EXPECT_EQ(subject("Two\r\nLines\n\nHere"), "Subject: Two Lines Here");
    // Æ is C3 86 in UTF-8, so the five bytes C3 86 67 69 72 become w4ZnaXI=.
    EXPECT_EQ(subject("Ægir"), "Subject: =?UTF-8?B?w4ZnaXI=?=");
    const auto longSubject = subject(std::string(40, 'a') + "€" + std::string(40, 'b') + "€€€€€€€€€€€€€€€€€€€€");
    for (const auto& line : unfold(longSubject + "\r\n")) EXPECT_EQ(line.find('\r'), std::string::npos);
    // getline leaves a carriage return on the line, so it counts towards the 78 as well.
    std::istringstream lines(longSubject);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 78u) << line;
    EXPECT_EQ(decodedSubject(longSubject.substr(8)), std::string(40, 'a') + "€" + std::string(40, 'b') +
                                                         "€€€€€€€€€€€€€€€€€€€€");
    // The quote, CR, LF and the three bytes of € are each percent-encoded, so a file name can't
    // close a quoted string or start a header line.
    EXPECT_EQ(tomery::sendtokindle::MailHeaders::attachment("a b\"\r\n€.epub"),
              "attachment; filename*=UTF-8''a%20b%22%0D%0A%E2%82%AC.epub");
    // Each of these has a character that could break out of the address, such as a line break, an
    // angle bracket, a list separator or a quote, or one that isn't ASCII.
    for (const auto* bad : {"a@b.c\r\nBcc: x@y.z", "<a@b.c>", "a,b@c.d", "a@b.c;x", "é@b.c", "a\"b@c.d"})
        EXPECT_FALSE(tomery::sendtokindle::MailHeaders::isUsableAddress(bad)) << bad;
    EXPECT_TRUE(tomery::sendtokindle::MailHeaders::isUsableAddress("first.last+kindle@kindle.com"));
}

// Through the sender: a refusal of the server fails the rows with its text; a stop mid-send stops the job.
class SmtpSendTest : public SenderFixture {};

TEST_F(SmtpSendTest, ServerRefusalFailsTheRowsAndAStopMidSendStopsTheJob) {
    auto passwords = std::make_shared<MemoryMailPasswords>();
    SmtpServer refusing(dir / "refusing", SmtpServer::Mode::reject535);
    SmtpServer stalling(dir / "stalling", SmtpServer::Mode::stall);
    MailAccountsFile file(dir / "config" / "mail-accounts.json");
    // Rewrites the one accounts file. The mailer inside the engine picks the change up at its next
    // send, so the engine needn't be reopened.
    auto useServer = [&](const SmtpServer& server) {
        ASSERT_TRUE(file.save({{"me@example.com", "127.0.0.1", server.port(), MailAccount::Security::startTLS, "me"}}));
        passwords->setPassword(MailPasswords::key("me", "127.0.0.1", server.port()), secret);
    };
    // The authority file differs per server: the mailer trusts both by reading one bundle.
    const auto bundle = dir / "bundle.pem";
    testsupport::writeFile(bundle, readAll(refusing.authority()) + readAll(stalling.authority()));
    // The 60-second stall limit is longer than the 30 seconds that ended waits, so a stop that
    // failed to cut the connection couldn't pass by timing out.
    open(std::make_shared<SmtpMailer>(file, passwords, SmtpMailer::Options{bundle, std::chrono::seconds(60)}));
    setAddress("reader@kindle.example");
    const auto a = addBook("A", {{"a.epub", "a"}});

    useServer(refusing);
    // The call succeeds even though the server refuses the mail; the failure is found in the job's
    // detail and the row's reason.
    ASSERT_TRUE(sender().sendAndWait({a}));
    const auto failed = jobs().back();
    EXPECT_EQ(failed.detail, "1 didn’t reach the mail server: 535 5.7.8 Authentication credentials invalid");
    EXPECT_EQ(rows(failed.id).at(0).reason, "535 5.7.8 Authentication credentials invalid");

    useServer(stalling);
    auto started = sender().send({a});
    ASSERT_TRUE(started);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the message is with the silent server by now
    engine->jobs()->cancel(started->job);
    const auto stopped = ended(started->job);
    EXPECT_EQ(stopped.detail, "Sending “A” to Kindle stopped");
    EXPECT_EQ(rows(started->job).at(0).reason, "Stopped before the mail server had it");

    for (const auto& r : rows(failed.id)) EXPECT_EQ(r.reason->find(secret), std::string::npos);
    for (const auto& j : jobs()) EXPECT_EQ(j.detail.value_or("").find(secret), std::string::npos);
}

}  // namespace
