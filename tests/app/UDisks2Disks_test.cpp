/*
 * Tests the UDisks2 client UDisks2Disks against a fake disk service on a private bus, so that no
 * real drive is involved. The fixture gives the fake and the client separate connections; a test
 * fills the fake with drives and block devices, lets the client eject, and compares the calls the
 * fake recorded, order included. Signals go another way: replay turns a recorded monitor log into
 * messages sent on the service's connection. The fake answers on the test's own thread, so that
 * thread has to keep handling events while an eject waits for its replies.
 */
#include "AppTestSupport.hpp"

#include "Platform/UDisks2Disks.hpp"

#include "TestSupport.hpp"

#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QRegularExpression>
#include <QSignalSpy>

#include <fstream>
#include <thread>

using tomery::platform::UDisks2Disks;

using InterfaceMap = QMap<QString, QVariantMap>;
using ManagedObjects = QMap<QDBusObjectPath, InterfaceMap>;

namespace {

constexpr const char* drives = "/org/freedesktop/UDisks2/drives/";
constexpr const char* blocks = "/org/freedesktop/UDisks2/block_devices/";

// UDisks2 as far as the client uses it: the managed objects it is given, and a record of every other call.
class FakeUDisks : public QDBusVirtualObject {
public:
    struct Call {
        QString path;
        QString member;
        bool operator==(const Call&) const = default;
    };
    ManagedObjects objects;
    // Holds full object paths, as message.path() gives them. GetManagedObjects is answered before
    // the lookup, so a busy object is still listed.
    QSet<QString> busy;  // objects whose calls fail
    std::vector<Call> calls;

    QString introspect(const QString&) const override { return {}; }
    // Returning true tells Qt the message is dealt with. Any member but GetManagedObjects gets an
    // empty success reply unless its object is busy, so a wrong method name shows only in calls.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() == "GetManagedObjects") {
            connection.send(message.createReply(QVariant::fromValue(objects)));
            return true;
        }
        calls.push_back({message.path(), message.member()});
        connection.send(busy.contains(message.path())
                            ? message.createErrorReply("org.freedesktop.UDisks2.Error.DeviceBusy", "Target is busy")
                            : message.createReply());
        return true;
    }

    void addDrive(const QString& name, bool canPowerOff) {
        objects[QDBusObjectPath(drives + name)]["org.freedesktop.UDisks2.Drive"] = {{"CanPowerOff", canPowerOff}};
    }
    // The mount point has three cases: nullopt leaves out the Filesystem interface, as on a whole
    // disk with partitions; an empty text gives the interface with no mount points; other text
    // gives one mount point.
    void addBlock(const QString& name, const QString& drive, std::optional<QByteArray> mountPoint) {
        auto& object = objects[QDBusObjectPath(blocks + name)];
        object["org.freedesktop.UDisks2.Block"] = {{"Drive", QVariant::fromValue(QDBusObjectPath(drives + drive))}};
        if (mountPoint) {
            QList<QByteArray> points;
            // Mount points travel as byte arrays that end in a zero byte, so the 17 characters of
            // /media/ann/Kindle go out as 18 bytes and the client has to drop the last one.
            if (!mountPoint->isEmpty()) points << *mountPoint + QByteArray(1, '\0');
            object["org.freedesktop.UDisks2.Filesystem"] = {{"MountPoints", QVariant::fromValue(points)}};
        }
    }
};

class UDisks2DisksTest : public apptest::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // QtDBus can't write or read these nested containers until their types are registered.
        qDBusRegisterMetaType<InterfaceMap>();
        qDBusRegisterMetaType<ManagedObjects>();
        qDBusRegisterMetaType<QList<QByteArray>>();
        if (!bus.isInstalled()) GTEST_SKIP() << "no dbus-daemon";
        ASSERT_TRUE(bus.isRunning()) << bus.failure();
        service = bus.connect("udisks");
        // SubPath passes on the messages for paths below managerPath too, which is how calls on
        // drives and block devices reach the fake. The object is in place before the name is
        // claimed, so a client that sees the service finds it answering.
        ASSERT_TRUE(service.registerVirtualObject(UDisks2Disks::managerPath, &fake, QDBusConnection::SubPath));
        ASSERT_TRUE(service.registerService(UDisks2Disks::service));
    }
    void TearDown() override {
        // After a skip the service was never connected. Otherwise the fake has to leave the bus
        // here: it is declared last, so it is destroyed before the connection.
        if (service.isConnected()) service.unregisterObject(UDisks2Disks::managerPath);
        AppTest::TearDown();
    }

    // Ejects from a worker, as the device sender does, while this thread serves the fake.
    std::expected<void, std::string> eject(UDisks2Disks& disks, const std::string& mountPoint) {
        std::optional<std::expected<void, std::string>> result;
        std::atomic<bool> done{false};
        std::jthread worker([&] {
            result = disks.ejectVolume(mountPoint);
            done = true;
        });
        EXPECT_TRUE(apptest::waitUntil([&] { return done.load(); }));
        worker.join();
        return *result;
    }

    apptest::PrivateBus bus;
    QDBusConnection service{QString()};
    FakeUDisks fake;
};

