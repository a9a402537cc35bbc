/*
 * A small HTTP server on the loopback address that answers from a table of routes and logs what it
 * was asked. One thread accepts connections and either serves them in turn or hands each to a
 * thread of its own. Serving reads one request, logs it, runs the route's handler, writes the
 * answer and leaves closing to the caller. The routes and the log are shared with the test's
 * thread under one mutex.
 */
#include "LoopbackHTTP.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace testsupport {

namespace {

std::string lower(std::string text) {
    // The cast matters: std::tolower is undefined for negative values, which a plain char can
    // hold.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 418: return "I'm a teapot";
        case 429: return "Too Many Requests";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace

std::string LoopbackHTTP::Request::query() const {
    const auto mark = target.find('?');
    return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

// Names match regardless of case. A header sent more than once gives all its values, in the order
// received.
std::vector<std::string> LoopbackHTTP::Request::header(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
        if (lower(key) == lower(name)) values.push_back(value);
    }
    return values;
}

LoopbackHTTP::LoopbackHTTP() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one, so servers can run side by side; getsockname then
    // reads back which it was.
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0)
        throw std::runtime_error("can't listen on loopback");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd wait{listener_, POLLIN, 0};
            // The 50 ms limit lets the loop notice a stop request when no client connects.
            if (::poll(&wait, 1, 50) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            if (concurrent_) {
                connections_.emplace_back([this, client] {
                    serve(client);
                    ::close(client);
                });
                continue;
            }
            serve(client);
            ::close(client);
        }
        // Done on the accepting thread, the only one that adds to this list, so it needs no lock.
        connections_.clear();
    });
}

// The thread is joined before the listener is closed, since until then it may still be polling
// that descriptor.
LoopbackHTTP::~LoopbackHTTP() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
}

std::string LoopbackHTTP::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackHTTP::serveConcurrently() { concurrent_ = true; }

void LoopbackHTTP::route(const std::string& path, Response response) {
    route(path, [response](const Request&) { return response; });
}

void LoopbackHTTP::route(const std::string& path, Handler handler) {
    std::scoped_lock lock(mutex_);
    routes_[path] = std::move(handler);
}

std::vector<LoopbackHTTP::Request> LoopbackHTTP::log() const {
    std::scoped_lock lock(mutex_);
    return log_;
}

void LoopbackHTTP::clearLog() {
    std::scoped_lock lock(mutex_);
    log_.clear();
}

void LoopbackHTTP::serve(int client) {
    std::string text;
    char buffer[4096];
    while (text.find("\r\n\r\n") == std::string::npos && text.size() < 1 << 20) {
        pollfd readable{client, POLLIN, 0};
        // A client silent for two seconds is dropped without an answer or a log entry.
        if (::poll(&readable, 1, 2000) <= 0) return;
        const auto n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) return;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    Request request;
    std::size_t at = text.find("\r\n");
    request.line = text.substr(0, at);
    const auto firstSpace = request.line.find(' ');
    const auto lastSpace = request.line.rfind(' ');
    // Takes what lies between the first and the last space: "GET /a?b=1 HTTP/1.1" gives "/a?b=1".
    if (firstSpace != std::string::npos && lastSpace > firstSpace)
        request.target = request.line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const auto end = text.find("\r\n\r\n");
    // Moves from line break to line break. The last header's line break is also the start of the
    // blank line's marker, so reaching end means the headers are done.
    while (at < end) {
        const auto next = text.find("\r\n", at + 2);
        const auto line = text.substr(at + 2, next - at - 2);
        at = next;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        request.headers.emplace_back(line.substr(0, colon), value);
    }
    std::size_t length = 0;
    for (const auto& value : request.header("Content-Length")) length = std::stoul(value);
    // The reads above may already have fetched part of the body; the loop below only gets what is
    // left.
    request.body = text.substr(end + 4);
    while (request.body.size() < length && request.body.size() < 1 << 24) {
        pollfd readable{client, POLLIN, 0};
        if (::poll(&readable, 1, 2000) <= 0) return;
        const auto n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) return;
        request.body.append(buffer, static_cast<std::size_t>(n));
    }
    Handler handler;
    {
        std::scoped_lock lock(mutex_);
        // Logged before the answer is sent, so a client that has its response can rely on finding
        // the request in the log.
        log_.push_back(request);
        if (const auto found = routes_.find(request.path()); found != routes_.end()) handler = found->second;
    }
    // The handler was copied under the lock but runs outside it, so it may call route or log
    // without a deadlock, and a slow one doesn't block others.
    Response response = handler ? handler(request) : Response{404, "not found", {}};
    std::string answer = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) answer += name + ": " + value + "\r\n";
    answer += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
    answer += response.body;
    std::size_t sent = 0;
    while (sent < answer.size()) {
        // A write may take only part of the data, so the loop goes on from where it ended.
        const auto n = ::write(client, answer.data() + sent, answer.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace testsupport
