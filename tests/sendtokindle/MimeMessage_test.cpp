#include "LoopbackSmtp.hpp"
#include "SendToKindle/MimeMessage.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>

namespace {

using tomery::sendtokindle::MimeMessage;
using loopback::SmtpServer;

// Base64 of `bytes` in lines of 76 characters joined by CRLF, with no line break after the last.
std::string base64Lines(const std::string& bytes) {
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += 57) {
        unsigned char line[80];
        const int n = EVP_EncodeBlock(line, reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                      static_cast<int>(std::min<std::size_t>(57, bytes.size() - at)));
        if (at) out += "\r\n";
        out.append(reinterpret_cast<char*>(line), static_cast<std::size_t>(n));
    }
    return out;
}

std::string bytesOf(std::size_t size, int seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = static_cast<std::uint32_t>(seed);
    for (auto& c : bytes) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
    return bytes;
}

struct Sent {
    CURLcode code = CURLE_OK;
    std::optional<std::string> failure;  // the message's own
    SmtpServer::Session session;
    std::string boundary;  // as the message's Content-Type gives it
};

// The message made of `headers` and `parts`, sent by libcurl's SMTP to a loopback server; `before` runs once the
// message is made, before the transfer begins.
std::expected<Sent, std::string> sendThrough(const std::filesystem::path& folder, const std::vector<std::string>& headers,
                                             const std::vector<MimeMessage::Part>& parts,
                                             const std::function<void()>& before = {}) {
    SmtpServer server(folder);
    CURL* curl = curl_easy_init();
    Sent sent;
    {
        auto message = MimeMessage::make(curl, headers, parts);
        if (!message) {
            curl_easy_cleanup(curl);
            return std::unexpected(message.error());
        }
        const std::string url = "smtp://127.0.0.1:" + std::to_string(server.port());
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_MAIL_FROM, "<me@example.com>");
        curl_slist* recipients = curl_slist_append(nullptr, "<reader@kindle.example>");
        curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
        if (before) before();
        sent.code = curl_easy_perform(curl);
        sent.failure = message->failure();
        curl_easy_cleanup(curl);
        curl_slist_free_all(recipients);
    }
    sent.session = server.sessions(1).at(0);
    const auto& data = sent.session.data;
    if (const auto at = data.find("boundary="); at != std::string::npos)
        sent.boundary = data.substr(at + 9, data.find("\r\n", at) - at - 9);
    return sent;
}

// Sizes around a line (57 bytes), padding (1 and 2 left over) and a block read from disk (4096 lines): the
// message arrives as libcurl lays it out, every file as base64 lines of its bytes, and its size, announced in
// MAIL FROM before the first byte, is the size that came; with an empty file among them, no size is announced.
TEST(MimeMessage, StreamsTheWholeMessage) {
    testsupport::TempDir dir;
    const std::vector<std::size_t> sizes = {1, 2, 3, 56, 57, 58, 114, 57 * 4096, 57 * 4096 + 1, 57 * 4096 * 2 + 100, 0};
    for (const bool withEmpty : {false, true}) {
        std::vector<MimeMessage::Part> parts;
        std::string body;
        for (std::size_t i = 0; i < sizes.size() - (withEmpty ? 0 : 1); ++i) {
            const auto path = dir / ("book " + std::to_string(i) + ".epub");
            const std::string bytes = bytesOf(sizes[i], static_cast<int>(i) + 1);
            testsupport::writeFile(path, bytes);
            const std::string disposition =
                "Content-Disposition: attachment; filename*=UTF-8''book%20" + std::to_string(i) + ".epub";
            parts.push_back({path, "application/epub+zip", {disposition}});
            body += std::string(i ? "\r\n--" : "--") + "@@\r\nContent-Type: application/epub+zip\r\n" +
                    "Content-Transfer-Encoding: base64\r\n" + disposition + "\r\n\r\n" + base64Lines(bytes);
        }
        body += "\r\n--@@--\r\n";

        auto sent = sendThrough(dir / "server", {"From: <me@example.com>", "Subject: Books"}, parts);
        ASSERT_TRUE(sent) << sent.error();
        EXPECT_EQ(sent->code, CURLE_OK);
        EXPECT_FALSE(sent->failure);
        // A boundary that begins with "-" never occurs in base64 text.
        ASSERT_TRUE(sent->boundary.starts_with("-")) << sent->boundary;
        std::string expected = "Content-Type: multipart/mixed; boundary=" + sent->boundary +
                               "\r\nMime-Version: 1.0\r\nFrom: <me@example.com>\r\nSubject: Books\r\n\r\n";
        for (std::size_t at = 0, mark; (mark = body.find("@@", at)) != std::string::npos; at = mark + 2)
            expected += body.substr(at, mark - at) + sent->boundary;
        expected += "--\r\n";
        const auto& s = sent->session;
        EXPECT_TRUE(s.dataEnded);
        EXPECT_TRUE(s.data == expected) << s.data.substr(0, 400);
        EXPECT_EQ(s.mailFrom, "FROM:<me@example.com>" + (withEmpty ? "" : " SIZE=" + std::to_string(expected.size())));
    }
}

