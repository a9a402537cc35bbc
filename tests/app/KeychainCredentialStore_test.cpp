/*
 * Checks how an Amazon session is kept as JSON in a keyring item, first against a fake keyring and
 * then against a real one. The fake can be told to refuse writes and lets a test read or damage
 * the stored item directly, which covers replacing, refusal, forgetting and unreadable data. The
 * desktop test repeats the save, load and forget steps through a keyring daemon on a private bus.
 * Its order matters: the bus address is set and the service is registered before the store is
 * used.
 */
#include "Platform/KeychainCredentialStore.hpp"

#include "FakeKeyring.hpp"
#include "AppTestSupport.hpp"

#include <QDBusConnectionInterface>
#include <QProcess>
#include <QStandardPaths>

#include <dlfcn.h>

#include <map>

using tomery::libraryfs::AmazonCredentials;
using tomery::libraryfs::AmazonSyncError;
using tomery::libraryfs::StoredCookie;
using tomery::platform::KeychainCredentialStore;

namespace {

using apptest::FakeKeyring;

// A session with one cookie. Only the cookie's value differs between calls, so comparing two
// sessions shows which save is in force.
AmazonCredentials session(std::string value) {
    return AmazonCredentials{{StoredCookie{"session-id", std::move(value), ".amazon.com", "/", std::nullopt, true}},
                             "Agent"};
}

TEST(KeychainCredentialStore, SavesInPlaceAndKeepsTheOldSessionWhenAWriteIsRefused) {
    auto keyring = std::make_shared<FakeKeyring>();
    KeychainCredentialStore store("org.quennet.tomery", KeychainCredentialStore::defaultAccount, keyring);
    EXPECT_EQ(store.load(), std::nullopt);

    ASSERT_TRUE(store.save(session("one")));
    ASSERT_TRUE(store.save(session("two")));
    // One item and no removals: the second save overwrote the first. Removing and adding again
    // could lose the old session if the second step were refused.
    EXPECT_EQ(keyring->items.size(), 1u);
    EXPECT_EQ(keyring->removals, 0);
    EXPECT_EQ(store.load(), session("two"));
    // The item is filed under the service and account names, and its content must parse back to
    // the same session.
    EXPECT_EQ(AmazonCredentials::fromJSON(keyring->items.at({"org.quennet.tomery", "amazon-session"})),
              session("two"));

    // From here on the fake answers writes with status 5. The number reappears in the error, and
    // the earlier session must still load.
    keyring->refuse = 5;
    auto refused = store.save(session("three"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AmazonSyncError::unreadable("Keyring status 5"));
    EXPECT_EQ(refused.error().description(), "Amazon sent something Tomery can’t read: Keyring status 5");
    EXPECT_EQ(store.load(), session("two"));
    keyring->refuse = 0;

    // No cookies, or nothing, forgets the session.
    ASSERT_TRUE(store.save(AmazonCredentials{{}, "Agent"}));
    EXPECT_EQ(store.load(), std::nullopt);
    ASSERT_TRUE(store.save(session("four")));
    ASSERT_TRUE(store.save(std::nullopt));
    EXPECT_TRUE(keyring->items.empty());

    // A damaged item reads as nothing.
    keyring->items[{"org.quennet.tomery", "amazon-session"}] = R"({"cookies": [{"name": "a"}]})";
    EXPECT_EQ(store.load(), std::nullopt);
}

// Against a real Secret Service: a private session bus with an unlocked gnome-keyring-daemon. Skipped where the
// daemon or the Secret Service library QtKeychain loads isn't installed.
TEST(KeychainCredentialStore, DesktopKeyring) {
    apptest::ensureApplication();
    const auto daemon = QStandardPaths::findExecutable("gnome-keyring-daemon");
    // RTLD_NOLOAD first asks whether the library is already in the process; if not, the next line
    // loads it. The skip needs both the daemon and the library to be settled.
    void* libsecret = ::dlopen("libsecret-1.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (!libsecret) libsecret = ::dlopen("libsecret-1.so.0", RTLD_LAZY);
    if (daemon.isEmpty() || !libsecret) GTEST_SKIP() << "no gnome-keyring-daemon or libsecret on this machine";

    apptest::PrivateBus bus;
    ASSERT_TRUE(bus.isRunning()) << bus.failure();
    // Set in the test's own process, so that the store reaches the private bus and not the
    // person's real keyring. The daemon gets the same address through its environment.
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
    QProcess keyring;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
    keyring.setProcessEnvironment(environment);
    keyring.start(daemon, {"--unlock", "--components=secrets", "--foreground"});
    ASSERT_TRUE(keyring.waitForStarted());
    // With --unlock the daemon reads a password from its standard input. The newline makes it an
    // empty one, and closing the channel ends the input.
    keyring.write("\n");
    keyring.closeWriteChannel();
    auto probe = bus.connect("probe");
    // A started process isn't ready yet, so the test waits until the service's name is on the bus.
    ASSERT_TRUE(apptest::waitUntil(
        [&] { return probe.interface()->isServiceRegistered("org.freedesktop.secrets").value(); }));

    KeychainCredentialStore store("org.quennet.tomery.test-keychain");
    ASSERT_TRUE(store.save(session("one")));
    EXPECT_EQ(store.load(), session("one"));
    // If the tool is there, the item is also read from outside the program. The service name is
    // found under "server" and the account under "user".
    if (const auto tool = QStandardPaths::findExecutable("secret-tool"); !tool.isEmpty()) {
        QProcess lookup;
        lookup.setProcessEnvironment(environment);
        lookup.start(tool, {"lookup", "server", "org.quennet.tomery.test-keychain", "user", "amazon-session"});
        ASSERT_TRUE(lookup.waitForFinished());
        EXPECT_EQ(AmazonCredentials::fromJSON(lookup.readAllStandardOutput().toStdString()), session("one"));
    }
    ASSERT_TRUE(store.save(session("two")));
    EXPECT_EQ(store.load(), session("two"));
    // Credentials without cookies remove the item, as with the fake.
    ASSERT_TRUE(store.save(AmazonCredentials{}));
    EXPECT_EQ(store.load(), std::nullopt);
    keyring.terminate();
    keyring.waitForFinished();
}

}  // namespace
