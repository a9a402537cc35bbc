/*
 * Tests the look-up of a book series at a GraphQL service, with a loopback HTTP server giving
 * canned replies and logging requests. A test sets a reply, which stays until it is replaced, runs
 * a look-up with a token, and checks the answer or the logged request. The cases cover which query
 * is chosen, how a series in the reply turns into volumes, and which replies count as empty and
 * which as errors.
 */
#include "SeriesWatch/HardcoverSource.hpp"

#include "LoopbackHTTP.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace tomery::serieswatch;
using tomery::catalog::FoundVolume;
using tomery::catalog::SeriesLookup;
using testsupport::LoopbackHTTP;

namespace {

class HardcoverSourceTest : public ::testing::Test {
protected:
    HardcoverSource source(std::optional<std::string> token = "tok-123") {
        auto store = std::make_shared<tomery::libraryfs::MemoryTokenStore>(std::move(token));
        return HardcoverSource(http, store, server.url("/v1/graphql"), "https://books.example");
    }
    void reply(std::string body, int status = 200) {
        server.route("/v1/graphql", LoopbackHTTP::Response{status, std::move(body), {}});
    }
    SeriesLookup series(std::optional<std::string> key = std::nullopt, std::string author = "Jane Doe") {
        return {7, "Salt Kings", std::move(author), std::move(key), std::nullopt};
    }

    LoopbackHTTP server;
    // Shared by the sources a test makes, so anything it kept from one look-up would be there for
    // the next.
    std::shared_ptr<const ReleaseHTTP> http = std::make_shared<const ReleaseHTTP>("1.4", std::nullopt);
};

TEST_F(HardcoverSourceTest, WithoutATokenNothingIsAsked) {
    // No token and an empty one are treated alike: an answer with no volumes and no error, and no
    // request reaches the server.
    for (const auto& token : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        const auto answer = source(token).lookUp(series(), {});
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, (tomery::catalog::SourceAnswer{"Hardcover", std::nullopt, {}, false}));
    }
    EXPECT_TRUE(server.log().empty());
}

TEST_F(HardcoverSourceTest, TheRequestCarriesTheTokenAndTheExactQuery) {
    reply(R"({"data": {"series": []}})");
    ASSERT_TRUE(source().lookUp(series(), {}));
    // A key of this service switches the query from the name to the id, which is sent as the
    // number 123 and not as text, since the query declares it Int.
    ASSERT_TRUE(source().lookUp(series("hardcover:123"), {}));
    const auto log = server.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].line.starts_with("POST /v1/graphql "));
    EXPECT_EQ(log[0].header("Authorization"), std::vector<std::string>{"Bearer tok-123"});
    EXPECT_EQ(log[0].header("Content-Type"), std::vector<std::string>{"application/json"});

    const auto byName = nlohmann::json::parse(log[0].body);
    // The text is compared whole, white space included, so a change to the query has to be made
    // here too.
    EXPECT_EQ(byName.at("query").get<std::string>(),
              "query Series($name: String!) {\n"
              "  series(where: {name: {_eq: $name}}, limit: 10) {\n"
              "    id\n"
              "    name\n"
              "    author { name }\n"
              "    book_series(order_by: {position: asc}) {\n"
              "      position\n"
              "      book { title release_date slug }\n"
              "    }\n"
              "  }\n"
              "}");
    EXPECT_EQ(byName.at("variables"), nlohmann::json({{"name", "Salt Kings"}}));
    const auto byID = nlohmann::json::parse(log[1].body);
    EXPECT_TRUE(byID.at("query").get<std::string>().starts_with(
        "query Series($id: Int!) {\n  series(where: {id: {_eq: $id}}, limit: 10) {\n"));
    EXPECT_EQ(byID.at("variables"), nlohmann::json({{"id", 123}}));
}

TEST_F(HardcoverSourceTest, OnlyANumericKeyOfThisServiceLooksUpByID) {
    // Everything after the prefix must be one number that fits 64 bits: 12a has a tail, +-1 has
    // two signs, and the long run of nines overflows. A single leading plus is accepted.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::int64_t>>> cases{
        {"hardcover:123", 123}, {"hardcover:-4", -4}, {"hardcover:+5", 5}, {"hardcover:", {}},
        {"hardcover:abc", {}},  {"hardcover:12a", {}}, {"hardcover:+-1", {}}, {"openlibrary:OL1", {}},
        {std::nullopt, {}},     {"hardcover:99999999999999999999", {}}};
    for (const auto& [key, id] : cases) EXPECT_EQ(HardcoverSource::seriesID(key), id) << key.value_or("none");
}

