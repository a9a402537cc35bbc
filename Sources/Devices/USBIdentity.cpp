/*
 * Finds a volume's identity by going from its root folder to a device number, from there to a
 * block device, and then through the candidates in order, where a blank value counts as missing
 * and lets the next one be tried.
 */
#include "Devices/USBIdentity.hpp"

#include "Metadata/TextTools.hpp"

#include <sys/stat.h>

namespace tomery::devices {

namespace {

std::optional<std::string> nonEmpty(std::string_view value) {
    const auto trimmed = metadata::text::trim(value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> property(const UdevLookup::BlockDevice& device, const std::string& name) {
    const auto found = device.properties.find(name);
    if (found == device.properties.end()) return std::nullopt;
    return nonEmpty(found->second);
}

}  // namespace

std::optional<std::string> USBIdentity::serial(const std::filesystem::path& root, const UdevLookup& udev) {
    struct stat info {};
    if (::stat(root.c_str(), &info) != 0) return std::nullopt;
    // The number belongs to the file system the path lies on, so any folder inside a volume gives
    // that volume's identity.
    const auto device = udev.blockDevice(info.st_dev);
    if (!device) return std::nullopt;
    if (device->usbSerial)
        if (auto serial = nonEmpty(*device->usbSerial)) return serial;
    // An absent ID_BUS compares unequal, so the serial of a disk not marked as USB isn't used.
    if (property(*device, "ID_BUS") == "usb")
        if (auto serial = property(*device, "ID_SERIAL_SHORT")) return serial;
    // The prefix keeps a UUID from being mistaken for an equal serial number.
    if (auto uuid = property(*device, "ID_FS_UUID")) return "volume:" + *uuid;
    return std::nullopt;
}

std::function<std::optional<std::string>(const std::filesystem::path&)> USBIdentity::function(
    std::shared_ptr<const UdevLookup> udev) {
    // The closure shares ownership, keeping the lookup alive as long as the function.
    return [udev = std::move(udev)](const std::filesystem::path& root) -> std::optional<std::string> {
        if (!udev) return std::nullopt;
        return serial(root, *udev);
    };
}

}  // namespace tomery::devices
