#pragma once
// Copies books to e-readers and handles device connections. Not built yet beyond its collaborators.
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/BookStore.hpp"
#include "Catalog/Stores/DeviceStore.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "Catalog/Stores/PeopleStore.hpp"
#include "LibraryFS/Files/DeviceFinder.hpp"
#include "LibraryFS/Files/KindleCopier.hpp"
#include "LibraryFS/Files/MountedDevice.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tomery::catalog {
class ReadStateStore;
}

namespace tomery::libraryfs {

class DeviceSender {
public:
    // Unmounts and ejects a volume.
    using Eject = MountedDevice::Ejector;

    struct Parts {
        std::shared_ptr<catalog::BookStore> books;
        std::shared_ptr<catalog::JobStore> jobs;
        std::shared_ptr<catalog::SettingsStore> settings;
        std::shared_ptr<catalog::DeviceStore> devices;
        std::shared_ptr<catalog::PeopleStore> people;
        std::shared_ptr<catalog::ReadStateStore> readStates;
        DeviceFinder finder;
        std::shared_ptr<const KindleCopier> copier;  // none: books can't be copied
        Eject eject;
    };

    explicit DeviceSender(Parts parts) : parts_(std::move(parts)) {}
    const Parts& parts() const { return parts_; }

private:
    Parts parts_;
};

}  // namespace tomery::libraryfs
