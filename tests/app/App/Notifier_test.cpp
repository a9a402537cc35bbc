/*
 * Follows notices from the event that causes them to the place where a person sees them, and back
 * from a click. One group of tests uses a poster that prints lines to a stream, which shows the
 * texts and what the preferences let through. The other group runs a fake notification server on a
 * private D-Bus: the client sends Notify, the server stores the arguments, and the test emits
 * ActionInvoked to act as the click. Because calls and signals cross the bus asynchronously, those
 * tests wait for each step before they take the next.
 */
#include "AppTestSupport.hpp"

#include "Tomery/App/Notifier.hpp"
#include "Tomery/App/SystemPoster.hpp"

#include "Catalog/Records/ReadState.hpp"
#include "Catalog/Threads/WorkerPool.hpp"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>

#include <sstream>

using namespace tomery::app;
using tomery::catalog::JobEnd;
using tomery::catalog::ReadState;
using tomery::catalog::ReadStateChange;
using tomery::libraryfs::NotificationPolicy;
using tomery::platform::DesktopNotifications;

// A notification server of the test's own, on its private bus.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // The arguments of one Notify call that the tests look at; the replaced id, the icon and the
    // timeout are dropped.
    struct Received {
        QString app, summary, body;
        QStringList actions;
        QVariantMap hints;
    };
    // What the server says it can do. A test that wants markup adds to this list before it makes
    // its client.
    QStringList capabilities{"body", "actions"};
    std::vector<Received> received;

    // The object is exported before the service name is claimed, so a client that sees the name
    // also finds the object behind it.
    bool registerOn(QDBusConnection bus) {
        bus_ = bus;
        return bus.registerObject(DesktopNotifications::path, this, QDBusConnection::ExportAllSlots |
                                                                         QDBusConnection::ExportAllSignals) &&
               bus.registerService(DesktopNotifications::service);
    }
    // Stands for a person's click: the exported signal goes out on the bus with the notice's id
    // and the key of the action.
    void invoke(quint32 id, const QString& action) { emit ActionInvoked(id, action); }

public slots:
    QStringList GetCapabilities() { return capabilities; }
    uint Notify(const QString& app, uint, const QString&, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap& hints, int) {
        received.push_back({app, summary, body, actions, hints});
        // Ids count up from 101: the first notice makes the size 1, so it gets 101, and the second
        // gets 102. The tests click on these numbers.
        return static_cast<uint>(received.size()) + 100;
    }
    // Reason 3 is the protocol's code for a notice that was closed by this very call.
    void CloseNotification(uint id) { emit NotificationClosed(id, 3); }

signals:
    void ActionInvoked(uint id, const QString& action_key);
    void NotificationClosed(uint id, uint reason);

private:
    // QDBusConnection has no default constructor, so an unconnected one with an empty name fills
    // the place until registerOn.
    QDBusConnection bus_{QString()};
};

