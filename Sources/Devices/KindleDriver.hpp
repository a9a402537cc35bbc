#pragma once
// The Kindle as a USB mass-storage volume: a "documents" folder (the books folder) in a volume that is named with
// "kindle" in any letter case or holds "system/version.txt". Its books are the files with a Kindle extension below
// the books folder (not inside ".sdr" sidecar folders, not hidden, not "._" companions), titled from the MOBI
// header where there is one and from the file name otherwise; the reading progress comes from the book's sidecar
// folder (".yjf", then ".azw3f", then ".mbs" files, the first KRDS file deciding).
//
// Everything on the device is read with plain reads (an unplugged Kindle is a read error, never a signal), and at
// most the MOBI head of each book. An immutable value, shared between threads.
#include "LibraryFS/Files/DeviceDriver.hpp"
#include "Devices/KRDS.hpp"

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace tomery::devices {

class KindleDriver final : public libraryfs::DeviceDriver {
public:
    explicit KindleDriver(std::string kind = "kindle") : kind_(std::move(kind)) {}

    std::string kind() const override { return kind_; }
    bool recognises(const std::filesystem::path& root) const override;
    std::string model(const std::filesystem::path& root) const override;
    std::filesystem::path booksFolder(const std::filesystem::path& root) const override;
    std::vector<libraryfs::DeviceFile> books(const libraryfs::MountedDevice& device,
                                             std::stop_token stop = {}) const override;

    // The book files below a books folder, by full path in byte order.
    static std::vector<std::filesystem::path> bookFiles(const std::filesystem::path& booksFolder);
    // Title and author (several joined with " & ") of a book file.
    static std::pair<std::string, std::string> titleAndAuthor(const std::filesystem::path& file);
    // The title and author a file name (without its extension) gives: a store name ("The_Sea_B00ABCDEFG") loses
    // its suffix and underscores, and "title - author" splits at the last " - ".
    static std::pair<std::string, std::string> titleAndAuthorOfName(std::string_view fileStem);
    // The progress the book's sidecar folder holds; none when no file there is a KRDS file.
    static std::optional<KRDS::Progress> sidecarProgress(const std::filesystem::path& file);

private:
    std::string kind_;
};

}  // namespace tomery::devices
