#include "SendToKindle/SmtpMailer.hpp"

#include "Metadata/TextTools.hpp"
#include "SendToKindle/MailHeaders.hpp"
#include "SendToKindle/MimeMessage.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <sys/socket.h>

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
    MimeMessage* message = nullptr;
    std::optional<std::string> readFailure;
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
        if (!line.empty()) t->lastReply = std::move(line);
    }
    return 0;
}

// Called about once a second, also inside libcurl's blocking waits.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    static_cast<Transfer*>(user)->check();
    return 0;
}

// Hands libcurl as much of the message as its upload buffer takes.
std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    auto n = t->message->read(buffer, size * count);
    if (n) return *n;
    t->readFailure = std::move(n.error());
    return CURL_READFUNC_ABORT;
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

// libcurl's upload buffer (its default is 64 KB): each step of the transfer moves a run of whole TLS records, and
// the buffer and libcurl's copy of it for dot-stuffing stay small enough to be in cache while they are used.
constexpr long uploadBufferSize = 128 * 1024;

struct Slist {
    curl_slist* list = nullptr;
    ~Slist() { curl_slist_free_all(list); }
    void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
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
    if (!curl) return fail("Mail couldn’t be started");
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

    const std::string mailFrom = "<" + from + ">";
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, mailFrom.c_str());
    Slist recipients;
    recipients.add("<" + message.recipient + ">");
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients.list);

    Transfer transfer;
    transfer.stop = stop;
    transfer.stall = options_.stall;
    transfer.message = &*mime;
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(mime->size()));
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, uploadBufferSize);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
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

    const bool stopped = transfer.stopped;
    const bool stalled = transfer.stalled;
    if (stopped) return fail("Sending was stopped");
    if (stalled) return fail(noAnswer);
    if (transfer.readFailure) return fail(std::move(*transfer.readFailure));
    if (code == CURLE_OK) return {};
    std::string text;
    if (code == CURLE_USE_SSL_FAILED) text = noEncryption;
    else if (code == CURLE_OPERATION_TIMEDOUT) text = noAnswer;
    else if (!transfer.lastReply.empty() && transfer.lastReply[0] >= '4') text = transfer.lastReply;
    else text = errorText[0] ? errorText : curl_easy_strerror(code);
    // A server could echo anything back: the password never leaves in a failure.
    if (!(*password)->empty() && text.find(**password) != std::string::npos) text = curl_easy_strerror(code);
    return fail(std::move(text));
}

}  // namespace tomery::sendtokindle
