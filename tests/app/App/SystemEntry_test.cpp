/*
 * Checks how requests from outside the app (files to add, text to search for, a book to open)
 * reach it. The first tests drive SystemEntry with a recording BookFlows, a report callback and a
 * beep counter, and one goes through a private D-Bus bus to a whole app. The next covers how
 * DesktopRequest is built from arguments, encoded and decoded. The rest cover SingleInstance, the
 * local socket over which one launch hands a message to another: helpers either write raw frames
 * to a real listener or play the listener for forward(). A real listener does its work in the
 * event loop of the test's thread, so its blocking sender runs on another thread or in a child
 * process meanwhile.
 */
#include "AppTestSupport.hpp"

#include "Tomery/App/DesktopEntryService.hpp"
#include "Tomery/LibraryWindow/LibraryWindow.hpp"
#include "Tomery/App/SystemEntry.hpp"

#include "TestSupport.hpp"

#include "Catalog/Threads/ManualExecutor.hpp"
#include "Platform/GuiExecutor.hpp"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QCoreApplication>
#include <QEventLoop>

#include "Platform/SingleInstance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>
#include <QTest>

using namespace tomery::app;

namespace {

// Records what it is handed.
struct RecordingFlows : BookFlows {
    // One inner vector per addBooks call, so two files in one call differ from two calls with one
    // file.
    std::vector<std::vector<std::filesystem::path>> added;
    void addBooks(const tomery::libraryfs::Engine&, std::vector<std::filesystem::path> items) override {
        added.push_back(std::move(items));
    }
    // Neither chooser opens a dialog, which would hold up a test run, and neither leaves a trace
    // in `added`.
    void chooseBooksToImport(const tomery::libraryfs::Engine*, QWidget*) override {}
    void chooseCalibreLibrary(const tomery::libraryfs::Engine*, QWidget*) override {}
};

// Sets up a SystemEntry without an engine; a test opens one and hands it over when its case needs
// it, so the time before that can be tested too.
class SystemEntryTest : public apptest::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // Makes a window for the library scene and answers null for any other scene.
        router = std::make_unique<WindowRouter>([](Scene scene, std::optional<std::int64_t>) -> QWidget* {
            return scene == Scene::library ? new LibraryWindow(std::nullopt) : nullptr;
        });
        entry = std::make_unique<SystemEntry>(flows, *router, [this] { ++beeps; });
        // Joins event and detail with a space: the event "search" with the detail "search=whale
        // ship" is kept as "search search=whale ship".
        entry->setReport([this](const std::string& event, const std::string& detail) {
            reports.push_back(event + " " + detail);
        });
    }
    void TearDown() override {
        // Takes things down in reverse order of use: the entry was given the router and the
        // engine, so it goes first, and the engine is stopped last.
        entry.reset();
        router.reset();
        if (engine) engine->stop();
        AppTest::TearDown();
    }
    RecordingFlows flows;
    std::unique_ptr<WindowRouter> router;
    std::unique_ptr<SystemEntry> entry;
    // Empty in the tests that never open a catalog, hence the check in TearDown.
    std::optional<tomery::libraryfs::Engine> engine;
    std::vector<std::string> reports;
    // Counts calls of the callback given to the entry in place of a sound.
    int beeps = 0;
};

TEST_F(SystemEntryTest, RequestsMadeBeforeTheEngineOpenedRunAfterInOrder) {
    TOMERY_REQUIRE_FIXTURES();
    const auto book = testsupport::sampleBook("moby-dick.epub");
    // The empty string means the request was accepted, not that it has run: there is no engine yet
    // and no report follows.
    EXPECT_EQ(entry->addFiles({QString::fromStdString(book.string())}), "");
    // Line breaks and runs of spaces become one space and the ends are trimmed, so "  whale\n ship
    // " is reported below as "whale ship".
    EXPECT_EQ(entry->search("  whale\n ship  "), "");
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(entry->waitingCount(), 2u);
    engine.emplace(apptest::openEngine(folder / "data"));
    entry->setEngine(&*engine);
    // No event loop runs between setEngine and this line, so the waiting requests must have run
    // inside setEngine, in the order they were made.
    EXPECT_EQ(reports, (std::vector<std::string>{"add given=1 books=1", "search search=whale ship"}));
    ASSERT_EQ(flows.added.size(), 1u);
    EXPECT_EQ(flows.added.front(), std::vector<std::filesystem::path>{book});
}

