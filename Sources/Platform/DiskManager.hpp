#pragma once
// The system's disk service as the device monitor needs it: a signal whenever what is mounted may have changed, and
// ejecting the drive behind a mounted volume. `UDisks2Disks` is the desktop's; tests use their own.
#include <QObject>

#include <expected>
#include <filesystem>
#include <string>

namespace tomery::platform {

class DiskManager : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~DiskManager() override = default;

    // Whether the service answers; without it the monitor watches the mount table itself.
    virtual bool isAvailable() const = 0;
    // Unmounts every mounted filesystem of the drive that holds `mountPoint`, then powers the drive off (or ejects
    // its medium when it can't be powered off). The service's refusal as text. Callable from any thread.
    virtual std::expected<void, std::string> ejectVolume(const std::filesystem::path& mountPoint) = 0;

signals:
    // A disk, filesystem or mount point came or went.
    void changed();
};

}  // namespace tomery::platform
