#pragma once
// Copies books to e-readers and handles device connections. Not built yet beyond its collaborators.
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/BookStore.hpp"
#include "Catalog/Stores/DeviceStore.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "Catalog/Stores/PeopleStore.hpp"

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

// The device drivers and the identity test, given by the app.
struct DeviceFinder {};

// Converts and copies books onto a Kindle with the converter program.
class KindleCopier {
public:
    explicit KindleCopier(std::optional<std::filesystem::path> converter) : converter_(std::move(converter)) {}
    const std::optional<std::filesystem::path>& converter() const { return converter_; }

    // The converter installed beside the running program ("libexec/tomery/flintmoor" under the install prefix,
    // or "flintmoor" in the same folder); none when it is missing.
    static std::optional<std::filesystem::path> installedConverter();

private:
    std::optional<std::filesystem::path> converter_;
};

class DeviceSender {
public:
    // Unmounts and ejects a volume.
    using Eject = std::function<std::expected<void, std::string>(const std::filesystem::path& volume)>;

    struct Parts {
        std::shared_ptr<catalog::BookStore> books;
        std::shared_ptr<catalog::JobStore> jobs;
        std::shared_ptr<catalog::SettingsStore> settings;
        std::shared_ptr<catalog::DeviceStore> devices;
        std::shared_ptr<catalog::PeopleStore> people;
        std::shared_ptr<catalog::ReadStateStore> readStates;
        DeviceFinder finder;
        std::shared_ptr<KindleCopier> copier;
        Eject eject;
    };

    explicit DeviceSender(Parts parts) : parts_(std::move(parts)) {}
    const Parts& parts() const { return parts_; }

private:
    Parts parts_;
};

}  // namespace tomery::libraryfs
