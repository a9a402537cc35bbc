#include "AppTestSupport.hpp"

#include "../devices/KindleVolumes.hpp"
#include "Catalog/Threads/WorkerPool.hpp"
#include "Devices/KindleDriver.hpp"
#include "LibraryFS/Files/DeviceFinder.hpp"
#include "Platform/DiskManager.hpp"
#include "Tomery/DeviceMonitor.hpp"
#include "Tomery/TomeryApp.hpp"

#include "TestSupport.hpp"

#include <QSignalSpy>

#include <mutex>
#include <sstream>

using namespace tomery::app;
using tomery::libraryfs::MountedDevice;
namespace fs = std::filesystem;

namespace {

class FakeDisks : public tomery::platform::DiskManager {
public:
    bool available = true;
    std::vector<fs::path> ejected;
    bool isAvailable() const override { return available; }
    std::expected<void, std::string> ejectVolume(const fs::path& mountPoint) override {
        ejected.push_back(mountPoint);
        return {};
    }
    void signal() { emit changed(); }
};

class DeviceMonitorTest : public apptest::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        volumes = folder / "volumes";
        fs::create_directories(volumes);
    }
    void TearDown() override {
        monitor.reset();
        worker->stop();
        AppTest::TearDown();
    }

    // A prepared Kindle volume made beside the folder and moved in, as a mount appears at once.
    fs::path plugIn(const std::string& name, const std::string& serial) {
        const fs::path staging = folder / "staging";
        fs::create_directories(staging);
        devicetests::put(devicetests::makeKindle(staging, name) / ".tomery-serial", serial);
        fs::rename(staging / name, volumes / name);
        return volumes / name;
    }

    void make(bool followMounts = false) {
        DeviceMonitor::Setup setup;
        setup.volumes = volumes;
        setup.followMounts = followMounts;
        setup.disks = &disks;
        const tomery::libraryfs::DeviceFinder finder{{std::make_shared<tomery::devices::KindleDriver>()},
                                                      tomery::libraryfs::DeviceFinder::fakeIdentity};
        setup.list = [this, finder](const fs::path& folder) {
            ++listings;
            return finder.find(folder);
        };
        setup.worker = worker;
        setup.print = [this](const std::string& line) { printed.push_back(line); };
        setup.settle = std::chrono::milliseconds(20);
        monitor = std::make_unique<DeviceMonitor>(std::move(setup));
    }

    DeviceMonitor::HandOn recorder() {
        return [this](const MountedDevice& device, std::stop_token) {
            std::lock_guard lock(mutex);
            handed.push_back(device.volumeName());
        };
    }
    std::vector<std::string> handedOn() {
        std::lock_guard lock(mutex);
        return handed;
    }
    // Runs one pass and waits for its end.
    void pass() {
        QSignalSpy finished(monitor.get(), &DeviceMonitor::passFinished);
        monitor->requestPass();
        ASSERT_TRUE(apptest::waitUntil([&] { return finished.count() >= 1 && !monitor->isPassing(); }));
    }
    std::vector<std::string> connectedNames() const {
        std::vector<std::string> names;
        for (const auto& device : monitor->connected()) names.push_back(device.volumeName());
        return names;
    }

    fs::path volumes;
    FakeDisks disks;
    std::shared_ptr<tomery::catalog::WorkerPool> worker = std::make_shared<tomery::catalog::WorkerPool>(1);
    std::unique_ptr<DeviceMonitor> monitor;
    std::atomic<int> listings{0};
    std::mutex mutex;
    std::vector<std::string> handed;
    std::vector<std::string> printed;
};

TEST_F(DeviceMonitorTest, DevicesAreHandedOnInNameOrderWithAFreshListingBetweenAndOnlyAfterStart) {
    plugIn("Paperwhite", "P1");
    plugIn("Basic", "B1");
    fs::create_directories(volumes / "USB Stick");  // no e-reader
    make();
    pass();
    EXPECT_EQ(connectedNames(), (std::vector<std::string>{"Basic", "Paperwhite"}));
    EXPECT_TRUE(handedOn().empty()) << "a pass before start only lists";

    listings = 0;
    QSignalSpy finished(monitor.get(), &DeviceMonitor::passFinished);
    monitor->start(recorder());
    monitor->start([](const MountedDevice&, std::stop_token) { FAIL() << "a second start replaced the first"; });
    ASSERT_TRUE(apptest::waitUntil([&] { return finished.count() >= 1 && !monitor->isPassing(); }));
    EXPECT_EQ(handedOn(), (std::vector<std::string>{"Basic", "Paperwhite"}));
    EXPECT_EQ(listings.load(), 3) << "a listing before each device and one that finds nothing new";

    pass();
    EXPECT_EQ(handedOn().size(), 2u) << "handled devices aren't handed on again";
}

