/*
 * Runs the release checker's HTTP client and its response cache against a loopback server that
 * logs its requests, so the tests can assert both what came back and what was sent. Tests that
 * pass std::nullopt as the folder work without a cache and cover statuses, request headers,
 * refused connections and stops. The ReleaseCacheTest cases give the client a folder below a
 * temporary directory and count the requests that reach the server, which tells a cached answer
 * from a fetched one. The last two tests drive ResponseCache directly with a time they set
 * themselves, so limits and lifetimes come out exact.
 */
#include "SeriesWatch/ReleaseHTTP.hpp"

#include "LoopbackHTTP.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace tomery::serieswatch;
using testsupport::LoopbackHTTP;

namespace {

tomery::libraryfs::HTTPRequest get(const std::string& url, tomery::libraryfs::HTTPHeaders headers = {}) {
    return {url, std::move(headers), std::chrono::seconds(10)};
}

TEST(ReleaseHTTPTest, StatusesBecomeTheSourcesErrors) {
    LoopbackHTTP server;
    const ReleaseHTTP http("1.4", std::nullopt);
    struct Case {
        int status;
        // An optional rather than an empty string keeps "succeeds" apart from any error text.
        std::optional<std::string> message;  // none: the body comes back
    };
    // The cases sit on the edges of the ranges: 299 still succeeds and 300 already fails, while
    // 499 keeps the plain wording. 429 leaves the other 4xx statuses and shares its wording with
    // 500 and 503. 304 is an error here because nothing is cached that it could refresh.
    for (const Case& c : std::initializer_list<Case>{{200, {}},
                                                     {299, {}},
                                                     {300, "Hardcover: HTTP 300"},
                                                     {304, "Hardcover: HTTP 304"},
                                                     {404, "Hardcover: HTTP 404"},
                                                     {499, "Hardcover: HTTP 499"},
                                                     {429, "Hardcover didn't answer (HTTP 429)"},
                                                     {500, "Hardcover didn't answer (HTTP 500)"},
                                                     {503, "Hardcover didn't answer (HTTP 503)"}}) {
        // The same path is routed anew for every case; with no cache folder, each call reaches the
        // server and meets the status just set.
        server.route("/s", LoopbackHTTP::Response{c.status, "body " + std::to_string(c.status), {}});
        const auto answer = http.data(get(server.url("/s")), "Hardcover", {});
        if (!c.message) {
            ASSERT_TRUE(answer) << c.status << ": " << answer.error().message();
            EXPECT_EQ(*answer, "body " + std::to_string(c.status));
        } else {
            ASSERT_FALSE(answer) << c.status;
            EXPECT_EQ(answer.error().message(), *c.message);
            // The two wordings share one kind, so code that must tell a busy service from a
            // refused request can't do it by kind.
            EXPECT_EQ(answer.error().kind, LookupError::Kind::source);
        }
    }
}

TEST(ReleaseHTTPTest, EveryRequestNamesUsAndAsksForJSONWithoutCookies) {
    EXPECT_EQ(ReleaseHTTP::userAgent("1.4"), "Tomery/1.4 (Linux ebook library; series release check)");
    LoopbackHTTP server;
    server.route("/s", LoopbackHTTP::Response{200, "{}", {{"Set-Cookie", "session=1"}}});
    // An empty version becomes 0 in the User-Agent, as the loop below expects.
    const ReleaseHTTP http("", std::nullopt);
    // A cookie could get out in two ways: from the caller's own header on this request, or from
    // the Set-Cookie of its answer, which would show on the next request.
    ASSERT_TRUE(http.data(get(server.url("/s"), {{"Cookie", "a=b"}}), "Open Library", {}));
    // Passing a body as the last argument turns the request into a POST.
    ASSERT_TRUE(http.data(get(server.url("/s")), "Open Library", {}, std::string("{\"q\":1}")));
    const auto log = server.log();
    ASSERT_EQ(log.size(), 2u);
    for (const auto& request : log) {
        // Comparing with a one-element list also fails if the header were sent twice.
        EXPECT_EQ(request.header("User-Agent"), std::vector<std::string>{"Tomery/0 (Linux ebook library; series release check)"});
        EXPECT_EQ(request.header("Accept"), std::vector<std::string>{"application/json"});
        EXPECT_TRUE(request.header("Cookie").empty()) << request.line;
    }
    EXPECT_TRUE(log[1].line.starts_with("POST ")) << log[1].line;
    EXPECT_EQ(log[1].body, "{\"q\":1}");
}

TEST(ReleaseHTTPTest, TransferFailuresAndStopsPassThrough) {
    const ReleaseHTTP http("1", std::nullopt);
    int port = 0;
    {
        // Taking a port from a server that is then destroyed gives a port nobody listens on,
        // without fixing a number in the test.
        LoopbackHTTP closed;
        port = closed.port();
    }
    const auto refused = http.data(get("http://127.0.0.1:" + std::to_string(port) + "/"), "Open Library", {});
    ASSERT_FALSE(refused);
    // A transfer that never got a status has the kind other, unlike the status errors above, and
    // its text leaves out the host.
    EXPECT_EQ(refused.error().kind, LookupError::Kind::other);
    EXPECT_EQ(refused.error().message().find("127.0.0.1"), std::string::npos);

    LoopbackHTTP server;
    server.route("/s", LoopbackHTTP::Response{200, "x", {}});
    std::stop_source stop;
    // The stop comes before the call and the route would answer 200, so nothing but the stop can
    // make this look-up fail.
    stop.request_stop();
    const auto stopped = http.data(get(server.url("/s")), "Open Library", stop.get_token());
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().isCancelled());
}

