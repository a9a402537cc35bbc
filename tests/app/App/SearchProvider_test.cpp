/*
 * Tests the desktop search provider from its command line to its D-Bus calls. The large test
 * imports a book in a running app, waits until the app's indexer has written it to an index file,
 * and then reads that file through the separate program, GNOME Shell's interface and KRunner's.
 * Activating a result must reach the running app over the bus, or start the app if none answers
 * there. The app, provider and client connections all live on one private bus in this process, so
 * calls are made without blocking.
 */
#include "AppTestSupport.hpp"

#include "Platform/GnomeSearchProvider.hpp"
#include "Platform/KRunnerProvider.hpp"
#include "Platform/SearchProvider.hpp"
#include "ProviderOptions.hpp"
#include "Spotlight/LocalSearchIndex.hpp"
#include "Tomery/App/DesktopEntryService.hpp"

#include "TestSupport.hpp"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>

using namespace tomery;
using searchprovider::ProviderOptions;
using namespace std::chrono_literals;

namespace {

std::filesystem::path providerProgram() {
    // The program is run from the build tree, so it must be built before these tests run.
    return testsupport::buildDir() / "libexec" / "tomery" / "tomery-search-provider";
}

// Calls a method of the provider without blocking this thread, which serves it.
QDBusMessage callProvider(QDBusConnection& client, const char* path, const char* interface, const QString& method,
                          const QList<QVariant>& arguments) {
    auto message = QDBusMessage::createMethodCall(platform::SearchProvider::serviceName, path, interface, method);
    message.setArguments(arguments);
    QDBusPendingCall pending = client.asyncCall(message);
    // Runs the event loop so that the provider on this thread can answer. If 20 s pass without an
    // answer, the reply is an invalid message, which the callers' checks of the type catch.
    apptest::waitUntil([&] { return pending.isFinished(); }, std::chrono::seconds(20));
    return pending.reply();
}

class SearchProviderTest : public apptest::AppTest {};

}  // namespace

// Words are read from left to right, and the first error or --help settles the outcome. So "--help
// --query" gives help although --query lacks its value, while "--bogus --help" fails.
TEST(ProviderOptions, CommandLines) {
    // The outcome is one string, so that a success, a help request and a failure can be compared
    // in the same way.
    struct Case {
        std::vector<std::string> arguments;
        std::string outcome;  // "ok <data dir>|<index>|<query>", "help" or "fail <message>"
    };
    // An option takes the next word as its value whatever it looks like, so "--query --index"
    // searches for "--index". A repeated option keeps the last value, an empty value counts as
    // none, and the relative "d" becomes /home/p/d.
    const std::vector<Case> cases = {
        {{}, "ok -|org.quennet.tomery.library|-"},
        {{"--data-dir", "d", "--index", "test", "--query", "harbour tales"}, "ok /home/p/d|test|harbour tales"},
        {{"--query", "--index"}, "ok -|org.quennet.tomery.library|--index"},
        {{"--help"}, "help"},
        {{"--index", "../x"}, "fail “../x” can't name a search index"},
        {{"--index", ".x"}, "fail “.x” can't name a search index"},
        {{"--query"}, "fail --query needs a value"},
        {{"--data-dir", ""}, "fail --data-dir needs a value"},
        {{"--verbose"}, "fail unknown option --verbose"},
        {{"--index", "../x", "--bogus"}, "fail “../x” can't name a search index"},
        {{"--bogus", "--index", "../x"}, "fail unknown option --bogus"},
        {{"--bogus", "--help"}, "fail unknown option --bogus"},
        {{"--help", "--query"}, "help"},
        {{"--query", "x", "--query"}, "fail --query needs a value"},
        {{"--index=test"}, "fail unknown option --index=test"},
        {{"-hx"}, "fail unknown option -hx"},
        {{"--query", "-x", "--query", "-y"}, "ok -|org.quennet.tomery.library|-y"},
    };
    for (const auto& c : cases) {
        const auto parsed = ProviderOptions::parse(c.arguments, "/home/p");
        std::string outcome;
        if (std::holds_alternative<ProviderOptions::Help>(parsed)) outcome = "help";
        else if (const auto* failure = std::get_if<ProviderOptions::Failure>(&parsed)) outcome = "fail " + failure->message;
        else {
            const auto& o = std::get<ProviderOptions>(parsed);
            // A dash stands for a data directory or query that was not given; the index always has
            // a name.
            outcome = "ok " + (o.dataDirectory ? o.dataDirectory->string() : "-") + "|" + o.index + "|" +
                      o.query.value_or("-");
        }
        EXPECT_EQ(outcome, c.outcome) << testing::PrintToString(c.arguments);
    }
}

