/*
 * Checks an HTTP client for a web book reader by running it against a loopback server and
 * comparing both the requests it sends and the values or errors it returns. A test first registers
 * canned answers by path, then makes a client call, then looks at the parsed result, the server's
 * request log, or both. The log is shared state for the length of one test, so it has to be
 * emptied between calls for a count of one request to mean anything. Header parsing, name order
 * and the address rule are also tested directly through static functions that need no server.
 */
#include "ReadingSync/CloudReaderClient.hpp"
#include "LoopbackHTTP.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

using namespace tomery::readingsync;
using tomery::libraryfs::AmazonCredentials;
using tomery::libraryfs::AmazonSyncError;
using tomery::libraryfs::StoredCookie;
using testsupport::LoopbackHTTP;

namespace {

// Fixed clock for the tests, in seconds since 1970. Cookie expiry is set relative to it, so the
// outcome does not depend on the day the tests run.
constexpr double now = 1'700'000'000;

// Each cookie tests one rule of the Cookie header. "other" belongs to another domain and "old"
// expired one second before now, so both must be left out. "a" has no expiry and is sent. The name
// session-id appears twice: both values are sent in this order, while the x-amzn-sessionid header
// takes the first, "xyz". Changing the order or the values here changes what expectSession must
// look for.
AmazonCredentials session() {
    return AmazonCredentials{{StoredCookie{"a", "1", "127.0.0.1", "/", std::nullopt, true},
                              StoredCookie{"other", "no", ".example.com", "/", std::nullopt, true},
                              StoredCookie{"old", "gone", "127.0.0.1", "/", now - 1, true},
                              StoredCookie{"session-id", "xyz", "127.0.0.1", "/", now + 3600, true},
                              StoredCookie{"session-id", "second", "127.0.0.1", "/", std::nullopt, true}},
                             "TestAgent/1.0"};
}

class CloudReaderClientTest : public ::testing::Test {
protected:
    LoopbackHTTP server;
    // Must stay declared after server, because members are initialised in declaration order and
    // the base address comes from the running server. The lambda replaces the client's clock with
    // the fixed time.
    CloudReaderClient client{server.url("/"), session(), [] { return now; }};

    // Takes the log, empties it and returns its first entry, so the next call starts from zero. It
    // uses EXPECT because an ASSERT would need a void function. With an empty log it returns a
    // blank Request, so a missing request shows up as failed comparisons rather than as a read
    // past the end.
    LoopbackHTTP::Request onlyRequest() {
        const auto log = server.log();
        EXPECT_EQ(log.size(), 1u);
        server.clearLog();
        return log.empty() ? LoopbackHTTP::Request{} : log.front();
    }
};

TEST_F(CloudReaderClientTest, RequestsCarryTheirPathsQueriesAndHeaders) {
    server.route("/kindle-library/search", LoopbackHTTP::Response{200, R"({"itemsList": []})", {}});
    server.route("/service/web/register/getDeviceToken",
                 LoopbackHTTP::Response{200, R"({"deviceSessionToken": "TOKEN"})", {}});
    server.route("/service/mobile/reader/startReading", LoopbackHTTP::Response{200, "{}", {}});
    server.route("/meta/B01", LoopbackHTTP::Response{200, R"({"startPosition": 1, "endPosition": 9})", {}});

    // Headers shared by the calls that act for the signed-in user. Comparing whole vectors also
    // catches a header sent twice, which looking up a single value would miss.
    auto expectSession = [&](const LoopbackHTTP::Request& r) {
        EXPECT_EQ(r.header("Cookie"), std::vector<std::string>{"a=1; session-id=xyz; session-id=second"});
        EXPECT_EQ(r.header("x-amzn-sessionid"), std::vector<std::string>{"xyz"});
        EXPECT_EQ(r.header("Accept"), std::vector<std::string>{"application/json, text/plain, */*"});
        EXPECT_EQ(r.header("Accept-Language"), std::vector<std::string>{"en-US,en;q=0.9"});
        EXPECT_EQ(r.header("Referer"), std::vector<std::string>{server.url("/")});
        EXPECT_EQ(r.header("User-Agent"), std::vector<std::string>{"TestAgent/1.0"});
    };

    ASSERT_TRUE(client.libraryPage(std::nullopt));
    auto r = onlyRequest();
    EXPECT_EQ(r.line, "GET /kindle-library/search?query=&libraryType=BOOKS&sortType=recency&querySize=50 HTTP/1.1");
    expectSession(r);

    // An empty token must behave like no token: the query has no paginationToken parameter at all,
    // not one with an empty value.
    ASSERT_TRUE(client.libraryPage(std::string("")));
    EXPECT_EQ(onlyRequest().query(), "query=&libraryType=BOOKS&sortType=recency&querySize=50");
    // The token holds characters with a meaning of their own in a query. They must arrive
    // percent-encoded: space as %20, slash as %2F, plus as %2B and ampersand as %26. A bare
    // ampersand would split the token into two parameters.
    ASSERT_TRUE(client.libraryPage(std::string("to ken/+&")));
    EXPECT_EQ(onlyRequest().query(),
              "query=&libraryType=BOOKS&sortType=recency&querySize=50&paginationToken=to%20ken%2F%2B%26");

    auto token = client.deviceToken();
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, "TOKEN");
    r = onlyRequest();
    EXPECT_EQ(r.line,
              "GET /service/web/register/getDeviceToken?serialNumber=A2CTZ977SKFQZY&deviceType=A2CTZ977SKFQZY "
              "HTTP/1.1");
    expectSession(r);

