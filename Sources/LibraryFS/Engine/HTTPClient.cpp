/*
 * Sends one GET or POST through libcurl, blocking the calling thread until the answer is complete,
 * fails or is stopped. Both public calls go through perform, which checks the address, sets up a
 * fresh handle and lends libcurl a Transfer on its own stack. The callbacks fill that Transfer
 * with body and headers, note an oversized answer and watch the stop token; perform then turns the
 * outcome into a response or a TransferError.
 */
#include "LibraryFS/Engine/HTTPClient.hpp"

#include "LibraryFS/Engine/LoopbackURL.hpp"
#include "Metadata/TextTools.hpp"

#include <curl/curl.h>

#include <memory>

namespace tomery::libraryfs {

namespace {

// What went wrong in plain words; libcurl's own text only for the rarer failures ("Timeout was reached" says less).
std::string failureText(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return "The server didn’t answer in time";
    case CURLE_COULDNT_CONNECT: return "The server couldn’t be reached";
    case CURLE_COULDNT_RESOLVE_HOST: return "The server’s address couldn’t be found";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: return "The server closed the connection";
    default: return curl_easy_strerror(code);
    }
}


struct Transfer {
    HTTPResponse response;
    bool tooLarge = false;
    std::stop_token stop;
};

// Called for each piece of the body as it arrives. Returning fewer bytes than were given makes
// libcurl end the transfer with a write error, so tooLarge is set first for perform to tell this
// case from other failures.
size_t collectBody(char* data, size_t size, size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const auto n = size * count;
    if (transfer.response.body.size() + n > HTTPClient::answerLimit) {
        transfer.tooLarge = true;
        return 0;
    }
    transfer.response.body.append(data, n);
    return n;
}

size_t collectHeader(char* data, size_t size, size_t count, void* context) {
    auto& headers = static_cast<Transfer*>(context)->response.headers;
    const auto n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        headers.clear();  // a new answer (after an interim 1xx) starts its own headers
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    // Further headers are dropped while the transfer goes on, which bounds the memory a server can
    // make this use.
    if (headers.size() < 500) {
        headers.emplace_back(std::string(metadata::text::trim(line.substr(0, colon))),
                             std::string(metadata::text::trim(line.substr(colon + 1))));
    }
    return n;
}

// A result other than 0 makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which perform reports
// as stopped.
int checkStop(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(context)->stop.stop_requested() ? 1 : 0;
}

struct CurlURLDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl allocates the text, so it is copied and given back with curl_free. A part the URL
// doesn't have gives none.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
}

}  // namespace

// Header names are compared without regard to case; when a name occurs more than once, the first
// one received wins.
std::optional<std::string> HTTPResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (metadata::text::asciiEqualsIgnoreCase(key, name)) return value;
    }
    return std::nullopt;
}

std::optional<URLParts> urlParts(std::string_view url) {
    std::unique_ptr<CURLU, CurlURLDeleter> handle(curl_url());
    if (!handle) return std::nullopt;
    const std::string text(url);
    // The flag lets schemes libcurl doesn't support parse too, so that callers can judge the
    // scheme themselves.
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto scheme = part(handle.get(), CURLUPART_SCHEME);
    auto host = part(handle.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    URLParts parts{metadata::text::asciiLower(*scheme), metadata::text::asciiLower(*host), std::nullopt};
    if (auto port = part(handle.get(), CURLUPART_PORT)) parts.port = std::stoi(*port);
    return parts;
}

// https may go to any host, plain http only to this machine; a URL that can't be parsed is
// refused.
bool HTTPClient::isAllowedAddress(std::string_view url) {
    const auto parts = urlParts(url);
    if (!parts) return false;
    if (parts->scheme == "https") return true;
    return parts->scheme == "http" && isLoopbackURL(url);
}

std::expected<HTTPResponse, TransferError> HTTPClient::get(const HTTPRequest& request, std::stop_token stop) {
    return perform(request, nullptr, stop);
}

std::expected<HTTPResponse, TransferError> HTTPClient::post(const HTTPRequest& request, std::string_view body,
                                                            std::stop_token stop) {
    return perform(request, &body, stop);
}

std::expected<HTTPResponse, TransferError> HTTPClient::perform(const HTTPRequest& request,
                                                               const std::string_view* body, std::stop_token stop) {
    if (!isAllowedAddress(request.url))
        return std::unexpected(TransferError{TransferError::Kind::refusedAddress, "The address isn’t allowed"});
    // Checked before any set-up, so a caller that has already stopped opens no connection.
    if (stop.stop_requested())
        return std::unexpected(TransferError{TransferError::Kind::stopped, curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK)});

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return std::unexpected(TransferError{TransferError::Kind::failed, curl_easy_strerror(CURLE_FAILED_INIT)});
    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        // Append returns the head of the list, or null with the old list untouched and still owned
        // by headers. After the first entry the head is the same pointer, so it must be released
        // before the reset, which would otherwise free the list just extended.
        curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
        if (!extended)
            return std::unexpected(TransferError{TransferError::Kind::failed, curl_easy_strerror(CURLE_OUT_OF_MEMORY)});
        (void)headers.release();
        headers.reset(extended);
    }

    Transfer transfer;
    transfer.stop = stop;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    if (body) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl doesn't copy the body; the caller's bytes must stay in place until the transfer
        // ends. The size is given explicitly because a string_view needn't end in a null byte.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    // A redirect is returned as an ordinary answer with its own status. Only request.url passed
    // the address check, so following one would reach an address that didn't.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
    // Keeps libcurl from using signals for its timeouts, which is needed when transfers run on
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Requests to this machine go direct even when the environment names a proxy.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connectTimeout.count()));
    // Gives up on a stalled transfer: an average below 1 byte per second for lowSpeedTime counts
    // as a timeout, even before the request's whole time is used up.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(lowSpeedTime.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(request.timeout.count()));
    // Refuses an answer that announces too large a size before its body is read; collectBody
    // counts what really arrives, which covers answers that announce none.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(answerLimit));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    // Progress calls are off by default, and without them checkStop would never run.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, checkStop);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode result = curl_easy_perform(c);
    // Only transfer failures end here. A status such as 404 is still CURLE_OK and reaches the
    // caller as a response.
    if (result != CURLE_OK) {
        TransferError::Kind kind = TransferError::Kind::failed;
        if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED) kind = TransferError::Kind::tooLarge;
        else if (result == CURLE_ABORTED_BY_CALLBACK) kind = TransferError::Kind::stopped;
        return std::unexpected(TransferError{kind, failureText(result)});
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    return std::move(transfer.response);
}

}  // namespace tomery::libraryfs
