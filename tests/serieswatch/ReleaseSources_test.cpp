/*
 * Tests a chain of release sources and a source that answers from a JSON file. The chain tests
 * line up scripted sources, look up one series and check both the result and how often the second
 * source was asked, which shows where the chain ended. Volumes end it, a failure or an empty
 * answer from the first source passes the question on, and a stop ends it as cancelled. The file
 * tests rewrite or delete the file between look-ups, so an answer kept from an earlier read would
 * show.
 */
#include "SeriesWatch/FirstAnswering.hpp"
#include "SeriesWatch/FixtureSource.hpp"

#include "Metadata/CoreLog.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace tomery::serieswatch;
using tomery::catalog::FoundVolume;
using tomery::catalog::SeriesLookup;
using tomery::catalog::SourceAnswer;

namespace {

// Runs reply at every look-up and counts the calls in asked. The counter is mutable because lookUp
// is const, and it is a plain int, so one instance must not be asked from several threads at once.
struct ScriptedSource final : ReleaseSource {
    std::string label;
    std::function<LookupResult(std::stop_token)> reply;
    mutable int asked = 0;

    ScriptedSource(std::string label, std::function<LookupResult(std::stop_token)> reply)
        : label(std::move(label)), reply(std::move(reply)) {}
    std::string name() const override { return label; }
    LookupResult lookUp(const SeriesLookup&, std::stop_token stop) const override {
        ++asked;
        return reply(stop);
    }
};

// Volumes get the positions 1 to n: answerOf("?", 2) holds "V" at 1 and "V" at 2. The chain tests
// look at their number, not their content.
SourceAnswer answerOf(const std::string& source, std::size_t volumes) {
    SourceAnswer answer{source, source + ":1", {}, false};
    for (std::size_t i = 0; i < volumes; ++i) answer.volumes.push_back(FoundVolume{"V", double(i + 1), {}, {}, {}, {}});
    return answer;
}

const SeriesLookup salt{1, "Salt Kings", "Jane Doe", std::nullopt, std::nullopt};

TEST(FirstAnsweringTest, TheFirstAnswerWithVolumesOrTheLastWordWins) {
    const auto answers = [](std::size_t n) {
        // n is captured by value, since the returned function runs long after this call has ended.
        return [n](std::stop_token) -> LookupResult { return answerOf("?", n); };
    };
    const auto fails = [](int status) {
        return [status](std::stop_token) -> LookupResult { return std::unexpected(ReleaseSourceError::unavailable("?", status)); };
    };
    struct Case {
        const char* what;
        std::function<LookupResult(std::stop_token)> first, second;
        bool secondAsked;
        // Zero is a success without volumes and so differs from nullopt, which expects an error.
        std::optional<std::size_t> volumes;  // none: fails
        std::string failure;
    };
    // An empty answer after a failure counts as a success with 0 volumes. When both sources fail,
    // the second error is the one returned, here 429 and not 503.
    const std::vector<Case> cases{
        {"volumes stop the chain", answers(2), answers(1), false, 2, ""},
        {"empty, then empty", answers(0), answers(0), true, 0, ""},
        {"unavailable, then empty", fails(503), answers(0), true, 0, ""},
        {"both fail: the second's error", fails(503), fails(429), true, std::nullopt, "? didn't answer (HTTP 429)"},
    };
    for (const auto& c : cases) {
        // New sources for every case let asked start again at 0.
        auto first = std::make_shared<ScriptedSource>("Hardcover", c.first);
        auto second = std::make_shared<ScriptedSource>("Open Library", c.second);
        const FirstAnswering chain({first, second});
        EXPECT_EQ(chain.name(), "Hardcover, Open Library");
        const auto result = chain.lookUp(salt, {});
        EXPECT_EQ(second->asked, c.secondAsked ? 1 : 0) << c.what;
        if (c.volumes) {
            ASSERT_TRUE(result) << c.what;
            EXPECT_EQ(result->volumes.size(), *c.volumes) << c.what;
        } else {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error().message(), c.failure) << c.what;
        }
    }
}

TEST(FirstAnsweringTest, NoSourcesAndStopsEndTheChain) {
    // An empty chain fails instead of returning an empty answer, so "nobody was asked" can't be
    // mistaken for "nothing was found".
    const auto none = FirstAnswering({}).lookUp(salt, {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "This launch has no release source");

    std::stop_source stop;
    // The source requests the stop itself and then reports an ordinary error, like a transfer cut
    // off halfway. The chain has to look at the token after the reply: otherwise it would pass the
    // error over and ask the second source.
    auto first = std::make_shared<ScriptedSource>("A", [&](std::stop_token) -> LookupResult {
        stop.request_stop();
        return std::unexpected(LookupError::other("connection reset"));
    });
    auto second = std::make_shared<ScriptedSource>("B", [](std::stop_token) -> LookupResult { return answerOf("B", 1); });
    const auto stopped = FirstAnswering({first, second}).lookUp(salt, stop.get_token());
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().isCancelled());
    EXPECT_EQ(second->asked, 0);
}