    ASSERT_TRUE(client.progress("B01", "TOKEN"));
    r = onlyRequest();
    EXPECT_EQ(r.line, "GET /service/mobile/reader/startReading?asin=B01&clientVersion=20000100 HTTP/1.1");
    expectSession(r);
    EXPECT_EQ(r.header("x-adp-session-token"), std::vector<std::string>{"TOKEN"});

    // The metadata address may lie on another host, so this request must carry none of the
    // session: no cookies, no session id, no device token and no user agent from the credentials.
    // The loop allows nothing but Host and a plain Accept, so any header added later fails here
    // too.
    ASSERT_TRUE(client.bookLength(server.url("/meta/B01")));
    r = onlyRequest();
    EXPECT_EQ(r.line, "GET /meta/B01 HTTP/1.1");
    for (const auto& [name, value] : r.headers) {
        EXPECT_TRUE(name == "Host" || (name == "Accept" && value == "*/*")) << name << ": " << value;
    }
    EXPECT_EQ(r.header("Accept"), std::vector<std::string>{"*/*"});

    // No cookie for the host: no "Cookie" header at all, and no session id.
    CloudReaderClient stranger{server.url("/"),
                               AmazonCredentials{{StoredCookie{"x", "1", "example.com", "/", {}, true}}, {}},
                               [] { return now; }};
    ASSERT_TRUE(stranger.libraryPage(std::nullopt));
    r = onlyRequest();
    EXPECT_TRUE(r.header("Cookie").empty());
    EXPECT_TRUE(r.header("x-amzn-sessionid").empty());
    EXPECT_TRUE(r.header("User-Agent").empty());
}

