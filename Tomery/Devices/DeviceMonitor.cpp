/*
 * Keeps the list of mounted e-readers current and hands each newly connected one on once. Mount
 * and folder events ask for a pass, which lists the volumes on the worker, returns to the GUI
 * thread to compare and publish the result, hands on one new device on the worker, and lists again
 * until nothing new is left. The monitor's state is changed on the GUI thread; worker jobs carry
 * copies and a guarded pointer instead of touching it.
 */
#include "DeviceMonitor.hpp"

#include "Catalog/Threads/Executor.hpp"
#include "Platform/DiskManager.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>

namespace tomery::app {

namespace {

// Runs `work` on the GUI thread unless the monitor is gone by then.
void backOnGui(QPointer<DeviceMonitor> monitor, std::function<void(DeviceMonitor&)> work) {
    // The call is queued on the application object because the monitor may be deleted first. The
    // pointer is tested only once the work runs on the GUI thread.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [monitor, work = std::move(work)] {
            if (monitor) work(*monitor);
        },
        Qt::QueuedConnection);
}

// The finder's order: by volume name.
void sortByName(std::vector<libraryfs::MountedDevice>& devices) {
    std::ranges::sort(devices, {}, [](const libraryfs::MountedDevice& d) { return d.root.filename().string(); });
}

