/*
 * Checks the value types and the in-memory store used to sign in to Amazon, with no network
 * involved. Cookies are matched against a host and a time, credentials go to JSON text and back,
 * and damaged text must read as no credentials at all. The tests share no state; they build
 * cookies through one small helper or spell them out where individual fields matter.
 */
#include "LibraryFS/Engine/AmazonCredentialStore.hpp"
#include "LibraryFS/Engine/AmazonCredentials.hpp"
#include "LibraryFS/Engine/AmazonSyncError.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace tomery::libraryfs;

namespace {

// The braced initializer is evaluated left to right, so the value is built from the domain before
// the domain is moved away. Cookies made here are secure, have the path "/" and, by default, no
// expiry.
StoredCookie cookie(std::string name, std::string domain, std::optional<double> expires = std::nullopt) {
    return StoredCookie{std::move(name), "v-" + domain, std::move(domain), "/", expires, true};
}

TEST(StoredCookie, DomainMatching) {
    struct Case {
        const char* domain;
        const char* host;
        bool matches;
    };
    // A leading dot and letter case make no difference, and a subdomain matches its parent but not
    // the reverse. The match must fall on a label boundary: "notamazon.com" ends in "amazon.com"
    // but has no dot before it. A domain with no labels matches no host.
    const Case cases[] = {
        {".amazon.com", "amazon.com", true},
        {".amazon.com", "read.amazon.com", true},
        {"amazon.com", "read.amazon.com", true},
        {"READ.Amazon.com", "read.AMAZON.com", true},
        {"read.amazon.com", "amazon.com", false},
        {"amazon.com", "notamazon.com", false},
        {"amazon.com", "amazon.com.evil.example", false},
        {".", "amazon.com", false},
        {"", "amazon.com", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cookie("a", c.domain).matches(c.host), c.matches) << c.domain << " / " << c.host;
    }
}

TEST(AmazonCredentials, CookiesForAHostAtATime) {
    AmazonCredentials credentials{{cookie("session", ".amazon.com"), cookie("other", "example.com"),
                                   cookie("past", "amazon.com", 99.0), cookie("edge", "amazon.com", 100.0),
                                   cookie("later", "read.amazon.com", 101.0)},
                                  std::nullopt};
    std::vector<std::string> names;
    // At time 100 the cookies expiring at 99 and at exactly 100 are both gone, while 101 is still
    // good. A cookie without an expiry is kept.
    for (const auto& c : credentials.cookiesFor("read.amazon.com", 100)) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"session", "later"}));
    // Nothing has expired at time 0, so the empty result comes from the domains alone.
    EXPECT_TRUE(credentials.cookiesFor("elsewhere.org", 0).empty());
}

TEST(AmazonCredentials, StoredFormRoundTrips) {
    AmazonCredentials credentials{{StoredCookie{"session-id", "xyz", ".amazon.com", "/", std::nullopt, true},
                                   StoredCookie{"ubid", "1 2", "read.amazon.com", "/x", 1.9e9, false}},
                                  std::nullopt};
    const auto text = credentials.toJSON();
    const auto json = nlohmann::json::parse(text);
    // Unset optionals are left out of the JSON rather than written as null.
    EXPECT_FALSE(json.contains("userAgent"));
    EXPECT_FALSE(json["cookies"][0].contains("expires"));
    EXPECT_EQ(json["cookies"][1]["expires"], 1.9e9);
    EXPECT_EQ(AmazonCredentials::fromJSON(text), credentials);

    // The first round trip had no user agent, so this one covers the field when present.
    credentials.userAgent = "Mozilla/5.0 Test";
    EXPECT_EQ(AmazonCredentials::fromJSON(credentials.toJSON()), credentials);
}

TEST(AmazonCredentials, DamagedStoredFormsReadAsNothing) {
    // A single bad element or a wrongly typed optional field rejects the whole text; no partial
    // list is returned.
    const char* forms[] = {
        "not json",
        "[]",
        "{}",
        R"({"cookies": {}})",
        R"({"cookies": [{"name": "a", "value": "b", "domain": "d", "path": "/"}]})",
        R"({"cookies": [{"name": "a", "value": "b", "domain": "d", "path": "/", "secure": "yes"}]})",
        R"({"cookies": [{"name": "a", "value": 1, "domain": "d", "path": "/", "secure": true}]})",
        R"({"cookies": [{"name": "a", "value": "b", "domain": "d", "path": "/", "secure": true, "expires": "x"}]})",
        R"({"cookies": [], "userAgent": 5})",
        R"({"cookies": [7]})",
    };
    for (const auto* form : forms) EXPECT_EQ(AmazonCredentials::fromJSON(form), std::nullopt) << form;
    // An empty cookie list is still valid, unlike a missing one.
    EXPECT_TRUE(AmazonCredentials::fromJSON(R"({"cookies": []})"));
}

// Empty credentials and no credentials are different states: the first loads back as a value, and
// saving nullopt clears the store.
TEST(MemoryCredentialStore, KeepsExactlyWhatItIsGiven) {
    MemoryCredentialStore store;
    EXPECT_EQ(store.load(), std::nullopt);
    const AmazonCredentials empty;
    ASSERT_TRUE(store.save(empty));
    EXPECT_EQ(store.load(), empty);
    const AmazonCredentials one{{cookie("a", "amazon.com")}, "agent"};
    ASSERT_TRUE(store.save(one));
    EXPECT_EQ(store.load(), one);
    ASSERT_TRUE(store.save(std::nullopt));
    EXPECT_EQ(store.load(), std::nullopt);
}

TEST(AmazonSyncError, Messages) {
    // The 120.0 passed to unavailable does not show up in its text; only the HTTP status does.
    const std::pair<AmazonSyncError, const char*> cases[] = {
        {AmazonSyncError::unavailable(503, 120.0), "Amazon didn’t answer (HTTP 503)"},
        {AmazonSyncError::unreadable("no itemsList"), "Amazon sent something Tomery can’t read: no itemsList"},
        {AmazonSyncError::notSignedIn(),
         "Not signed in to Amazon. Sign in from Settings › Devices › Reading from Amazon"},
        {AmazonSyncError::expired(), "Amazon ended the session. Sign in again to keep syncing"},
        {AmazonSyncError::progressRefused(), "Amazon didn’t give progress for this account"},
        {AmazonSyncError::robotCheck(),
         "Amazon showed a robot check instead of your library. Tomery will try again later"},
        {AmazonSyncError::noReader(), "This launch can’t reach Amazon"},
    };
    for (const auto& [error, message] : cases) EXPECT_EQ(error.description(), message);
}

}  // namespace