TEST(FirstAnsweringTest, AFailurePassedOverIsLogged) {
    std::vector<std::string> lines;
    // setLogSink hands back the sink it replaces. The new one holds a reference to lines and must
    // be gone before lines is.
    const auto previous = tomery::metadata::setLogSink(
        [&](tomery::metadata::LogLevel, std::string_view, std::string_view message) { lines.emplace_back(message); });
    auto first = std::make_shared<ScriptedSource>("Hardcover", [](std::stop_token) -> LookupResult {
        return std::unexpected(ReleaseSourceError::failed("Hardcover", "HTTP 401"));
    });
    auto second = std::make_shared<ScriptedSource>("Open Library", [](std::stop_token) -> LookupResult { return answerOf("OL", 0); });
    // The second source's empty answer makes the whole look-up succeed, so the first source's
    // failure can be seen in the log but not in the result.
    EXPECT_TRUE(FirstAnswering({first, second}).lookUp(salt, {}));
    // The old sink goes back before the assertions, because a failing ASSERT returns at once and
    // would leave a sink with a dangling reference.
    tomery::metadata::setLogSink(previous);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Hardcover: HTTP 401"), std::string::npos) << lines[0];
}

TEST(FixtureSourceTest, AnswersFromTheFileReadAnewEachTime) {
    testsupport::TempDir dir;
    const auto file = dir / "releases.json";
    // The source is made before its file exists, which works because the file is read at look-up.
    const FixtureSource source(file);
    const auto look = [&](const std::string& name) {
        return source.lookUp(SeriesLookup{1, name, "Jane Doe", std::nullopt, std::nullopt}, {});
    };

    // The entries vary in what they leave out: a volume without an index, date or link, an error
    // beside an empty list, an entry with no fields and one with a key alone.
    testsupport::writeFile(file, R"({
        "Salt Kings": {"sourceKey": "fixture:salt", "volumes": [
            {"title": "Salt Three", "seriesIndex": 3, "releaseDate": "2027-03", "link": "https://example.org/3",
             "authors": ["Jane Doe"], "languages": ["eng"]},
            {"title": "Salt Extra", "authors": [], "languages": []}]},
        "Broken": {"error": "boom", "volumes": []},
        "Empty": {},
        "Keyed": {"sourceKey": "k"}
    })");
    const auto salt = look("Salt Kings");
    ASSERT_TRUE(salt) << salt.error().message();
    EXPECT_EQ(salt->source, "Fixture");
    EXPECT_EQ(salt->sourceKey, "fixture:salt");
    ASSERT_EQ(salt->volumes.size(), 2u);
    EXPECT_EQ(salt->volumes[0], (FoundVolume{"Salt Three", 3.0, "2027-03", "https://example.org/3", {"Jane Doe"}, {"eng"}}));
    EXPECT_FALSE(salt->volumes[1].seriesIndex);
    EXPECT_FALSE(salt->isPartial);

    const auto broken = look("Broken");
    ASSERT_FALSE(broken);
    // An error text in an entry turns the look-up into a failure, with the source's name put in
    // front.
    EXPECT_EQ(broken.error().message(), "Fixture: boom");
    // A series the file doesn't list gets an empty answer, not an error.
    EXPECT_EQ(look("salt kings"), SourceAnswer("Fixture", std::nullopt, {}, false));  // letter case counts
    EXPECT_EQ(look("Empty"), SourceAnswer("Fixture", std::nullopt, {}, false));
    EXPECT_EQ(look("Keyed"), SourceAnswer("Fixture", "k", {}, false));

    // The file is read at every look-up; a volume without authors makes every look-up fail.
    testsupport::writeFile(file, R"({"Salt Kings": {"volumes": [{"title": "X", "languages": []}]}, "Other": {}})");
    // "Other" is well formed itself; it fails because the whole file has to decode before a name
    // is picked from it.
    EXPECT_FALSE(look("Other"));
    const auto missing = look("Salt Kings");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, LookupError::Kind::other);

    // A missing file is a failure, unlike a missing series.
    std::filesystem::remove(file);
    EXPECT_FALSE(look("Salt Kings"));
}

}  // namespace
