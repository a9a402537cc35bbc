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
#include <QTest>

using namespace tomery::app;

namespace {

// Records what it is handed.
struct RecordingFlows : BookFlows {
    std::vector<std::vector<std::filesystem::path>> added;
    void addBooks(const tomery::libraryfs::Engine&, std::vector<std::filesystem::path> items) override {
        added.push_back(std::move(items));
    }
    void chooseBooksToImport(const tomery::libraryfs::Engine*, QWidget*) override {}
    void chooseCalibreLibrary(const tomery::libraryfs::Engine*, QWidget*) override {}
};

class SystemEntryTest : public apptest::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        router = std::make_unique<WindowRouter>([](Scene scene, std::optional<std::int64_t>) -> QWidget* {
            return scene == Scene::library ? new LibraryWindow(std::nullopt) : nullptr;
        });
        entry = std::make_unique<SystemEntry>(flows, *router, [this] { ++beeps; });
        entry->setReport([this](const std::string& event, const std::string& detail) {
            reports.push_back(event + " " + detail);
        });
    }
    void TearDown() override {
        entry.reset();
        router.reset();
        if (engine) engine->stop();
        AppTest::TearDown();
    }
    RecordingFlows flows;
    std::unique_ptr<WindowRouter> router;
    std::unique_ptr<SystemEntry> entry;
    std::optional<tomery::libraryfs::Engine> engine;
    std::vector<std::string> reports;
    int beeps = 0;
};

TEST_F(SystemEntryTest, RequestsMadeBeforeTheEngineOpenedRunAfterInOrder) {
    TOMERY_REQUIRE_FIXTURES();
    const auto book = testsupport::sampleBook("moby-dick.epub");
    EXPECT_EQ(entry->addFiles({QString::fromStdString(book.string())}), "");
    EXPECT_EQ(entry->search("  whale\n ship  "), "");
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(entry->waitingCount(), 2u);
    engine.emplace(apptest::openEngine(folder / "data"));
    entry->setEngine(&*engine);
    EXPECT_EQ(reports, (std::vector<std::string>{"add given=1 books=1", "search search=whale ship"}));
    ASSERT_EQ(flows.added.size(), 1u);
    EXPECT_EQ(flows.added.front(), std::vector<std::filesystem::path>{book});
}

TEST_F(SystemEntryTest, RequestsWaitForGoodWhenTheCatalogCantBeOpened) {
    entry->setEngine(nullptr);
    EXPECT_EQ(entry->search("whale"), "");
    EXPECT_EQ(entry->waitingCount(), 1u);
    EXPECT_TRUE(reports.empty());
}

TEST_F(SystemEntryTest, WhatCantBeAddedOrSearched) {
    engine.emplace(apptest::openEngine(folder / "data"));
    entry->setEngine(&*engine);
    EXPECT_EQ(entry->addFiles({"https://example.org/book.epub"}), SystemEntry::onlyFiles);
    EXPECT_EQ(entry->addFiles({"/tmp/a.epub", "plain text"}), SystemEntry::onlyFiles);
    EXPECT_EQ(entry->addFiles({}), SystemEntry::onlyFiles);
    EXPECT_EQ(entry->search(" \n\t "), SystemEntry::noText);
    EXPECT_EQ(entry->search(""), SystemEntry::noText);
    testsupport::writeFile(folder / "cover.png", "png");
    EXPECT_EQ(entry->addFiles({QString::fromStdString((folder / "cover.png").string())}), "");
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
        return c.execute("UPDATE \"books\" SET \"deletedAt\" = 5 WHERE \"id\" = ?", {deleted});
    }));
    EXPECT_TRUE(entry->continueActivity(QString("book.%1").arg(kept)));
    EXPECT_EQ(router->frontmostLibrary()->shown().scope, "all");
    EXPECT_TRUE(entry->continueActivity(QString("book.%1").arg(deleted)));
    EXPECT_EQ(router->frontmostLibrary()->shown().scope, "recentlyDeleted");
    EXPECT_TRUE(entry->continueActivity("book.999"));
    EXPECT_EQ(beeps, 1);
    for (const auto* refused : {"book.", "book.x", "book.-1", "series.3", "book.1 "})
        EXPECT_FALSE(entry->continueActivity(refused)) << refused;
    EXPECT_EQ(reports, (std::vector<std::string>{"spotlight book=" + std::to_string(kept) + " found=1 selected=" +
                                                     std::to_string(kept),
                                                 "spotlight book=" + std::to_string(deleted) +
                                                     " found=1 selected=" + std::to_string(deleted),
                                                 "spotlight book=999 found=0 selected="}));
    EXPECT_EQ(router->windows(Scene::library).size(), 1u);
}

// Given workers, the book is looked up there and the window moves once the answer is back on the GUI thread.
TEST_F(SystemEntryTest, TheDesktopSearchsBookIsLookedUpOnTheWorkers) {
    engine.emplace(apptest::openEngine(folder / "data"));
    const auto kept = apptest::addBook(*engine, "Kept");
    auto workers = std::make_shared<tomery::catalog::ManualExecutor>();
    entry->setExecutors(workers, std::make_shared<tomery::platform::GuiExecutor>());
    entry->setEngine(&*engine);
    EXPECT_TRUE(entry->continueActivity(QString("book.%1").arg(kept)));
    EXPECT_TRUE(reports.empty()) << "nothing is read on the GUI thread";
    EXPECT_EQ(workers->runPending(), 1);
    ASSERT_TRUE(apptest::waitUntil([&] { return !reports.empty(); }));
    EXPECT_EQ(reports.front(), "spotlight book=" + std::to_string(kept) + " found=1 selected=" + std::to_string(kept));
    EXPECT_EQ(router->frontmostLibrary()->shown().scope, "all");
    // An entry that goes before the answer comes back does nothing with it.
    EXPECT_TRUE(entry->continueActivity("book.999"));
    entry.reset();
    workers->runPending();
    QTest::qWait(50);
    EXPECT_EQ(beeps, 0);
}