namespace {

class NotifierTest : public apptest::AppTest {};

TEST_F(NotifierTest, RecordingPosterPrintsOneLinePerNotice) {
    std::ostringstream out;
    RecordingPoster poster(out);
    poster.post({NotificationPolicy::Kind::importing, "Added 3 books", {}, std::nullopt});
    // Only this notice has a series, so only its line carries a series field; what a line opens
    // follows from the kind.
    poster.post({NotificationPolicy::Kind::newRelease, "New: 4 · Dust", {}, "Wayfarers"});
    poster.post({NotificationPolicy::Kind::markedRead, "Marked Emma as read", {}, std::nullopt});
    EXPECT_EQ(out.str(),
              "notification_posted\tkind=import opens=importHistory text=Added 3 books\n"
              "notification_posted\tkind=release opens=following series=Wayfarers text=New: 4 · Dust\n"
              "notification_posted\tkind=read opens=library text=Marked Emma as read\n");
}

TEST_F(NotifierTest, AnAddingBooksEndInABackgroundHarnessLaunchIsPrintedThroughTheGuiThread) {
    std::ostringstream out;
    TomeryApp::Environment environment;
    // The app writes to this stream, so it is declared before the app and outlives it.
    environment.out = &out;
    auto app = makeApp({"--data-dir", (folder / "data").string(), "--notify-background", "0"}, environment);
    ASSERT_TRUE(app->engine());
    const auto& engine = *app->engine();
    ASSERT_TRUE(engine.jobs()->run("Adding books", 1, [](std::int64_t, std::stop_token) -> tomery::catalog::JobResult {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::optional<std::string>("Added 1 book");
    }));
    // This job succeeds without a text and must leave no notice, which is why exactly one line is
    // expected below.
    ASSERT_TRUE(engine.jobs()->run("Adding books", 1, [](std::int64_t, std::stop_token) -> tomery::catalog::JobResult {
        return std::optional<std::string>();
    }));
    // Waiting runs the event loop, which the notice needs to get from the worker to the GUI
    // thread. The further 200 ms give the second job time to print something wrong.
    EXPECT_TRUE(apptest::waitUntil([&] { return !app->notifier().posted().empty(); }));
    apptest::waitUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(out.str(), "notification_posted\tkind=import opens=importHistory text=Added 1 book\n");
    EXPECT_EQ(app->notifier().posted(), std::vector<std::string>{"import: Added 1 book"});
}

TEST_F(NotifierTest, PreferencesDecideWhatIsPosted) {
    auto preferences = tomery::platform::PreferenceStore::inMemory();
    std::ostringstream out;
    const auto options = apptest::options({"--data-dir", (folder / "d").string()});
    // The harness options make the notifier keep the list that posted() returns. The predicate
    // that yields true tells it that the app is active.
    Notifier notifier(options, *preferences, [&] { return std::make_unique<RecordingPoster>(out); },
                      [] { return true; }, Notifier::ShowFollowing(), std::function<void()>(),
        std::make_shared<tomery::catalog::WorkerPool>(1));
    notifier.postJobEnd({"Adding books", JobEnd::Outcome::finished, "Added 2 books", 500});
    EXPECT_TRUE(notifier.posted().empty()) << "an import that ends while the app is active posts nothing";
    // With this setting an import is posted even while the app is active. The failed job gives a
    // text built from its name and its error; the finished one with an empty text gives nothing.
    preferences->set("importNotice", std::string("notification"));
    notifier.postJobEnd({"Adding books", JobEnd::Outcome::failed, "disk full", 1});
    notifier.postJobEnd({"Adding books", JobEnd::Outcome::finished, "", 1});
    ReadStateChange change;
    change.title = "Emma";
    change.after.state = ReadState::read;
    notifier.postReadChanges({change});
    // The setting counts from the next call on: the same change is posted twice, but only the
    // first time adds an entry.
    preferences->set("notifyMarkedRead", false);
    notifier.postReadChanges({change});
    EXPECT_EQ(notifier.posted(),
              (std::vector<std::string>{"import: Adding books failed: disk full", "read: Marked Emma as read"}));
}

class SystemPosterTest : public apptest::AppTest {
protected:
    // A skip or a fatal failure here keeps the test body from running, so the tests can rely on a
    // live bus and a registered server.
    void SetUp() override {
        AppTest::SetUp();
        if (!bus.isInstalled()) GTEST_SKIP() << "no dbus-daemon";
        ASSERT_TRUE(bus.isRunning()) << bus.failure();
        serverBus = bus.connect("server");
        clientBus = bus.connect("client");
        ASSERT_TRUE(server.registerOn(serverBus));
    }
    // Declared first and so destroyed last: the connections and the server go away while the bus
    // still runs.
    apptest::PrivateBus bus;
    QDBusConnection serverBus{QString()};
    QDBusConnection clientBus{QString()};
    FakeNotificationServer server;
};

TEST_F(SystemPosterTest, AReadNoticeOffersUndoWhichRestoresTheReadStates) {
    auto engine = apptest::openEngine(folder / "data");
    const auto book = apptest::addBook(engine, "Emma");
    auto before = engine.readStates()->snapshots({book});
    ASSERT_TRUE(before && before->size() == 1);
    ASSERT_TRUE(engine.readStates()->setByHand({book}, ReadState::read, 1000));
    auto after = engine.readStates()->snapshots({book});
    ASSERT_TRUE(after);
    // The change holds the state from before and after the edit; undo needs the first to put the
    // book back.
    ReadStateChange change{"Emma", before->front(), after->front()};

    DesktopNotifications notifications(clientBus, "Tomery", "org.quennet.tomery");
    auto preferences = tomery::platform::PreferenceStore::inMemory();
    // Atomic, so the callback may set it from another thread than the one that waits.
    std::atomic<bool> undone{false};
    std::shared_ptr<Notifier> notifier;
    std::vector<std::pair<NotificationPolicy::Destination, std::optional<std::string>>> opened;
    // The undo callback calls the notifier that owns the poster, so the pointer is declared first
    // and captured by reference. It is filled by the time a click can arrive.
    notifier = std::make_shared<Notifier>(
        apptest::options({}), *preferences,
        [&]() -> std::unique_ptr<NotificationPoster> {
            return std::make_unique<SystemPoster>(
                notifications, [&](auto destination, auto series) { opened.emplace_back(destination, series); },
                [&](std::vector<ReadStateChange> changes) { notifier->undo(std::move(changes), [&] { undone = true; }); });
        },
        [] { return true; }, Notifier::ShowFollowing(), std::function<void()>(),
        std::make_shared<tomery::catalog::WorkerPool>(1));
    // Hands over the read states, which undo needs to write the old state back.
    notifier->attach({}, engine.readStates());
    notifier->postReadChanges({change});
    ASSERT_TRUE(apptest::waitUntil([&] { return server.received.size() == 1; }));
    const auto& notice = server.received.front();
    EXPECT_EQ(notice.app, "Tomery");
    EXPECT_EQ(notice.body, "Marked Emma as read");
    // Actions travel as one flat list of pairs, a key followed by its label.
    EXPECT_EQ(notice.actions, (QStringList{"default", "Open", "undo", "Undo"}));
    EXPECT_EQ(notice.hints.value("desktop-entry").toString(), "org.quennet.tomery");
    EXPECT_TRUE(notifier->posted().empty()) << "a person's launch keeps no list";

    // The server has stored the notice before the client has read the reply with its id. Without
    // this pause the click on 101 could arrive while the client doesn't know that number yet.
    apptest::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    server.invoke(101, "undo");
    ASSERT_TRUE(apptest::waitUntil([&] { return undone.load(); }));
    auto restored = engine.readStates()->snapshots({book});
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->front().state, before->front().state);
    // Undo must not also open a window, so the list is still empty before the plain click.
    EXPECT_TRUE(opened.empty());

