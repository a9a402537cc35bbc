/*
 * Reports disk changes from UDisks2 as `changed` and ejects the whole drive behind a mount point.
 * The constructor decides once whether the service can be used, and only then subscribes to its
 * signals; an eject is refused when it can't. An eject works from a single snapshot of the
 * service's objects: it finds the drive by its mount point, unmounts what is mounted from it, then
 * powers it off or ejects it. The D-Bus types must be registered before that snapshot can be
 * decoded, which the constructor sees to.
 */
#include "Platform/UDisks2Disks.hpp"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QMap>
#include <QVariantMap>

#include <vector>

namespace tomery::platform {

namespace {

using InterfaceMap = QMap<QString, QVariantMap>;
using ManagedObjects = QMap<QDBusObjectPath, InterfaceMap>;

constexpr const char* blockInterface = "org.freedesktop.UDisks2.Block";
constexpr const char* filesystemInterface = "org.freedesktop.UDisks2.Filesystem";
constexpr const char* driveInterface = "org.freedesktop.UDisks2.Drive";
// In milliseconds and for each call by itself: ejecting a drive with three mounted filesystems
// makes five calls, so it can wait five times this long.
constexpr int callTimeout = 60'000;  // powering a drive off can take a while

// The initialiser of a static local runs once per process, even when two threads get here
// together. Qt can't unpack the nested maps of a GetManagedObjects reply into types it hasn't
// registered.
void registerTypes() {
    static const bool registered = [] {
        qDBusRegisterMetaType<InterfaceMap>();
        qDBusRegisterMetaType<ManagedObjects>();
        qDBusRegisterMetaType<QList<QByteArray>>();
        return true;
    }();
    (void)registered;
}

// A property as the object manager handed it: plain, or still marshalled when its type wasn't known.
template <class T>
T propertyValue(const QVariant& value) {
    if (value.canConvert<QDBusArgument>()) return qdbus_cast<T>(value.value<QDBusArgument>());
    // An absent property is an invalid QVariant and gives a default T here: an empty list or an
    // empty object path.
    return value.value<T>();
}

// Mount points come as NUL-terminated byte strings.
std::vector<std::string> mountPointsOf(const InterfaceMap& interfaces) {
    std::vector<std::string> points;
    const auto filesystem = interfaces.find(filesystemInterface);
    if (filesystem == interfaces.end()) return points;
    for (QByteArray bytes : propertyValue<QList<QByteArray>>(filesystem->value("MountPoints"))) {
        // "/media/usb" arrives as 11 bytes and must become 10: std::string counts a trailing NUL,
        // so the comparison with the asked mount point would fail.
        if (bytes.endsWith('\0')) bytes.chop(1);
        points.emplace_back(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }
    return points;
}

// UDisks2 writes "/" for a block device that has no drive. That and an object that is no block
// device both give an empty string, so callers need only one test.
QString driveOf(const InterfaceMap& interfaces) {
    const auto block = interfaces.find(blockInterface);
    if (block == interfaces.end()) return {};
    const auto drive = propertyValue<QDBusObjectPath>(block->value("Drive")).path();
    return drive == "/" ? QString() : drive;
}

// Empty means success. A call that times out also comes back as an error message, so it is caught
// here too.
std::string failureOf(const QDBusMessage& reply) {
    return reply.type() == QDBusMessage::ErrorMessage ? reply.errorMessage().toStdString() : std::string();
}

}  // namespace

UDisks2Disks::UDisks2Disks(QDBusConnection bus, QObject* parent) : DiskManager(parent), bus_(std::move(bus)) {
    registerTypes();
    if (!bus_.isConnected()) return;
    const auto* names = bus_.interface();
    // A service that isn't running but can be started by the bus counts as available, since the
    // first call to it starts it.
    available_ = names && (names->isServiceRegistered(service).value() ||
                           names->activatableServiceNames().value().contains(service));
    if (!available_) return;
    bus_.connect(service, managerPath, "org.freedesktop.DBus.ObjectManager", "InterfacesAdded", this,
                 SLOT(onInterfacesChanged(QDBusMessage)));
    bus_.connect(service, managerPath, "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved", this,
                 SLOT(onInterfacesChanged(QDBusMessage)));
    // The empty path matches every object, as each filesystem has its own; the argument match
    // keeps only signals whose first argument names the filesystem interface.
    bus_.connect(service, QString(), "org.freedesktop.DBus.Properties", "PropertiesChanged",
                 QStringList{filesystemInterface}, QString(), this, SLOT(onPropertiesChanged(QDBusMessage)));
}

void UDisks2Disks::onInterfacesChanged(const QDBusMessage&) { emit changed(); }

// The signal carries the interface, the changed properties with their values, and the names of
// properties that changed without a value. MountPoints may be in either of the last two.
void UDisks2Disks::onPropertiesChanged(const QDBusMessage& message) {
    const auto arguments = message.arguments();
    if (arguments.size() < 3 || arguments[0].toString() != filesystemInterface) return;
    const auto changedProperties = qdbus_cast<QVariantMap>(arguments[1]);
    const auto invalidated = qdbus_cast<QStringList>(arguments[2]);
    if (changedProperties.contains("MountPoints") || invalidated.contains("MountPoints")) emit changed();
}

std::expected<void, std::string> UDisks2Disks::ejectVolume(const std::filesystem::path& mountPoint) {
    if (!available_) return std::unexpected(std::string("The disk service isn’t running."));
    auto call = QDBusMessage::createMethodCall(service, managerPath, "org.freedesktop.DBus.ObjectManager",
                                               "GetManagedObjects");
    const QDBusReply<ManagedObjects> reply = bus_.call(call, QDBus::Block, callTimeout);
    if (!reply.isValid()) return std::unexpected(reply.error().message().toStdString());
    const ManagedObjects objects = reply.value();

    QString drive;
    // The paths are compared as text, so "/media/usb/" doesn't find "/media/usb". The search stops
    // at the first match that has a drive.
    for (auto it = objects.begin(); it != objects.end() && drive.isEmpty(); ++it)
        for (const auto& point : mountPointsOf(it.value()))
            if (point == mountPoint.string()) drive = driveOf(it.value());
    if (drive.isEmpty()) return std::unexpected("No drive holds " + mountPoint.string() + ".");

    // Every mounted filesystem of the drive first: a drive is only powered off with nothing of it in use.
    for (auto it = objects.begin(); it != objects.end(); ++it) {
        // With two partitions on the drive and one of them mounted, only the mounted one is asked
        // to unmount.
        if (driveOf(it.value()) != drive || mountPointsOf(it.value()).empty()) continue;
        auto unmount = QDBusMessage::createMethodCall(service, it.key().path(), filesystemInterface, "Unmount");
        unmount << QVariantMap();
        // The first failure ends the eject before the drive is touched; filesystems unmounted
        // until then stay unmounted.
        if (auto failure = failureOf(bus_.call(unmount, QDBus::Block, callTimeout)); !failure.empty())
            return std::unexpected(failure);
    }
    // Still the snapshot from before the unmounts. A drive object missing from it gives empty
    // maps, so CanPowerOff reads as false and Eject is called.
    const auto driveObject = objects.value(QDBusObjectPath(drive));
    const bool canPowerOff = driveObject.value(driveInterface).value("CanPowerOff").toBool();
    auto last = QDBusMessage::createMethodCall(service, drive, driveInterface, canPowerOff ? "PowerOff" : "Eject");
    last << QVariantMap();
    if (auto failure = failureOf(bus_.call(last, QDBus::Block, callTimeout)); !failure.empty())
        return std::unexpected(failure);
    return {};
}

}  // namespace tomery::platform
