/*
 * Drives SystemEntry, which takes files, searches and book activities from the desktop, first by
 * direct calls and then over a session bus. A malformed request is refused at once; a good one
 * waits until setEngine hands over an engine, then goes to the book flows or to a library window
 * from the router, and leaves a report line. The fixture collects the reports, the files handed on
 * and the beeps, so results can be checked without dialogs. The last test needs no entry: it
 * checks how command-line arguments and book addresses are read.
 */
#include "AppTestSupport.hpp"

#include "Tomery/DesktopEntryService.hpp"
#include "Tomery/LibraryWindow.hpp"
#include "Tomery/SystemEntry.hpp"

#include "TestSupport.hpp"

#include "Catalog/Threads/ManualExecutor.hpp"
#include "Platform/GuiExecutor.hpp"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QTest>

using namespace tomery::app;

namespace {

// Records what it is handed.
struct RecordingFlows : BookFlows {
    // One inner list for each addBooks call, so a test can tell one call with two files from two
    // calls.
    std::vector<std::vector<std::filesystem::path>> added;
    void addBooks(const tomery::libraryfs::Engine&, std::vector<std::filesystem::path> items) override {
        added.push_back(std::move(items));
    }
    // The choosers do nothing, so no dialog can hold up a test.
    void chooseBooksToImport(const tomery::libraryfs::Engine*, QWidget*) override {}
    void chooseCalibreLibrary(const tomery::libraryfs::Engine*, QWidget*) override {}
};

class SystemEntryTest : public apptest::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // Only the library scene gets a window; other scenes get null.
        router = std::make_unique<WindowRouter>([](Scene scene, std::optional<std::int64_t>) -> QWidget* {
            return scene == Scene::library ? new LibraryWindow(std::nullopt) : nullptr;
        });
        entry = std::make_unique<SystemEntry>(flows, *router, [this] { ++beeps; });
        // Event and detail are joined by a space, which gives lines such as "add given=1 books=1".
        entry->setReport([this](const std::string& event, const std::string& detail) {
            reports.push_back(event + " " + detail);
        });
    }
    // The entry was given the router, so it goes first. Both are gone before the engine stops, and
    // tests that never opened one skip that step.
    void TearDown() override {
        entry.reset();
        router.reset();
        if (engine) engine->stop();
        AppTest::TearDown();
    }
    RecordingFlows flows;
    std::unique_ptr<WindowRouter> router;
    std::unique_ptr<SystemEntry> entry;
    // Empty until a test opens it. The entry is given its address, so it must stay in place while
    // the entry lives.
    std::optional<tomery::libraryfs::Engine> engine;
    std::vector<std::string> reports;
    int beeps = 0;
};

TEST_F(SystemEntryTest, RequestsMadeBeforeTheEngineOpenedRunAfterInOrder) {
    TOMERY_REQUIRE_FIXTURES();
    const auto book = testsupport::sampleBook("moby-dick.epub");
    // An empty answer means the request was accepted, not that it has been carried out.
    EXPECT_EQ(entry->addFiles({QString::fromStdString(book.string())}), "");
    // Outer blanks are dropped and inner runs become one space, so the report below says "whale
    // ship".
    EXPECT_EQ(entry->search("  whale\n ship  "), "");
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(entry->waitingCount(), 2u);
    engine.emplace(apptest::openEngine(folder / "data"));
    entry->setEngine(&*engine);
    // Read without waiting: setEngine runs the held requests before it returns.
    EXPECT_EQ(reports, (std::vector<std::string>{"add given=1 books=1", "search search=whale ship"}));
    ASSERT_EQ(flows.added.size(), 1u);
    EXPECT_EQ(flows.added.front(), std::vector<std::filesystem::path>{book});
}

TEST_F(SystemEntryTest, RequestsWaitForGoodWhenTheCatalogCantBeOpened) {
    // A null engine doesn't release the queue: the search is still accepted and stays held.
    entry->setEngine(nullptr);
    EXPECT_EQ(entry->search("whale"), "");
    EXPECT_EQ(entry->waitingCount(), 1u);
    EXPECT_TRUE(reports.empty());
}