TEST_F(SystemEntryTest, RequestsWaitForGoodWhenTheCatalogCantBeOpened) {
    // A null engine neither runs nor refuses requests: they are accepted and stay in the queue.
    entry->setEngine(nullptr);
    EXPECT_EQ(entry->search("whale"), "");
    EXPECT_EQ(entry->waitingCount(), 1u);
    EXPECT_TRUE(reports.empty());
}

TEST_F(SystemEntryTest, WhatCantBeAddedOrSearched) {
    engine.emplace(apptest::openEngine(folder / "data"));
    entry->setEngine(&*engine);
    EXPECT_EQ(entry->addFiles({"https://example.org/book.epub"}), SystemEntry::onlyFiles);
    // One item that isn't a file refuses the whole list: /tmp/a.epub isn't added alone, as the
    // single report and single `added` entry further down show.
    EXPECT_EQ(entry->addFiles({"/tmp/a.epub", "plain text"}), SystemEntry::onlyFiles);
    // An empty list gets the same answer as a list with something other than files.
    EXPECT_EQ(entry->addFiles({}), SystemEntry::onlyFiles);
    EXPECT_EQ(entry->search(" \n\t "), SystemEntry::noText);
    EXPECT_EQ(entry->search(""), SystemEntry::noText);
    testsupport::writeFile(folder / "cover.png", "png");
    // A PNG is a file, so the request is accepted with an empty answer, although it counts as no
    // book and causes the beep.
    EXPECT_EQ(entry->addFiles({QString::fromStdString((folder / "cover.png").string())}), "");
    // The one report is for the PNG; the refused requests above it left none.
    EXPECT_EQ(reports, std::vector<std::string>{"add given=1 books=0"});
    EXPECT_EQ(beeps, 1);
    // Still handed to the import, which says why it can't take it.
    EXPECT_EQ(flows.added, (std::vector<std::vector<std::filesystem::path>>{{folder / "cover.png"}}));
}

TEST_F(SystemEntryTest, ABookFromTheDesktopSearchOpensInItsPlace) {
    engine.emplace(apptest::openEngine(folder / "data"));
    entry->setEngine(&*engine);
    const auto kept = apptest::addBook(*engine, "Kept");
    const auto deleted = apptest::addBook(*engine, "Deleted");
    ASSERT_TRUE(engine->database()->write([&](tomery::catalog::Connection& c) {
        // Any time in "deletedAt" will do here: the book stays in the table, but is expected under
        // the recently deleted ones.
        return c.execute("UPDATE \"books\" SET \"deletedAt\" = 5 WHERE \"id\" = ?", {deleted});
    }));
    // Without executors the lookup is done within the call, so the window's scope can be read on
    // the next line.
    EXPECT_TRUE(entry->continueActivity(QString("book.%1").arg(kept)));
    EXPECT_EQ(router->frontmostLibrary()->shown().scope, "all");
    EXPECT_TRUE(entry->continueActivity(QString("book.%1").arg(deleted)));
    EXPECT_EQ(router->frontmostLibrary()->shown().scope, "recentlyDeleted");
    // The return value tells whether the text names a book at all, not whether the book exists:
    // 999 is well formed, so the answer is true, with a beep and found=0.
    EXPECT_TRUE(entry->continueActivity("book.999"));
    EXPECT_EQ(beeps, 1);
    // What follows "book." must be a plain number: nothing, a letter, a minus sign or a trailing
    // space is refused, as is another kind of item. Refusals leave no report, so the list below
    // has three entries for the three accepted calls.
    for (const auto* refused : {"book.", "book.x", "book.-1", "series.3", "book.1 "})
        EXPECT_FALSE(entry->continueActivity(refused)) << refused;
    EXPECT_EQ(reports, (std::vector<std::string>{"spotlight book=" + std::to_string(kept) + " found=1 selected=" +
                                                     std::to_string(kept),
                                                 "spotlight book=" + std::to_string(deleted) +
                                                     " found=1 selected=" + std::to_string(deleted),
                                                 "spotlight book=999 found=0 selected="}));
    // The activities above reuse one window instead of opening one each.
    EXPECT_EQ(router->windows(Scene::library).size(), 1u);
}

