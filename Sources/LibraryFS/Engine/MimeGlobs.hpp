#pragma once
// File types by extension, from the shared-mime-info glob files ("<data dir>/mime/globs2": lines of
// "weight:type:glob[:flags]"). Only simple "*.ext" globs count; the heaviest glob wins, and at equal weight the
// earlier data folder, then the earlier line. A glob flagged "cs" matches its exact case only.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::libraryfs {

class MimeGlobs {
public:
    // The glob files of these data folders, most important first; a missing file adds nothing.
    static MimeGlobs load(const std::vector<std::filesystem::path>& dataFolders);
    // The desktop's: $XDG_DATA_HOME (~/.local/share), then $XDG_DATA_DIRS (/usr/local/share:/usr/share); read once.
    static const MimeGlobs& system();

    // The type of a file-name extension (without the dot), none when no glob names it.
    std::optional<std::string> typeOf(std::string_view extension) const;

private:
    struct Glob {
        int weight = 0;
        std::string type;
    };
    void add(std::string extension, bool caseSensitive, int weight, std::string type);

    std::map<std::string, Glob> folded_;  // by the lower-cased extension
    std::map<std::string, Glob> exact_;   // "cs" globs, by the extension as written
};

}  // namespace tomery::libraryfs