TEST_F(DeviceMonitorTest, UnpluggedDevicesAreHandedOnAgainAndEjectedOnesStayHandledWhileListed) {
    const fs::path kindle = plugIn("Kindle", "K1");
    make();
    monitor->start(recorder());
    ASSERT_TRUE(apptest::waitUntil([&] { return handedOn().size() == 1 && !monitor->isPassing(); }));

    monitor->recordEject(kindle);
    EXPECT_EQ(printed, std::vector<std::string>{"device_ejected\tdevice=Kindle"});
    EXPECT_TRUE(monitor->connected().empty()) << "an ejected device is no longer offered";
    pass();
    EXPECT_EQ(handedOn().size(), 1u);
    EXPECT_TRUE(monitor->connected().empty());

    fs::remove_all(kindle);
    pass();
    plugIn("Kindle", "K1");
    pass();
    EXPECT_EQ(handedOn(), (std::vector<std::string>{"Kindle", "Kindle"}));
    EXPECT_EQ(connectedNames(), std::vector<std::string>{"Kindle"});
}

TEST_F(DeviceMonitorTest, PassesNeverOverlapAndRequestsDuringOneMakeOneMore) {
    plugIn("Kindle", "K1");
    make();
    std::atomic<bool> release{false};
    QSignalSpy finished(monitor.get(), &DeviceMonitor::passFinished);
    monitor->start([&](const MountedDevice& device, std::stop_token) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard lock(mutex);
        handed.push_back(device.volumeName());
    });
    ASSERT_TRUE(apptest::waitUntil([&] { return monitor->isPassing() && listings.load() == 1; }));
    for (int i = 0; i < 5; ++i) monitor->requestPass();
    release = true;
    ASSERT_TRUE(apptest::waitUntil([&] { return finished.count() == 2 && !monitor->isPassing(); }));
    apptest::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(finished.count(), 2) << "five requests during a pass make one more pass";
    EXPECT_EQ(handedOn().size(), 1u);
}

TEST_F(DeviceMonitorTest, WatchesTheDiskServiceOrTheFolder) {
    make(true);
    QSignalSpy finished(monitor.get(), &DeviceMonitor::passFinished);
    monitor->start(recorder());
    ASSERT_TRUE(apptest::waitUntil([&] { return finished.count() == 1 && !monitor->isPassing(); }));
    for (int expected = 2; expected <= 4; ++expected) {
        disks.signal();
        ASSERT_TRUE(apptest::waitUntil([&] { return finished.count() == expected && !monitor->isPassing(); }));
    }
    EXPECT_EQ(finished.count(), 4) << "one pass per signal of the disk service";

    // A volume appearing in the folder is seen without any signal.
    plugIn("Kindle", "K1");
    ASSERT_TRUE(apptest::waitUntil([&] { return handedOn().size() == 1; }));
    EXPECT_EQ(connectedNames(), std::vector<std::string>{"Kindle"});
}

TEST(DeviceMonitorFolders, TheDesktopMountsInMediaOrRunMedia) {
    testsupport::TempDir root;
    EXPECT_EQ(DeviceMonitor::systemVolumes("ann", root.path()), root.path() / "media/ann");
    fs::create_directories(root.path() / "run/media/ann");
    EXPECT_EQ(DeviceMonitor::systemVolumes("ann", root.path()), root.path() / "run/media/ann");
    fs::create_directories(root.path() / "media/ann");
    EXPECT_EQ(DeviceMonitor::systemVolumes("ann", root.path()), root.path() / "media/ann");
}

class DeviceLaunchTest : public apptest::AppTest {};

TEST_F(DeviceLaunchTest, AKindleAppearingInTheVolumesFolderIsRecordedWithItsBooks) {
    const fs::path volumes = folder / "V";
    fs::create_directories(volumes);
    std::ostringstream out;
    TomeryApp::Environment environment;
    environment.out = &out;
    auto app = makeApp({"--data-dir", (folder / "D").string(), "--device-volumes", volumes.string()}, environment);
    ASSERT_TRUE(app->engine());
    ASSERT_TRUE(app->deviceMonitor());
    app->showFirstWindow();

    const fs::path staging = folder / "staging";
    const fs::path kindle = devicetests::makeKindle(staging, "Kindle");
    devicetests::put(kindle / ".tomery-serial", "K1");
    devicetests::put(kindle / "documents" / "Emma.azw3", "not really a book");
    fs::rename(kindle, volumes / "Kindle");

    const auto detail = [&] { return apptest::jobDetail(*app->engine(), "Reading Kindle"); };
    ASSERT_TRUE(apptest::waitUntil([&] { return !detail().empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(detail(), "New device Kindle connected. Whose is it?");
    auto devices = app->engine()->devices()->allDevices();
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ(devices->front().serial, "K1");
    auto books = app->engine()->devices()->deviceBooks(devices->front().id);
    ASSERT_TRUE(books);
    ASSERT_EQ(books->size(), 1u);
    EXPECT_EQ(books->front().path, "documents/Emma.azw3");
    // The sender ejects from a worker (after copying, when asked to): the launch says so on its output and the
    // device is no longer offered.
    std::jthread ejecting([&] { EXPECT_TRUE(app->engine()->sender()->parts().eject(volumes / "Kindle")); });
    ejecting.join();
    ASSERT_TRUE(apptest::waitUntil([&] { return out.str().find("device_ejected\tdevice=Kindle\n") != std::string::npos; }));
    EXPECT_TRUE(app->deviceMonitor()->connected().empty());
}

}  // namespace
