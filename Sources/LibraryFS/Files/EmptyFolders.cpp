#include "LibraryFS/Files/EmptyFolders.hpp"

#include <dirent.h>
#include <string_view>
#include <unistd.h>

namespace tomery::libraryfs {

namespace fs = std::filesystem;

namespace {

// The path with "." and ".." resolved and no trailing separator ("/" stays "/").
fs::path standardized(const fs::path& path) {
    fs::path normal = fs::absolute(path).lexically_normal();
    std::string text = normal.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

// The path with links resolved as far as the folders exist.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path real = fs::weakly_canonical(path, error);
    return error ? standardized(path) : standardized(real);
}

// Whether `folder` is `stop` or lies above it.
bool isAtOrAbove(const fs::path& folder, const fs::path& stop) {
    const std::string f = folder.string();
    const std::string s = stop.string();
    if (f == s || f == "/") return true;
    return s.size() > f.size() && s.compare(0, f.size(), f) == 0 && s[f.size()] == '/';
}

enum class Contents { onlyJunk, other, unreadable };

// Whether the folder holds nothing but ".DS_Store" (exact name), hidden entries included.
Contents contents(const fs::path& folder) {
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return Contents::unreadable;
    Contents answer = Contents::onlyJunk;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (name != ".DS_Store") {
            answer = Contents::other;
            break;
        }
    }
    ::closedir(listing);
    return answer;
}

}  // namespace

void removeEmptyFolders(const fs::path& start, const std::vector<fs::path>& stops) {
    std::vector<fs::path> lexicalStops;
    std::vector<fs::path> realStops;
    for (const auto& stop : stops) {
        lexicalStops.push_back(standardized(stop));
        realStops.push_back(resolved(stop));
    }
    fs::path folder = standardized(start);
    for (;;) {
        if (folder.string() == "/" || folder.empty()) return;
        const fs::path real = resolved(folder);
        for (std::size_t i = 0; i < lexicalStops.size(); ++i)
            if (isAtOrAbove(folder, lexicalStops[i]) || isAtOrAbove(real, realStops[i])) return;
        if (contents(folder) != Contents::onlyJunk) return;
        // Only the junk file goes; a folder that filled up meanwhile refuses rmdir and ends the walk.
        ::unlink((folder / ".DS_Store").c_str());
        if (::rmdir(folder.c_str()) != 0) return;
        folder = folder.parent_path();
    }
}

}  // namespace tomery::libraryfs