// Given workers, the book is looked up there and the window moves once the answer is back on the GUI thread.
TEST_F(SystemEntryTest, TheDesktopSearchsBookIsLookedUpOnTheWorkers) {
    engine.emplace(apptest::openEngine(folder / "data"));
    const auto kept = apptest::addBook(*engine, "Kept");
    // Holds its jobs until runPending is called, which lets the test look at the state between the
    // request and the lookup.
    auto workers = std::make_shared<tomery::catalog::ManualExecutor>();
    entry->setExecutors(workers, std::make_shared<tomery::platform::GuiExecutor>());
    entry->setEngine(&*engine);
    EXPECT_TRUE(entry->continueActivity(QString("book.%1").arg(kept)));
    EXPECT_TRUE(reports.empty()) << "nothing is read on the GUI thread";
    EXPECT_EQ(workers->runPending(), 1);
    // The lookup has run by now, but its answer comes through the GUI thread's event loop, so
    // events must be processed before the report appears.
    ASSERT_TRUE(apptest::waitUntil([&] { return !reports.empty(); }));
    EXPECT_EQ(reports.front(), "spotlight book=" + std::to_string(kept) + " found=1 selected=" + std::to_string(kept));
    EXPECT_EQ(router->frontmostLibrary()->shown().scope, "all");
    // An entry that goes before the answer comes back does nothing with it.
    EXPECT_TRUE(entry->continueActivity("book.999"));
    // Destroyed while the lookup is still queued, so the job runs and its answer arrives with no
    // entry left.
    entry.reset();
    workers->runPending();
    // Gives an answer posted to the GUI thread time to be delivered; without this wait the check
    // below would pass too early to mean anything.
    QTest::qWait(50);
    // A missing book beeps when its entry is alive, as the test before this one shows, so zero
    // means that the answer was dropped.
    EXPECT_EQ(beeps, 0);
}