TEST_F(HardcoverSourceTest, TheRepliesSeriesBecomesVolumes) {
    // The second series wins although the first has the same name, because its author equals Jane
    // Doe once case and accents are ignored. Of its six entries three become volumes: those with
    // an empty title, an empty book or no book are dropped, while a missing position, date or slug
    // just stays unset.
    reply(R"({"data": {"series": [
        {"id": 11, "name": "Salt Kings", "author": {"name": "Someone Else"}, "book_series": []},
        {"id": 12, "name": "Salt Kings", "author": {"name": "JANE DÓE"}, "book_series": [
            {"position": 1, "book": {"title": "Salt One", "release_date": "2019-05-01", "slug": "salt-one"}},
            {"position": 2.5, "book": {"title": "Salt Between", "release_date": "sometime", "slug": "a/b?c"}},
            {"book": {"title": "Salt Loose"}},
            {"position": 4, "book": {"title": ""}},
            {"position": 5, "book": {}},
            {"position": 6}
        ]}]}})");
    const auto answer = source().lookUp(series(), {});
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->source, "Hardcover");
    EXPECT_EQ(answer->sourceKey, "hardcover:12");
    EXPECT_FALSE(answer->isPartial);
    // The unreadable date is left out, the slug is percent-encoded so that its slash and question
    // mark stay inside one path segment, and the author is spelled as the service has it.
    const std::vector<FoundVolume> expected{
        {"Salt One", 1.0, "2019-05-01", "https://books.example/books/salt-one", {"JANE DÓE"}, {}},
        {"Salt Between", 2.5, std::nullopt, "https://books.example/books/a%2Fb%3Fc", {"JANE DÓE"}, {}},
        {"Salt Loose", std::nullopt, std::nullopt, std::nullopt, {"JANE DÓE"}, {}},
    };
    EXPECT_EQ(answer->volumes, expected);

    // No series of the author: the first one.
    const auto other = source().lookUp(series(std::nullopt, "Nobody"), {});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->sourceKey, "hardcover:11");
    EXPECT_TRUE(other->volumes.empty());
}

TEST_F(HardcoverSourceTest, ErrorsAndUnreadableReplies) {
    struct Case {
        std::string body;
        std::optional<std::string> failure;  // none: an empty answer
    };
    // Reported errors win over data sent with them, but an empty error list doesn't count. Null or
    // missing data is an empty answer, while a wrong type, a missing id or a number too large for
    // a double, such as 1e400, makes the reply unreadable.
    const std::vector<Case> cases{
        {R"({"errors": [{"message": "bad token"}], "data": {"series": [{"id": 1, "name": "x"}]}})", "Hardcover: bad token"},
        {R"({"errors": [], "data": {"series": []}})", std::nullopt},
        {R"({"data": null})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"data": {"series": [{"name": "no id"}]}})", "Hardcover sent something Tomery can't read"},
        {R"({"data": {"series": [{"id": 1, "name": "x", "book_series": [{"position": "1"}]}]}})",
         "Hardcover sent something Tomery can't read"},
        {R"({"errors": [{"text": "no message"}]})", "Hardcover sent something Tomery can't read"},
        {R"({"data": {"series": [{"id": 1, "name": "x", "book_series": [{"position": 1e400}]}]}})",
         "Hardcover sent something Tomery can't read"},
        {"<html>", "Hardcover sent something Tomery can't read"},
    };
    for (const auto& c : cases) {
        reply(c.body);
        const auto answer = source().lookUp(series(), {});
        if (c.failure) {
            ASSERT_FALSE(answer) << c.body;
            EXPECT_EQ(answer.error().message(), *c.failure) << c.body;
        } else {
            ASSERT_TRUE(answer) << c.body << ": " << answer.error().message();
            EXPECT_EQ(answer->sourceKey, std::nullopt);
            EXPECT_TRUE(answer->volumes.empty());
        }
    }
    // The status is reported and not the body, which isn't JSON, and the exact message shows that
    // the token isn't repeated in it.
    reply("nope", 401);
    const auto refused = source("sekret").lookUp(series(), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Hardcover: HTTP 401");
}

TEST_F(HardcoverSourceTest, AnAnswerWithTheTokenIsNeverKept) {
    // The header allows reuse for 600 seconds, yet both look-ups must reach the server, so the log
    // has to hold two requests.
    testsupport::LoopbackHTTP::Response response{200, R"({"data": {"series": []}})", {{"Cache-Control", "max-age=600"}}};
    server.route("/v1/graphql", response);
    ASSERT_TRUE(source().lookUp(series(), {}));
    ASSERT_TRUE(source().lookUp(series(), {}));
    EXPECT_EQ(server.log().size(), 2u);
}

}  // namespace
