#include "SendToKindle/SmtpMailer.hpp"

#include "Metadata/TextTools.hpp"
#include "SendToKindle/MailHeaders.hpp"
#include "SendToKindle/MimeMessage.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>

namespace tomery::sendtokindle {

namespace {

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// What a transfer saw: the server's last reply line (never what was sent), when a byte last moved, and its
// socket, so that a stop or a stall can cut the connection instead of waiting for the server.
struct Transfer {
    std::stop_token stop;
    std::chrono::steady_clock::duration stall;
    std::string lastReply;
    std::string pending;
    std::chrono::steady_clock::time_point lastMove = std::chrono::steady_clock::now();
    curl_socket_t socket = CURL_SOCKET_BAD;
    bool sizeOffered = false;  // the last EHLO reply listed SIZE
    bool stopped = false;
    bool stalled = false;

    // Shuts the socket down once the send is stopped or has stalled: every wait of libcurl's then ends at once,
    // also its blocking waits for a reply and the QUIT it sends when it gives up.
    void check() {
        if (stopped || stalled) return;
        stopped = stop.stop_requested();
        stalled = !stopped && std::chrono::steady_clock::now() - lastMove >= stall;
        if ((stopped || stalled) && socket != CURL_SOCKET_BAD) ::shutdown(socket, SHUT_RDWR);
    }
};

int onDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (type != CURLINFO_TEXT) t->lastMove = std::chrono::steady_clock::now();
    // Only the server's replies are kept; the client's lines carry the credentials and are never looked at.
    if (type != CURLINFO_HEADER_IN) return 0;
    t->pending.append(data, size);
    for (std::size_t end; (end = t->pending.find('\n')) != std::string::npos;) {
        std::string line = t->pending.substr(0, end);
        t->pending.erase(0, end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        // A 220 (the greeting, or ready for TLS) comes before each EHLO, whose reply lists the extensions.
        if (line.starts_with("220")) t->sizeOffered = false;
        if (line.size() >= 8 && line.starts_with("250") && metadata::text::equalsIgnoreCase(line.substr(4, 4), "SIZE") &&
            (line.size() == 8 || line[8] == ' '))
            t->sizeOffered = true;
        if (!line.empty()) t->lastReply = std::move(line);
    }
    return 0;
}

// Called about once a second, also inside libcurl's blocking waits.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    static_cast<Transfer*>(user)->check();
    return 0;
}

// The mail transaction on the connection libcurl has opened, secured and logged in on: MAIL, RCPT and DATA,
// with the message written straight from its stream, which has its lines dot-stuffed already (libcurl's own
// upload would look at every byte of it again for lines that start with a dot, the main cost of a large send).
class Dialog {
public:
    Dialog(CURL* curl, curl_socket_t socket, Transfer& transfer) : curl_(curl), socket_(socket), t_(transfer) {}

    // The reply code to `command` (a line without its CRLF), or the libcurl error that ended the connection.
    std::expected<int, CURLcode> say(const std::string& command) {
        if (auto sent = write(command + "\r\n"); !sent) return std::unexpected(sent.error());
        return reply();
    }

    std::expected<void, CURLcode> write(std::string_view bytes) {
        while (!bytes.empty()) {
            std::size_t n = 0;
            const CURLcode code = curl_easy_send(curl_, bytes.data(), bytes.size(), &n);
            if (code == CURLE_AGAIN) {
                if (!wait(POLLOUT)) return std::unexpected(CURLE_ABORTED_BY_CALLBACK);
                continue;
            }
            if (code != CURLE_OK) return std::unexpected(code);
            bytes.remove_prefix(n);
            t_.lastMove = std::chrono::steady_clock::now();
        }
        t_.check();
        if (t_.stopped || t_.stalled) return std::unexpected(CURLE_ABORTED_BY_CALLBACK);
        return {};
    }

    // The code of the server's next reply; its last line becomes the transfer's last reply.
    std::expected<int, CURLcode> reply() {
        for (;;) {
            // Lines end with CRLF; a bare LF is taken as well, as libcurl takes it.
            for (std::size_t end; (end = in_.find('\n')) != std::string::npos;) {
                std::string line = in_.substr(0, end);
                in_.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                const bool more = line.size() > 3 && line[3] == '-';
                const bool numeric = line.size() >= 3 && std::all_of(line.begin(), line.begin() + 3, [](char c) {
                    return c >= '0' && c <= '9';
                });
                if (!line.empty()) t_.lastReply = line;
                if (!numeric) return std::unexpected(CURLE_WEIRD_SERVER_REPLY);
                if (!more) return std::stoi(line.substr(0, 3));
            }
            char buffer[4096];
            std::size_t n = 0;
            const CURLcode code = curl_easy_recv(curl_, buffer, sizeof buffer, &n);
            if (code == CURLE_AGAIN) {
                if (!wait(POLLIN)) return std::unexpected(CURLE_ABORTED_BY_CALLBACK);
                continue;
            }
            if (code != CURLE_OK) return std::unexpected(code);
            if (n == 0) return std::unexpected(CURLE_RECV_ERROR);
            in_.append(buffer, n);
            t_.lastMove = std::chrono::steady_clock::now();
        }
    }

private:
    // Waits up to 200 ms for the socket; false once the send is stopped or has stalled.
    bool wait(short events) {
        pollfd p{socket_, events, 0};
        ::poll(&p, 1, 200);
        t_.check();
        return !t_.stopped && !t_.stalled;
    }

