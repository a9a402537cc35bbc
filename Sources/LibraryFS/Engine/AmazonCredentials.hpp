#pragma once
// The signed-in Amazon web session: the web reader host's cookies and the sign-in web view's user agent, never a
// password. It is a secret: kept only in the keyring (or a memory store in test launches), sent only in the
// requests of the web reader client, and never written to logs, error texts or files.
//
// Stored form: {"cookies": [{"name", "value", "domain", "path", "expires"?, "secure"}], "userAgent"?}; "expires"
// and "userAgent" are left out when absent, every other member is required.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::libraryfs {

struct StoredCookie {
    std::string name;
    std::string value;
    std::string domain;  // as the web view reported it, maybe with a leading "."
    std::string path;
    std::optional<double> expires;  // seconds since 1970; none for a browser-session cookie
    bool secure = false;

    // Whether the domain covers the host: equal, or the host ends in "." and the domain, without regard to case.
    bool matches(std::string_view host) const;
    // Whether the cookie goes with a request to the host at the time: it matches and has not expired by then.
    bool isSent(std::string_view host, double now) const;

    bool operator==(const StoredCookie&) const = default;
};

struct AmazonCredentials {
    std::vector<StoredCookie> cookies;  // in the order the web view gave them
    std::optional<std::string> userAgent;

    // The cookies that go with a request to the host at the time, in stored order.
    std::vector<StoredCookie> cookiesFor(std::string_view host, double now) const;

    std::string toJSON() const;
    // None when the text is not the stored form.
    static std::optional<AmazonCredentials> fromJSON(std::string_view json);

    bool operator==(const AmazonCredentials&) const = default;
};

}  // namespace tomery::libraryfs
