/*
 * Runs a table of URLs through isLoopbackURL and compares each verdict with the expected one. The
 * accepted rows vary host case, port, user info, path and query; the refused ones include a
 * loopback name that is only part of a longer host, a query or a fragment.
 */
#include "LibraryFS/Engine/LoopbackURL.hpp"

#include <gtest/gtest.h>

namespace {

TEST(LoopbackURL, Cases) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://127.0.0.1:8080/api", true},
        {"https://localhost/", true},
        {"http://LocalHost:9/x", true},
        {"http://[::1]:4000/", true},
        {"http://user:pw@127.0.0.1/", true},
        {"https://localhost?x=1", true},
        {"ftp://127.0.0.1/", false},
        {"file:///tmp/x", false},
        {"HTTP://127.0.0.1/", false},  // the scheme must be exactly "http" or "https"
        {"http://127.0.0.2/", false},
        {"http://localhost.example.com/", false},
        {"http://example.com/?next=http://127.0.0.1", false},
        {"http://evil.com#@127.0.0.1", false},
        {"http://", false},
        {"localhost", false},
        {"", false},
    };
    for (const auto& [url, loopback] : cases) EXPECT_EQ(tomery::libraryfs::isLoopbackURL(url), loopback) << url;
}

}  // namespace