// Runs each failing answer through the call that would receive it and compares the exact error.
// The same status can mean different things: 403 is an expired session for the listing, a refused
// progress for the reading call and plain "HTTP 403" for metadata.
TEST_F(CloudReaderClientTest, FailedAnswers) {
    using Call = std::function<AmazonReaderResult<int>(const CloudReaderClient&, const std::string& base)>;
    // The four calls return different types, so these adapters reduce each to an int result that
    // keeps nothing but the error. That lets one table and one loop cover them all.
    const Call listing = [](const CloudReaderClient& c, const std::string&) -> AmazonReaderResult<int> {
        auto page = c.libraryPage(std::nullopt);
        if (!page) return std::unexpected(page.error());
        return 0;
    };
    const Call token = [](const CloudReaderClient& c, const std::string&) -> AmazonReaderResult<int> {
        auto t = c.deviceToken();
        if (!t) return std::unexpected(t.error());
        return 0;
    };
    const Call reading = [](const CloudReaderClient& c, const std::string&) -> AmazonReaderResult<int> {
        auto p = c.progress("B01", "T");
        if (!p) return std::unexpected(p.error());
        return 0;
    };
    // Unlike the other three, this call takes a full address, which is why every adapter receives
    // the base even when it ignores it.
    const Call metadata = [](const CloudReaderClient& c, const std::string& base) -> AmazonReaderResult<int> {
        auto l = c.bookLength(base + "meta");
        if (!l) return std::unexpected(l.error());
        return 0;
    };
    struct Case {
        const char* what;
        const char* path;
        Call call;
        LoopbackHTTP::Response response;
        AmazonSyncError error;
    };
    const std::string json = "application/json";
    const auto expired = AmazonSyncError::expired();
    const auto robot = AmazonSyncError::robotCheck();
    // The rows also fix which sign wins. A 403 whose body mentions a CAPTCHA is a robot check, not
    // an expired session, so the body counts before the status. A 200 that starts with a doctype
    // after some blanks counts as expired even when its Content-Type says JSON. A 302 means
    // expired for session calls but "moved" for metadata. Retry-After fills the delay of an
    // unavailable error and stays empty when the header is absent.
    const std::vector<Case> cases = {
        {"listing 302", "/kindle-library/search", listing, {302, "", {{"Location", "/ap/signin"}}}, expired},
        {"listing 401", "/kindle-library/search", listing, {401, "{}", {}}, expired},
        {"listing 403", "/kindle-library/search", listing, {403, "{}", {}}, expired},
        {"listing web page", "/kindle-library/search", listing,
         {200, "<html><body>Sign in</body></html>", {{"Content-Type", "text/html; charset=utf-8"}}}, expired},
        {"listing page sent as JSON", "/kindle-library/search", listing,
         {200, "  \n<!doctype html>", {{"Content-Type", json}}}, expired},
        {"reader 302", "/service/web/register/getDeviceToken", token, {302, "", {}}, expired},
        {"reader 403", "/service/mobile/reader/startReading", reading, {403, "{}", {}},
         AmazonSyncError::progressRefused()},
        {"503 with Retry-After", "/kindle-library/search", listing, {503, "", {{"Retry-After", "120"}}},
         AmazonSyncError::unavailable(503, 120.0)},
        {"429 without Retry-After", "/service/mobile/reader/startReading", reading, {429, "", {}},
         AmazonSyncError::unavailable(429, std::nullopt)},
        {"CAPTCHA in an error", "/kindle-library/search", listing, {403, "<p>Enter the CAPTCHA</p>", {}}, robot},
        {"robot check in a 200", "/kindle-library/search", listing, {200, "Amazon Robot Check", {}}, robot},
        {"API mailbox", "/service/mobile/reader/startReading", reading,
         {200, "write to api-services-support@amazon.com", {}}, robot},
        {"no itemsList", "/kindle-library/search", listing, {200, R"({"items": []})", {}},
         AmazonSyncError::unreadable("no itemsList")},
        {"body not JSON", "/kindle-library/search", listing, {200, R"({"body": "oops"})", {}},
         AmazonSyncError::unreadable("no itemsList")},
        {"no device token", "/service/web/register/getDeviceToken", token, {200, R"({"deviceSessionToken": ""})", {}},
         AmazonSyncError::unreadable("no device token")},
        {"not JSON", "/kindle-library/search", listing, {200, "plain words", {{"Content-Type", "text/plain"}}},
         AmazonSyncError::unreadable("not JSON")},
        {"JSON array", "/service/web/register/getDeviceToken", token, {200, "[1]", {}},
         AmazonSyncError::unreadable("not JSON")},
        {"metadata moved", "/meta", metadata, {302, "", {{"Location", "/x"}}}, AmazonSyncError::unreadable("moved")},
        {"metadata 403", "/meta", metadata, {403, "", {}}, AmazonSyncError::unreadable("HTTP 403")},
        {"metadata not JSON", "/meta", metadata, {200, "nope", {}}, AmazonSyncError::unreadable("metadata")},
        {"metadata not UTF-8", "/meta", metadata, {200, "{\"startPosition\": 1, \"x\": \"\xff\"}", {}},
         AmazonSyncError::unreadable("metadata")},
        {"metadata without end", "/meta", metadata, {200, R"({"startPosition": 1})", {}},
         AmazonSyncError::unreadable("metadata")},
        {"teapot", "/kindle-library/search", listing, {418, "{}", {}}, AmazonSyncError::unreadable("HTTP 418")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Many rows share a path, so the test relies on a newly registered answer taking the place
        // of the earlier one.
        server.route(c.path, c.response);
        auto result = c.call(client, server.url("/"));
        ASSERT_FALSE(result);
        // syncError gives a pointer that is null for other kinds of error, such as a failed
        // transfer, so it is asserted before being dereferenced below.
        const auto* error = result.error().syncError();
        ASSERT_TRUE(error) << result.error().description();
        EXPECT_EQ(*error, c.error);
        // The session never shows in a message.
        const auto message = result.error().description();
        EXPECT_EQ(message.find("xyz"), std::string::npos);
        EXPECT_EQ(message.find("TestAgent"), std::string::npos);
        EXPECT_EQ(onlyRequest().path(), c.path);  // one request, never a followed redirect
    }
    // The 120 second delay is part of the error's value but does not appear in its text.
    EXPECT_EQ(AmazonSyncError::unavailable(503, 120.0).description(), "Amazon didn’t answer (HTTP 503)");
}

// A connection that never yields an HTTP answer must be reported as a transfer error, not turned
// into one of the sync errors above.
TEST_F(CloudReaderClientTest, TransferFailuresStayTheirOwn) {
    int port = 0;
    {
        // The inner scope ends this server's life while its port number is kept, so the client
        // then calls a port that this server has left.
        LoopbackHTTP gone;
        port = gone.port();
    }
    CloudReaderClient lost{"http://127.0.0.1:" + std::to_string(port) + "/", session()};
    auto page = lost.libraryPage(std::nullopt);
    ASSERT_FALSE(page);
    EXPECT_TRUE(page.error().transferError());
}

TEST_F(CloudReaderClientTest, ReadsTheListing) {
    // The first page offers the token "last". Asked for with it, the second page has no items but
    // still offers "again", which lets the test check that an empty page ends the paging.
    server.route("/kindle-library/search", [](const LoopbackHTTP::Request& r) {
        if (r.query().find("paginationToken=last") != std::string::npos)
            return LoopbackHTTP::Response{200, R"({"itemsList": [], "paginationToken": "again"})", {}};
        const std::string inner = R"({"itemsList": [
            {"asin": "A1", "title": "  \n ", "authors": ["Doe, Jane:Roe, Richard"], "percentageRead": "130"},
            {"asin": "A2", "title": " The Title ", "resourceType": "ebook_sample", "isSample": false,
             "authors": "Smith, John, Jr.", "percentageRead": -4},
            {"asin": "A3", "title": "T3", "isSample": "true", "authors": [5, {"x": 1}, ""], "percentageRead": 42.5},
            {"asin": "A4", "title": "T4", "isSample": true},
            {"asin": "", "title": "no asin"},
            {"title": "missing asin"},
            "not an object",
            {"asin": 123, "title": "number asin", "percentageRead": "lots"}
        ], "paginationToken": "last"})";
        // The listing is sent as a JSON string inside a "body" field, so the client has to parse
        // twice to reach itemsList.
        return LoopbackHTTP::Response{200, nlohmann::json{{"body", inner}}.dump(), {}};
    });
    auto page = client.libraryPage(std::nullopt);
    ASSERT_TRUE(page) << page.error().description();
    // A1 has a blank title and falls back to its asin; its single author string is split at the
    // colon and each name turned round; "130" is read as a number and capped at 100. A2 is a
    // sample by its resourceType although isSample is false, and -4 becomes 0. In A3 the string
    // "true" does not count as a sample flag, and of the authors just 5 survives, as text. Entries
    // without an asin or that are not objects are dropped, while the number 123 becomes "123".
    // Unreadable progress stays empty.
    const std::vector<AmazonLibraryItem> expected = {
        {"A1", "A1", {"Jane Doe", "Richard Roe"}, false, 100.0},
        {"A2", "The Title", {"Smith, John, Jr."}, true, 0.0},
        {"A3", "T3", {"5"}, false, 42.5},
        {"A4", "T4", {}, true, std::nullopt},
        {"123", "number asin", {}, false, std::nullopt},
    };
    EXPECT_EQ(page->items, expected);
    EXPECT_EQ(page->next, "last");

    auto end = client.libraryPage(std::string("last"));
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->items.empty());
    // The server did send a token here. Following it would ask for page after page without ever
    // receiving an item.
    EXPECT_EQ(end->next, std::nullopt);
}