class ReleaseCacheTest : public ::testing::Test {
protected:
    // An answer served from the cache leaves no entry in the server's log, so this counts fetches
    // and revalidations together.
    std::size_t requestsTo(const std::string& path) {
        std::size_t n = 0;
        for (const auto& request : server.log())
            if (request.path() == path) ++n;
        return n;
    }
    std::string fetch(const ReleaseHTTP& http, const std::string& path,
                      tomery::libraryfs::HTTPHeaders headers = {}) {
        // A failure is recorded without ending the test, and the empty string returned then fails
        // the caller's comparison. The streamed error is evaluated only when the expectation
        // fails, so error() isn't called on a success.
        auto answer = http.data(get(server.url(path), std::move(headers)), "Open Library", {});
        EXPECT_TRUE(answer) << answer.error().message();
        return answer.value_or("");
    }

    testsupport::TempDir dir;
    LoopbackHTTP server;
};

TEST_F(ReleaseCacheTest, FreshAnswersAreServedWithoutAskingAndSurviveTheProcess) {
    int served = 0;
    // The body numbers the answers, so a repeated "answer 1" can't be a new answer that happens to
    // look the same.
    server.route("/fresh", [&](const LoopbackHTTP::Request&) {
        return LoopbackHTTP::Response{200, "answer " + std::to_string(++served), {{"Cache-Control", "public, max-age=600"}}};
    });
    {
        const ReleaseHTTP http("1", dir / "Release Cache");
        EXPECT_EQ(fetch(http, "/fresh"), "answer 1");
        EXPECT_EQ(fetch(http, "/fresh"), "answer 1");
    }
    const ReleaseHTTP again("1", dir / "Release Cache");  // a new process: from the folder
    EXPECT_EQ(fetch(again, "/fresh"), "answer 1");
    EXPECT_EQ(requestsTo("/fresh"), 1u);
}

TEST_F(ReleaseCacheTest, StaleAnswersAreRevalidatedWithTheirValidators) {
    // The 304 has an empty body, so the text of the second fetch has to come from the stored
    // entry.
    server.route("/etag", [&](const LoopbackHTTP::Request& request) {
        if (request.header("If-None-Match") == std::vector<std::string>{"\"v1\""})
            return LoopbackHTTP::Response{304, "", {{"ETag", "\"v1\""}}};
        // no-cache permits storing but demands a question before each use, so this answer is kept
        // yet not served unasked.
        return LoopbackHTTP::Response{200, "etag body", {{"ETag", "\"v1\""}, {"Cache-Control", "no-cache"}}};
    });
    server.route("/modified", [&](const LoopbackHTTP::Request& request) {
        if (!request.header("If-Modified-Since").empty()) return LoopbackHTTP::Response{304, "", {}};
        // No lifetime is stated here; the Last-Modified date alone makes the answer worth keeping,
        // since it can be sent back as If-Modified-Since.
        return LoopbackHTTP::Response{200, "dated body", {{"Last-Modified", "Wed, 01 Jan 2025 00:00:00 GMT"}}};
    });
    const ReleaseHTTP http("1", dir / "Release Cache");
    EXPECT_EQ(fetch(http, "/etag"), "etag body");
    EXPECT_EQ(fetch(http, "/etag"), "etag body");
    EXPECT_EQ(fetch(http, "/modified"), "dated body");
    EXPECT_EQ(fetch(http, "/modified"), "dated body");
    const auto log = server.log();
    // Two full requests and two conditional ones, in turn: entries 1 and 3 are the second fetch of
    // each path.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].header("If-None-Match"), std::vector<std::string>{"\"v1\""});
    EXPECT_EQ(log[3].header("If-Modified-Since"), std::vector<std::string>{"Wed, 01 Jan 2025 00:00:00 GMT"});
}

