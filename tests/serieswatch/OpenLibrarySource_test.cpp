/*
 * Runs an OpenLibrarySource against a loopback web server that answers /search.json with JSON
 * written in the test, so its addresses and its reading of replies are checked without the real
 * service. A test sets the reply, builds a source from the shared HTTP client and the server's
 * base address, and calls lookUp. A series with an "openlibrary:" key is searched by that key,
 * others by name and author, and the two ways keep different works.
 */
#include "SeriesWatch/OpenLibrarySource.hpp"

#include "LoopbackHTTP.hpp"

#include <gtest/gtest.h>

using namespace tomery::serieswatch;
using tomery::catalog::FoundVolume;
using tomery::catalog::SeriesLookup;
using testsupport::LoopbackHTTP;

namespace {

class OpenLibrarySourceTest : public ::testing::Test {
protected:
    std::string base() const { return server.url(""); }
    OpenLibrarySource source() { return OpenLibrarySource(http, base()); }
    // Calling this again within a test puts the new body in place of the old one, which the loop
    // over unreadable replies relies on.
    void reply(std::string body) { server.route("/search.json", LoopbackHTTP::Response{200, std::move(body), {}}); }
    static SeriesLookup series(std::optional<std::string> key = std::nullopt,
                               std::optional<std::string> language = std::nullopt) {
        return {7, "Salt Kings", "Jane Doe", std::move(key), std::move(language)};
    }
    static std::string doc(const std::string& fields) { return "{" + fields + "}"; }

    LoopbackHTTP server;
    std::shared_ptr<const ReleaseHTTP> http = std::make_shared<const ReleaseHTTP>("1", std::nullopt);
};

TEST_F(OpenLibrarySourceTest, BothSearchAddressesAreExact) {
    const auto fields = "key%2Ctitle%2Cauthor_name%2Cfirst_publish_year%2Cpublish_date%2Cseries_key%2Cseries_position%2Clanguage";
    EXPECT_EQ(source().searchURL(series()),
              base() + "/search.json?q=Salt%20Kings&author=Jane%20Doe&fields=" + fields + "&sort=new&limit=40");
    // A key with another prefix is passed over, and the search goes by name and author.
    EXPECT_EQ(source().searchURL(series("hardcover:12")), source().searchURL(series()));
    // The prefix is cut off and the rest is sent as series_key:OL5S, its colon written %3A. Author
    // and sort order are left out, and the limit rises from 40 to 200.
    EXPECT_EQ(source().searchURL(series("openlibrary:OL5S")),
              base() + "/search.json?q=series_key%3AOL5S&fields=" + fields + "&limit=200");
    // Unescaped, the & in the name would start a new parameter. Ö becomes %C3%96, its two UTF-8
    // bytes.
    EXPECT_EQ(source().searchURL(SeriesLookup{1, "A&B=C", "Ö", std::nullopt, std::nullopt}),
              base() + "/search.json?q=A%26B%3DC&author=%C3%96&fields=" + fields + "&sort=new&limit=40");

    reply(R"({"docs": []})");
    ASSERT_TRUE(source().lookUp(series("openlibrary:OL5S"), {}));
    ASSERT_EQ(server.log().size(), 1u);
    EXPECT_EQ(server.log()[0].target, "/search.json?q=series_key%3AOL5S&fields=" + std::string(fields) + "&limit=200");
}

TEST_F(OpenLibrarySourceTest, ByNameTheMostSharedKeyIsLearnedAndTheAnswerIsPartial) {
    // A position is read at the place the learned key has in series_key: Salt Two lists A second,
    // so it takes " 2.5\t" and not "9". "2-3" and "nan" give no number, yet those works stay, as
    // does Other, which belongs to B alone.
    reply(R"({"docs": [
        {"key": "/works/W1", "title": "Salt One", "series_key": ["A"], "series_position": ["1"], "language": ["eng"]},
        {"key": "/works/W2", "title": "Salt Two", "series_key": ["B", "A"], "series_position": ["9", " 2.5\t"]},
        {"key": "/works/W3", "title": "Salt Box", "series_key": ["A"], "series_position": ["2-3"]},
        {"key": "/works/W4", "title": "Other", "series_key": ["B"]},
        {"title": "  Loose  ", "language": ["fre"]},
        {"title": "No position", "series_key": ["A"], "series_position": ["nan"], "language": ["eng"]}
    ]})");
    const auto answer = source().lookUp(series(std::nullopt, "eng"), {});
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->source, "Open Library");
    EXPECT_EQ(answer->sourceKey, "openlibrary:A");  // A: 4 docs, B: 2
    // The key was learned from a name search, which marks the answer partial. The next test has a
    // name search that learns no key and counts as complete.
    EXPECT_TRUE(answer->isPartial);
    std::vector<std::pair<std::string, std::optional<double>>> volumes;
    for (const auto& v : answer->volumes) volumes.emplace_back(v.title, v.seriesIndex);
    // "Loose" lists only French while the series is English: left out.
    EXPECT_EQ(volumes, (std::vector<std::pair<std::string, std::optional<double>>>{
                           {"Salt One", 1.0}, {"Salt Two", 2.5}, {"Salt Box", std::nullopt}, {"Other", std::nullopt},
                           {"No position", std::nullopt}}));
    EXPECT_EQ(answer->volumes[0].link, base() + "/works/W1");
    EXPECT_EQ(answer->volumes[0].languages, std::vector<std::string>{"eng"});
}