TEST_F(SearchProviderTest, ABookTheAppIndexedIsFoundAndOpensInTheRunningApp) {
    TOMERY_REQUIRE_FIXTURES();
    apptest::PrivateBus bus;
    if (!bus.isInstalled()) GTEST_SKIP() << "no dbus-daemon";
    ASSERT_TRUE(bus.isRunning()) << bus.failure();
    const auto data = folder / "data";
    app::TomeryApp::Environment environment;
    // The app must join the private bus, because the provider looks for it there later.
    environment.bus = bus.connect("app");
    auto app = makeApp({"--data-dir", data.string(), "--spotlight-index", "test"}, environment);
    ASSERT_TRUE(app->engine());
    ASSERT_TRUE(app->engine()->spotlight()->status(false).available);
    std::vector<std::string> seen;
    // Collects what the app reports when something is opened, which is how the test sees that a
    // call arrived.
    app->entry().setReport([&](const std::string& event, const std::string& detail) { seen.push_back(event + " " + detail); });

    ASSERT_EQ(app->entry().addFiles({QString::fromStdString(testsupport::sampleBook("moby-dick.epub").string())}), "");
    ASSERT_TRUE(apptest::waitUntil([&] { return !apptest::jobDetail(*app->engine(), "Adding books").empty(); },
                                   std::chrono::seconds(30)));
    // The library is new, so the imported book has id 1. The title and id are read from it, not
    // written into the test.
    auto book = app->engine()->books()->book(1);
    ASSERT_TRUE(book && *book);
    const std::string title = (*book)->title;
    const std::string identifier = "book." + std::to_string((*book)->id);
    const auto indexFile = spotlight::LocalSearchIndex::fileFor(data, "test");
    // The indexer's first pass and the settle wait after the import put the book into the index.
    ASSERT_TRUE(apptest::waitUntil(
        [&] {
            // A new reader is opened at each try, since the file may not exist yet. A failed open
            // yields an empty list, which counts as not found and leads to another try.
            auto reader = spotlight::LocalSearchIndex::Reader::open(indexFile);
            auto found = reader ? reader->search("moby") : std::expected<std::vector<spotlight::LocalSearchIndex::Found>, std::string>{};
            return found && found->size() == 1;
        },
        std::chrono::seconds(30)));

    // The program prints the match of a title word, and nothing for FTS5 syntax.
    const auto run = apptest::runProgram(providerProgram(),
                                         {"--data-dir", data.string(), "--index", "test", "--query", "moby"}, 20s);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // One match per line: the identifier, a tab and the title.
    EXPECT_EQ(run.out, identifier + "\t" + title + "\n");
    // An unclosed quote or bracket would be a syntax error if it reached a full-text query
    // unchanged. Exit code 0 and an empty error output show that such words don't break the
    // search.
    for (const auto* syntax : {"\"AND", "NEAR(", "moby*", "\"moby\" OR"}) {
        const auto odd = apptest::runProgram(providerProgram(),
                                             {"--data-dir", data.string(), "--index", "test", "--query", syntax}, 20s);
        EXPECT_EQ(odd.exitCode, 0) << syntax << ": " << odd.err;
        EXPECT_TRUE(odd.err.empty()) << syntax << ": " << odd.err;
    }

    // The provider on the bus, beside the running app: GNOME Shell's calls.
    std::vector<std::vector<std::string>> launches;
    // The launcher only records its arguments, so no second app is started and the test can check
    // whether a launch was asked for.
    platform::SearchProvider provider({data, false, "test"}, bus.connect("provider"),
                                      [&](const std::vector<std::string>& arguments) {
                                          launches.push_back(arguments);
                                          return true;
                                      });
    auto providerBus = bus.connect("provider");
    platform::GnomeSearchProvider gnome(provider);
    platform::KRunnerProvider krunner(provider);
    // Both desktops' interfaces share one provider. They are registered before the name is
    // claimed, so a caller that finds the name finds both objects.
    ASSERT_TRUE(gnome.registerOn(providerBus) && krunner.registerOn(providerBus));
    ASSERT_TRUE(providerBus.registerService(platform::SearchProvider::serviceName));
    auto client = bus.connect("client");
    const char* shell = "org.gnome.Shell.SearchProvider2";

    // Capitals in the search word don't matter: MOBY finds the same book as moby.
    auto initial = callProvider(client, platform::SearchProvider::gnomePath, shell, "GetInitialResultSet",
                                {QStringList{"MOBY"}});
    ASSERT_EQ(initial.type(), QDBusMessage::ReplyMessage) << initial.errorMessage().toStdString();
    EXPECT_EQ(initial.arguments().at(0).toStringList(), QStringList{QString::fromStdString(identifier)});
    // Every word has to match: moby alone finds the book, but together with zzz the narrowed
    // result is empty.
    auto narrower = callProvider(client, platform::SearchProvider::gnomePath, shell, "GetSubsearchResultSet",
                                 {QStringList{QString::fromStdString(identifier)}, QStringList{"moby", "zzz"}});
    EXPECT_TRUE(narrower.arguments().at(0).toStringList().isEmpty());
    // An identifier that names no book is left out of the reply, so two questions give one answer.
    auto metas = callProvider(client, platform::SearchProvider::gnomePath, shell, "GetResultMetas",
                              {QStringList{QString::fromStdString(identifier), "book.999"}});
    ASSERT_EQ(metas.type(), QDBusMessage::ReplyMessage) << metas.errorMessage().toStdString();
    const auto list = qdbus_cast<QList<QVariantMap>>(metas.arguments().at(0));
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0]["id"].toString().toStdString(), identifier);
    EXPECT_EQ(list[0]["name"].toString().toStdString(), title);
    EXPECT_TRUE(list[0]["description"].toString().startsWith("by "));

    // Activation reaches the running app over the bus; an identifier that names no book goes nowhere.
    seen.clear();
    // Identifiers are exact, so the capital B makes this one invalid. It is sent first: had it
    // reached the app, its report would come before the one checked below.
    callProvider(client, platform::SearchProvider::gnomePath, shell, "ActivateResult",
                 {QString("Book.1"), QStringList{"moby"}, 0u});
    callProvider(client, platform::SearchProvider::gnomePath, shell, "ActivateResult",
                 {QString::fromStdString(identifier), QStringList{"moby"}, 0u});
    ASSERT_TRUE(apptest::waitUntil([&] { return !seen.empty(); }));
    // rfind from position 0 tests only whether the report starts with this text.
    EXPECT_EQ(seen.front().rfind("spotlight book=" + std::to_string((*book)->id) + " found=1", 0), 0u) << seen.front();
    callProvider(client, platform::SearchProvider::gnomePath, shell, "LaunchSearch", {QStringList{"white", "whale"}, 0u});
    ASSERT_TRUE(apptest::waitUntil([&] { return seen.size() >= 2; }));
    EXPECT_EQ(seen[1].rfind("search ", 0), 0u) << seen[1];
    // The app on the bus took both calls, so nothing had to be started.
    EXPECT_TRUE(launches.empty());

    // KRunner's calls.
    auto matches = callProvider(client, platform::SearchProvider::krunnerPath, "org.kde.krunner1", "Match",
                                {QString("moby")});
    ASSERT_EQ(matches.type(), QDBusMessage::ReplyMessage) << matches.errorMessage().toStdString();
    // KRunner expects this exact D-Bus type, an array of structs with three strings, an integer, a
    // double and a map. A different field order or type would change the signature.
    EXPECT_EQ(matches.signature(), "a(sssida{sv})");
    const auto remote = qdbus_cast<platform::RemoteMatches>(matches.arguments().at(0));
    ASSERT_EQ(remote.size(), 1);
    EXPECT_EQ(remote[0].id.toStdString(), identifier);
    EXPECT_EQ(remote[0].type, platform::KRunnerProvider::possibleMatch);
    auto actions = callProvider(client, platform::SearchProvider::krunnerPath, "org.kde.krunner1", "Actions", {});
    // An empty list must still carry its element type, which the signature shows.
    EXPECT_EQ(actions.signature(), "a(sss)");

    // Without the app on the bus, the provider of another data directory starts the app with the book's address.
    platform::SearchProvider apart({data, true, "test"}, client, [&](const std::vector<std::string>& arguments) {
        launches.push_back(arguments);
        return true;
    });
    // There is no app for this provider to call, so success means that the recorded launcher was
    // asked to start one.
    EXPECT_TRUE(apart.activate(QString::fromStdString(identifier)));
    EXPECT_FALSE(apart.activate("book.0"));
    apart.launchSearch({"white", "whale"});
    // Exactly two launches are expected, since book.0 is refused without one. The search words are
    // joined with a space into a single argument.
    EXPECT_EQ(launches, (std::vector<std::vector<std::string>>{
                            {"--data-dir", data.string(), "tomery://book/" + std::to_string((*book)->id)},
                            {"--data-dir", data.string(), "--search", "white whale"}}));
}