TEST_F(CloudReaderClientTest, ReadsPositionsAndLengths) {
    const std::string base = server.url("/");
    // Chooses the answer by the asin in the query. The base is captured by value, so the handler
    // holds its own copy.
    server.route("/service/mobile/reader/startReading", [base](const LoopbackHTTP::Request& r) {
        if (r.query().find("asin=FULL") != std::string::npos)
            return LoopbackHTTP::Response{
                200,
                R"({"lastPageReadData": {"position": 51.7, "syncTime": 1700000000123, "deviceName": "Kindle"},
                    "metadataUrl": ")" + base + R"(meta"})",
                {}};
        if (r.query().find("asin=ZERO") != std::string::npos)
            return LoopbackHTTP::Response{
                200, R"({"lastPageReadData": {"position": 0, "syncTime": 0, "deviceName": ""}, "metadataUrl": "::"})",
                {}};
        return LoopbackHTTP::Response{200, R"({"metadataUrl": "https://cdn.example/m.js"})", {}};
    });
    auto full = client.progress("FULL", "T");
    ASSERT_TRUE(full);
    // The fraction is cut off, not rounded: 51.7 gives 51.
    EXPECT_EQ(full->position, 51);
    ASSERT_TRUE(full->readAt);
    // syncTime is in milliseconds and readAt in seconds, so 1700000000123 becomes 1700000000.123.
    EXPECT_DOUBLE_EQ(*full->readAt, 1700000000.123);
    EXPECT_EQ(full->deviceName, "Kindle");
    EXPECT_EQ(full->metadata, base + "meta");
    // Zero position, zero time, empty device name and an unusable address all count as absent, so
    // the result equals a default AmazonProgress instead of reporting position 0 in 1970.
    EXPECT_EQ(client.progress("ZERO", "T"), AmazonReaderResult<AmazonProgress>(AmazonProgress{}));
    EXPECT_EQ(client.progress("BARE", "T"),
              AmazonReaderResult<AmazonProgress>(AmazonProgress{{}, {}, {}, "https://cdn.example/m.js"}));

    // The same length must come out of plain JSON, of JSON wrapped in a function call, and of JSON
    // that has parentheses inside a string, where cutting at the first parenthesis would break it.
    // A numeric string and 1.9 are accepted as 101 and 1. The last body needs the j delimiter
    // because it contains a parenthesis followed by a quote, which would end an ordinary raw
    // string.
    const std::pair<const char*, std::string> documents[] = {
        {"bare", R"({"startPosition": 1, "endPosition": 101})"},
        {"callback", R"(loadMetadata({"startPosition": 1, "endPosition": "101"});)"},
        {"object holding parentheses", R"j( {"startPosition": 1.9, "endPosition": 101, "note": "(x)"})j"},
    };
    for (const auto& [what, body] : documents) {
        SCOPED_TRACE(what);
        server.route("/meta", LoopbackHTTP::Response{200, body, {}});
        auto length = client.bookLength(base + "meta");
        ASSERT_TRUE(length) << length.error().description();
        // The extra parentheses are needed because the preprocessor would otherwise split the
        // macro arguments at the comma inside the braces.
        EXPECT_EQ(*length, (AmazonBookLength{1, 101}));
        // The fraction counts from the start position: (51 - 1) / (101 - 1) = 0.5.
        EXPECT_EQ(length->fraction(51), 0.5);
    }
    // A book whose start and end are equal has no fraction, as the division would be by zero.
    // Positions outside the range are clamped: 500 in 1 to 101 gives 1.0, and 1 in 10 to 20 gives
    // 0.0.
    EXPECT_EQ((AmazonBookLength{5, 5}.fraction(5)), std::nullopt);
    EXPECT_EQ((AmazonBookLength{1, 101}.fraction(500)), 1.0);
    EXPECT_EQ((AmazonBookLength{10, 20}.fraction(1)), 0.0);
}

