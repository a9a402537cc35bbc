/*
 * Turns the entries of a volumes folder into device records. The first driver that recognises an
 * entry supplies its kind, model and books folder, while the identify function supplies the
 * serial. The record carries the driver's kind, by which the driver can be looked up again.
 */
#include "LibraryFS/Files/DeviceFinder.hpp"

#include "Metadata/FileBytes.hpp"
#include "Metadata/TextTools.hpp"

#include <algorithm>
#include <system_error>

namespace tomery::libraryfs {

namespace {

// A serial file is a few bytes; anything longer is not one.
constexpr std::size_t serialFileLimit = 4096;

}  // namespace

std::vector<MountedDevice> DeviceFinder::find(const std::filesystem::path& volumes) const {
    std::vector<std::filesystem::path> entries;
    std::error_code error;
    // With the error code nothing is thrown here for an unreadable folder: the loop ends and the
    // entries found so far count.
    for (std::filesystem::directory_iterator it(volumes, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.empty() && name.front() != '.') entries.push_back(it->path());
    }
    // Directory iteration has no fixed order; sorting by name keeps the devices in a stable one.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.filename().string() < b.filename().string();
    });

    std::vector<MountedDevice> devices;
    for (const auto& entry : entries) {
        // When several drivers recognise a volume, their order in the list decides.
        const auto handler = std::find_if(drivers.begin(), drivers.end(),
                                          [&](const auto& driver) { return driver && driver->recognises(entry); });
        if (handler == drivers.end()) continue;
        const auto serial = identify ? identify(entry) : std::nullopt;
        // A recognised volume without a serial is left out.
        if (!serial || serial->empty()) continue;
        const auto& driver = **handler;
        devices.push_back({entry, driver.kind(), *serial, driver.model(entry), driver.booksFolder(entry)});
    }
    return devices;
}

std::shared_ptr<const DeviceDriver> DeviceFinder::driver(const MountedDevice& device) const {
    for (const auto& driver : drivers)
        if (driver && driver->kind() == device.kind) return driver;
    return nullptr;
}

std::optional<std::string> DeviceFinder::fakeIdentity(const std::filesystem::path& root) {
    const auto bytes = metadata::FileBytes::whole(root / ".tomery-serial", serialFileLimit);
    if (!bytes) return std::nullopt;
    return std::string(metadata::text::trim(metadata::text::decodeUTF8(*bytes)));
}

}  // namespace tomery::libraryfs
