#pragma once
// A small SMTP server on loopback for tests and the benchmark, on OpenSSL: STARTTLS (or TLS from the start) with a
// certificate it makes for 127.0.0.1, whose file it hands out as the authority to trust; AUTH PLAIN and LOGIN;
// SIZE offered; MAIL, RCPT and DATA. It records what each connection said. Modes: no STARTTLS offered, 535 on
// AUTH, 550 on RCPT, a stall (after DATA it takes the message and never answers), a hang-up (after DATA it reads
// one line of the message and closes the connection) and silence at QUIT (it takes the message, then never
// answers QUIT).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace loopback {

inline std::string base64Decode(std::string_view text) {
    std::string clean;
    for (char c : text)
        if (c != '\r' && c != '\n' && c != ' ') clean += c;
    std::string out(clean.size() / 4 * 3 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (n < 0) return {};
    std::size_t size = static_cast<std::size_t>(n);
    if (clean.ends_with("==")) size -= 2;
    else if (clean.ends_with("=")) size -= 1;
    out.resize(size);
    return out;
}

class SmtpServer {
public:
    enum class Mode { normal, noStartTLS, reject535, stall, rejectRecipient, hangUpInData, silentAtQuit };

    struct Session {
        std::vector<std::string> commands;  // every command line, as received (AUTH lines included)
        bool tls = false;                   // whether TLS was on when AUTH came
        bool authBeforeTLS = false;
        std::string user;
        std::string password;
        std::string mailFrom;
        std::vector<std::string> recipients;
        std::string data;  // the message, dot-stuffing undone, without the final "."
        std::size_t dataBytes = 0;
        bool dataEnded = false;  // the line with the final "." came
    };

    // `implicitTLS`: TLS from the first byte (an smtps server); else STARTTLS (unless the mode withholds it).
    // `keepData` false: a message's bytes are counted, not kept (for large messages).
    SmtpServer(const std::filesystem::path& folder, Mode mode = Mode::normal, bool implicitTLS = false,
               bool keepData = true)
        : mode_(mode), implicitTLS_(implicitTLS), keepData_(keepData) {
        // TLS writes to a client that has gone (its close_notify, a reply) fail instead of ending the process.
        std::signal(SIGPIPE, SIG_IGN);
        makeCertificate(folder);
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0)
            throw std::runtime_error("loopback SMTP server can't listen");
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~SmtpServer() {
        thread_.request_stop();
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(context_);
    }

    // Runs `hook` on the server's thread when DATA comes, before it answers (a test changes a file there).
    void onData(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        onData_ = std::move(hook);
    }

    int port() const { return port_; }
    const std::filesystem::path& authority() const { return authority_; }
    std::vector<Session> sessions() const {
        std::lock_guard lock(mutex_);
        return sessions_;
    }
    // The sessions once at least `count` have ended (a client may see the last reply before the server has
    // recorded its session); what there is after ten seconds otherwise.
    std::vector<Session> sessions(std::size_t count) const {
        std::unique_lock lock(mutex_);
        recorded_.wait_for(lock, std::chrono::seconds(10), [&] { return sessions_.size() >= count; });
        return sessions_;
    }

private:
    struct Connection {
        int fd = -1;
        SSL* ssl = nullptr;
        std::string buffer;
        std::size_t at = 0;  // where the unread part of `buffer` begins
        ~Connection() {
            if (ssl) {
                SSL_shutdown(ssl);
                SSL_free(ssl);
            }
            if (fd >= 0) ::close(fd);
        }
    };

    void makeCertificate(const std::filesystem::path& folder) {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                         std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                                         std::pair{NID_key_usage, "critical,keyCertSign,digitalSignature"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(cert, key, EVP_sha256());
        std::filesystem::create_directories(folder);
        authority_ = folder / "loopback-ca.pem";
        FILE* out = std::fopen(authority_.c_str(), "w");
        PEM_write_X509(out, cert);
        std::fclose(out);
        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context_, cert);
        SSL_CTX_use_PrivateKey(context_, key);
        X509_free(cert);
        EVP_PKEY_free(key);
    }

    void serve(std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            Connection c;
            c.fd = ::accept(listener_, nullptr, nullptr);
            if (c.fd < 0) continue;
            // Replies go out at once: without this, a reply written right after another small write waits for
            // the client's delayed ACK (some 40 ms) on every connection.
            int noDelay = 1;
            ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
            Session session;
            talk(c, session, stop);
            {
                std::lock_guard lock(mutex_);
                sessions_.push_back(std::move(session));
            }
            recorded_.notify_all();
        }
    }

    bool startTLS(Connection& c) {
        c.ssl = SSL_new(context_);
        SSL_set_fd(c.ssl, c.fd);
        return SSL_accept(c.ssl) == 1;
    }
    bool write(Connection& c, const std::string& text) {
        if (c.ssl) return SSL_write(c.ssl, text.data(), static_cast<int>(text.size())) > 0;
        return ::send(c.fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // Reads more bytes; false at the end of the connection or when stopped.
    bool fill(Connection& c, std::stop_token stop) {
        char chunk[65536];
        for (;;) {
            if (stop.stop_requested()) return false;
            if (!c.ssl || SSL_pending(c.ssl) == 0) {
                pollfd p{c.fd, POLLIN, 0};
                if (::poll(&p, 1, 50) == 0) continue;
            }
            const int n = c.ssl ? SSL_read(c.ssl, chunk, sizeof chunk) : static_cast<int>(::recv(c.fd, chunk, sizeof chunk, 0));
            if (n <= 0) return false;
            c.buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
    }
    // The next line, without its CRLF. Lines are taken from the buffer by moving `at`, and only the unfinished
    // rest is moved to the front before a read, so that a large message costs no more than reading it.
    bool line(Connection& c, std::string& out, std::stop_token stop) {
        for (;;) {
            if (auto end = c.buffer.find("\r\n", c.at); end != std::string::npos) {
                out.assign(c.buffer, c.at, end - c.at);
                c.at = end + 2;
                return true;
            }
            c.buffer.erase(0, c.at);
            c.at = 0;
            if (!fill(c, stop)) return false;
        }
    }

    void talk(Connection& c, Session& s, std::stop_token stop) {
        if (implicitTLS_ && !startTLS(c)) return;
        write(c, "220 127.0.0.1 ESMTP loopback\r\n");
        std::string command;
        while (line(c, command, stop)) {
            s.commands.push_back(command);
            std::string verb = command.substr(0, command.find(' '));
            for (auto& ch : verb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            if (verb == "EHLO" || verb == "HELO") {
                std::string reply = "250-127.0.0.1\r\n";
                if (!c.ssl && mode_ != Mode::noStartTLS) reply += "250-STARTTLS\r\n";
                reply += "250-AUTH PLAIN LOGIN\r\n250-SIZE 157286400\r\n250 8BITMIME\r\n";
                write(c, reply);
            } else if (verb == "STARTTLS" && !c.ssl && mode_ != Mode::noStartTLS) {
                write(c, "220 2.0.0 Ready to start TLS\r\n");
                if (!startTLS(c)) return;
            } else if (verb == "AUTH") {
                s.tls = c.ssl != nullptr;
                if (!c.ssl) s.authBeforeTLS = true;
                if (!auth(c, s, command, stop)) return;
            } else if (verb == "MAIL") {
                s.mailFrom = command.substr(5);
                write(c, "250 2.1.0 OK\r\n");
            } else if (verb == "RCPT") {
                s.recipients.push_back(command.substr(5));
                write(c, mode_ == Mode::rejectRecipient ? "550 5.1.1 No such mailbox\r\n" : "250 2.1.5 OK\r\n");
            } else if (verb == "DATA") {
                std::function<void()> hook;
                {
                    std::lock_guard lock(mutex_);
                    hook = onData_;
                }
                if (hook) hook();
                write(c, "354 End data with <CR><LF>.<CR><LF>\r\n");
                std::string dataLine;
                if (mode_ == Mode::hangUpInData) {
                    line(c, dataLine, stop);
                    return;  // closed with the rest of the message unread
                }
                while (line(c, dataLine, stop) && !(s.dataEnded = dataLine == ".")) {
                    if (dataLine.starts_with(".")) dataLine.erase(0, 1);
                    s.dataBytes += dataLine.size() + 2;
                    if (keepData_) s.data += dataLine + "\r\n";
                }
                if (mode_ == Mode::stall) {
                    while (fill(c, stop)) {}  // never answers; ends when the client goes
                    return;
                }
                write(c, "250 2.0.0 Queued\r\n");
            } else if (verb == "QUIT") {
                if (mode_ == Mode::silentAtQuit) {
                    while (fill(c, stop)) {}  // never answers; ends when the client goes
                    return;
                }
                write(c, "221 2.0.0 Bye\r\n");
                return;
            } else if (verb == "RSET" || verb == "NOOP") {
                write(c, "250 2.0.0 OK\r\n");
            } else {
                write(c, "502 5.5.2 Command not recognized\r\n");
            }
        }
    }

    bool auth(Connection& c, Session& s, const std::string& command, std::stop_token stop) {
        std::string mechanism = command.size() > 5 ? command.substr(5) : "";
        std::string initial;
        if (auto space = mechanism.find(' '); space != std::string::npos) {
            initial = mechanism.substr(space + 1);
            mechanism.resize(space);
        }
        if (mechanism == "PLAIN") {
            if (initial.empty()) {
                write(c, "334 \r\n");
                if (!line(c, initial, stop)) return false;
            }
            const std::string plain = base64Decode(initial);
            const auto first = plain.find('\0');
            const auto second = plain.find('\0', first + 1);
            if (first != std::string::npos && second != std::string::npos) {
                s.user = plain.substr(first + 1, second - first - 1);
                s.password = plain.substr(second + 1);
            }
        } else if (mechanism == "LOGIN") {
            std::string user = initial, password;
            if (user.empty()) {
                write(c, "334 VXNlcm5hbWU6\r\n");
                if (!line(c, user, stop)) return false;
            }
            write(c, "334 UGFzc3dvcmQ6\r\n");
            if (!line(c, password, stop)) return false;
            s.user = base64Decode(user);
            s.password = base64Decode(password);
        }
        if (mode_ == Mode::reject535) return write(c, "535 5.7.8 Authentication credentials invalid\r\n");
        return write(c, "235 2.7.0 Authentication successful\r\n");
    }

    Mode mode_;
    bool implicitTLS_;
    bool keepData_;
    int listener_ = -1;
    int port_ = 0;
    SSL_CTX* context_ = nullptr;
    std::filesystem::path authority_;
    mutable std::mutex mutex_;
    mutable std::condition_variable recorded_;
    std::vector<Session> sessions_;
    std::function<void()> onData_;
    std::jthread thread_;
};

}  // namespace loopback
