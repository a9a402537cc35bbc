#pragma once
// Recognises the e-readers among the entries of a volumes folder: the first driver that recognises an entry
// handles it, and the identity function names it (an entry without an identity is left out). Every call lists the
// folder afresh; nothing is cached. A plain value, safe to share between threads as long as `identify` is.
#include "LibraryFS/Files/DeviceDriver.hpp"
#include "LibraryFS/Files/MountedDevice.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tomery::libraryfs {

struct DeviceFinder {
    // The identity of the volume at a root; none (or an empty text) when it has none.
    using Identify = std::function<std::optional<std::string>(const std::filesystem::path& root)>;

    std::vector<std::shared_ptr<const DeviceDriver>> drivers;
    Identify identify;

    // The devices among the folder's entries that aren't hidden, by name in plain byte order. A folder that can't
    // be listed has none.
    std::vector<MountedDevice> find(const std::filesystem::path& volumes) const;
    // The first driver of the device's kind.
    std::shared_ptr<const DeviceDriver> driver(const MountedDevice& device) const;

    // The identity of prepared volume folders: the text of ".tomery-serial" in the root, trimmed of white space and
    // line breaks; none when the file can't be read.
    static std::optional<std::string> fakeIdentity(const std::filesystem::path& root);
};

}  // namespace tomery::libraryfs
