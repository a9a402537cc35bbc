/*
 * Builds a lookup from file extension to MIME type out of the desktop's glob files. `load` reads
 * the folders in order, splits each line at its colons and passes usable globs to `add`, which
 * files them in one of two tables by case sensitivity. `typeOf` then asks both tables and weighs
 * their answers. Since the first entry survives a tie, the order of folders and lines is part of
 * the result.
 */
#include "LibraryFS/Engine/MimeGlobs.hpp"

#include "Metadata/TextTools.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>

namespace tomery::libraryfs {

namespace {

// Empty parts are kept, so positions stay fixed: "50::*.c" gives "50", "" and "*.c". The parts are
// views into `line` and last only as long as its text.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto colon = line.find(':');
        parts.push_back(line.substr(0, colon));
        if (colon == std::string_view::npos) return parts;
        line.remove_prefix(colon + 1);
    }
}

// Most important folder first, as `load` expects. Relative paths are skipped, and a relative
// XDG_DATA_HOME falls back to the one under HOME.
std::vector<std::filesystem::path> desktopDataFolders() {
    std::vector<std::filesystem::path> folders;
    if (const char* home = std::getenv("XDG_DATA_HOME"); home && *home == '/') {
        folders.emplace_back(home);
    } else if (const char* user = std::getenv("HOME"); user && *user) {
        folders.emplace_back(std::filesystem::path(user) / ".local" / "share");
    }
    std::string dirs = "/usr/local/share:/usr/share";
    if (const char* given = std::getenv("XDG_DATA_DIRS"); given && *given) dirs = given;
    for (const auto& dir : fields(dirs))
        if (!dir.empty() && dir.front() == '/') folders.emplace_back(std::string(dir));
    return folders;
}

}  // namespace

MimeGlobs MimeGlobs::load(const std::vector<std::filesystem::path>& dataFolders) {
    MimeGlobs globs;
    for (const auto& folder : dataFolders) {
        std::ifstream in(folder / "mime" / "globs2");
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line.front() == '#') continue;
            const auto parts = fields(line);
            if (parts.size() < 3) continue;
            int weight = 0;
            if (std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), weight).ec != std::errc()) continue;
            const auto glob = parts[2];
            // The length test asks for at least one character after "*.", so no empty extension is
            // stored.
            if (glob.size() < 3 || !glob.starts_with("*.")) continue;
            const auto extension = glob.substr(2);
            if (extension.find_first_of("*?[") != std::string_view::npos) continue;
            const bool caseSensitive = parts.size() > 3 && parts[3].find("cs") != std::string_view::npos;
            globs.add(std::string(extension), caseSensitive, weight, std::string(parts[1]));
        }
    }
    return globs;
}

const MimeGlobs& MimeGlobs::system() {
    // Built at the first call, which C++ makes thread-safe; later changes to the environment or
    // the files aren't seen.
    static const MimeGlobs globs = load(desktopDataFolders());
    return globs;
}

void MimeGlobs::add(std::string extension, bool caseSensitive, int weight, std::string type) {
    auto& table = caseSensitive ? exact_ : folded_;
    if (!caseSensitive) extension = metadata::text::toLower(extension);
    // `type` is copied here because the line below may still need it. Only a greater weight
    // replaces an entry, so the earlier one wins a tie.
    auto [at, inserted] = table.try_emplace(std::move(extension), Glob{weight, type});
    if (!inserted && weight > at->second.weight) at->second = Glob{weight, std::move(type)};
}

std::optional<std::string> MimeGlobs::typeOf(std::string_view extension) const {
    if (extension.empty()) return std::nullopt;
    const Glob* best = nullptr;
    if (auto exact = exact_.find(std::string(extension)); exact != exact_.end()) best = &exact->second;
    // The folded glob must be strictly heavier: with "C" case-sensitive and "c" folded, both at
    // 50, "C" gets the case-sensitive type and "c" the folded one.
    if (auto folded = folded_.find(metadata::text::toLower(extension)); folded != folded_.end())
        if (!best || folded->second.weight > best->weight) best = &folded->second;
    if (!best) return std::nullopt;
    return best->type;
}

}  // namespace tomery::libraryfs
