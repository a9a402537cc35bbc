#pragma once
// The disk service of the desktop: UDisks2 ("org.freedesktop.UDisks2") on the system bus. Every InterfacesAdded
// and InterfacesRemoved of its object manager, and every change of a filesystem's MountPoints, is one `changed`.
// Lives on the GUI thread; `ejectVolume` makes blocking calls and may run on a worker.
#include "Platform/DiskManager.hpp"

#include <QDBusConnection>
#include <QDBusMessage>

namespace tomery::platform {

class UDisks2Disks : public DiskManager {
    Q_OBJECT
public:
    static constexpr const char* service = "org.freedesktop.UDisks2";
    static constexpr const char* managerPath = "/org/freedesktop/UDisks2";

    explicit UDisks2Disks(QDBusConnection bus = QDBusConnection::systemBus(), QObject* parent = nullptr);

    bool isAvailable() const override { return available_; }
    std::expected<void, std::string> ejectVolume(const std::filesystem::path& mountPoint) override;

private slots:
    void onInterfacesChanged(const QDBusMessage& message);
    void onPropertiesChanged(const QDBusMessage& message);

private:
    QDBusConnection bus_;
    bool available_ = false;
};

}  // namespace tomery::platform
