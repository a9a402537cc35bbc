#pragma once
// The current user's standard folders: home, Documents and Downloads (the XDG user dirs), and the app's data
// directory.
#include <filesystem>

namespace tomery::catalog {

struct UserFolders {
    // $HOME, else the password database's home directory.
    static std::filesystem::path home();
    // XDG_DOCUMENTS_DIR / XDG_DOWNLOAD_DIR of "user-dirs.dirs" in $XDG_CONFIG_HOME (or ~/.config); when unset or
    // disabled, ~/Documents and ~/Downloads. Read afresh on every call.
    static std::filesystem::path documents();
    static std::filesystem::path downloads();
    // The data directory the app runs on: the one set with `setDataDirectory`, else $XDG_DATA_HOME/Tomery
    // (or ~/.local/share/Tomery).
    static std::filesystem::path dataDirectory();
    // Set once at start-up when the app is given a data directory of its own; an empty path clears it.
    static void setDataDirectory(const std::filesystem::path& path);
};

}  // namespace tomery::catalog