TEST_F(SystemEntryTest, WhatCantBeAddedOrSearched) {
    engine.emplace(apptest::openEngine(folder / "data"));
    entry->setEngine(&*engine);
    EXPECT_EQ(entry->addFiles({"https://example.org/book.epub"}), SystemEntry::onlyFiles);
    // One item that isn't a file refuses the whole list, the good path included.
    EXPECT_EQ(entry->addFiles({"/tmp/a.epub", "plain text"}), SystemEntry::onlyFiles);
    EXPECT_EQ(entry->addFiles({}), SystemEntry::onlyFiles);
    EXPECT_EQ(entry->search(" \n\t "), SystemEntry::noText);
    EXPECT_EQ(entry->search(""), SystemEntry::noText);
    testsupport::writeFile(folder / "cover.png", "png");
    // A file that isn't a book is no error to the caller. It is reported as 0 books and beeps, and
    // nothing reaches the flows.
    EXPECT_EQ(entry->addFiles({QString::fromStdString((folder / "cover.png").string())}), "");
    // The single line also shows that the refused requests above left no report.
    EXPECT_EQ(reports, std::vector<std::string>{"add given=1 books=0"});
    EXPECT_EQ(beeps, 1);
    EXPECT_TRUE(flows.added.empty());
}

TEST_F(SystemEntryTest, ABookFromTheDesktopSearchOpensInItsPlace) {
    engine.emplace(apptest::openEngine(folder / "data"));
    entry->setEngine(&*engine);
    const auto kept = apptest::addBook(*engine, "Kept");
    const auto deleted = apptest::addBook(*engine, "Deleted");
    // Any time in deletedAt marks the book as deleted; the activity must then open it in the
    // "recentlyDeleted" scope instead of "all".
    ASSERT_TRUE(engine->database()->write([&](tomery::catalog::Connection& c) {
        return c.execute("UPDATE \"books\" SET \"deletedAt\" = 5 WHERE \"id\" = ?", {deleted});
    }));
    EXPECT_TRUE(entry->continueActivity(QString("book.%1").arg(kept)));
    EXPECT_EQ(router->frontmostLibrary()->shown().scope, "all");
    EXPECT_TRUE(entry->continueActivity(QString("book.%1").arg(deleted)));
    EXPECT_EQ(router->frontmostLibrary()->shown().scope, "recentlyDeleted");
    // A well-formed id with no book behind it is still taken: the answer is true, with a beep and
    // found=0.
    EXPECT_TRUE(entry->continueActivity("book.999"));
    EXPECT_EQ(beeps, 1);
    // These are refused by their form alone, down to a sign or a trailing space, and leave no
    // report.
    for (const auto* refused : {"book.", "book.x", "book.-1", "series.3", "book.1 "})
        EXPECT_FALSE(entry->continueActivity(refused)) << refused;
    EXPECT_EQ(reports, (std::vector<std::string>{"spotlight book=" + std::to_string(kept) + " found=1 selected=" +
                                                     std::to_string(kept),
                                                 "spotlight book=" + std::to_string(deleted) +
                                                     " found=1 selected=" + std::to_string(deleted),
                                                 "spotlight book=999 found=0 selected="}));
    // All three activities used the same window instead of opening one each.
    EXPECT_EQ(router->windows(Scene::library).size(), 1u);
}

// Given workers, the book is looked up there and the window moves once the answer is back on the GUI thread.
TEST_F(SystemEntryTest, TheDesktopSearchsBookIsLookedUpOnTheWorkers) {
    engine.emplace(apptest::openEngine(folder / "data"));
    const auto kept = apptest::addBook(*engine, "Kept");
    // Runs work only when told to, so the test can look at the state between the request and the
    // lookup.
    auto workers = std::make_shared<tomery::catalog::ManualExecutor>();
    entry->setExecutors(workers, std::make_shared<tomery::platform::GuiExecutor>());
    entry->setEngine(&*engine);
    EXPECT_TRUE(entry->continueActivity(QString("book.%1").arg(kept)));
    EXPECT_TRUE(reports.empty()) << "nothing is read on the GUI thread";
    EXPECT_EQ(workers->runPending(), 1);
    // The answer returns through the GUI thread's event loop, which has to run before the report
    // appears.
    ASSERT_TRUE(apptest::waitUntil([&] { return !reports.empty(); }));
    EXPECT_EQ(reports.front(), "spotlight book=" + std::to_string(kept) + " found=1 selected=" + std::to_string(kept));
    EXPECT_EQ(router->frontmostLibrary()->shown().scope, "all");
    // An entry that goes before the answer comes back does nothing with it.
    EXPECT_TRUE(entry->continueActivity("book.999"));
    // The lookup is still queued when the entry goes. Book 999 doesn't exist, so a living entry
    // would beep; the count must stay 0.
    entry.reset();
    workers->runPending();
    // Gives an answer posted to the GUI thread time to arrive, or the check would pass too early.
    QTest::qWait(50);
    EXPECT_EQ(beeps, 0);
}

