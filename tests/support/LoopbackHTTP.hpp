#pragma once
// A scripted HTTP server on 127.0.0.1 for tests of network clients: it listens on a free port, answers each
// request (its body read by Content-Length) by its path (without the query) from the routes the test gave, and logs every request line with its headers.
// One request per connection, served one at a time on a thread the server owns; the destructor stops and joins it.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class LoopbackHTTP {
public:
    struct Request {
        std::string line;  // "GET /path?query HTTP/1.1"
        std::string target;  // "/path?query"
        std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
        std::string body;

        std::string path() const { return target.substr(0, target.find('?')); }
        std::string query() const;  // the text after "?", empty when none
        // The values of every header of that name, without regard to ASCII case.
        std::vector<std::string> header(const std::string& name) const;
    };
    struct Response {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length and Connection
    };
    using Handler = std::function<Response(const Request&)>;

    LoopbackHTTP();
    ~LoopbackHTTP();
    LoopbackHTTP(const LoopbackHTTP&) = delete;
    LoopbackHTTP& operator=(const LoopbackHTTP&) = delete;

    // "http://127.0.0.1:<port>" followed by the path.
    std::string url(const std::string& path = "/") const;
    int port() const { return port_; }

    // Answers requests for the path; an unscripted path gets a 404.
    void route(const std::string& path, Response response);
    void route(const std::string& path, Handler handler);

    // Serves each connection on a thread of its own from now on, so a handler that waits holds up no other request
    // (a browser's page loads beside a scripted slow answer). The log is then in the order requests were read.
    void serveConcurrently();

    std::vector<Request> log() const;
    void clearLog();

private:
    void serve(int client);

    int listener_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Handler> routes_;
    std::vector<Request> log_;
    std::atomic<bool> concurrent_{false};
    std::vector<std::jthread> connections_;  // concurrent serving; joined before the listener's thread ends
    std::jthread thread_;
};

}  // namespace testsupport
