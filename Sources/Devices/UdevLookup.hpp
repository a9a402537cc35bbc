#pragma once
// What the identity of a volume needs from udev: for the block device a file system lives on, its properties and
// the serial number of the USB device it hangs off. Implemented over libudev in Sources/Platform; faked in tests.
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace tomery::devices {

class UdevLookup {
public:
    struct BlockDevice {
        // The "serial" attribute of the nearest parent that is a USB device ("usb"/"usb_device"); none without one.
        std::optional<std::string> usbSerial;
        // The block device's udev properties (ID_BUS, ID_SERIAL_SHORT, ID_FS_UUID, ...).
        std::map<std::string, std::string> properties;
    };

    virtual ~UdevLookup() = default;
    // The block device with that device number; none when there is no such block device (a FUSE, network or
    // tmpfs file system has none).
    virtual std::optional<BlockDevice> blockDevice(dev_t number) const = 0;
};

}  // namespace tomery::devices