    CURL* curl_;
    curl_socket_t socket_;
    Transfer& t_;
    std::string in_;
};

int onSocket(void* user, curl_socket_t socket, curlsocktype) {
    static_cast<Transfer*>(user)->socket = socket;
    return CURL_SOCKOPT_OK;
}

const char* mediaType(const std::filesystem::path& path) {
    const auto ext = metadata::text::asciiLower(path.extension().string());
    if (ext == ".epub") return "application/epub+zip";
    if (ext == ".pdf") return "application/pdf";
    if (ext == ".rtf") return "application/rtf";
    if (ext == ".txt") return "text/plain";
    if (ext == ".html" || ext == ".htm") return "text/html";
    return "application/octet-stream";
}

std::string dateHeader() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "Date: %a, %d %b %Y %H:%M:%S +0000", &utc);
    return buffer;
}

// How much of the message is written at a time: a run of whole TLS records, small enough to stay in cache.
constexpr std::size_t uploadBufferSize = 128 * 1024;

}  // namespace

SmtpMailer::SmtpMailer(MailAccountsFile accounts, std::shared_ptr<MailPasswords> passwords)
    : SmtpMailer(std::move(accounts), std::move(passwords), Options{}) {}

SmtpMailer::SmtpMailer(MailAccountsFile accounts, std::shared_ptr<MailPasswords> passwords, Options options)
    : accounts_(std::move(accounts)), passwords_(std::move(passwords)), options_(std::move(options)) {
    static CurlGlobal global;
}

MailAccounts SmtpMailer::accounts() {
    auto loaded = accounts_.load();
    if (!loaded) return MailAccounts::failedWith(loaded.error());
    return MailAccounts::listing(MailAccountsFile::addresses(*loaded));
}