// Lines that begin with a dot, a lone dot among them, reach the server as they are: the lone dot doesn't end the
// message before its part.
TEST(MimeMessage, LinesThatBeginWithADotArriveWhole) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "a.txt", "...\r\n.\r\n");
    auto sent = sendThrough(dir / "server", {".Starts: with a dot", "Subject: folded\r\n .not\r\n.\r\n.yes"},
                            {{dir / "a.txt", "text/plain", {".Part: header"}}});
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->code, CURLE_OK);
    const auto& data = sent->session.data;
    EXPECT_TRUE(sent->session.dataEnded);
    EXPECT_NE(data.find("\r\n.Starts: with a dot\r\nSubject: folded\r\n .not\r\n.\r\n.yes\r\n\r\n--"), std::string::npos) << data;
    EXPECT_NE(data.find("\r\n.Part: header\r\n\r\n" + base64Lines("...\r\n.\r\n") + "\r\n--" + sent->boundary + "--\r\n"),
              std::string::npos)
        << data;
}

// A file that is gone, or shorter or longer than when the message was made, stops the transfer before the end of
// the data: never a cut or padded book under a size announced before.
TEST(MimeMessage, FilesThatChangeOrVanishFailTheMessage) {
    testsupport::TempDir dir;
    const auto path = dir / "Book.epub";
    struct Case {
        const char* what;
        std::size_t sizeBefore;
        std::size_t sizeAfter;  // 0: removed
        std::string error;
    };
    const std::vector<Case> cases = {
        {"shorter", 300'000, 100'000, "Book.epub changed while it was being sent"},
        {"shorter in the last block", 300'000, 299'999, "Book.epub changed while it was being sent"},
        {"longer", 300'000, 300'001, "Book.epub changed while it was being sent"},
        {"longer at a block", 57 * 4096, 57 * 4096 + 57, "Book.epub changed while it was being sent"},
        {"no longer empty", 0, 10, "Book.epub changed while it was being sent"},
        {"removed", 300'000, 0, "Book.epub can’t be read"},
    };
    for (const auto& c : cases) {
        testsupport::writeFile(path, bytesOf(c.sizeBefore, 3));
        auto sent = sendThrough(dir / "server", {"Subject: x"}, {{path, "application/epub+zip", {}}}, [&] {
            if (c.sizeAfter) testsupport::writeFile(path, bytesOf(c.sizeAfter, 3));
            else std::filesystem::remove(path);
        });
        ASSERT_TRUE(sent) << c.what;
        EXPECT_NE(sent->code, CURLE_OK) << c.what;
        EXPECT_EQ(sent->failure, c.error) << c.what;
        EXPECT_FALSE(sent->session.dataEnded) << c.what;
    }

    CURL* curl = curl_easy_init();
    EXPECT_EQ(MimeMessage::make(curl, {}, {{dir / "none.pdf", "application/pdf", {}}}).error(), "none.pdf can’t be read");
    EXPECT_EQ(MimeMessage::make(curl, {}, {{dir.path(), "application/pdf", {}}}).error(),
              dir.path().filename().string() + " can’t be read");
    curl_easy_cleanup(curl);
}

}  // namespace
