/*
 * Checks which addresses HTTPClient accepts and what its get call returns for redirects, oversized
 * answers, stops and a server that is gone. Apart from the address checks, the tests start a
 * LoopbackHTTP server, give it routes and then call get, which returns either an answer or an
 * error whose kind tells the cause. What was really sent is read back from the server's log, so
 * client and server are checked separately.
 */
#include "LibraryFS/Engine/HTTPClient.hpp"
#include "LoopbackHTTP.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace tomery::libraryfs;
using testsupport::LoopbackHTTP;

namespace {

// Plain http passes only for the loopback hosts in the table, while the remote host needs https;
// an address without a scheme is refused too.
TEST(HTTPClient, AllowedAddresses) {
    const std::pair<const char*, bool> cases[] = {
        {"https://read.amazon.com/", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://localhost/", true},
        {"http://[::1]:9/", true},
        {"http://read.amazon.com/", false},
        {"ftp://127.0.0.1/", false},
        {"file:///etc/passwd", false},
        {"read.amazon.com", false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(HTTPClient::isAllowedAddress(url), allowed) << url;
    auto refused = HTTPClient::get({"http://example.com/", {}, std::chrono::seconds(5)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, TransferError::Kind::refusedAddress);
}

TEST(HTTPClient, SendsTheGivenHeadersAndReturnsTheAnswerAsItIs) {
    LoopbackHTTP server;
    // Following the redirect would give status 200 and the body "followed", and would add a third
    // entry to the server's log.
    server.route("/moved", LoopbackHTTP::Response{302, "", {{"Location", "/elsewhere"}, {"Set-Cookie", "a=1"}}});
    server.route("/elsewhere", LoopbackHTTP::Response{200, "followed", {}});
    server.route("/ok", LoopbackHTTP::Response{200, "body", {{"Retry-After", "5"}}});

    auto moved = HTTPClient::get({server.url("/moved"), {{"Cookie", "a=1; b=2"}, {"Accept", "*/*"}}});
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(moved->status, 302);
    EXPECT_EQ(moved->header("location"), "/elsewhere");
    // The cookie set by the answer is not kept: the next request carries only what it is given.
    auto ok = HTTPClient::get({server.url("/ok"), {}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "body");
    // The lookup ignores case: the route set "Retry-After", and "location" above found "Location"
    // the same way.
    EXPECT_EQ(ok->header("RETRY-AFTER"), "5");

    const auto log = server.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].line, "GET /moved HTTP/1.1");
    EXPECT_EQ(log[0].header("Cookie"), std::vector<std::string>{"a=1; b=2"});
    EXPECT_EQ(log[0].header("Accept"), std::vector<std::string>{"*/*"});
    EXPECT_EQ(log[1].header("Cookie"), std::vector<std::string>{});
    EXPECT_EQ(log[1].header("User-Agent"), std::vector<std::string>{});
}

TEST(HTTPClient, AnswersAboveTheLimitEndTheTransfer) {
    LoopbackHTTP server;
    // The limit itself is still accepted: one byte more ends in tooLarge, exactly answerLimit
    // bytes arrive whole.
    server.route("/big", LoopbackHTTP::Response{200, std::string(HTTPClient::answerLimit + 1, 'x'), {}});
    server.route("/full", LoopbackHTTP::Response{200, std::string(HTTPClient::answerLimit, 'x'), {}});
    auto big = HTTPClient::get({server.url("/big"), {}});
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, TransferError::Kind::tooLarge);
    auto full = HTTPClient::get({server.url("/full"), {}});
    ASSERT_TRUE(full);
    EXPECT_EQ(full->body.size(), HTTPClient::answerLimit);
}

TEST(HTTPClient, StopsWhenAsked) {
    LoopbackHTTP server;
    std::atomic<bool> release = false;
    server.route("/slow", [&](const LoopbackHTTP::Request&) {
        // Holds the answer back for up to 200 × 10 ms, about 2 s, so the stop after 200 ms comes
        // while get is still waiting.
        for (int i = 0; i < 200 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return LoopbackHTTP::Response{200, "late", {}};
    });
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    auto answer = HTTPClient::get({server.url("/slow"), {}}, stop.get_token());
    // Lets the handler leave its loop early instead of sleeping out the rest of its 2 s.
    release = true;
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, TransferError::Kind::stopped);

    std::stop_source already;
    already.request_stop();
    EXPECT_FALSE(HTTPClient::get({server.url("/slow"), {}}, already.get_token()));
}

TEST(HTTPClient, NoServerIsATransferFailure) {
    int port = 0;
    {
        // The server lives only in this block, so its port was valid a moment ago but has no
        // listener when get connects.
        LoopbackHTTP closed;
        port = closed.port();
    }
    auto answer = HTTPClient::get({"http://127.0.0.1:" + std::to_string(port) + "/", {}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, TransferError::Kind::failed);
    EXPECT_EQ(answer.error().description(), "The server couldn’t be reached");
}

}  // namespace
