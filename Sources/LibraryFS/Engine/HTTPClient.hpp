#pragma once
// A small blocking HTTP client on libcurl for the services that read web interfaces. Call it from a worker, never
// the GUI thread; each request is one easy handle of its own, so calls may run on several threads at once.
//
// GET, and POST of a body the caller gives. "https" addresses, plus "http" ones on this machine (`isLoopbackURL`). Redirects are never followed:
// a 3xx is the answer. There is no cookie engine: cookies travel only in a "Cookie" header the caller sets. 30 s to
// connect, a transfer slower than 1 byte/s for 30 s ends, and each request has its own time limit. Answers above
// `answerLimit` bytes end the transfer. Nothing is logged and libcurl's verbose output stays off, so headers that
// carry secrets go nowhere but the request.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tomery::libraryfs {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
    std::string url;
    HTTPHeaders headers;  // sent as given, in order
    std::chrono::seconds timeout{60};
};

struct HTTPResponse {
    long status = 0;
    HTTPHeaders headers;  // of the final answer, names as the server wrote them
    std::string body;

    // The first header of that name, without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

// A failure of the transfer itself (no connection, time-out, stopped, too large, refused address). Its message is
// libcurl's general text for the failure; it never holds the address or a header.
struct TransferError {
    enum class Kind { refusedAddress, failed, stopped, tooLarge };
    Kind kind = Kind::failed;
    std::string message;

    std::string description() const { return message; }
    bool operator==(const TransferError&) const = default;
};

// The parts of an absolute address that decide where it goes; none when libcurl can't parse it.
struct URLParts {
    std::string scheme;  // lower case
    std::string host;    // lower case; an IPv6 host in brackets
    std::optional<int> port;
};
std::optional<URLParts> urlParts(std::string_view url);

class HTTPClient {
public:
    static constexpr std::size_t answerLimit = 16 * 1024 * 1024;
    static constexpr std::chrono::seconds connectTimeout{30};
    static constexpr std::chrono::seconds lowSpeedTime{30};

    // Whether requests to the address may be made: "https", or "http" on this machine.
    static bool isAllowedAddress(std::string_view url);

    static std::expected<HTTPResponse, TransferError> get(const HTTPRequest& request, std::stop_token stop = {});
    // Sends `body` as the request's body; the caller's headers say its type.
    static std::expected<HTTPResponse, TransferError> post(const HTTPRequest& request, std::string_view body,
                                                           std::stop_token stop = {});

private:
    static std::expected<HTTPResponse, TransferError> perform(const HTTPRequest& request,
                                                              const std::string_view* body, std::stop_token stop);
};

}  // namespace tomery::libraryfs
