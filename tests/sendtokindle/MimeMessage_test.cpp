#include "SendToKindle/MimeMessage.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

namespace {

using tomery::sendtokindle::MimeMessage;

const std::string boundary = "------------------------0123456789abcdef";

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

std::expected<std::string, std::string> readWhole(MimeMessage& message, std::size_t capacity) {
    std::string out;
    std::vector<char> buffer(capacity);
    for (;;) {
        auto n = message.read(buffer.data(), capacity);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return out;
        out.append(buffer.data(), *n);
    }
}

// Sizes around a line (57 bytes), padding (1 and 2 left over) and a block read from disk (4096 lines), read back
// through buffers from one byte to more than the message: the same bytes each time, as many as `size()` says.
TEST(MimeMessage, StreamsTheWholeMessageThroughBuffersOfAnySize) {
    testsupport::TempDir dir;
    const std::vector<std::size_t> sizes = {0, 1, 2, 3, 56, 57, 58, 114, 57 * 4096, 57 * 4096 + 1, 57 * 4096 * 2 + 100};
    std::vector<MimeMessage::Part> parts;
    std::string expected = "Content-Type: multipart/mixed; boundary=" + boundary +
                           "\r\nMime-Version: 1.0\r\nFrom: <me@example.com>\r\nSubject: Books\r\n\r\n";
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const auto path = dir / ("book " + std::to_string(i) + ".epub");
        const std::string bytes = bytesOf(sizes[i], static_cast<int>(i) + 1);
        testsupport::writeFile(path, bytes);
        const std::string disposition = "Content-Disposition: attachment; filename*=UTF-8''book%20" + std::to_string(i) + ".epub";
        parts.push_back({path, "application/epub+zip", {disposition}});
        expected += (i ? "\r\n--" : "--") + boundary + "\r\nContent-Type: application/epub+zip\r\n" +
                    "Content-Transfer-Encoding: base64\r\n" + disposition + "\r\n\r\n" + base64Lines(bytes);
    }
    expected += "\r\n--" + boundary + "--\r\n";

    for (const std::size_t capacity : {std::size_t{1}, std::size_t{7}, std::size_t{77}, std::size_t{78},
                                       std::size_t{79}, std::size_t{65536}, std::size_t{1} << 22}) {
        auto message = MimeMessage::make({"From: <me@example.com>", "Subject: Books"}, parts, boundary);
        ASSERT_TRUE(message) << message.error();
        EXPECT_EQ(message->size(), static_cast<std::int64_t>(expected.size()));
        const auto read = readWhole(*message, capacity);
        ASSERT_TRUE(read) << read.error();
        EXPECT_TRUE(*read == expected) << "capacity " << capacity;
        char more;
        EXPECT_EQ(message->read(&more, 1), std::size_t{0});
    }

    auto random = MimeMessage::make({}, parts);
    auto again = MimeMessage::make({}, parts);
    ASSERT_TRUE(random && again);
    const auto a = readWhole(*random, 1 << 16), b = readWhole(*again, 1 << 16);
    EXPECT_EQ(a->find("boundary=------------------------"), 31u);
    EXPECT_NE(a->substr(0, 80), b->substr(0, 80));
}

// The text is ready for DATA: a header line that begins with a dot gets a second one.
TEST(MimeMessage, LinesThatBeginWithADotGetASecondOne) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "a.txt", "...\r\n.\r\n");
    auto message = MimeMessage::make({".Starts: with a dot", "Subject: folded\r\n .not\r\n.yes"},
                                     {{dir / "a.txt", "text/plain", {".Part: header"}}}, boundary);
    ASSERT_TRUE(message);
    const auto text = readWhole(*message, 1 << 16);
    EXPECT_EQ(static_cast<std::int64_t>(text->size()), message->size());
    EXPECT_NE(text->find("\r\n..Starts: with a dot\r\nSubject: folded\r\n .not\r\n..yes\r\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("\r\n..Part: header\r\n\r\n" + base64Lines("...\r\n.\r\n") + "\r\n--"), std::string::npos);
}

// A file that is gone, or shorter or longer than when the message was made, fails the read: never a cut or
// padded book under a size announced before.
TEST(MimeMessage, FilesThatChangeOrVanishFailTheMessage) {
    testsupport::TempDir dir;
    const auto path = dir / "Book.epub";
    struct Case {
        const char* what;
        std::size_t sizeAfter;  // 0: removed
        std::string error;
    };
    const std::vector<Case> cases = {
        {"shorter", 100'000, "Book.epub changed while it was being sent"},
        {"longer", 300'001, "Book.epub changed while it was being sent"},
        {"longer at a block", 57 * 4096 + 57, "Book.epub changed while it was being sent"},
        {"removed", 0, "Book.epub can’t be read"},
    };
    for (const auto& c : cases) {
        testsupport::writeFile(path, bytesOf(c.sizeAfter == 57 * 4096 + 57 ? 57 * 4096 : 300'000, 3));
        auto message = MimeMessage::make({"Subject: x"}, {{path, "application/epub+zip", {}}}, boundary);
        ASSERT_TRUE(message) << c.what;
        if (c.sizeAfter) testsupport::writeFile(path, bytesOf(c.sizeAfter, 3));
        else std::filesystem::remove(path);
        const auto read = readWhole(*message, 65536);
        ASSERT_FALSE(read) << c.what;
        EXPECT_EQ(read.error(), c.error) << c.what;
    }

    EXPECT_EQ(MimeMessage::make({}, {{dir / "none.pdf", "application/pdf", {}}}).error(), "none.pdf can’t be read");
    EXPECT_EQ(MimeMessage::make({}, {{dir.path(), "application/pdf", {}}}).error(),
              dir.path().filename().string() + " can’t be read");
}

}  // namespace
