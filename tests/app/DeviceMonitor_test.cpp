/*
 * Drives a DeviceMonitor over a temporary volumes folder that takes the place of the desktop's
 * mount folder. Tests move prepared Kindle folders in and out, cause passes by start(),
 * requestPass() or a disk signal, then compare what the hand-on callback noted with what the
 * monitor reports as connected, ejected or mapped to catalog ids. The callback runs while the
 * test's own thread goes on, so what it writes is locked or atomic, and results are polled with
 * waitUntil. The launch test at the end leaves the fixture's parts aside and runs a whole
 * TomeryApp, which sets up its own monitor from command-line options.
 */
#include "AppTestSupport.hpp"

#include "../devices/KindleVolumes.hpp"
#include "Catalog/Threads/WorkerPool.hpp"
#include "Devices/KindleDriver.hpp"
#include "LibraryFS/Files/DeviceFinder.hpp"
#include "Platform/DiskManager.hpp"
#include "Tomery/Devices/DeviceMonitor.hpp"
#include "Tomery/App/TomeryApp.hpp"

#include "TestSupport.hpp"

#include <QSignalSpy>

#include <map>
#include <mutex>
#include <set>
#include <sstream>

using namespace tomery::app;
using tomery::libraryfs::MountedDevice;
namespace fs = std::filesystem;

namespace {

// Takes the place of the disk service: an eject is only noted and reported as done, and signal()
// raises changed() on demand, so the test decides when the monitor hears of a change.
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
    // The monitor's callbacks capture the fixture, and listings, mutex and handed are declared
    // after monitor and worker, so they would be destroyed before them. Ending the monitor and
    // then the worker here keeps the callbacks from outliving what they use.
    void TearDown() override {
        monitor.reset();
        worker->stop();
        AppTest::TearDown();
    }

    // A prepared Kindle volume made beside the folder and moved in, as a mount appears at once.
    fs::path plugIn(const std::string& name, const std::string& serial) {
        const fs::path staging = folder / "staging";
        fs::create_directories(staging);
        // The serial is what identifies the device, not the folder's name: ids() is keyed by it,
        // and two volumes given the same serial count as one device.
        devicetests::put(devicetests::makeKindle(staging, name) / ".tomery-serial", serial);
        // Throws if a non-empty folder of that name is still in volumes, so a device must be
        // removed before it is plugged in again.
        fs::rename(staging / name, volumes / name);
        return volumes / name;
    }

    // Builds the monitor but doesn't start it, so a test can look at passes before start().
    // Following mounts is off unless asked for: passes then come from start() and requestPass()
    // alone, and a test can count them exactly.
    void make(bool followMounts = false) {
        DeviceMonitor::Setup setup;
        setup.volumes = volumes;
        setup.followMounts = followMounts;
        setup.disks = &disks;
        const tomery::libraryfs::DeviceFinder finder{{std::make_shared<tomery::devices::KindleDriver>()},
                                                      tomery::libraryfs::DeviceFinder::fakeIdentity};
        // The finder is captured by value because the callback outlives this function. Each
        // listing is counted, which lets a test tell how often one pass looked at the folder.
        setup.list = [this, finder](const fs::path& folder) {
            ++listings;
            return finder.find(folder);
        };
        setup.worker = worker;
        setup.print = [this](const std::string& line) { printed.push_back(line); };
        setup.settle = std::chrono::milliseconds(20);
        monitor = std::make_unique<DeviceMonitor>(std::move(setup));
    }

