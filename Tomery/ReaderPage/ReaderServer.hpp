#pragma once
// Answers the reader page's requests on the private scheme "tomery-reader", host "app": "book" is the open book,
// "foliate/…" a file of the renderer (share/tomery/foliate-js), anything else a file of the reader's pages
// (share/tomery/Reader). Each answer is a whole file with its content type; files never come from outside their
// folder, and a request path holding a NUL or another control character is refused.
//
// `ReaderServer` is the pure part: routing, reading (off the GUI thread) and the headers of an answer, with the set
// of live tasks so that a task stopped while its file is read gets nothing. `ReaderSchemeHandler` puts it on a web
// profile. Qt 6.4 gives scheme answers no headers of their own: the pages carry the content security policy in a
// <meta http-equiv>, and the book's file name reaches the page as the "name" field of the open call rather than as
// "X-Book-Name".
#include "LibraryFS/Files/ReaderFiles.hpp"

#include "Catalog/Threads/Executor.hpp"

#include <QPointer>
#include <QWebEngineUrlSchemeHandler>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QWebEngineUrlRequestJob;

namespace tomery::app {

class ReaderServer {
public:
    static constexpr std::string_view scheme = "tomery-reader";
    static constexpr std::string_view host = "app";

    enum class Error { unsupportedURL, fileDoesNotExist, cannotParseResponse };

    // One request, captured when it starts: later opens don't change what it serves.
    struct Request {
        std::string path;  // percent-encoded, without leading "/"
        std::optional<libraryfs::ReaderFiles::Readable> book;
        std::optional<std::filesystem::path> resources;
    };

    struct Answer {
        std::string contentType;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
    };

    // The eleven directives joined with "; ".
    static const std::string& contentSecurityPolicy();
    // The book's file name as announced: percent-encoded for a URL path, "book" when that fails.
    static std::string announcedName(const libraryfs::ReaderFiles::Readable& book);

    // `resources` is the folder holding "Reader" and "foliate-js"; none when the app has none.
    explicit ReaderServer(std::optional<std::filesystem::path> resources);

    // The book the page may fetch; kept until the next open.
    void setBook(libraryfs::ReaderFiles::Readable book) { book_ = std::move(book); }
    const std::optional<libraryfs::ReaderFiles::Readable>& book() const { return book_; }
    const std::optional<std::filesystem::path>& resources() const { return resources_; }

    // Steps of a task, on one thread: `start` enters it in the live set and captures what it serves (or the error
    // that fails it at once, leaving the set); `stop` takes it out; `finish` takes it out and answers whether it was
    // still live, that is whether anything may be sent to it.
    std::expected<Request, Error> start(std::uintptr_t task, std::string_view host, std::string_view encodedPath);
    void stop(std::uintptr_t task) { live_.erase(task); }
    bool finish(std::uintptr_t task) { return live_.erase(task) > 0; }
    bool isLive(std::uintptr_t task) const { return live_.contains(task); }

    // Reads what a request names; blocks, so runs off the GUI thread.
    static std::expected<Answer, Error> serve(const Request& request);

private:
    std::optional<std::filesystem::path> resources_;
    std::optional<libraryfs::ReaderFiles::Readable> book_;
    std::set<std::uintptr_t> live_;
};

// The scheme's handler on a web profile: reads run on `workers`, answers are sent on the handler's thread. A job
// that the engine destroys meanwhile (the page stopped the request) is a stopped task.
class ReaderSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    ReaderSchemeHandler(std::shared_ptr<ReaderServer> server, std::shared_ptr<catalog::Executor> workers,
                        QObject* parent = nullptr);

    // Makes the scheme known to the web engine; must run before the first profile exists.
    static void registerScheme();

    void requestStarted(QWebEngineUrlRequestJob* job) override;
    ReaderServer& server() const { return *server_; }

private:
    void answer(QPointer<QWebEngineUrlRequestJob> job, std::uintptr_t task, std::expected<ReaderServer::Answer, ReaderServer::Error> result);

    std::shared_ptr<ReaderServer> server_;
    std::shared_ptr<catalog::Executor> workers_;
    std::uintptr_t tasks_ = 0;
};

}  // namespace tomery::app
