/*
 * Answers questions about one mounted volume from its stored paths and mixes its five fields into
 * a hash. Names and recorded paths are worked out from the path text alone, without touching the
 * disk; only the mount check asks the file system, anew at each call.
 */
#include "LibraryFS/Files/MountedDevice.hpp"

#include "Catalog/Records/HashCombine.hpp"

#include <system_error>

namespace tomery::libraryfs {

namespace {

// The path without "." and ".." components and without a trailing separator (the root "/" stays).
std::string standardised(const std::filesystem::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

std::string MountedDevice::volumeName() const {
    return root.filename().string();
}

bool MountedDevice::isMounted() const {
    std::error_code error;
    // Looks at the path itself without following a link, so a dangling link still counts as
    // present. The error argument keeps a failed lookup from throwing.
    return std::filesystem::exists(std::filesystem::symlink_status(booksFolder, error));
}

std::string MountedDevice::relativePath(const std::filesystem::path& file) const {
    const std::string rootPath = standardised(root);
    const std::string filePath = standardised(file);
    const std::string prefix = rootPath + "/";
    // The slash ending the prefix keeps sibling names apart: with root "/media/reader",
    // "/media/reader/a/b.epub" gives "a/b.epub", while "/media/reader2/b.epub" gives just
    // "b.epub".
    if (filePath.size() > prefix.size() && filePath.compare(0, prefix.size(), prefix) == 0)
        return filePath.substr(prefix.size());
    return std::filesystem::path(filePath).filename().string();
}

void MountedDevice::eject(const Ejector& ejector) const {
    if (ejector) (void)ejector(root);
}

}  // namespace tomery::libraryfs

std::size_t std::hash<tomery::libraryfs::MountedDevice>::operator()(
    const tomery::libraryfs::MountedDevice& device) const noexcept {
    return tomery::catalog::detail::HashCombine()
        .add(device.root.string())
        .add(device.kind)
        .add(device.serial)
        .add(device.model)
        .add(device.booksFolder.string())
        .value();
}