    // Records what is handed on; the catalog id of a device is 100 + the number of devices handed on before it.
    DeviceMonitor::HandOn recorder() {
        return [this](const MountedDevice& device, const DeviceMonitor::Recorded&, std::stop_token) {
            std::lock_guard lock(mutex);
            handed.push_back(device.volumeName());
            // The list already holds this device, so one is taken off again: the first device gets
            // 100 + 1 - 1 = 100, the second 101.
            return std::optional<std::int64_t>(100 + static_cast<std::int64_t>(handed.size()) - 1);
        };
    }
    // Answers a copy made under the lock, so a test can poll it while a hand-on is still adding a
    // name.
    std::vector<std::string> handedOn() {
        std::lock_guard lock(mutex);
        return handed;
    }
    // Runs one pass and waits for its end.
    void pass() {
        // The spy is attached before the request, so the end of a quick pass can't be missed. A
        // failed ASSERT leaves only this helper, not the test that called it.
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
    // Guards handed, which hand-on callbacks fill while the test's thread reads it through
    // handedOn().
    std::mutex mutex;
    std::vector<std::string> handed;
    std::vector<std::string> printed;
};

TEST_F(DeviceMonitorTest, DevicesAreHandedOnInNameOrderWithAFreshListingBetweenAndOnlyAfterStart) {
    // Plugged in against name order, so the expected order can't come from the order of arrival.
    plugIn("Paperwhite", "P1");
    plugIn("Basic", "B1");
    fs::create_directories(volumes / "USB Stick");  // no e-reader
    make();
    pass();
    EXPECT_EQ(connectedNames(), (std::vector<std::string>{"Basic", "Paperwhite"}));
    EXPECT_TRUE(handedOn().empty()) << "a pass before start only lists";

    // The pass before start has already listed once. Counting from zero covers just the pass that
    // start() causes: one listing that leads to Basic, one to Paperwhite, and a third that ends
    // the pass.
    listings = 0;
    QSignalSpy finished(monitor.get(), &DeviceMonitor::passFinished);
    monitor->start(recorder());
    // The second callback fails the test if it is ever called, so the first one has to stay in
    // force.
    monitor->start([](const MountedDevice&, const DeviceMonitor::Recorded&, std::stop_token) {
        ADD_FAILURE() << "a second start replaced the first";
        return std::optional<std::int64_t>();
    });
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

    // A recorded eject unmounts nothing: the device is still listed and stays handled.
    monitor->recordEject(kindle);
    EXPECT_EQ(printed, std::vector<std::string>{"device_ejected\tdevice=Kindle"});
    EXPECT_EQ(monitor->ejected(), std::vector<std::string>{"Kindle"});
    pass();
    EXPECT_EQ(handedOn().size(), 1u);
    EXPECT_EQ(connectedNames(), std::vector<std::string>{"Kindle"});

    // The pass between removal and return is needed: a device stops being handled only when a
    // listing no longer has it. Plugged in again without that pass, K1 would look as if it had
    // never left.
    fs::remove_all(kindle);
    pass();
    plugIn("Kindle", "K1");
    pass();
    EXPECT_EQ(handedOn(), (std::vector<std::string>{"Kindle", "Kindle"}));
    EXPECT_EQ(connectedNames(), std::vector<std::string>{"Kindle"});
}

TEST_F(DeviceMonitorTest, TwoVolumesOfOneDeviceAreOneConnectionHandedOnOnce) {
    // Both volumes carry serial K1. "Kindle A" comes second but sorts first, so it is the one
    // handed on, while connected() still lists both.
    plugIn("Kindle B", "K1");
    const fs::path first = plugIn("Kindle A", "K1");
    make();
    monitor->start(recorder());
    ASSERT_TRUE(apptest::waitUntil([&] { return !handedOn().empty() && !monitor->isPassing(); }));
    pass();
    EXPECT_EQ(handedOn(), std::vector<std::string>{"Kindle A"});
    EXPECT_EQ(connectedNames(), (std::vector<std::string>{"Kindle A", "Kindle B"}));

    // The device stays handled while either volume is listed.
    fs::remove_all(first);
    pass();
    EXPECT_EQ(handedOn(), std::vector<std::string>{"Kindle A"});
    // The recorder gave the device id 100 when Kindle A was handed on. The id belongs to the
    // device, so with that volume gone it leads to the one that is left.
    EXPECT_EQ(monitor->mounted(100)->volumeName(), "Kindle B");
}

TEST_F(DeviceMonitorTest, PassesNeverOverlapAndRunOnePerRequest) {
    plugIn("Kindle", "K1");
    make();
    std::atomic<bool> release{false};
    QSignalSpy finished(monitor.get(), &DeviceMonitor::passFinished);
    monitor->start([&](const MountedDevice& device, const DeviceMonitor::Recorded& recorded, std::stop_token) {
        // Reports the id before the hand-on returns. The loop below then holds the pass open, so
        // the id the test sees can only have come from this call.
        recorded(7);
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard lock(mutex);
        handed.push_back(device.volumeName());
        return std::optional<std::int64_t>(7);
    });
    ASSERT_TRUE(apptest::waitUntil([&] { return monitor->isPassing() && listings.load() == 1; }));
    // The device shows as connected under its catalog id while it is still being handled.
    ASSERT_TRUE(apptest::waitUntil([&] { return monitor->connectedDeviceIDs() == std::set<std::int64_t>{7}; }));
    EXPECT_EQ(monitor->mounted(7)->volumeName(), "Kindle");
    EXPECT_FALSE(monitor->mounted(8));
    // Asked for while the first pass is held open, so these requests have to be kept and run
    // afterwards: 1 pass from start() and 5 from here make the 6 awaited below.
    for (int i = 0; i < 5; ++i) monitor->requestPass();
    release = true;
    ASSERT_TRUE(apptest::waitUntil([&] { return finished.count() == 6 && !monitor->isPassing(); }));
    // The condition is never true, so this just lets 100 ms go by, time in which a seventh pass
    // would show up in the count.
    apptest::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(finished.count(), 6) << "five requests during a pass make five more passes";
    EXPECT_EQ(handedOn().size(), 1u);
}

TEST_F(DeviceMonitorTest, IdsFollowTheHandOffAndFindDevicesListsAfreshUntilAPassHasLooked) {
    plugIn("Basic", "B1");
    plugIn("Paperwhite", "P1");
    make();
    std::vector<std::string> found;
    monitor->findDevices([&](std::vector<MountedDevice> devices) {
        for (const auto& d : devices) found.push_back(d.volumeName());
    });
    ASSERT_TRUE(apptest::waitUntil([&] { return found.size() == 2; }));
    EXPECT_EQ(found, (std::vector<std::string>{"Basic", "Paperwhite"}));
    EXPECT_TRUE(monitor->connected().empty()) << "a listing on request before any pass is not kept";

    // Paperwhite's hand-off records nothing: it stays handled but has no id.
    monitor->start([this](const MountedDevice& device, const DeviceMonitor::Recorded&, std::stop_token) {
        std::lock_guard lock(mutex);
        handed.push_back(device.volumeName());
        return device.volumeName() == "Basic" ? std::optional<std::int64_t>(41) : std::nullopt;
    });
    ASSERT_TRUE(apptest::waitUntil([&] { return handedOn().size() == 2 && !monitor->isPassing(); }));
    EXPECT_EQ(monitor->ids(), (std::map<std::string, std::int64_t>{{"B1", 41}}));
    EXPECT_EQ(monitor->connectedDeviceIDs(), std::set<std::int64_t>{41});

    // Unplugged, the device leaves the ids it maps to out, though the entry stays.
    fs::remove_all(volumes / "Basic");
    pass();
    EXPECT_TRUE(monitor->connectedDeviceIDs().empty());
    EXPECT_FALSE(monitor->mounted(41));
    EXPECT_EQ(monitor->ids().size(), 1u);

    QSignalSpy remembered(monitor.get(), &DeviceMonitor::rememberedChanged);
    monitor->setRemembered(2);
    monitor->setRemembered(2);
    EXPECT_EQ(remembered.count(), 1) << "an equal count tells no one";
    EXPECT_EQ(monitor->remembered(), 2);
}

TEST_F(DeviceMonitorTest, WatchesTheDiskServiceOrTheFolder) {
    make(true);
    QSignalSpy finished(monitor.get(), &DeviceMonitor::passFinished);
    monitor->start(recorder());
    ASSERT_TRUE(apptest::waitUntil([&] { return finished.count() == 1 && !monitor->isPassing(); }));
    // Each signal is sent only after the pass of the one before has ended, so no two can fall
    // together. The count goes 2, 3, 4 on top of the pass that start() made.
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

// The folder under media is taken if it exists, then the one under run/media if that exists; with
// neither there, the answer is still the one under media.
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
    // Declared before the app, which writes to it through a pointer, so that it is destroyed after
    // the app.
    std::ostringstream out;
    TomeryApp::Environment environment;
    environment.out = &out;
    auto app = makeApp({"--data-dir", (folder / "D").string(), "--device-volumes", volumes.string()}, environment);
    ASSERT_TRUE(app->engine());
    ASSERT_TRUE(app->deviceMonitor());
    app->showFirstWindow();

    // The volume is filled completely before the move, so the first listing already finds serial
    // and book. It moves in only after the window is shown, so the running app has to notice it.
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
    // The job's text may show before the hand-on has given its id back to the monitor, so the ids
    // are awaited separately.
    ASSERT_TRUE(apptest::waitUntil([&] { return !app->deviceMonitor()->ids().empty(); }));
    EXPECT_EQ(app->deviceMonitor()->ids(), (std::map<std::string, std::int64_t>{{"K1", devices->front().id}}));
    // The sender ejects from a worker (after copying, when asked to): a launch on a prepared folder only says so on
    // its output, and the volume stays.
    std::jthread ejecting([&] { EXPECT_TRUE(app->engine()->sender()->parts().eject(volumes / "Kindle")); });
    // Joining blocks the main thread, so the eject must not wait for that thread. The printed line
    // may therefore come later, once waitUntil lets events through.
    ejecting.join();
    ASSERT_TRUE(apptest::waitUntil([&] { return out.str().find("device_ejected\tdevice=Kindle\n") != std::string::npos; }));
    EXPECT_EQ(app->deviceMonitor()->ejected(), std::vector<std::string>{"Kindle"});
    EXPECT_TRUE(fs::exists(volumes / "Kindle"));
}

}  // namespace
