#pragma once
// A folder of the user's temporary folder ($TMPDIR, else /tmp) that only the user can enter: the prefix and a fresh
// UUID. Whoever makes one removes it.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace tomery::libraryfs {

std::expected<std::filesystem::path, std::error_code> makePrivateFolder(std::string_view prefix);

}  // namespace tomery::libraryfs