// Sends the signals of a `gdbus monitor` log as the service, with as much of their arguments as the client reads.
void replay(const QDBusConnection& service, const std::filesystem::path& log) {
    // Captures path, interface, member and arguments. The member can hold no dot, so the interface
    // ends at the last one: a.b.C.Added splits into a.b.C and Added.
    static const QRegularExpression line(R"(^(/\S*): (\S+)\.(\w+) \((.*)\)$)");
    static const QRegularExpression objectPath(R"(objectpath '([^']+)')");
    static const QRegularExpression interfaceName(R"('(org\.freedesktop\.UDisks2\.\w+)')");
    static const QRegularExpression property(R"('(\w+)': <)");
    std::ifstream in(log);
    for (std::string text; std::getline(in, text);) {
        const auto match = line.match(QString::fromStdString(text));
        if (!match.hasMatch()) continue;
        const QString arguments = match.captured(4);
        auto signal = QDBusMessage::createSignal(match.captured(1), match.captured(2), match.captured(3));
        const QString member = match.captured(3);
        if (member == "InterfacesAdded" || member == "InterfacesRemoved") {
            signal << QVariant::fromValue(QDBusObjectPath(objectPath.match(arguments).captured(1)));
            QStringList names;
            for (const auto& found : interfaceName.globalMatch(arguments)) names << found.captured(1);
            if (member == "InterfacesAdded") {
                InterfaceMap interfaces;
                for (const auto& name : names) interfaces[name] = {};
                signal << QVariant::fromValue(interfaces);
            } else {
                signal << names;
            }
        } else if (member == "PropertiesChanged") {
            QVariantMap changed;
            // Only the names of the changed properties are taken from the log; each value is sent
            // as 0.
            for (const auto& found : property.globalMatch(arguments)) changed[found.captured(1)] = 0;
            signal << interfaceName.match(arguments).captured(1) << changed << QStringList();
        }
        service.send(signal);
    }
}

TEST_F(UDisks2DisksTest, DisksAndMountPointsThatComeAndGoAreChangesOtherSignalsAreNot) {
    UDisks2Disks disks(bus.connect("client"));
    ASSERT_TRUE(disks.isAvailable());
    QSignalSpy changes(&disks, &UDisks2Disks::changed);
    replay(service, testsupport::sourceDir() / "tests/app/data/udisks2-monitor.txt");
    // Three objects added, the mount and the unmount, one object removed; not the label, the size or the job.
    ASSERT_TRUE(apptest::waitUntil([&] { return changes.count() >= 6; }));
    // The condition is never true, so this just handles events for 200 ms, in which a seventh
    // change would arrive and be counted.
    apptest::waitUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(changes.count(), 6);
}

TEST_F(UDisks2DisksTest, EjectingUnmountsEveryFilesystemOfTheDriveThenPowersItOff) {
    fake.addDrive("Kindle", true);
    fake.addBlock("sdb", "Kindle", std::nullopt);
    fake.addBlock("sdb1", "Kindle", "/media/ann/Kindle");
    fake.addBlock("sdb2", "Kindle", "/media/ann/Kindle Extra");
    fake.addBlock("sdb3", "Kindle", "");  // not mounted
    fake.addDrive("Stick", false);
    fake.addBlock("sdc1", "Stick", "/media/ann/Stick");
    UDisks2Disks disks(bus.connect("client"));

    using Call = FakeUDisks::Call;
    EXPECT_TRUE(eject(disks, "/media/ann/Kindle"));
    EXPECT_EQ(fake.calls, (std::vector<Call>{{QString(blocks) + "sdb1", "Unmount"},
                                             {QString(blocks) + "sdb2", "Unmount"},
                                             {QString(drives) + "Kindle", "PowerOff"}}));

    fake.calls.clear();
    EXPECT_TRUE(eject(disks, "/media/ann/Stick"));
    EXPECT_EQ(fake.calls, (std::vector<Call>{{QString(blocks) + "sdc1", "Unmount"}, {QString(drives) + "Stick", "Eject"}}))
        << "a drive that can't be powered off has its medium ejected";

    fake.calls.clear();
    // One letter short of a real mount point, so a match by prefix would wrongly find the drive.
    auto unknown = eject(disks, "/media/ann/Kindl");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "No drive holds /media/ann/Kindl.");
    EXPECT_TRUE(fake.calls.empty());

    // sdb1 still unmounts; sdb2 then fails, which has to end the eject with the service's message
    // as the error.
    fake.busy << QString(blocks) + "sdb2";
    auto busy = eject(disks, "/media/ann/Kindle");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "Target is busy");
    EXPECT_EQ(fake.calls.back(), (Call{QString(blocks) + "sdb2", "Unmount"})) << "no power-off while still mounted";
}

TEST_F(UDisks2DisksTest, WithoutTheServiceNothingIsWatchedAndEjectingSaysSo) {
    // Gives up only the name. The fake stays registered, so what the client notices is the missing
    // owner.
    service.unregisterService(UDisks2Disks::service);
    UDisks2Disks disks(bus.connect("client"));
    EXPECT_FALSE(disks.isAvailable());
    auto result = disks.ejectVolume("/media/ann/Kindle");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The disk service isn’t running.");
}

}  // namespace