TEST_F(CloudReaderClientTest, MetadataOnlyFromAllowedAddresses) {
    server.route("/meta", LoopbackHTTP::Response{200, R"({"startPosition": 1, "endPosition": 2})", {}});
    const std::string port = std::to_string(server.port());
    // For a client on the loopback server, the scheme and host must match the client's own
    // address. Even localhost is refused, since the host is compared as written and not by where
    // it leads.
    const std::pair<std::string, bool> addresses[] = {
        {"http://127.0.0.1:" + port + "/meta", true},
        {"http://localhost:" + port + "/meta", false},
        {"https://127.0.0.1:" + port + "/meta", false},
        {"https://cdn.example/meta", false},
        {"file:///etc/passwd", false},
        {"not a url", false},
    };
    for (const auto& [address, allowed] : addresses) {
        SCOPED_TRACE(address);
        auto length = client.bookLength(address);
        EXPECT_EQ(length.has_value(), allowed);
        if (!allowed) {
            EXPECT_EQ(length.error(), AmazonReaderError(AmazonSyncError::unreadable("metadata")));
            // The refusal comes before any request reaches this server, not from a failed answer.
            EXPECT_TRUE(server.log().empty());
        }
        // The allowed row leaves a request behind, which would fail the empty-log check of the
        // next row.
        server.clearLog();
    }
    // A client on Amazon's own host reads metadata from any https address, never plain http.
    EXPECT_TRUE(CloudReaderClient::isAllowedMetadataAddress("https://read.amazon.com/", "https://cdn.example/m"));
    EXPECT_FALSE(CloudReaderClient::isAllowedMetadataAddress("https://read.amazon.com/", "http://cdn.example/m"));
    EXPECT_FALSE(CloudReaderClient::isAllowedMetadataAddress("https://read.amazon.com/", "ftp://cdn.example/m"));
}