TEST_F(SystemEntryTest, TheSessionBusServiceAddsFilesAndAnswersErrorTexts) {
    TOMERY_REQUIRE_FIXTURES();
    // A bus of the test's own keeps the service name away from the user's session.
    apptest::PrivateBus bus;
    if (!bus.isInstalled()) GTEST_SKIP() << "no dbus-daemon";
    ASSERT_TRUE(bus.isRunning()) << bus.failure();
    TomeryApp::Environment environment;
    environment.bus = bus.connect("app");
    auto app = makeApp({"--data-dir", (folder / "data").string()}, environment);
    ASSERT_TRUE(app->hasDesktopService());
    std::vector<std::string> seen;
    app->entry().setReport([&](const std::string& event, const std::string& detail) { seen.push_back(event + " " + detail); });
    const auto book = testsupport::sampleBook("moby-dick.epub");
    testsupport::writeFile(folder / "cover.png", "png");

    auto client = bus.connect("client");
    // Asynchronous calls: the service answers on this very thread.
    auto call = [&](const QString& method, const QVariant& argument) {
        auto message = QDBusMessage::createMethodCall(DesktopEntryService::serviceName, DesktopEntryService::objectPath,
                                                      "org.quennet.tomery", method);
        message << argument;
        QDBusPendingCall pending = client.asyncCall(message);
        apptest::waitUntil([&] { return pending.isFinished(); });
        QDBusReply<QString> reply = pending.reply();
        return reply.isValid() ? reply.value() : QString("<error %1>").arg(reply.error().message());
    };
    EXPECT_EQ(call("AddFiles", QStringList{QString::fromStdString(book.string()),
                                          QString::fromStdString((folder / "cover.png").string())}),
              "");
    // Both paths are files, so both count as given; only the epub is a book.
    EXPECT_EQ(seen, std::vector<std::string>{"add given=2 books=1"});
    // The engine's importer adds the book as the job "Adding books".
    const auto added = [&] { return apptest::jobDetail(*app->engine(), "Adding books"); };
    // The bus answer comes before the import is done, so the finished job's detail is awaited, for
    // up to 30 seconds.
    ASSERT_TRUE(apptest::waitUntil([&] { return !added().empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(added(), "Added 1 book");
    EXPECT_EQ(call("AddFiles", QStringList{"https://example.org/x.epub"}), "Tomery can only add files.");
    EXPECT_EQ(call("Search", QString("   ")), "There is no text to search for.");
    EXPECT_EQ(call("ContinueActivity", QString("series.4")), DesktopEntryService::notABook);
}

TEST(DesktopRequest, ArgumentsFromTheDesktop) {
    const auto request = DesktopRequest::fromArguments(
        {"tomery", "--data-dir", "/d", "--add", "a.epub", "/b.mobi", "file:///c%20d.pdf", "tomery://book/12", "--search",
         "tomery://book/3", "tomery://book/4"},
        "/home/p");
    EXPECT_EQ(request.add, (std::vector<std::string>{"/home/p/a.epub", "/b.mobi", "file:///c%20d.pdf"}));
    EXPECT_EQ(request.open, (std::vector<std::string>{"tomery://book/12", "tomery://book/4"}));
    EXPECT_EQ(request.search, "tomery://book/3");
    // Encoding and decoding must lose nothing, the still escaped "%20" included.
    EXPECT_EQ(DesktopRequest::decode(request.encode()), request);
    EXPECT_TRUE(DesktopRequest::fromArguments({"tomery", "--add"}, "/").empty());
    EXPECT_FALSE(DesktopRequest::decode("not json"));

    // One trailing slash is allowed; a missing, signed or partly numeric id gives no item, and
    // neither does anything but a book.
    for (const auto& [address, item] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"tomery://book/12", "book.12"}, {"tomery://book/12/", "book.12"}, {"tomery://book/", std::nullopt},
             {"tomery://book/1x", std::nullopt}, {"tomery://series/1", std::nullopt},
             {"tomery://book/-1", std::nullopt}})
        EXPECT_EQ(DesktopRequest::itemOf(address), item) << address;
}

}  // namespace
