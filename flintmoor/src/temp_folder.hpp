#pragma once
// Private temporary folders: made in the temporary directory (TMPDIR), readable by the owner only, removed
// with everything in them when their owner lets go of them, and by a signal handler when SIGTERM, SIGINT
// or SIGHUP ends the program first.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace flintmoor {

// A folder removed with its contents when this is destroyed.
class TempFolder {
public:
    TempFolder() = default;
    // Owns `path` (and has it removed on a terminating signal).
    explicit TempFolder(std::filesystem::path path);
    ~TempFolder();
    TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TempFolder& operator=(TempFolder&& other) noexcept;
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool empty() const { return path_.empty(); }
    // Removes the folder now; the error text of a failed removal.
    std::optional<std::string> remove();
    // Stops owning the folder; the caller removes it.
    std::filesystem::path release();

private:
    std::filesystem::path path_;
};

// A new folder "flintmoor-<kind>-XXXXXX" in the temporary directory.
std::expected<TempFolder, std::string> make_temp_folder(std::string_view kind);

namespace temp_folders {
// Has `folder` removed when a terminating signal ends the program (up to 16 folders at once).
void track(const std::filesystem::path& folder);
void untrack(const std::filesystem::path& folder);
}  // namespace temp_folders

}  // namespace flintmoor
