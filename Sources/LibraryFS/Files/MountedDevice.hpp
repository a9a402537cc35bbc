#pragma once
// One recognised e-reader volume that is mounted now, as a device driver describes it. A plain value: the monitor
// makes it, the sender and the copier read it, and it may be passed between threads.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace tomery::libraryfs {

struct MountedDevice {
    // Unmounts a volume and ejects its disk; the failure's text when the system refused.
    using Ejector = std::function<std::expected<void, std::string>(const std::filesystem::path& volume)>;

    std::filesystem::path root;  // the volume's root folder, as the volumes-folder listing gave it
    std::string kind;            // the kind of the driver that recognised it
    std::string serial;          // the identity the catalog knows the device by again
    std::string model;
    std::filesystem::path booksFolder;

    // The last component of the root.
    std::string volumeName() const;
    // Whether anything exists at the books folder's path right now.
    bool isMounted() const;
    // The path to record for a file: relative to the root (both taken without "." and ".." components) when the
    // file lies under it, else the file's name alone.
    std::string relativePath(const std::filesystem::path& file) const;
    // Asks the ejector to unmount the volume; a refusal is dropped (the next volume listing tells whether the
    // device went away).
    void eject(const Ejector& ejector) const;

    bool operator==(const MountedDevice&) const = default;
};

}  // namespace tomery::libraryfs

template <>
struct std::hash<tomery::libraryfs::MountedDevice> {
    std::size_t operator()(const tomery::libraryfs::MountedDevice& device) const noexcept;
};
