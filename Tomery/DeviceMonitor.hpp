#pragma once
// Notices e-readers as their volumes come and go and hands each new one on (to the device sender, which records it,
// reads its books and copies what waits for it).
//
// A pass lists the volumes folder on a worker and applies the listing here: `connected` follows it, and the first
// device in name order not yet handled is handed on (on the worker), then the folder is listed afresh, until every
// listed device is handled. Passes never overlap: one asked for while another runs follows it, once however often
// it was asked. A device leaves the handled set when a listing no longer has it, so plugging it in again hands it
// on again; one this launch ejected stays handled (and out of `connected`) while it is still listed.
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
#include <memory>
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
    using HandOn = std::function<void(const MountedDevice&, std::stop_token)>;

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
    // The recognised devices of the last listing, by name; ejected ones left out.
    const std::vector<MountedDevice>& connected() const { return connected_; }
    const std::filesystem::path& volumes() const { return setup_.volumes; }

    // Ejects the drive behind a volume through the disk service.
    std::expected<void, std::string> ejectVolume(const std::filesystem::path& root) const;
    // This launch ejected the volume at `root`: prints "device_ejected\tdevice=<name>" and keeps it handled.
    void recordEject(const std::filesystem::path& root);

signals:
    void connectedChanged();
    void passFinished();

private:
    void runPass();
    void listStep();
    void listed(std::vector<MountedDevice> devices);
    void finishPass();
    void watchFolder();
    void watchMountTable();
    static std::string keyOf(const MountedDevice& device);

    Setup setup_;
    HandOn handOn_;
    std::vector<MountedDevice> connected_;
    std::set<std::string> handled_;
    std::set<std::filesystem::path> ejected_;
    bool passing_ = false;
    bool pending_ = false;
    std::stop_source stop_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    QTimer settleTimer_;
    int inotify_ = -1;
    int mountTable_ = -1;
    QSocketNotifier* folderNotifier_ = nullptr;
    QSocketNotifier* mountNotifier_ = nullptr;
};

}  // namespace tomery::app
