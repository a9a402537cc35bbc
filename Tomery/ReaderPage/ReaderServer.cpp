/*
 * Turns a request of the reader page into bytes in three steps: start records the task and copies
 * what it may read, serve reads the file on a worker, and answer returns to the GUI thread and
 * replies if the task is still live. The live set and the current book are touched only by the
 * first and last steps, while serve sees nothing but its own request, so no lock is needed.
 */
#include "ReaderServer.hpp"

#include "Metadata/TextTools.hpp"

#include <QCoreApplication>
#include <QIODevice>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace tomery::app {

namespace {

using libraryfs::ReaderFiles;

constexpr std::string_view foliatePrefix = "foliate/";

// The cast matters where char is signed: bytes from 0x80 up would be negative there, and any UTF-8
// name would count as holding a control character.
bool holdsControlCharacter(std::string_view bytes) {
    return std::ranges::any_of(bytes, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// Looks at the last path segment only, so "a.b/c" has no extension and "x.tar.gz" gives "gz". The
// result is a view into the argument and must not outlive it.
std::string_view extensionOf(std::string_view path) {
    const std::string_view last = path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
    const auto dot = last.find_last_of('.');
    return dot == std::string_view::npos ? std::string_view{} : last.substr(dot + 1);
}

// Hands the engine an answer's bytes without copying them.
class BytesDevice final : public QIODevice {
public:
    BytesDevice(std::string bytes, QObject* parent) : QIODevice(parent), bytes_(std::move(bytes)) {
        open(QIODevice::ReadOnly);
    }
    qint64 size() const override { return static_cast<qint64>(bytes_.size()); }
    bool isSequential() const override { return false; }

protected:
    // QIODevice advances pos() between reads, so only the rest of the body is copied: with 10
    // bytes, position 8 and maxSize 4, this returns 2, and the next call returns -1 for the end.
    qint64 readData(char* data, qint64 maxSize) override {
        const auto at = static_cast<std::size_t>(pos());
        if (at >= bytes_.size()) return -1;
        const auto count = std::min<std::size_t>(static_cast<std::size_t>(maxSize), bytes_.size() - at);
        std::memcpy(data, bytes_.data() + at, count);
        return static_cast<qint64>(count);
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    std::string bytes_;
};

QWebEngineUrlRequestJob::Error jobError(ReaderServer::Error error) {
    switch (error) {
    case ReaderServer::Error::unsupportedURL: return QWebEngineUrlRequestJob::UrlInvalid;
    case ReaderServer::Error::fileDoesNotExist: return QWebEngineUrlRequestJob::UrlNotFound;
    case ReaderServer::Error::cannotParseResponse: return QWebEngineUrlRequestJob::RequestFailed;
    }
    return QWebEngineUrlRequestJob::RequestFailed;
}

}  // namespace

const std::string& ReaderServer::contentSecurityPolicy() {
    // Joined once on first use; initialization of a function's static is thread-safe, which
    // matters as serve runs on workers.
    static const std::string policy = [] {
        constexpr std::array<std::string_view, 11> directives{
            "default-src 'self' blob:", "script-src 'self'", "style-src 'self' blob: 'unsafe-inline'",
            "img-src 'self' blob: data:", "font-src 'self' blob: data:", "media-src 'self' blob: data:",
            "connect-src 'self' blob: data:", "frame-src blob: data:", "object-src 'none'", "form-action 'none'",
            "base-uri 'none'"};
        std::string joined;
        for (std::string_view directive : directives) {
            if (!joined.empty()) joined += "; ";
            joined += directive;
        }
        return joined;
    }();
    return policy;
}

// Works byte by byte, so "é b" in UTF-8 becomes "%C3%A9%20b". A "%" is not in the allowed set and
// turns into "%25", which keeps decoding unambiguous.
std::string ReaderServer::announcedName(const ReaderFiles::Readable& book) {
    const std::string name = book.fileName();
    if (name.empty()) return "book";
    static constexpr std::string_view allowed = "!$&'()*+,-./:;=@_~";
    std::string encoded;
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // isalnum depends on the locale; the 0x80 bound keeps bytes of multi-byte characters from
        // passing unencoded.
        if (std::isalnum(byte) && byte < 0x80) encoded += c;
        else if (allowed.find(c) != std::string_view::npos) encoded += c;
        else {
            static constexpr char digits[] = "0123456789ABCDEF";
            encoded += '%';
            encoded += digits[byte >> 4];
            encoded += digits[byte & 15];
        }
    }
    return encoded;
}

ReaderServer::ReaderServer(std::optional<std::filesystem::path> resources) : resources_(std::move(resources)) {}

std::expected<ReaderServer::Request, ReaderServer::Error> ReaderServer::start(std::uintptr_t task, std::string_view host,
                                                                            std::string_view encodedPath) {
    // Checked before the insert, so a refused request leaves no entry in the live set.
    if (host != ReaderServer::host) return std::unexpected(Error::unsupportedURL);
    live_.insert(task);
    while (encodedPath.starts_with('/')) encodedPath.remove_prefix(1);
    // Book and folder are copied, so the worker never reads members that setBook may replace
    // meanwhile.
    return Request{std::string(encodedPath), book_, resources_};
}

// The decoded path serves for the checks, the "book" comparison and the extension; files are
// looked up by the path still encoded. "foliate%2Fa.js" therefore doesn't count as a renderer
// file. While no book is set, "book" is looked up in the Reader folder like any other name.
std::expected<ReaderServer::Answer, ReaderServer::Error> ReaderServer::serve(const Request& request) {
    const auto decoded = metadata::text::percentDecoded(request.path, false);
    if (!decoded || holdsControlCharacter(*decoded)) return std::unexpected(Error::fileDoesNotExist);

    Answer answer;
    std::expected<std::string, ReaderFiles::Failure> bytes = std::unexpected(ReaderFiles::Failure::notFound);
    if (*decoded == "book" && request.book) {
        bytes = ReaderFiles::bookData(request.book->path);
        answer.contentType = ReaderFiles::mimeType(request.book->format);
    } else {
        if (!request.resources) return std::unexpected(Error::fileDoesNotExist);
        const bool renderer = std::string_view(request.path).starts_with(foliatePrefix);
        const std::filesystem::path root = *request.resources / (renderer ? "foliate-js" : "Reader");
        bytes = ReaderFiles::readerResource(
            root, renderer ? std::string_view(request.path).substr(foliatePrefix.size()) : std::string_view(request.path));
        answer.contentType = ReaderFiles::mimeType(extensionOf(*decoded));
    }
    // Whatever the reason a read failed, the page sees a missing file.
    if (!bytes) return std::unexpected(Error::fileDoesNotExist);
    answer.body = std::move(*bytes);
    // The body must already be in place, since Content-Length is taken from it.
    answer.headers = {{"Content-Type", answer.contentType},
                      {"Content-Length", std::to_string(answer.body.size())},
                      {"Content-Security-Policy", contentSecurityPolicy()},
                      {"Cache-Control", "no-store"}};
    if (*decoded == "book" && request.book) answer.headers.emplace_back("X-Book-Name", announcedName(*request.book));
    return answer;
}

ReaderSchemeHandler::ReaderSchemeHandler(std::shared_ptr<ReaderServer> server,
                                         std::shared_ptr<catalog::Executor> workers, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), server_(std::move(server)), workers_(std::move(workers)) {}

void ReaderSchemeHandler::registerScheme() {
    // The static makes repeated calls harmless: the scheme is registered by the first one only.
    static const bool registered = [] {
        QWebEngineUrlScheme reader(QByteArray(ReaderServer::scheme.data(), ReaderServer::scheme.size()));
        // Host syntax makes the engine parse "app" as the host, which start compares.
        reader.setSyntax(QWebEngineUrlScheme::Syntax::Host);
        reader.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                        QWebEngineUrlScheme::LocalAccessAllowed);
        QWebEngineUrlScheme::registerScheme(reader);
        return true;
    }();
    (void)registered;
}

void ReaderSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    // Numbered, not named by address: a later job may reuse a destroyed one's address.
    const std::uintptr_t task = ++tasks_;
    const QUrl url = job->requestUrl();
    auto request = server_->start(task, url.host().toStdString(), url.path(QUrl::FullyEncoded).toStdString());
    if (!request) return job->fail(jobError(request.error()));
    // A destroyed job is a stopped task: it leaves the live set and is never answered.
    connect(job, &QObject::destroyed, this, [server = server_, task] { server->stop(task); });
    // The worker merely carries both guarded pointers; they are tested and used back on the GUI
    // thread, where handler and job could have been destroyed in the meantime.
    QPointer<QWebEngineUrlRequestJob> guarded(job);
    QPointer<ReaderSchemeHandler> self(this);
    workers_->post([self, guarded, task, request = std::move(*request)] {
        auto result = ReaderServer::serve(request);
        // Back on the GUI thread, where the handler and its jobs live.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, guarded, task, result = std::move(result)]() mutable {
            if (self) self->answer(guarded, task, std::move(result));
        }, Qt::QueuedConnection);
    });
}

void ReaderSchemeHandler::answer(QPointer<QWebEngineUrlRequestJob> job, std::uintptr_t task,
                                 std::expected<ReaderServer::Answer, ReaderServer::Error> result) {
    // finish comes first so that the task leaves the live set whatever the state of the job.
    if (!server_->finish(task) || !job) return;
    if (!result) return job->fail(jobError(result.error()));
    // The job is the device's parent, so the bytes last as long as the job and are freed with it.
    auto* device = new BytesDevice(std::move(result->body), job.data());
    job->reply(QByteArray::fromStdString(result->contentType), device);
}

}  // namespace tomery::app