TEST(CloudReaderClientRules, RetryAfter) {
    const double at = 1445412420;  // Wed, 21 Oct 2015 07:27:00 GMT
    // Plain numbers are seconds, with surrounding blanks ignored; dates are measured from at, so
    // 07:28:00 gives 60. Negative numbers and past dates become 0, and long waits are capped at
    // longestRetryAfter. The cap does not rescue everything: 1e300, inf, nan and 0x10 give no
    // value, although a general number parser such as strtod would accept them.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"120", 120.0},
        {" \t7 ", 7.0},
        {"1.5", 1.5},
        {"-5", 0.0},
        {"99999999999", CloudReaderClient::longestRetryAfter},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 60.0},
        {"Wed, 21 Oct 2015 07:26:00 GMT", 0.0},
        {"Fri, 01 Jan 2100 00:00:00 GMT", CloudReaderClient::longestRetryAfter},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"1e300", std::nullopt},
        {"0x10", std::nullopt},
        {"", std::nullopt},
        {"soon", std::nullopt},
        {"Wed, 21 Foo 2015 07:28:00 GMT", std::nullopt},
    };
    for (const auto& [value, seconds] : cases) EXPECT_EQ(CloudReaderClient::retryAfter(value, at), seconds) << value;
}

TEST(CloudReaderClientRules, PersonNames) {
    // A name is turned round when it has exactly one comma with text on both sides. "Smith, John,
    // Jr." has two commas and "Plato," has nothing after its comma, so both stay as they are. A
    // blank part gives no name at all.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"Doe, Jane", "Jane Doe"},
        {"  Roe ,\tRichard  ", "Richard Roe"},
        {"Jane Doe", "Jane Doe"},
        {"Smith, John, Jr.", "Smith, John, Jr."},
        {"Plato,", "Plato,"},
        {"  \n", std::nullopt},
    };
    for (const auto& [part, name] : cases) EXPECT_EQ(CloudReaderClient::personName(part), name) << part;
}

}  // namespace
