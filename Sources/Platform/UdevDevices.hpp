#pragma once
// The udev lookup of volume identities over libudev: a block device by its number, its properties and the serial
// number of the USB device above it. Each lookup opens its own udev context, so calls may come from any thread.
#include "Devices/UdevLookup.hpp"

namespace tomery::platform {

class UdevDevices final : public devices::UdevLookup {
public:
    std::optional<BlockDevice> blockDevice(dev_t number) const override;
};

}  // namespace tomery::platform
