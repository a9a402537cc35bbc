#include "Tomery/App/LaunchServices.hpp"

#include <gtest/gtest.h>

using namespace tomery::app;
using namespace std::chrono_literals;

namespace {

// Puts a program name in front, as the first word of a command line, so callers list only their
// switches. The identifier defaults to the shipped app's; a case passes another one to act as a
// different build.
LaunchServices choose(std::vector<std::string> switches, const std::string& identifier = appIdentifier) {
    switches.insert(switches.begin(), "tomery");
    return LaunchServices::choose(LaunchOptions::parse(switches, "/cwd"), "/home/p/.local/share/Tomery", identifier);
}

TEST(LaunchServices, AnOrdinaryLaunchGetsTheRealServices) {
    const auto s = choose({});
    EXPECT_EQ(s.dataDirectory, "/home/p/.local/share/Tomery");
    EXPECT_EQ(s.dailyWorkAfter, 120s);
    EXPECT_EQ(s.releases, LaunchServices::Releases::live);
    EXPECT_EQ(s.mailer, LaunchServices::Mailer::mailApp);
    EXPECT_EQ(s.amazon, LaunchServices::Amazon::live);
    // The keychain service is the app's own identifier here. An empty optional, as in the
    // --measure test below, means that no keychain is used.
    EXPECT_EQ(s.keychainService, std::optional<std::string>(appIdentifier));
    EXPECT_EQ(s.spotlightIndex, std::optional<std::string>(libraryIndexName));
    // An ordinary launch starts indexing 30 s after daily work may begin: 150 s against 120 s.
    EXPECT_EQ(s.spotlightStartsAfter, 150s);
    EXPECT_EQ(s.spotlightSettle, 2s);
    EXPECT_FALSE(s.simulatedEject);
    EXPECT_FALSE(s.harnessDefaults);
    EXPECT_FALSE(s.watchdog);
}

TEST(LaunchServices, MeasureAloneOpensTheRealFolderWithStandIns) {
    const auto s = choose({"--measure"});
    // --measure keeps the person's own data folder and the 120 s of daily work, so everything that
    // reaches outside must be replaced or switched off: releases, mail, Amazon, keychain, index
    // and eject.
    EXPECT_EQ(s.dataDirectory, "/home/p/.local/share/Tomery");
    EXPECT_EQ(s.dailyWorkAfter, 120s);
    EXPECT_EQ(s.releases, LaunchServices::Releases::fixture);
    // The fixture kind is chosen although no fixture file is named; the two are separate fields,
    // and so are the Amazon kind and its server.
    EXPECT_FALSE(s.releaseFixture);
    EXPECT_EQ(s.mailer, LaunchServices::Mailer::none);
    EXPECT_EQ(s.amazon, LaunchServices::Amazon::fixture);
    EXPECT_FALSE(s.amazonServer);
    EXPECT_FALSE(s.keychainService);
    EXPECT_FALSE(s.spotlightIndex);
    EXPECT_FALSE(s.spotlightStartsAfter);
    EXPECT_EQ(s.spotlightSettle, 2s);
    EXPECT_TRUE(s.simulatedEject);
    EXPECT_TRUE(s.watchdog);
    // Harness defaults come with --data-dir, not with --measure alone.
    EXPECT_FALSE(s.harnessDefaults);
}

TEST(LaunchServices, TestLaunchCases) {
    // One row of the table. The predicate gets the whole result, so a row can check several fields
    // that must hold together.
    struct Case {
        const char* name;
        std::vector<std::string> switches;
        std::string identifier;
        std::function<bool(const LaunchServices&)> holds;
    };
    // Many rows come in pairs, with and without a data directory, to show that the switch is
    // ignored without one. For example, --daily-work-after 1.5 gives 1500 ms with a data
    // directory, while a value of 1 beside --measure leaves the usual 120 s. Rows that pass
    // another identifier show what a different build may do: with a loopback server it uses its
    // own keychain, where the shipped app keeps the session in memory.
    const std::vector<Case> cases = {
        {"data dir without daily-work-after: no daily work", {"--data-dir", "/d"}, appIdentifier,
         [](const LaunchServices& s) { return !s.dailyWorkAfter && s.dataDirectory == "/d" && s.harnessDefaults; }},
        {"daily-work-after with a data dir", {"--data-dir", "/d", "--daily-work-after", "1.5"}, appIdentifier,
         [](const LaunchServices& s) { return s.dailyWorkAfter == 1500ms; }},
        {"daily-work-after without a data dir is ignored", {"--measure", "--daily-work-after", "1"}, appIdentifier,
         [](const LaunchServices& s) { return s.dailyWorkAfter == 120s; }},
        {"fake agent with a data dir", {"--data-dir", "/d", "--agent", "fake"}, appIdentifier,
         [](const LaunchServices& s) { return s.agent == LaunchServices::Agent::fake; }},
        {"fake agent without a data dir keeps the outside program", {"--agent", "fake"}, appIdentifier,
         [](const LaunchServices& s) { return s.agent == LaunchServices::Agent::outsideProgram; }},
        {"release fixture needs a data dir", {"--measure", "--release-fixture", "/f.json"}, appIdentifier,
         [](const LaunchServices& s) { return !s.releaseFixture; }},
        {"release fixture with a data dir", {"--data-dir", "/d", "--release-fixture", "/f.json"}, appIdentifier,
         [](const LaunchServices& s) { return s.releaseFixture == std::filesystem::path("/f.json"); }},
        {"outbox with a data dir records mail", {"--data-dir", "/d", "--kindle-outbox", "/o"}, appIdentifier,
         [](const LaunchServices& s) { return s.mailer == LaunchServices::Mailer::recording; }},
        {"outbox without a data dir: no mail", {"--measure", "--kindle-outbox", "/o"}, appIdentifier,
         [](const LaunchServices& s) { return s.mailer == LaunchServices::Mailer::none; }},
        {"non-loopback Amazon server ignored, session in memory",
         {"--data-dir", "/d", "--amazon-server", "https://amazon.example.com/"}, "org.example.build",
         [](const LaunchServices& s) { return !s.amazonServer && !s.keychainService; }},
        {"loopback Amazon server in the shipped app: session in memory",
         {"--data-dir", "/d", "--amazon-server", "http://127.0.0.1:9/"}, appIdentifier,
         [](const LaunchServices& s) { return s.amazonServer == "http://127.0.0.1:9/" && !s.keychainService; }},
        {"loopback Amazon server in another build: its keychain",
         {"--data-dir", "/d", "--amazon-server", "http://127.0.0.1:9/"}, "org.example.build",
         [](const LaunchServices& s) { return s.keychainService == "org.example.build"; }},
        {"named index in another build", {"--data-dir", "/d", "--spotlight-index", "test"}, "org.example.build",
         [](const LaunchServices& s) {
             // A named test index starts at once and settles in half a second, instead of the 150
             // s and 2 s of the library's index. The name must be a plain file name, so the rows
             // below refuse slashes, a leading dot and the library's own index name.
             return s.spotlightIndex == "test" && s.spotlightStartsAfter == 0ms && s.spotlightSettle == 500ms;
         }},
        {"named index in the shipped app: its own file in the data dir", {"--data-dir", "/d", "--spotlight-index", "test"},
         appIdentifier, [](const LaunchServices& s) { return s.spotlightIndex == "test" && s.spotlightSettle == 500ms; }},
        {"named index without a data dir: none", {"--measure", "--spotlight-index", "test"}, "org.example.build",
         [](const LaunchServices& s) { return !s.spotlightIndex && !s.spotlightStartsAfter; }},
        {"an index name that is a path: none", {"--data-dir", "/d", "--spotlight-index", "../../escape"},
         "org.example.build", [](const LaunchServices& s) { return !s.spotlightIndex; }},
        {"an index name with a slash: none", {"--data-dir", "/d", "--spotlight-index", "a/b"}, "org.example.build",
         [](const LaunchServices& s) { return !s.spotlightIndex; }},
        {"a hidden index name: none", {"--data-dir", "/d", "--spotlight-index", ".test"}, "org.example.build",
         [](const LaunchServices& s) { return !s.spotlightIndex; }},
        {"the library's index name: none", {"--data-dir", "/d", "--spotlight-index", libraryIndexName},
         "org.example.build", [](const LaunchServices& s) { return !s.spotlightIndex; }},
        {"script starts the watchdog", {"--data-dir", "/d", "--script", "voyage"}, appIdentifier,
         [](const LaunchServices& s) { return s.watchdog; }},
    };
    // EXPECT lets the later rows run after a failure, and the row's name tells which one failed.
    for (const auto& c : cases) EXPECT_TRUE(c.holds(choose(c.switches, c.identifier))) << c.name;
}

}  // namespace
