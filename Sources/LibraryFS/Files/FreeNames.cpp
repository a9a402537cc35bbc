#include "LibraryFS/Files/FreeNames.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <dirent.h>
#include <sys/stat.h>

namespace tomery::libraryfs {

namespace fs = std::filesystem;

std::string nameKey(std::string_view path) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(path.data(), int32_t(path.size())));
    if (const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status); U_SUCCESS(status)) {
        icu::UnicodeString composed = nfc->normalize(text, status);
        if (U_SUCCESS(status)) text = composed;
    }
    text.foldCase();
    std::string key;
    text.toUTF8String(key);
    return key;
}

namespace {

// Whether the folder of `candidate` holds an entry, other than one of `ownPaths`, whose name differs from the
// candidate's name only in letter case (or equals it).
bool caseTwinExists(const fs::path& candidate, const std::unordered_set<std::string>& ownPaths) {
    const fs::path folder = candidate.parent_path();
    DIR* listing = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!listing) return false;
    const std::string wanted = nameKey(candidate.filename().string());
    bool found = false;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (nameKey(name) != wanted) continue;
        if (ownPaths.contains((folder / name).string())) continue;
        found = true;
        break;
    }
    ::closedir(listing);
    return found;
}

}  // namespace

bool isFreeName(const std::vector<std::string>& candidates, const std::unordered_set<std::string>& ownPaths,
                const std::unordered_set<std::string>& claimedKeys) {
    for (const auto& candidate : candidates) {
        if (ownPaths.contains(candidate)) continue;
        if (claimedKeys.contains(nameKey(candidate))) return false;
        struct stat info {};
        // Any other failure to look (a folder that can't be searched, a name too long) is left to the move,
        // which then fails; counting it as taken would make a search for a free number endless.
        if (::lstat(candidate.c_str(), &info) == 0) return false;
        if (caseTwinExists(fs::path(candidate), ownPaths)) return false;
    }
    return true;
}

void claimNames(const std::vector<std::string>& candidates, std::unordered_set<std::string>& claimedKeys) {
    for (const auto& candidate : candidates) claimedKeys.insert(nameKey(candidate));
}

}  // namespace tomery::libraryfs
