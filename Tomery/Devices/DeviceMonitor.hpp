#pragma once
// Notices e-readers as their volumes come and go and hands each new one on (to the device sender, which records it,
// reads its books and copies what waits for it).
//
// A pass lists the volumes folder on a worker and applies the listing here: `connected` follows it, and the first
// device in name order not yet handled is handed on (on the worker), then the folder is listed afresh, until every
// listed device is handled. Passes never overlap and run one per request, in order. A device leaves the handled set
// when a listing no longer has it, so plugging it in again hands it on again. The hand-off reports the device's
// catalog id as soon as it is recorded (`ids`, by device identity), so a device shows as connected while its books
// are still being read.
//
// Watches, installed by `start`: the system's disk service when the launch follows the desktop's mounts (one pass
// per signal), else the mount table; and the volumes folder itself (a pass once it has been quiet for `settle`).
// Before `start` a pass only lists. GUI thread only.
#include "LibraryFS/Files/MountedDevice.hpp"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

class QSocketNotifier;

namespace tomery::catalog {
class Executor;
}
namespace tomery::platform {
class DiskManager;
}

namespace tomery::app {

class DeviceMonitor : public QObject {
    Q_OBJECT
public:
    using MountedDevice = libraryfs::MountedDevice;
    using List = std::function<std::vector<MountedDevice>(const std::filesystem::path& volumes)>;
    // Called on a worker with the device's catalog id once the connection is recorded.
    using Recorded = std::function<void(std::int64_t deviceID)>;
    // Hands a new device on; answers the catalog id of the connection it recorded, or none.
    using HandOn = std::function<std::optional<std::int64_t>(const MountedDevice&, const Recorded&, std::stop_token)>;

    struct Setup {
        std::filesystem::path volumes;          // the folder whose entries are mounted volumes
        bool followMounts = false;              // watch the desktop's mounts, not only the folder
        platform::DiskManager* disks = nullptr;  // the disk service; none or not running: the mount table
        List list;                              // the e-readers among the folder's entries
        std::shared_ptr<catalog::Executor> worker;  // where listing and handing on run
        std::function<void(const std::string& line)> print;  // the launch's output lines
        std::chrono::milliseconds settle{300};
    };

    // The folder the desktop mounts a user's removable volumes in: /media/<user>, or /run/media/<user> when only
    // that one exists.
    static std::filesystem::path systemVolumes(const std::string& user, const std::filesystem::path& root = "/");

    explicit DeviceMonitor(Setup setup, QObject* parent = nullptr);
    ~DeviceMonitor() override;

    // Installs the watches and runs a first pass; a second call changes nothing.
    void start(HandOn handOn);
    bool isStarted() const { return static_cast<bool>(handOn_); }
    void requestPass();
    bool isPassing() const { return passing_; }
    // The recognised devices of the last listing, by volume name.
    const std::vector<MountedDevice>& connected() const { return connected_; }
    // The catalog id of each device identity recorded during this run; entries are never removed.
    const std::map<std::string, std::int64_t>& ids() const { return ids_; }
    // The catalog ids of the connected devices that have one.
    std::set<std::int64_t> connectedDeviceIDs() const;
    // The first connected device whose identity has the catalog id `id`.
    std::optional<MountedDevice> mounted(std::int64_t id) const;
    // The connected devices once a pass has listed the volumes; before that a fresh listing, not kept. `done` runs
    // on the GUI thread.
    void findDevices(std::function<void(std::vector<MountedDevice>)> done);
    const std::filesystem::path& volumes() const { return setup_.volumes; }

    // How many devices the catalog remembers, as its counter last said.
    int remembered() const { return remembered_; }
    void setRemembered(int count);

    // Ejects the drive behind a volume through the disk service.
    std::expected<void, std::string> ejectVolume(const std::filesystem::path& root) const;
    // Stands in for an eject where none may happen: unmounts nothing, notes the volume's name in `ejected` and
    // prints "device_ejected\tdevice=<name>".
    void recordEject(const std::filesystem::path& root);
    const std::vector<std::string>& ejected() const { return ejected_; }

signals:
    void connectedChanged();
    void idsChanged();
    void rememberedChanged();
    void ejectedChanged();
    void passFinished();

private:
    void runPass();
    void listStep();
    void listed(std::vector<MountedDevice> devices);
    void finishPass();
    void setID(const std::string& identity, std::int64_t id);
    void watchFolder();
    void watchMountTable();
    static std::string keyOf(const MountedDevice& device);

    Setup setup_;
    HandOn handOn_;
    std::vector<MountedDevice> connected_;
    std::map<std::string, std::int64_t> ids_;
    int remembered_ = 0;
    std::vector<std::string> ejected_;
    std::set<std::string> handled_;
    bool hasLooked_ = false;
    bool passing_ = false;
    int pending_ = 0;  // passes asked for while one runs
    std::stop_source stop_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    QTimer settleTimer_;
    int inotify_ = -1;
    int mountTable_ = -1;
    QSocketNotifier* folderNotifier_ = nullptr;
    QSocketNotifier* mountNotifier_ = nullptr;
};

}  // namespace tomery::app
