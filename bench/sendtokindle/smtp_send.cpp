// One message of 25 files, 50 MB in all, sent by the SMTP mailer to the loopback server (STARTTLS, AUTH, MIME
// streamed from disk), against the same attachment bytes, base64 as on the wire, written over a plain TLS socket
// to the same server in the same run. Also the peak memory growth of the send over the attachment bytes.
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "BenchSupport.hpp"
#include "LoopbackSmtp.hpp"
#include "SendToKindle/SmtpMailer.hpp"

namespace fs = std::filesystem;
using namespace tomery::sendtokindle;

namespace {

// Multiplied with fileBytes the product is 64-bit, since one factor is std::int64_t: 25 *
// 2,000,000 = 50,000,000 bytes, the size both timings are compared on.
constexpr int fileCount = 25;
constexpr std::int64_t fileBytes = 2'000'000;

// Answers the same password for whichever account the mailer asks about; setting and removing
// report success and keep nothing.
class Passwords : public MailPasswords {
public:
    std::expected<std::optional<std::string>, std::string> password(const std::string&) override {
        // The outer expected says the lookup worked, the inner optional that a password was found.
        return std::optional<std::string>{"bench"};
    }
    std::expected<void, std::string> setPassword(const std::string&, const std::string&) override { return {}; }
    std::expected<void, std::string> removePassword(const std::string&) override { return {}; }
};

// The baseline: an implicit-TLS session that says the least SMTP and writes the attachments as base64 lines.
bool sendRaw(int port, const fs::path& authority, const std::vector<fs::path>& files) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(context, authority.c_str(), nullptr);
    // A new context trusts no authority by itself, so the handshake succeeds only for a
    // certificate that chains to the loopback server's own authority file loaded above.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    // Has to come before SSL_connect, because the name is matched against the certificate during
    // the handshake.
    SSL_set1_host(ssl, "127.0.0.1");
    if (SSL_connect(ssl) != 1) return false;
    char reply[4096];
    // Body text is sent with answer false: a server says nothing between its reply to DATA and the
    // closing dot, so a read there would block.
    auto say = [&](const std::string& text, bool answer) {
        SSL_write(ssl, text.data(), static_cast<int>(text.size()));
        if (answer) SSL_read(ssl, reply, sizeof reply);
    };
    // The server speaks first. Taking its greeting here keeps each later read paired with the
    // command just sent.
    SSL_read(ssl, reply, sizeof reply);
    say("EHLO bench\r\n", true);
    say("MAIL FROM:<me@example.com>\r\n", true);
    say("RCPT TO:<reader@kindle.example>\r\n", true);
    say("DATA\r\n", true);
    // 57 bytes encode to one 76-character line. As the chunk is a multiple of 57, a short or
    // padded line can only come at the end of a file: 2,000,000 bytes are 35 full chunks and 5,000
    // bytes, whose last line holds 41.
    std::vector<char> chunk(57 * 1000);
    std::string out;
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        // A short last chunk makes read fail but leaves gcount above zero, so it is still encoded;
        // the next read gets nothing and ends the loop.
        while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
            const auto n = static_cast<std::size_t>(in.gcount());
            out.clear();
            for (std::size_t at = 0; at < n; at += 57) {
                // Room for 76 characters and the terminating NUL that EVP_EncodeBlock adds, which
                // the returned length leaves out.
                unsigned char line[80];
                const int written = EVP_EncodeBlock(line, reinterpret_cast<unsigned char*>(chunk.data() + at),
                                                    static_cast<int>(std::min<std::size_t>(57, n - at)));
                out.append(reinterpret_cast<char*>(line), static_cast<std::size_t>(written));
                out += "\r\n";
            }
            say(out, false);
        }
    }
    // The body ends in CRLF, so the dot stands alone on its line and ends the message. Base64 has
    // no dots, so no body line needs one doubled.
    say(".\r\n", true);
    say("QUIT\r\n", true);
    SSL_shutdown(ssl);
    // SSL_set_fd leaves the socket to the caller, so freeing the session doesn't close it.
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(context);
    return true;
}

}  // namespace

int main() {
    // The process id keeps runs at the same time out of each other's folders.
    const fs::path root = fs::temp_directory_path() / ("tomery-smtp-bench-" + std::to_string(getpid()));
    fs::create_directories(root / "books");
    std::vector<fs::path> files;
    tomery::libraryfs::KindleMessage message{"reader@kindle.example", "", "25 books from Tomery", {}};
    {
        std::string block(1 << 16, '\0');
        // A fixed start gives the same file contents on every run.
        std::uint32_t state = 12345;
        for (int i = 0; i < fileCount; ++i) {
            const auto path = root / "books" / ("book " + std::to_string(i) + ".epub");
            std::ofstream out(path, std::ios::binary);
            for (std::int64_t written = 0; written < fileBytes;) {
                // Unsigned arithmetic wraps by definition, and the top byte is taken because the
                // low bits of such a generator repeat quickly.
                for (auto& c : block) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
                // Cuts the last block to fit: 30 blocks of 65,536 bytes make 1,966,080, and the
                // last write adds 33,920.
                const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), fileBytes - written);
                out.write(block.data(), n);
                written += n;
            }
            files.push_back(path);
            message.files.push_back({path.string(), fileBytes});
        }
    }
    const double attachmentBytes = static_cast<double>(fileCount * fileBytes);

    loopback::SmtpServer smtp(root / "smtp", loopback::SmtpServer::Mode::normal, false, false);
    MailAccountsFile accounts(root / "mail-accounts.json");
    (void)accounts.save({{"me@example.com", "127.0.0.1", smtp.port(), MailAccount::Security::startTLS, "me"}});
    SmtpMailer mailer(accounts, std::make_shared<Passwords>(), SmtpMailer::Options{smtp.authority(), std::chrono::seconds(120)});

    // The peak is a high-water mark, so the growth is what the send adds above the setup's own
    // peak. The second reading comes before the baseline runs, which keeps sendRaw out of it.
    const long long peakBefore = bench::peakResidentBytes();
    bench::Stopwatch watch;
    auto sent = mailer.send(message, {});
    const double smtpSeconds = watch.seconds();
    const long long peakAfter = bench::peakResidentBytes();
    if (!sent) {
        std::fprintf(stderr, "send failed: %s\n", sent.error().text.c_str());
        return 1;
    }

    loopback::SmtpServer tls(root / "tls", loopback::SmtpServer::Mode::normal, true, false);
    // Restarted once the second server is up, so its setup isn't counted in the baseline.
    watch.restart();
    if (!sendRaw(tls.port(), tls.authority(), files)) {
        std::fprintf(stderr, "plain TLS baseline failed\n");
        return 1;
    }
    const double rawSeconds = watch.seconds();

    std::printf("25 files, %.0f MB in one message to the loopback server\n", attachmentBytes / 1e6);
    bench::printRatio("SMTP send (STARTTLS, AUTH, MIME) vs plain TLS", smtpSeconds * 1000, rawSeconds * 1000, "ms");
    const double growth = static_cast<double>(std::max(0LL, peakAfter - peakBefore));
    bench::printRatio("peak memory growth vs attachment bytes", growth / 1e6, attachmentBytes / 1e6, "MB");
    std::error_code ignored;
    // The error_code overload doesn't throw on a file system error, so a failed cleanup can't turn
    // a finished run into a crash.
    fs::remove_all(root, ignored);
    return 0;
}
