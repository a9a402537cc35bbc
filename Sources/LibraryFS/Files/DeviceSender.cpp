#include "LibraryFS/Files/DeviceSender.hpp"

#include <system_error>

namespace tomery::libraryfs {

std::optional<std::filesystem::path> KindleCopier::installedConverter() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    const auto folder = self.parent_path();
    for (const auto& candidate : {folder.parent_path() / "libexec" / "tomery" / "flintmoor", folder / "flintmoor"})
        if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    return std::nullopt;
}

}  // namespace tomery::libraryfs