std::expected<void, MailFailure> SmtpMailer::send(const KindleMessage& message, std::stop_token stop) {
    const auto fail = [](std::string text) { return std::unexpected(MailFailure{std::move(text)}); };
    for (const auto* address : {&message.recipient, &message.sender})
        if (!address->empty() && !MailHeaders::isUsableAddress(*address))
            return fail(fmt::format("“{}” can’t be used as an e-mail address", *address));
    if (message.recipient.empty()) return fail("No Kindle address yet");

    auto loaded = accounts_.load();
    if (!loaded) return fail(loaded.error());
    if (loaded->empty()) return fail(noAccount);
    const MailAccount* account = &loaded->front();
    if (!message.sender.empty()) {
        account = nullptr;
        for (const auto& a : *loaded)
            if (metadata::text::equalsIgnoreCase(metadata::text::trim(a.address, false), message.sender)) {
                account = &a;
                break;
            }
        if (!account) return fail(fmt::format("No mail account for {} is set up", message.sender));
    }
    const std::string from = std::string(metadata::text::trim(account->address, false));
    if (!MailHeaders::isUsableAddress(from)) return fail(fmt::format("“{}” can’t be used as an e-mail address", from));

    auto password = passwords_->password(MailPasswords::key(account->user, account->server, account->port));
    if (!password) return fail(password.error());
    if (!*password) return fail(fmt::format("No password for {} in the keyring", from));

    std::vector<MimeMessage::Part> parts;
    for (const auto& file : message.files) {
        const std::filesystem::path path(file.path);
        parts.push_back({path, mediaType(path), {"Content-Disposition: " + MailHeaders::attachment(path.filename().string())}});
    }
    auto mime = MimeMessage::make({dateHeader(), "From: <" + from + ">", "To: <" + message.recipient + ">",
                                   MailHeaders::subject(message.subject)},
                                  std::move(parts));
    if (!mime) return fail(mime.error());

    CURL* curl = curl_easy_init();
    if (!curl) return fail("The mail connection couldn’t be started");
    struct Cleanup {
        CURL* curl;
        ~Cleanup() { curl_easy_cleanup(curl); }
    } cleanup{curl};

    const bool implicitTLS = account->security == MailAccount::Security::tls;
    const std::string url = fmt::format("{}://{}:{}", implicitTLS ? "smtps" : "smtp", account->server, account->port);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.authority) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.authority->c_str());
    curl_easy_setopt(curl, CURLOPT_USERNAME, account->user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, (*password)->c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The stall watch below ends a silent transfer first; these only back it up.
    const long stall = static_cast<long>(options_.stall.count());
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, 2 * stall);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 2 * stall);

    // libcurl connects, secures the connection and logs in; the transaction is the mailer's own (Dialog).
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);

    Transfer transfer;
    transfer.stop = stop;
    transfer.stall = options_.stall;
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, onDebug);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, onSocket);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);

    // The connection is made here, looked at every 200 ms between libcurl's steps and by the progress callback
    // within them; the transaction follows while the handle still holds the connection.
    CURLM* multi = curl_multi_init();
    curl_multi_add_handle(multi, curl);
    for (int running = 1;;) {
        curl_multi_perform(multi, &running);
        if (!running) break;
        curl_multi_poll(multi, nullptr, 0, 200, nullptr);
        transfer.check();
    }
    CURLcode code = CURLE_OK;
    int left = 0;
    while (CURLMsg* done = curl_multi_info_read(multi, &left))
        if (done->msg == CURLMSG_DONE) code = done->data.result;
    std::optional<std::string> readFailure;
    bool refused = false;   // the server answered a step with a code other than the one it needs
    bool accepted = false;  // the server took the message
    std::string lastReply;
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (code == CURLE_OK && !transfer.stopped && !transfer.stalled &&
        (code = curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &socket)) == CURLE_OK) {
        Dialog dialog(curl, socket, transfer);
        auto step = [&](const std::string& command, std::initializer_list<int> wanted) {
            auto answer = dialog.say(command);
            if (!answer) code = answer.error();
            else if (std::find(wanted.begin(), wanted.end(), *answer) == wanted.end()) refused = true;
            return answer && !refused;
        };
        const std::string size = transfer.sizeOffered ? fmt::format(" SIZE={}", mime->size()) : "";
        if (step("MAIL FROM:<" + from + ">" + size, {250}) && step("RCPT TO:<" + message.recipient + ">", {250, 251}) &&
            step("DATA", {354})) {
            std::vector<char> buffer(uploadBufferSize);
            for (;;) {
                auto n = mime->read(buffer.data(), buffer.size());
                if (!n) {
                    readFailure = n.error();
                    break;
                }
                if (*n == 0) break;
                if (auto sent = dialog.write({buffer.data(), *n}); !sent) {
                    code = sent.error();
                    break;
                }
            }
            // The message ends with a line break, so the end of the data is a line with a dot.
            if (!readFailure && code == CURLE_OK) {
                if (auto sent = dialog.write(".\r\n"); !sent) code = sent.error();
                else if (auto answer = dialog.reply(); !answer) code = answer.error();
                else refused = *answer != 250;
            }
        }
        // Whatever the server said, it hears the end of the session, with at most ten seconds for its answer
        // (it has taken or refused the message by then); a message cut short is left unfinished instead, so that
        // the server drops it.
        if (code == CURLE_OK && !readFailure && !transfer.stopped && !transfer.stalled) {
            accepted = !refused;
            lastReply = transfer.lastReply;
            transfer.stall = std::min<std::chrono::steady_clock::duration>(transfer.stall, std::chrono::seconds(10));
            (void)dialog.say("QUIT");
        }
    }
    // Leaving the multi handle closes the connection.
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);

    if (accepted) return {};
    if (!refused) {
        if (transfer.stopped) return fail("Sending was stopped");
        if (transfer.stalled) return fail(noAnswer);
        if (readFailure) return fail(std::move(*readFailure));
        lastReply = transfer.lastReply;
    }
    std::string text;
    // What happened in plain words, never libcurl's or the system's ("Send failure: Broken pipe").
    const bool cutOff = code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING;
    if (code == CURLE_USE_SSL_FAILED) text = noEncryption;
    else if (code == CURLE_OPERATION_TIMEDOUT) text = noAnswer;
    else if (!lastReply.empty() && (refused || lastReply[0] >= '4')) text = lastReply;
    else if (cutOff) text = hungUp;
    else if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST) text = unreachable;
    else text = errorText[0] ? errorText : curl_easy_strerror(code);
    // A server could echo anything back: the password never leaves in a failure.
    if (!(*password)->empty() && text.find(**password) != std::string::npos) text = curl_easy_strerror(code);
    return fail(std::move(text));
}

}  // namespace tomery::sendtokindle