TEST_F(SystemEntryTest, TheSessionBusServiceAddsFilesAndAnswersErrorTexts) {
    TOMERY_REQUIRE_FIXTURES();
    apptest::PrivateBus bus;
    if (!bus.isInstalled()) GTEST_SKIP() << "no dbus-daemon";
    ASSERT_TRUE(bus.isRunning()) << bus.failure();
    TomeryApp::Environment environment;
    // The app and the client get connections of their own, so the calls really cross the bus
    // although both ends live in this process.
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
        // The type held by the QVariant decides the D-Bus signature: a QStringList goes out as an
        // array of strings, a QString as one string.
        message << argument;
        QDBusPendingCall pending = client.asyncCall(message);
        apptest::waitUntil([&] { return pending.isFinished(); });
        QDBusReply<QString> reply = pending.reply();
        // A failed call becomes "<error ...>", which equals none of the expected texts. An empty
        // string would look like success.
        return reply.isValid() ? reply.value() : QString("<error %1>").arg(reply.error().message());
    };
    EXPECT_EQ(call("AddFiles", QStringList{QString::fromStdString(book.string()),
                                          QString::fromStdString((folder / "cover.png").string())}),
              "");
    // `given` counts all the items, `books` those that look like books: the EPUB counts in both,
    // cover.png in the first alone.
    EXPECT_EQ(seen, std::vector<std::string>{"add given=2 books=1"});
    // The engine's importer adds the book as the job "Adding books".
    const auto added = [&] { return apptest::jobDetail(*app->engine(), "Adding books"); };
    // The D-Bus answer comes before the import is done, so the job's text is waited for.
    ASSERT_TRUE(apptest::waitUntil([&] { return !added().empty(); }, std::chrono::seconds(30)));
    // An item that fails doesn't stop the others: the book is added and the PNG is named with its
    // reason.
    EXPECT_EQ(added(), "Added 1 book · 1 couldn’t be added: cover.png: Tomery can’t add PNG files");
    // A refusal is an ordinary reply holding the text to show, not a D-Bus error, which `call`
    // would have turned into "<error ...>".
    EXPECT_EQ(call("AddFiles", QStringList{"https://example.org/x.epub"}), "Tomery can only add files.");
    EXPECT_EQ(call("Search", QString("   ")), "There is no text to search for.");
    EXPECT_EQ(call("ContinueActivity", QString("series.4")), DesktopEntryService::notABook);
}

TEST(DesktopRequest, ArgumentsFromTheDesktop) {
    const testsupport::TempDir here;
    const auto request = DesktopRequest::fromArguments(
        {"tomery", "--data-dir", "/d", "--add", "a.epub", "/b.mobi", "file:///c%20d.pdf", "tomery://book/12", "--search",
         "tomery://book/3", "tomery://book/4"},
        here.path().string());
    EXPECT_EQ(request.add, (std::vector<std::string>{(here / "a.epub").string(), "/b.mobi", "file:///c%20d.pdf"}));
    EXPECT_EQ(request.open, (std::vector<std::string>{"tomery://book/12", "tomery://book/4"}));
    EXPECT_EQ(request.search, "tomery://book/3");
    EXPECT_EQ(DesktopRequest::decode(request.encode()), request);
    // --add without a file after it asks for nothing.
    EXPECT_TRUE(DesktopRequest::fromArguments({"tomery", "--add"}, "/").empty());
    EXPECT_FALSE(DesktopRequest::decode("not json"));
    // withDisplay is off unless set, and both values must survive encoding.
    EXPECT_FALSE(DesktopRequest::decode(request.encode())->withDisplay);
    auto fromDesktop = request;
    fromDesktop.withDisplay = true;
    EXPECT_EQ(DesktopRequest::decode(fromDesktop.encode()), fromDesktop);

    // A file name is bytes: one that is not UTF-8 comes through whole.
    DesktopRequest bytes;
    // 0xE9 before a space and a lone 0xFF can't occur in UTF-8, so treating the path as text
    // anywhere on the way would change it. The second, plain name checks that both sorts can
    // travel in one list.
    bytes.add = {"/books/caf\xe9 \xff.epub", "/books/ok.epub"};
    EXPECT_EQ(DesktopRequest::decode(bytes.encode()), bytes);

    // A good address gives the "book.12" form that continueActivity accepts. One trailing slash is
    // allowed; a missing number, trailing letters, a minus sign or another kind of item gives
    // nullopt.
    for (const auto& [address, item] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"tomery://book/12", "book.12"}, {"tomery://book/12/", "book.12"}, {"tomery://book/", std::nullopt},
             {"tomery://book/1x", std::nullopt}, {"tomery://series/1", std::nullopt},
             {"tomery://book/-1", std::nullopt}})
        EXPECT_EQ(DesktopRequest::itemOf(address), item) << address;
}

namespace fs = std::filesystem;
using tomery::platform::SingleInstance;

