/*
 * Opens a whole engine around a release setup and checks what its release check announces, how its
 * jobs end and what it asks for over HTTP. Each test builds a setup from a fixture file, from no
 * file or from the live chain, and hands it to open(), which adds callbacks that collect notices
 * and job ends and seeds the database with a followed series. The test then calls checkNow and
 * reads the collected lists. Engine data goes into a temporary folder.
 */
#include "SeriesWatch/ReleaseSetups.hpp"

#include "../catalog/CatalogTestSupport.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "LoopbackHTTP.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

using namespace tomery::serieswatch;
using namespace tomery::catalog;
using tomery::libraryfs::Engine;
using testsupport::LoopbackHTTP;

namespace {

class ReleaseSetupsTest : public ::testing::Test {
protected:
    Engine open(tomery::libraryfs::ReleaseSetup release) {
        // Both callbacks capture this, so the fixture has to outlive the engine. It does, because
        // the tests keep the engine as a local of the test body.
        release.found = [this](const std::vector<ReleaseNotice>& notices) {
            std::scoped_lock lock(mutex);
            found.push_back(notices);
        };
        Engine::Setup setup;
        setup.folder = dir / "data";
        setup.releaseSetup = std::move(release);
        setup.jobEnded = [this](const JobEnd& end) {
            std::scoped_lock lock(mutex);
            ends.push_back(end);
        };
        auto engine = Engine::open(std::move(setup)).value();
        // Volumes 1 and 2 are on the shelf, which leaves 3 and up to be found as new.
        for (double index : {1.0, 2.0})
            catalogtest::insertBook(*engine.database(), "Salt " + seriesPositionText(index), {"Salt Kings", index},
                                    "\"seriesName\", \"seriesIndex\"");
        // The author matches the one in the answers below, and the live test meets it again in the
        // search request.
        catalogtest::exec(*engine.database(), "UPDATE \"books\" SET \"author\" = 'Jane Doe'");
        // EXPECT and not ASSERT, whose bare return doesn't compile in a function that returns a
        // value.
        EXPECT_TRUE(engine.following()->follow("Salt Kings", 100));
        return engine;
    }

    testsupport::TempDir dir;
    std::mutex mutex;
    std::vector<std::vector<ReleaseNotice>> found;
    std::vector<JobEnd> ends;
};

TEST_F(ReleaseSetupsTest, AFixtureLaunchAnnouncesOnlyWhatIsNewAfterItsFirstCheck) {
    const auto file = dir / "releases.json";
    const auto write = [&](const std::string& volumes) {
        testsupport::writeFile(file, R"({"Salt Kings": {"volumes": [)" + volumes + "]}}");
    };
    const std::string three = R"({"title": "Salt Three", "seriesIndex": 3, "authors": ["Jane Doe"], "languages": []})";
    write(three);
    auto engine = open(ReleaseSetups::fixture(file));
    ASSERT_TRUE(engine.releases()->hasSource());
    EXPECT_TRUE(engine.releases()->checkNow(std::nullopt));
    EXPECT_TRUE(found.empty());  // the first complete answer is the baseline

    // Volume 3 is listed again beside volume 4, so a notice with a single release shows that known
    // volumes are left out.
    write(three + R"(, {"title": "Salt Four", "seriesIndex": 4, "authors": ["Jane Doe"], "languages": []})");
    EXPECT_TRUE(engine.releases()->checkNow(std::nullopt));
    // The lists are read without the mutex, which relies on checkNow having run the callbacks
    // before it returns.
    ASSERT_EQ(found.size(), 1u);
    ASSERT_EQ(found[0].size(), 1u);
    EXPECT_EQ(found[0][0].series, "Salt Kings");
    ASSERT_EQ(found[0][0].releases.size(), 1u);
    EXPECT_EQ(found[0][0].releases[0].title, "Salt Four");
    // The silent first check ended a job too, so the second check's end is at index 1.
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[1].detail, "1 new volume in Salt Kings");
    engine.stop();
}

TEST_F(ReleaseSetupsTest, ATestLaunchWithoutAFixtureHasNoSource) {
    auto engine = open(ReleaseSetups::fixture(std::nullopt));
    EXPECT_FALSE(engine.releases()->hasSource());
    // The check returns true even without a source; the reason shows up in the detail of the job's
    // end.
    EXPECT_TRUE(engine.releases()->checkNow(std::nullopt));
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].detail, "This launch has no release source");
    engine.stop();
}

TEST_F(ReleaseSetupsTest, TheLiveChainAsksTheCatalogueWhenTheServiceHasNoToken) {
    LoopbackHTTP server;
    // Positions arrive as strings inside lists. The max-age makes the answer cacheable, which the
    // look into the cache folder at the end of the test depends on.
    server.route("/search.json", LoopbackHTTP::Response{
                                     200,
                                     R"({"docs": [
            {"key": "/works/W3", "title": "Salt Three", "series_key": ["S"], "series_position": ["3"], "author_name": ["Jane Doe"]},
            {"key": "/works/W4", "title": "Salt Four", "series_key": ["S"], "series_position": ["4"], "author_name": ["Jane Doe"]}]})",
                                     {{"Cache-Control", "max-age=600"}}});
    auto token = std::make_shared<tomery::libraryfs::MemoryTokenStore>();
    // The token store is empty. The first and third addresses lead to the same loopback server, so
    // a request to the service would appear in the log as well.
    auto setup = ReleaseSetups::live("2.0", token, {server.url("/v1/graphql"), "https://books.example", server.url("")});
    EXPECT_EQ(setup.checksAfter, std::chrono::seconds(300));
    auto engine = open(std::move(setup));
    EXPECT_TRUE(engine.releases()->checkNow(std::nullopt));
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].outcome, JobEnd::Outcome::finished) << ends[0].detail.value_or("");
    const auto series = engine.following()->followedSeries("Salt Kings").value().value();
    // The key is the catalogue's prefix joined to the series_key of the documents, "S".
    EXPECT_EQ(series.sourceKey, "openlibrary:S");  // learned from a partial answer
    const auto log = server.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].target.find("&author=Jane%20Doe&"), std::string::npos) << log[0].target;  // no token: the service was never asked
    EXPECT_EQ(log[0].path(), "/search.json");
    EXPECT_EQ(log[0].header("User-Agent"), std::vector<std::string>{"Tomery/2.0 (Linux ebook library; series release check)"});
    EXPECT_FALSE(std::filesystem::is_empty(dir / "data" / "Release Cache"));
    engine.stop();
}

}  // namespace
