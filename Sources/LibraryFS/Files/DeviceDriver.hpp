#pragma once
// One kind of e-reader: whether a mounted volume is one, what to call it, where its books are and which books it
// holds. Drivers are small immutable values shared between threads; the Kindle's lives in Sources/Devices.
#include "LibraryFS/Files/DeviceFile.hpp"
#include "LibraryFS/Files/MountedDevice.hpp"

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

namespace tomery::libraryfs {

class DeviceDriver {
public:
    virtual ~DeviceDriver() = default;

    // Stored in every device the driver recognises, and how the driver is found again.
    virtual std::string kind() const = 0;
    virtual bool recognises(const std::filesystem::path& root) const = 0;
    virtual std::string model(const std::filesystem::path& root) const = 0;
    virtual std::filesystem::path booksFolder(const std::filesystem::path& root) const = 0;
    // The book files on the device in path order; a stop request ends the listing with the books found so far.
    // Never fails: what can't be read is left out or read from the file's name.
    virtual std::vector<DeviceFile> books(const MountedDevice& device, std::stop_token stop = {}) const = 0;
};

}  // namespace tomery::libraryfs