// lstat looks at the entry itself and doesn't follow a link. The mask keeps the set-id and sticky
// bits, so a comparison with 0600 is exact, and -1 on failure equals no mode.
int modeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Sets XDG_RUNTIME_DIR for the test's life and puts back what was there.
struct RuntimeFolder {
    // Kept as a copy, since the pointer from getenv may no longer be valid after setenv. Empty
    // means the variable was unset, which the destructor restores as well.
    std::optional<std::string> saved;
    explicit RuntimeFolder(const std::optional<std::string>& value) {
        if (const char* was = std::getenv("XDG_RUNTIME_DIR")) saved = was;
        if (value) ::setenv("XDG_RUNTIME_DIR", value->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
    }
    ~RuntimeFolder() {
        if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
    }
};

// The machine's clock as both ends of a hand-over read it, in milliseconds.
long long machineMilliseconds() {
    // This clock counts from boot, sleep included, reads the same in every process and ignores
    // changes to the wall clock, so a deadline written by one process can be compared in another.
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    // For example 12 s and 345,678,901 ns give 12000 + 345 = 12345.
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// A request frame as a sender writes it, with its deadline `deadlineIn` from now.
std::string frame(const std::string& message, std::chrono::milliseconds deadlineIn = std::chrono::seconds(5)) {
    // The header is the message's length in bytes, a space and the deadline in machine
    // milliseconds, ended by a newline. "hello" sent at 1000000 with the default of 5 s becomes "5
    // 1005000\nhello"; a negative `deadlineIn` makes a frame that is already too late.
    return std::to_string(message.size()) + " " + std::to_string(machineMilliseconds() + deadlineIn.count()) + "\n" +
           message;
}

// A socket connected to `path`; -1 when nothing could connect.
int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the rest was zeroed above, so the path
    // ends in a NUL.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

// Writes `bytes` on the connected `fd` and answers the listener's one-byte answer: '\0' when none came (the
// connection closed, or 3 s passed).
char answerTo(int fd, const std::string& bytes) {
    char answer = 0;
    pollfd wait{fd, POLLIN, 0};
    // poll also wakes when the listener closes the connection; read then returns 0 and the answer
    // is '\0' at once instead of after 3 s.
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::poll(&wait, 1, 3000) != 1 ||
        ::read(fd, &answer, 1) != 1)
        answer = 0;
    return answer;
}

// Connects to `path`, writes `bytes` and answers the listener's answer; 'x' when nothing could connect.
char sendRaw(const std::string& path, const std::string& bytes) {
    const int fd = connectTo(path);
    if (fd < 0) return 'x';
    const char answer = answerTo(fd, bytes);
    ::close(fd);
    return answer;
}

// sendRaw on a thread of its own while this one runs the listener's events.
char sendWhileListening(const std::string& path, const std::string& bytes) {
    // Sending on this thread would block the event loop that the listener needs to answer.
    // Capturing by reference is sound because get() below waits for the thread before `path` and
    // `bytes` go away.
    auto answer = std::async(std::launch::async, [&] { return sendRaw(path, bytes); });
    apptest::waitUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                       std::chrono::seconds(10));
    return answer.get();
}

class SingleInstanceTest : public apptest::AppTest {};

