#include "SendToKindle/SmtpMailer.hpp"

#include "Metadata/TextTools.hpp"
#include "SendToKindle/MailHeaders.hpp"
#include "SendToKindle/MimeMessage.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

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

// What a transfer saw: the server's last reply line before QUIT (never what was sent), when a byte last moved,
// and its socket, so that a stop or a stall can cut the connection instead of waiting for the server.
struct Transfer {
    std::stop_token stop;
    std::chrono::steady_clock::duration stall;
    std::string lastReply;
    std::string pending;
    std::chrono::steady_clock::time_point lastMove = std::chrono::steady_clock::now();
    curl_socket_t socket = CURL_SOCKET_BAD;
    bool quitting = false;  // QUIT has been said: the message was taken or refused by then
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
    // The client's lines carry the credentials: they are only looked at for the QUIT that ends the session,
    // after which the server has at most ten seconds to answer.
    if (type == CURLINFO_HEADER_OUT && std::string_view(data, size) == "QUIT\r\n") {
        t->quitting = true;
        t->stall = std::min<std::chrono::steady_clock::duration>(t->stall, std::chrono::seconds(10));
    }
    if (type != CURLINFO_HEADER_IN || t->quitting) return 0;
    t->pending.append(data, size);
    for (std::size_t end; (end = t->pending.find('\n')) != std::string::npos;) {
        std::string line = t->pending.substr(0, end);
        t->pending.erase(0, end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (!line.empty()) t->lastReply = std::move(line);
    }
    return 0;
}

// Called about once a second, also inside libcurl's blocking waits.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    static_cast<Transfer*>(user)->check();
    return 0;
}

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

struct Slist {
    curl_slist* list = nullptr;
    ~Slist() { curl_slist_free_all(list); }
};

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

    CURL* curl = curl_easy_init();
    if (!curl) return fail("The mail connection couldn’t be started");
    struct Cleanup {
        CURL* curl;
        ~Cleanup() { curl_easy_cleanup(curl); }
    } cleanup{curl};

    std::vector<MimeMessage::Part> parts;
    for (const auto& file : message.files) {
        const std::filesystem::path path(file.path);
        parts.push_back({path, mediaType(path), {"Content-Disposition: " + MailHeaders::attachment(path.filename().string())}});
    }
    auto mime = MimeMessage::make(curl,
                                  {dateHeader(), "From: <" + from + ">", "To: <" + message.recipient + ">",
                                   MailHeaders::subject(message.subject)},
                                  parts);
    if (!mime) return fail(mime.error());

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
    // The connection ends with the transfer, so that its QUIT is said here, under the watch, and not when a
    // connection cache is cleaned up.
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);

    const std::string mailFrom = "<" + from + ">";
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, mailFrom.c_str());
    Slist recipients{curl_slist_append(nullptr, ("<" + message.recipient + ">").c_str())};
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients.list);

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

    // The transfer runs here, looked at every 200 ms between libcurl's steps and by the progress callback within
    // them.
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
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);

    // The server took the message (a stop or a stall during the QUIT after it changes nothing).
    if (code == CURLE_OK) return {};
    if (transfer.stopped) return fail("Sending was stopped");
    if (transfer.stalled) return fail(noAnswer);
    if (auto failure = mime->failure()) return fail(std::move(*failure));
    std::string text;
    const std::string& lastReply = transfer.lastReply;
    // What happened in plain words, never libcurl's or the system's ("Send failure: Broken pipe").
    const bool cutOff = code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING;
    if (code == CURLE_USE_SSL_FAILED) text = noEncryption;
    else if (code == CURLE_OPERATION_TIMEDOUT) text = noAnswer;
    else if (!lastReply.empty() && lastReply[0] >= '4') text = lastReply;
    else if (cutOff) text = hungUp;
    else if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST) text = unreachable;
    else text = errorText[0] ? errorText : curl_easy_strerror(code);
    // A server could echo anything back: the password never leaves in a failure.
    if (!(*password)->empty() && text.find(**password) != std::string::npos) text = curl_easy_strerror(code);
    return fail(std::move(text));
}

}  // namespace tomery::sendtokindle