TEST_F(SystemEntryTest, TheSessionBusServiceAddsFilesAndAnswersErrorTexts) {
    TOMERY_REQUIRE_FIXTURES();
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
    EXPECT_EQ(seen, std::vector<std::string>{"add given=2 books=1"});
    // The engine's importer adds the book as the job "Adding books".
    const auto added = [&] { return apptest::jobDetail(*app->engine(), "Adding books"); };
    ASSERT_TRUE(apptest::waitUntil([&] { return !added().empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(added(), "Added 1 book · 1 couldn’t be added: cover.png: Tomery can’t add PNG files");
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
    EXPECT_TRUE(DesktopRequest::fromArguments({"tomery", "--add"}, "/").empty());
    EXPECT_FALSE(DesktopRequest::decode("not json"));

    // A file name is bytes: one that is not UTF-8 comes through whole.
    DesktopRequest bytes;
    bytes.add = {"/books/caf\xe9 \xff.epub", "/books/ok.epub"};
    EXPECT_EQ(DesktopRequest::decode(bytes.encode()), bytes);

    for (const auto& [address, item] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"tomery://book/12", "book.12"}, {"tomery://book/12/", "book.12"}, {"tomery://book/", std::nullopt},
             {"tomery://book/1x", std::nullopt}, {"tomery://series/1", std::nullopt},
             {"tomery://book/-1", std::nullopt}})
        EXPECT_EQ(DesktopRequest::itemOf(address), item) << address;
}

namespace fs = std::filesystem;
using tomery::platform::SingleInstance;

int modeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Sets XDG_RUNTIME_DIR for the test's life and puts back what was there.
struct RuntimeFolder {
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

class SingleInstanceTest : public apptest::AppTest {};

TEST_F(SingleInstanceTest, TheSocketIsInAPrivateRuntimeFolderElseInTheDataDirectoryAndIsNeverTakenOver) {
    const auto data = folder / "data", open = folder / "open", closed = folder / "closed";
    fs::create_directories(data);
    fs::create_directories(open);
    fs::create_directories(closed);
    fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(closed, fs::perms::owner_all);
    const struct {
        std::optional<std::string> runtime;
        fs::path folder;
    } cases[] = {
        {closed.string(), closed},
        {open.string(), data},  // others may enter it
        {std::nullopt, data},
        {"relative/run", data},
        {(folder / "missing").string(), data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runtime.value_or("(unset)"));
        RuntimeFolder runtime(c.runtime);
        const auto name = SingleInstance::serverName(data);
        EXPECT_EQ(fs::path(name.toStdString()).parent_path(), c.folder);
        EXPECT_EQ(name, SingleInstance::serverName(data / "." / ""));
    }

    RuntimeFolder runtime(closed.string());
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
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
    // A socket left by a process that is gone is replaced.
    fs::remove(socket);
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    SingleInstance again(name);
    EXPECT_TRUE(again.listen());
}

// Runs `body` in a child process as the user `uid`; its exit status (-1 when it didn't exit normally). The parent
// keeps its Qt events going meanwhile.
// Its working folder is `where` (so that it needs no way through the folders above).
template <class Body>
int asUser(uid_t uid, const fs::path& where, Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(where.c_str()) != 0) ::_exit(89);
        if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ::usleep(5000);
    }
    QCoreApplication::processEvents();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Connects to `path`, sends a framed message and answers 0 when the listener took it ("1"), 1 when it didn't.
int sendRaw(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 2;
    const std::string framed = "5\nhello";
    if (::write(fd, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) return 1;
    pollfd wait{fd, POLLIN, 0};
    char answer = 0;
    const bool took = ::poll(&wait, 1, 3000) == 1 && ::read(fd, &answer, 1) == 1 && answer == '1';
    ::close(fd);
    return took ? 0 : 1;
}

// Both ends check who is at the other: a listener of another user is told nothing, and a sender of another user
// is not heard. Needs the right to become another user.
TEST_F(SingleInstanceTest, OnlyTheSameUserIsHeardOrToldAnything) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t other = 65534;
    const auto shared = folder / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all);

    // The listener's side: what each user sends.
    const auto path = (shared / "handover.sock").string();
    SingleInstance instance(QString::fromStdString(path));
    ASSERT_TRUE(instance.listen());
    ::chmod(path.c_str(), 0666);  // as if another user could reach it
    std::vector<QByteArray> received;
    QObject::connect(&instance, &SingleInstance::received, [&](const QByteArray& m) { received.push_back(m); });
    EXPECT_EQ(asUser(other, shared, [] { return sendRaw("handover.sock"); }), 1) << "another user's request isn't taken";
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(asUser(::geteuid(), shared, [] { return sendRaw("handover.sock"); }), 0);
    EXPECT_EQ(received, std::vector<QByteArray>{"hello"});

    // The sender's side: a listener of another user on the name gets not a byte.
    const auto taken = (shared / "taken.sock").string();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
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
        const bool heard = ::poll(&wait, 1, 3000) == 1 && ::read(client, &byte, 1) == 1;
        ::_exit(heard ? 1 : 0);
    }
    char go = 0;
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    EXPECT_FALSE(SingleInstance::forward(QString::fromStdString(taken), "secret paths", 2000));
    int status = 0;
    ::waitpid(listener, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's listener read nothing";
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