// Empties a descriptor and discards the bytes, as only the wake-up matters. It must be
// non-blocking: on an inotify descriptor the last read would otherwise wait for the next event.
void drain(int fd) {
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace

// Prefers media/user and takes run/media/user only when the first is not a directory and the
// second is. With neither present it still returns the first. The error_code overloads keep a
// failed lookup from throwing.
std::filesystem::path DeviceMonitor::systemVolumes(const std::string& user, const std::filesystem::path& root) {
    const auto media = root / "media" / user;
    const auto runMedia = root / "run" / "media" / user;
    std::error_code error;
    if (!std::filesystem::is_directory(media, error) && std::filesystem::is_directory(runMedia, error))
        return runMedia;
    return media;
}

DeviceMonitor::DeviceMonitor(Setup setup, QObject* parent) : QObject(parent), setup_(std::move(setup)) {
    // Each folder or mount-table event restarts this timer, so a burst of events leads to one
    // pass, after the last of them has settled.
    settleTimer_.setSingleShot(true);
    connect(&settleTimer_, &QTimer::timeout, this, &DeviceMonitor::requestPass);
}

DeviceMonitor::~DeviceMonitor() {
    // Tells a running hand-on to stop and makes one still waiting on the worker skip its work. The
    // notifiers go before the descriptors are closed, since they must not watch a closed one.
    stop_.request_stop();
    delete folderNotifier_;
    delete mountNotifier_;
    if (inotify_ >= 0) ::close(inotify_);
    if (mountTable_ >= 0) ::close(mountTable_);
}

void DeviceMonitor::start(HandOn handOn) {
    // Only the first call with a usable callback takes effect; a second would set up the watches
    // twice.
    if (handOn_ || !handOn) return;
    handOn_ = std::move(handOn);
    if (setup_.followMounts) {
        if (setup_.disks && setup_.disks->isAvailable())
            connect(setup_.disks, &platform::DiskManager::changed, this, &DeviceMonitor::requestPass);
        else
            watchMountTable();
    }
    watchFolder();
    requestPass();
}

void DeviceMonitor::requestPass() {
    // Requests made during a pass are counted, and finishPass works them off one by one: two
    // requests lead to two further passes.
    if (passing_) {
        ++pending_;
        return;
    }
    runPass();
}

void DeviceMonitor::runPass() {
    passing_ = true;
    listStep();
}

void DeviceMonitor::listStep() {
    if (!setup_.list || !setup_.worker) {
        finishPass();
        return;
    }
    QPointer<DeviceMonitor> self(this);
    setup_.worker->post([self, list = setup_.list, volumes = setup_.volumes] {
        auto devices = list(volumes);
        backOnGui(self, [devices = std::move(devices)](DeviceMonitor& monitor) mutable {
            monitor.listed(std::move(devices));
        });
    });
}

// A device is handled by its identity: two volumes of one device (two partitions) are one connection, handed on
// once, so that neither replaces the other's books in the catalog.
std::string DeviceMonitor::keyOf(const MountedDevice& device) { return device.serial; }

void DeviceMonitor::listed(std::vector<MountedDevice> devices) {
    sortByName(devices);
    std::set<std::string> listedKeys;
    for (const auto& device : devices) listedKeys.insert(keyOf(device));
    // Forgetting devices that are no longer listed lets them be handed on again at their next
    // connection, while one that stays plugged in is not repeated.
    std::erase_if(handled_, [&](const std::string& key) { return !listedKeys.contains(key); });
    hasLooked_ = true;
    if (devices != connected_) {
        connected_ = devices;
        emit connectedChanged();
    }

    if (!handOn_) {
        finishPass();
        return;
    }
    // One device is taken per listing. With A and B both new, the pass lists, hands on A, lists,
    // hands on B, then lists a last time and finishes.
    const auto next = std::ranges::find_if(devices, [&](const MountedDevice& d) { return !handled_.contains(keyOf(d)); });
    if (next == devices.end()) {
        finishPass();
        return;
    }
    // Marked before the work starts, so a hand-on that yields no id is not repeated while the
    // device stays listed.
    handled_.insert(keyOf(*next));
    QPointer<DeviceMonitor> self(this);
    setup_.worker->post([self, handOn = handOn_, device = *next, stop = stop_.get_token()] {
        std::optional<std::int64_t> id;
        if (!stop.stop_requested()) {
            // Lets the callback report the id while it is still working, so the device can be
            // matched to its record before the hand-on ends.
            const Recorded recorded = [self, identity = device.serial](std::int64_t deviceID) {
                backOnGui(self, [identity, deviceID](DeviceMonitor& monitor) { monitor.setID(identity, deviceID); });
            };
            id = handOn(device, recorded, stop);
        }
        backOnGui(self, [identity = device.serial, id](DeviceMonitor& monitor) {
            if (id) monitor.setID(identity, *id);
            monitor.listStep();
        });
    });
}

void DeviceMonitor::setID(const std::string& identity, std::int64_t id) {
    ids_[identity] = id;
    emit idsChanged();
}

// Ids stay in ids_ after a device is unplugged, so the connected list decides here. A device
// without an id yet is left out.
std::set<std::int64_t> DeviceMonitor::connectedDeviceIDs() const {
    std::set<std::int64_t> out;
    for (const auto& device : connected_)
        if (auto found = ids_.find(device.serial); found != ids_.end()) out.insert(found->second);
    return out;
}

std::optional<DeviceMonitor::MountedDevice> DeviceMonitor::mounted(std::int64_t id) const {
    for (const auto& device : connected_)
        if (auto found = ids_.find(device.serial); found != ids_.end() && found->second == id) return device;
    return std::nullopt;
}

// Answers at once from connected_ after the first listing, or when nothing can be listed.
// Otherwise it lists on the worker and calls back later, without storing the result, and not at
// all if the monitor is gone by then.
void DeviceMonitor::findDevices(std::function<void(std::vector<MountedDevice>)> done) {
    if (hasLooked_ || !setup_.list || !setup_.worker) {
        done(connected_);
        return;
    }
    QPointer<DeviceMonitor> self(this);
    setup_.worker->post([self, list = setup_.list, volumes = setup_.volumes, done = std::move(done)] {
        auto devices = list(volumes);
        sortByName(devices);
        backOnGui(self, [devices = std::move(devices), done](DeviceMonitor&) { done(devices); });
    });
}

void DeviceMonitor::setRemembered(int count) {
    if (count == remembered_) return;
    remembered_ = count;
    emit rememberedChanged();
}

void DeviceMonitor::finishPass() {
    passing_ = false;
    emit passFinished();
    if (pending_ > 0) {
        --pending_;
        runPass();
    }
}

std::expected<void, std::string> DeviceMonitor::ejectVolume(const std::filesystem::path& root) const {
    if (!setup_.disks || !setup_.disks->isAvailable())
        return std::unexpected(std::string("The disk service isn’t running."));
    return setup_.disks->ejectVolume(root);
}

void DeviceMonitor::recordEject(const std::filesystem::path& root) {
    const auto name = root.filename().string();
    ejected_.push_back(name);
    emit ejectedChanged();
    if (setup_.print) setup_.print("device_ejected\tdevice=" + name);
}

void DeviceMonitor::watchFolder() {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) return;
    if (::inotify_add_watch(inotify_, setup_.volumes.c_str(),
                            IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR) < 0) {
        ::close(inotify_);
        // Back to -1 so that the destructor doesn't close the descriptor again. The watch fails
        // this way when the path is not a directory.
        inotify_ = -1;
        return;
    }
    folderNotifier_ = new QSocketNotifier(inotify_, QSocketNotifier::Read);
    connect(folderNotifier_, &QSocketNotifier::activated, this, [this] {
        drain(inotify_);
        settleTimer_.start(setup_.settle);
    });
}

void DeviceMonitor::watchMountTable() {
    // The kernel flags the mount table with POLLPRI whenever a mount comes or goes; reading it clears the flag.
    mountTable_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (mountTable_ < 0) return;
    drain(mountTable_);
    // POLLPRI arrives as an Exception notification.
    mountNotifier_ = new QSocketNotifier(mountTable_, QSocketNotifier::Exception);
    connect(mountNotifier_, &QSocketNotifier::activated, this, [this] {
        ::lseek(mountTable_, 0, SEEK_SET);
        // The rewind before this is needed because the previous drain stopped at the end of the
        // file.
        drain(mountTable_);
        settleTimer_.start(setup_.settle);
    });
}

}  // namespace tomery::app