TEST_F(OpenLibrarySourceTest, KeyTiesLanguagesAndUnsharedKeys) {
    reply(R"({"docs": [
        {"title": "One", "series_key": ["B"]}, {"title": "Two", "series_key": ["A"]},
        {"title": "Three", "series_key": ["B"]}, {"title": "Four", "series_key": ["A"]}]})");
    EXPECT_EQ(source().lookUp(series(), {})->sourceKey, "openlibrary:A");  // a tie: the smaller key

    // A and B occur once each, so neither is learned. The work without a title is dropped.
    reply(R"({"docs": [
        {"title": "One", "series_key": ["A"], "language": ["swe"]}, {"title": "Two", "series_key": ["B"]},
        {"title": "Three", "language": []}, {"title": "   "}, {"key": "/works/W9"}]})");
    for (const auto& language : {std::optional<std::string>{}, std::optional<std::string>{"sv"}}) {
        // No key counted twice: complete, every titled doc unnumbered; "sv" is no catalogue code, so "swe" stays.
        const auto answer = source().lookUp(series(std::nullopt, language), {});
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->sourceKey, std::nullopt);
        EXPECT_FALSE(answer->isPartial);
        ASSERT_EQ(answer->volumes.size(), 4u);
        EXPECT_EQ(answer->volumes[3].title, "");  // blanks only: an empty title, still a volume
    }
    const auto english = source().lookUp(series(std::nullopt, "eng"), {});
    ASSERT_TRUE(english);
    // Only One lists a language, and it isn't English. Works with an empty or absent language list
    // are kept, which leaves 4 - 1 = 3.
    EXPECT_EQ(english->volumes.size(), 3u);
}

// With a known key a work needs a finite position in that very series, whereas the name search
// keeps works without one. Salt Three and Salt Four fall out because inf and 1e999 aren't finite,
// Salt Five because it has no position, Elsewhere because it is in series Z.
TEST_F(OpenLibrarySourceTest, ByKeyOnlyPositionedWorksOfThatSeriesCount) {
    reply(R"({"docs": [
        {"key": "/works/W1", "title": "Salt One", "series_key": ["OL5S"], "series_position": ["1"],
         "first_publish_year": 2027, "publish_date": ["2026", "March 2027"], "author_name": ["Jane Doe"]},
        {"key": "https://evil.example/x", "title": "Salt Two", "series_key": ["X", "OL5S"], "series_position": ["0", "2"]},
        {"key": "/works/W3", "title": "Salt Three", "series_key": ["OL5S"], "series_position": ["inf"]},
        {"key": "/works/W4", "title": "Salt Four", "series_key": ["OL5S"], "series_position": ["1e999"]},
        {"key": "/works/W5", "title": "Salt Five", "series_key": ["OL5S"]},
        {"key": "/works/W6", "title": "Elsewhere", "series_key": ["Z"], "series_position": ["6"]}
    ]})");
    const auto answer = source().lookUp(series("openlibrary:OL5S"), {});
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->sourceKey, "openlibrary:OL5S");
    EXPECT_FALSE(answer->isPartial);
    // Salt One's date comes from "March 2027", as "2026" doesn't match the first publish year.
    // Salt Two has position 2 because OL5S is second in its key list.
    const std::vector<FoundVolume> expected{
        {"Salt One", 1.0, "2027-03", base() + "/works/W1", {"Jane Doe"}, {}},
        {"Salt Two", 2.0, std::nullopt, std::nullopt, {}, {}},  // a key that isn't a work path links nowhere
    };
    EXPECT_EQ(answer->volumes, expected);
}

// One wrongly typed field in a single document makes the whole reply unreadable, just as absent
// docs or text that isn't JSON does. An empty docs list is a proper answer.
TEST_F(OpenLibrarySourceTest, UnreadableReplies) {
    for (const char* body : {R"({})", R"({"docs": {}})", R"({"docs": [{"series_position": [1]}]})",
                             R"({"docs": [{"title": 5}]})", R"({"docs": [{"first_publish_year": "2027"}]})", "x"}) {
        reply(body);
        const auto answer = source().lookUp(series(), {});
        ASSERT_FALSE(answer) << body;
        EXPECT_EQ(answer.error().message(), "Open Library sent something Tomery can't read");
    }
    reply(R"({"docs": []})");
    const auto empty = source().lookUp(series(), {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (tomery::catalog::SourceAnswer{"Open Library", std::nullopt, {}, false}));
}

// Spaces and tabs around the number are dropped but a newline isn't. The rest must be one decimal
// number to its last character, so "2-3" and "1,5" give nothing, and neither does 1e999, which is
// too large for a double.
TEST(OpenLibraryPositionTest, PositionsReadWholeAndFinite) {
    const std::vector<std::pair<std::string, std::optional<double>>> cases{
        {"1", 1.0}, {" 2.5\t", 2.5}, {"+3", 3.0}, {"-1", -1.0}, {"2-3", {}}, {"", {}}, {"\n1", {}},
        {"nan", {}}, {"inf", {}}, {"-infinity", {}}, {"1e999", {}}, {"1,5", {}}, {"0x10", {}}};
    for (const auto& [text, value] : cases) EXPECT_EQ(OpenLibrarySource::position(text), value) << "\"" << text << "\"";
}

}  // namespace