// The socket lies beside the data directory's lock, so that a launch finds it whatever the environment of the
// one that listens (an app started by an agent's bridge has no XDG_RUNTIME_DIR, a desktop launch has one).
TEST_F(SingleInstanceTest, TheSocketIsInTheDataDirectoryWhateverTheEnvironmentAndIsNeverTakenOver) {
    // `open` can be read by everyone and `closed` by its owner alone, so the loop below covers a
    // private, a shared, an unset and a relative XDG_RUNTIME_DIR.
    const auto data = folder / "data", open = folder / "open", closed = folder / "closed";
    fs::create_directories(data);
    fs::create_directories(open);
    fs::create_directories(closed);
    fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(closed, fs::perms::owner_all);
    for (const std::optional<std::string> runtime :
         {std::optional<std::string>(closed.string()), std::optional<std::string>(open.string()),
          std::optional<std::string>(), std::optional<std::string>("relative/run")}) {
        SCOPED_TRACE(runtime.value_or("(unset)"));
        RuntimeFolder setting(runtime);
        EXPECT_EQ(SingleInstance::serverName(data).toStdString(), (data / "handover.sock").string());
        // Another spelling of the same directory must give the same name, or two launches would
        // miss each other.
        EXPECT_EQ(SingleInstance::serverName(data / "." / ""), SingleInstance::serverName(data));
    }

    const auto name = SingleInstance::serverName(data);
    const fs::path socket = name.toStdString();
    {
        SingleInstance first(name);
        ASSERT_TRUE(first.listen());
        EXPECT_EQ(modeOf(socket), 0600);
        struct stat before {};
        ::lstat(socket.c_str(), &before);
        SingleInstance second(name);
        EXPECT_FALSE(second.listen()) << "a live listener keeps its name";
        struct stat after {};
        ASSERT_EQ(::lstat(socket.c_str(), &after), 0);
        // The same inode shows that the failed listen() didn't delete the live socket and put
        // another in its place.
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
    // A socket left by a process that is gone is replaced.
    fs::remove(socket);
    // Binding and closing leaves the socket file behind with nobody listening, as after a crash.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    SingleInstance again(name);
    EXPECT_TRUE(again.listen());
}

// A socket address holds 107 bytes of path; a data directory deeper than that is reached all the same.
TEST_F(SingleInstanceTest, ADataDirectoryWithALongPathIsReachedToo) {
    auto data = folder;
    while (data.string().size() < 150) data /= "a-rather-long-folder-name";
    fs::create_directories(data);
    const auto name = SingleInstance::serverName(data);
    {
        SingleInstance instance(name);
        ASSERT_TRUE(instance.listen());
        struct stat st {};
        ASSERT_EQ(::lstat((data / "handover.sock").c_str(), &st), 0);
        // lstat and S_ISSOCK together show that the socket itself lies at the long path, not a
        // link to a shorter one.
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::vector<QByteArray> received;
        QObject::connect(&instance, &SingleInstance::received, [&](const QByteArray& m) { received.push_back(m); });
        // forward() waits for the answer, so it runs on another thread while this one handles the
        // listener's events.
        auto sent = std::async(std::launch::async, [&] { return SingleInstance::forward(name, "far"); });
        apptest::waitUntil([&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        EXPECT_EQ(sent.get(), SingleInstance::Handover::taken);
        EXPECT_EQ(received, std::vector<QByteArray>{"far"});
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "handover.sock"))) << "it goes with its listener";
}

// A request whose sender has stopped waiting (its listener was stopped meanwhile) is dropped unanswered; one
// without a deadline isn't taken either. The listener can give way instead of taking one: it stops listening.
TEST_F(SingleInstanceTest, ARequestItsSenderGaveUpOnIsDroppedAndAListenerCanGiveWay) {
    const auto path = (folder / "handover.sock").string();
    SingleInstance instance(QString::fromStdString(path));
    ASSERT_TRUE(instance.listen());
    std::vector<QByteArray> received, gaveWayTo;
    QObject::connect(&instance, &SingleInstance::received, [&](const QByteArray& m) { received.push_back(m); });
    QObject::connect(&instance, &SingleInstance::gaveWay, [&](const QByteArray& m) { gaveWayTo.push_back(m); });

    // The deadline passed a millisecond before the frame was written, so the connection closes
    // without an answer.
    EXPECT_EQ(sendWhileListening(path, frame("late", std::chrono::milliseconds(-1))), '\0');
    EXPECT_EQ(sendWhileListening(path, "5\nhello"), '\0') << "a frame without a deadline";
    EXPECT_EQ(sendWhileListening(path, frame("hello")), '1');
    // The two dropped frames must not be signalled either, so "hello" is the first and sole
    // message.
    EXPECT_EQ(received, std::vector<QByteArray>{"hello"});

    // The function is asked about each request: "again" doesn't match and is taken with '1' as
    // before, while "shown" makes the listener stop.
    instance.giveWayWhen([](const QByteArray& message) { return message == "shown"; });
    EXPECT_EQ(sendWhileListening(path, frame("again")), '1');
    // A launch that connected before it gave way and sends after is told the same.
    const int early = connectTo(path);
    ASSERT_GE(early, 0);
    EXPECT_EQ(sendWhileListening(path, frame("shown")), '2');
    EXPECT_EQ(sendWhileListening(path, frame("after")), 'x') << "it no longer listens";
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    auto late = std::async(std::launch::async, [&] { return answerTo(early, frame("late too")); });
    apptest::waitUntil([&] { return late.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    // "late too" wouldn't match the function above; it gets '2' because the listener has already
    // given way.
    EXPECT_EQ(late.get(), '2');
    ::close(early);
    // Two senders were told '2', but the signal is sent for the request that caused it alone.
    EXPECT_EQ(gaveWayTo, std::vector<QByteArray>{"shown"}) << "once";
    EXPECT_EQ(received, (std::vector<QByteArray>{"hello", "again"}));
}

// The sender's side: what each kind of listener makes of a request, and the deadline it sends.
TEST_F(SingleInstanceTest, ForwardTellsTakenGivingWayUnansweredAndNoListenerApart) {
    using Handover = SingleInstance::Handover;
    const auto path = folder / "raw.sock";
    // No socket file exists yet, which counts as no listener.
    EXPECT_EQ(SingleInstance::forward(QString::fromStdString(path.string()), "m"), Handover::none);
    // '1' and '2' are the answers forward() knows. Silence and an unknown byte both come out as
    // unanswered, so a sender doesn't mistake them for success.
    for (const auto& [answer, expected] : std::vector<std::pair<std::string, Handover>>{
             {"1", Handover::taken}, {"2", Handover::givingWay}, {"", Handover::unanswered}, {"?", Handover::unanswered}}) {
        SCOPED_TRACE(answer);
        // bind fails when the path exists, and closing the previous round's socket left its file
        // behind.
        fs::remove(path);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        // Listening starts before forward() is called, so its connection succeeds even if the
        // thread below hasn't reached accept yet.
        ASSERT_EQ(::listen(listener, 4), 0);
        std::string header;
        // `answer` comes from a structured binding, so it is given to the lambda as a copy of its
        // own.
        std::thread peer([&, answer = answer] {
            const int client = ::accept(listener, nullptr, nullptr);
            char byte = 0;
            while (::read(client, &byte, 1) == 1 && byte != '\n') header += byte;
            std::string message(1, '\0');
            (void)!::read(client, message.data(), 1);
            if (!answer.empty()) (void)!::write(client, answer.data(), answer.size());
            // A listener that doesn't answer keeps the connection open past the sender's wait.
            pollfd wait{client, POLLIN, 0};
            ::poll(&wait, 1, 10'000);
            ::close(client);
        });
        const auto before = machineMilliseconds();
        EXPECT_EQ(SingleInstance::forward(QString::fromStdString(path.string()), "m", std::chrono::milliseconds(300)),
                  expected);
        // The thread writes `header`, so it must have ended before the header is read here.
        peer.join();
        ::close(listener);
        const auto space = header.find(' ');
        ASSERT_NE(space, std::string::npos) << header;
        EXPECT_EQ(header.substr(0, space), "1");
        const auto deadline = std::stoll(header.substr(space + 1));
        // The sender reads the clock somewhere between `before` and now, so its deadline lies
        // between those two times plus the 300 ms it was given.
        EXPECT_GE(deadline, before + 300);
        EXPECT_LE(deadline, machineMilliseconds() + 300);
    }
}

// Runs `body` in a child process as the user `uid`; its exit status (-1 when it didn't exit normally). The parent
// keeps its Qt events going meanwhile.
// Its working folder is `where` (so that it needs no way through the folders above).
template <class Body>
int asUser(uid_t uid, const fs::path& where, Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(where.c_str()) != 0) ::_exit(89);
        // The group changes first: once setuid has given up root, setgid would be refused.
        if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    // Waits without blocking, because the listener the child talks to lives in this process and
    // answers only while events run here.
    while (::waitpid(child, &status, WNOHANG) == 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ::usleep(5000);
    }
    // Delivers what arrived just as the child ended, so that the caller sees every signal.
    QCoreApplication::processEvents();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Both ends check who is at the other: a listener of another user is told nothing, and a sender of another user
// is not heard. Needs the right to become another user.
TEST_F(SingleInstanceTest, OnlyTheSameUserIsHeardOrToldAnything) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t other = 65534;
    const auto shared = folder / "shared";
    fs::create_directories(shared);
    // The other user must be able to enter this folder and create a socket in it.
    fs::permissions(shared, fs::perms::all);

    // The listener's side: what each user sends.
    const auto path = (shared / "handover.sock").string();
    SingleInstance instance(QString::fromStdString(path));
    ASSERT_TRUE(instance.listen());
    ::chmod(path.c_str(), 0666);  // as if another user could reach it
    std::vector<QByteArray> received;
    QObject::connect(&instance, &SingleInstance::received, [&](const QByteArray& m) { received.push_back(m); });
    // The relative name works because asUser has moved into `shared`. The exit status is 0 when
    // the listener took the request.
    const auto send = [] { return sendRaw("handover.sock", frame("hello")) == '1' ? 0 : 1; };
    // Expecting exactly 1 rules out 89 and 90, so the child did become the other user and was
    // refused by the listener.
    EXPECT_EQ(asUser(other, shared, send), 1) << "another user's request isn't taken";
    EXPECT_TRUE(received.empty());
    // The same steps as this user succeed, so the refusal above came from the user and not from
    // the setup.
    EXPECT_EQ(asUser(::geteuid(), shared, send), 0);
    EXPECT_EQ(received, std::vector<QByteArray>{"hello"});

    // The sender's side: a listener of another user on the name gets not a byte.
    const auto taken = (shared / "taken.sock").string();
    // The child writes here once it listens. Without that, forward() could run too early and
    // answer `none` merely because no socket was there.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // Forked by hand, since asUser returns only when its child has ended and this one must listen
    // while forward() runs.
    const pid_t listener = ::fork();
    if (listener == 0) {
        if (::chdir(shared.c_str()) != 0 || ::setgid(other) != 0 || ::setuid(other) != 0) ::_exit(90);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, "taken.sock", sizeof address.sun_path - 1);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
            ::_exit(91);
        (void)!::write(ready[1], "r", 1);
        const int client = ::accept(fd, nullptr, nullptr);
        (void)!::write(client, "1", 1);  // claims to have taken it
        pollfd wait{client, POLLIN, 0};
        char byte = 0;
        // A closed connection also wakes poll, but then read returns 0, so `heard` is true only if
        // a byte of the message came through.
        const bool heard = ::poll(&wait, 1, 3000) == 1 && ::read(client, &byte, 1) == 1;
        ::_exit(heard ? 1 : 0);
    }
    char go = 0;
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    // The child has a '1' ready to read, yet the result must be `none`: the listener's user counts
    // before its answer does.
    EXPECT_EQ(SingleInstance::forward(QString::fromStdString(taken), "secret paths", std::chrono::seconds(2)),
              SingleInstance::Handover::none);
    int status = 0;
    ::waitpid(listener, &status, 0);
    // Status 0 means nothing was read; 1 means a byte was, and 90 or 91 that the child couldn't
    // set itself up, which fails the test as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's listener read nothing";
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
