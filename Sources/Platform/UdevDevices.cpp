/*
 * Looks a block device up by number in libudev and copies out its properties and USB serial, so
 * the answer outlives the udev objects it came from.
 */
#include "Platform/UdevDevices.hpp"

#include <libudev.h>

#include <memory>

namespace tomery::platform {

namespace {

// Lets unique_ptr drop one libudev reference on every way out of the lookup.
struct UdevFree {
    void operator()(udev* context) const { udev_unref(context); }
    void operator()(udev_device* device) const { udev_device_unref(device); }
};

}  // namespace

std::optional<devices::UdevLookup::BlockDevice> UdevDevices::blockDevice(dev_t number) const {
    std::unique_ptr<udev, UdevFree> context(udev_new());
    if (!context) return std::nullopt;
    // The 'b' matters: a character device can have the same number. The device is declared after
    // the context, so it is released first.
    std::unique_ptr<udev_device, UdevFree> device(udev_device_new_from_devnum(context.get(), 'b', number));
    if (!device) return std::nullopt;

    BlockDevice found;
    for (auto* entry = udev_device_get_properties_list_entry(device.get()); entry != nullptr;
         entry = udev_list_entry_get_next(entry)) {
        const char* name = udev_list_entry_get_name(entry);
        const char* value = udev_list_entry_get_value(entry);
        // A property without a value is kept with an empty one.
        if (name != nullptr) found.properties.emplace(name, value != nullptr ? value : "");
    }
    // The parent is owned by the device it was found from.
    if (auto* usb = udev_device_get_parent_with_subsystem_devtype(device.get(), "usb", "usb_device"))
        if (const char* serial = udev_device_get_sysattr_value(usb, "serial")) found.usbSerial = serial;
    return found;
}

}  // namespace tomery::platform