TEST_F(ReleaseCacheTest, WhatMustNotBeKeptIsAskedForEveryTime) {
    int served = 0;
    const auto handler = [&](std::vector<std::pair<std::string, std::string>> headers) {
        // The counter is captured by reference because it outlives the handlers, the headers by
        // value because the parameter is gone once this lambda returns.
        return [&served, headers](const LoopbackHTTP::Request&) {
            return LoopbackHTTP::Response{200, "n" + std::to_string(++served), headers};
        };
    };
    // no-store wins over the max-age beside it. /silent offers neither a lifetime nor a validator,
    // and /expired is past its date with nothing to revalidate by. /secret could be cached if it
    // weren't for the credentials sent with it.
    server.route("/nostore", handler({{"Cache-Control", "no-store, max-age=600"}}));
    server.route("/silent", handler({}));
    server.route("/secret", handler({{"Cache-Control", "max-age=600"}}));
    server.route("/expired", handler({{"Expires", "Thu, 01 Jan 1970 00:00:00 GMT"}}));
    const ReleaseHTTP http("1", dir / "Release Cache");
    for (const char* path : {"/nostore", "/silent", "/expired"}) {
        fetch(http, path);
        fetch(http, path);
        EXPECT_EQ(requestsTo(path), 2u) << path;
    }
    // A request with credentials never reaches the cache, neither to be answered nor to be kept.
    fetch(http, "/secret", {{"Authorization", "Bearer sekret"}});
    fetch(http, "/secret", {{"Authorization", "Bearer sekret"}});
    EXPECT_EQ(requestsTo("/secret"), 2u);
    // The folder may not exist when nothing was stored, and directory_iterator throws on a missing
    // path.
    if (std::filesystem::exists(dir / "Release Cache"))
        for (const auto& file : std::filesystem::directory_iterator(dir / "Release Cache")) {
            const auto bytes = testsupport::readFile(file.path());
            EXPECT_EQ(bytes.find("sekret"), std::string::npos) << file.path();
            EXPECT_EQ(bytes.find("/secret"), std::string::npos) << file.path();
        }
}

TEST(ResponseCacheTest, EachTierKeepsToItsLimit) {
    testsupport::TempDir dir;
    double now = 1000;
    // Memory may hold 250 bytes and the disk 700, so two bodies of 100 fit in memory and a third
    // pushes one out.
    ResponseCache cache(dir / "cache", 250, 700, [&] { return now; });
    const auto answer = [](std::size_t size) {
        tomery::libraryfs::HTTPResponse response;
        response.status = 200;
        response.body.assign(size, 'x');
        response.headers = {{"Cache-Control", "max-age=60"}};
        return response;
    };
    cache.store("https://a/1", answer(100));
    cache.store("https://a/2", answer(100));
    cache.store("https://a/3", answer(100));  // memory holds two; the first goes to disk only
    // The bodies alone now come to 100 + 100 + 100 + 400 = 700, so whatever else the files hold
    // takes the total past the limit and a file has to go.
    cache.store("https://a/big", answer(400));  // too big for memory, kept on disk
    std::size_t onDisk = 0;
    for (const auto& file : std::filesystem::directory_iterator(dir / "cache")) onDisk += file.file_size();
    EXPECT_LE(onDisk, 700u);
    EXPECT_TRUE(cache.find("https://a/big"));
    EXPECT_TRUE(cache.find("https://a/3"));
    EXPECT_FALSE(cache.find("https://a/1"));  // the oldest file made room
    const auto entry = cache.find("https://a/3");
    // Stored at 1000 with max-age=60, the entry is fresh up to 1059 and stale at exactly 1060.
    EXPECT_TRUE(entry->isFresh(1059));
    EXPECT_FALSE(entry->isFresh(1060));
}

TEST(ResponseCacheTest, FreshnessFollowsTheHeaders) {
    const auto with = [](tomery::libraryfs::HTTPHeaders headers) {
        tomery::libraryfs::HTTPResponse response;
        response.status = 200;
        response.headers = std::move(headers);
        // Zero means the headers give no time to serve the answer unasked; nullopt means they say
        // nothing about a lifetime.
        return ResponseCache::freshness(response, 1'700'000'000);
    };
    EXPECT_EQ(with({{"Cache-Control", "max-age=300"}}), 300);
    // Header and directive names match in any letter case, quotes around the number are dropped,
    // and the Age already spent is taken off: 300 - 100 = 200.
    EXPECT_EQ(with({{"cache-control", "public, MAX-AGE=\"300\""}, {"Age", "100"}}), 200);
    EXPECT_EQ(with({{"Cache-Control", "max-age=300, no-cache"}}), 0);
    // A max-age that can't be read counts as zero, not as missing.
    EXPECT_EQ(with({{"Cache-Control", "max-age=abc"}}), 0);
    // Both dates lie long before the time passed in, so the lifetime must come from their
    // difference, one hour, and not from the local clock.
    EXPECT_EQ(with({{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"Expires", "Sun, 06 Nov 1994 09:49:37 GMT"}}), 3600);
    EXPECT_EQ(with({{"Expires", "0"}}), 0);
    EXPECT_EQ(with({{"ETag", "\"x\""}}), std::nullopt);
}

}  // namespace