    server.invoke(101, "default");
    server.invoke(999, "default");  // not one of ours
    ASSERT_TRUE(apptest::waitUntil([&] { return !opened.empty(); }));
    apptest::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened.front().first, NotificationPolicy::Destination::library);
    engine.stop();
}

TEST_F(SystemPosterTest, TextsAreEscapedForServersThatReadMarkupAndClicksLeadToTheirPlace) {
    server.capabilities << "body-markup";
    DesktopNotifications notifications(clientBus, "Tomery", "org.quennet.tomery");
    std::vector<std::pair<NotificationPolicy::Destination, std::optional<std::string>>> opened;
    SystemPoster poster(notifications, [&](auto destination, auto series) { opened.emplace_back(destination, series); },
                        {});
    // A server that reads markup gets the body escaped, so < becomes &lt; and & becomes &amp;, and
    // the title shows as written.
    poster.post({NotificationPolicy::Kind::importing, "Added <b>1</b> book & more", {}, std::nullopt});
    poster.post({NotificationPolicy::Kind::newRelease, "New: <i>x</i>", {}, "Dune <Saga>"});
    ASSERT_TRUE(apptest::waitUntil([&] { return server.received.size() == 2; }));
    EXPECT_EQ(server.received[0].body, "Added &lt;b&gt;1&lt;/b&gt; book &amp; more");
    EXPECT_EQ(server.received[0].summary, "Tomery");
    EXPECT_EQ(server.received[0].actions, (QStringList{"default", "Open"}));
    EXPECT_EQ(server.received[1].summary, "Dune <Saga>") << "the summary is never markup";
    apptest::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    // Signals from one sender arrive in order, so the first entry belongs to notice 101 and the
    // second to 102.
    server.invoke(101, "default");
    server.invoke(102, "default");
    server.invoke(102, "undo");  // a notice without read changes has no Undo
    ASSERT_TRUE(apptest::waitUntil([&] { return opened.size() == 2; }));
    EXPECT_EQ(opened[0].first, NotificationPolicy::Destination::importHistory);
    EXPECT_EQ(opened[1].first, NotificationPolicy::Destination::following);
    EXPECT_EQ(opened[1].second, "Dune <Saga>");
}

TEST_F(SystemPosterTest, AClickOnAnImportNoticeOpensTheImportHistoryWindow) {
    std::ostringstream out;
    TomeryApp::Environment environment;
    // The app talks to the fake server through this connection, which makes the test cover the
    // whole way from a job's end to a window.
    environment.bus = clientBus;
    auto app = makeApp({}, environment);
    ASSERT_TRUE(app->engine());
    app->showFirstWindow();
    // Needed so that the import is posted even if the app counts as active.
    app->preferences().set("importNotice", std::string("notification"));
    app->notifier().postJobEnd({"Adding books", JobEnd::Outcome::finished, "Added 1 book", 1});
    ASSERT_TRUE(apptest::waitUntil([&] { return server.received.size() == 1; }));
    apptest::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    server.invoke(101, "default");
    ASSERT_TRUE(apptest::waitUntil([&] { return app->windows().find(Scene::importHistory) != nullptr; }));
    EXPECT_EQ(app->windows().find(Scene::importHistory)->windowTitle(), "Import History");
}

}  // namespace

#include "Notifier_test.moc"
