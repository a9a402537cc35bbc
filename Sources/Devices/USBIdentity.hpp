#pragma once
// The identity of a mounted volume, the same every time the same device is plugged in: the serial number of the USB
// device behind the volume's block device (its "serial" attribute, else ID_SERIAL_SHORT when ID_BUS is "usb"),
// trimmed; else "volume:" and the file system's UUID; else none (FUSE, network and tmpfs volumes have neither).
#include "Devices/UdevLookup.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tomery::devices {

struct USBIdentity {
    USBIdentity() = delete;

    static std::optional<std::string> serial(const std::filesystem::path& root, const UdevLookup& udev);
    // An identity function for a device finder; the lookup is shared by every call.
    static std::function<std::optional<std::string>(const std::filesystem::path&)> function(
        std::shared_ptr<const UdevLookup> udev);
};

}  // namespace tomery::devices
