#pragma once
// The tool "add_books": book files, folders of them and Calibre libraries, by absolute path, through the library's
// one import entry, as File › Add Books… does. A preview only sums up the Calibre libraries among the paths; an
// add starts the import on a background task and answers at once.
#include "Assistant/AssistantServices.hpp"
#include "Assistant/Tool.hpp"
#include "Assistant/ToolFailure.hpp"

#include <expected>
#include <filesystem>
#include <string_view>

namespace tomery::assistant {

Tool addBooksTool(const AssistantServices& services);

// The path an argument names: a leading "~" is $HOME; it must then be absolute and something must be there (a
// symbolic link counts by its target). The refusals quote the argument as written.
std::expected<std::filesystem::path, ToolFailure> fileURLForPath(std::string_view path);

}  // namespace tomery::assistant
