/*
 * Builds a uniquely named path under the temporary folder and creates it, returning the first
 * failure as an error code.
 */
#include "LibraryFS/Import/PrivateFolder.hpp"

#include "Metadata/TextTools.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace tomery::libraryfs {

namespace fs = std::filesystem;

std::expected<fs::path, std::error_code> makePrivateFolder(std::string_view prefix) {
    std::error_code ec;
    const auto base = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(ec);
    fs::create_directories(base, ec);
    if (ec) return std::unexpected(ec);
    const auto folder = base / (std::string(prefix) + metadata::text::randomUUID());
    // The mode is given at creation, so the folder is never open to others, and an existing name
    // fails with EEXIST.
    if (::mkdir(folder.c_str(), 0700) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    return folder;
}

}  // namespace tomery::libraryfs
