#pragma once
// The library folder layout: a naming pattern turns a book's details into folder names and a file name.
#include "Catalog/Settings/LibrarySettings.hpp"
#include "LibraryFS/Files/BookPlace.hpp"
#include "Metadata/BookMetadata.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::libraryfs {

// A plain value; pure functions only (nothing here touches a file or the catalog). Every name it gives is one
// clean path component: never empty, ".", ".." or holding a "/", so a place never leaves its root.
struct FolderStructure {
    struct Preset {
        std::string_view label;
        std::string_view pattern;
    };

    // Filled in this order.
    static constexpr std::array<std::string_view, 6> tokens = {"author", "series", "index",
                                                               "title",  "year",   "language"};
    static constexpr std::array<Preset, 4> presets = {{
        {"Author / Series / Title", "{author}/{series}/{index} - {title}"},
        {"Author / Title", "{author}/{title}"},
        {"Series / Title", "{series}/{index} - {title}"},
        {"Title", "{title}"},
    }};
    // The most bytes a cleaned name keeps before any character limit applies.
    static constexpr std::size_t maxNameBytes = 200;

    std::string pattern{catalog::LibrarySettings::defaultFolderStructure};  // folder levels separated by "/"
    bool plainLetters = false;  // fold every name to plain ASCII
    std::int64_t limit = 0;     // most characters a name keeps; 0: no limit

    FolderStructure() = default;
    FolderStructure(std::string pattern, bool plainLetters, std::int64_t limit)
        : pattern(std::move(pattern)), plainLetters(plainLetters), limit(limit) {}
    // The applied "folderStructure", "asciiFileNames" and "fileNameLimit" settings.
    explicit FolderStructure(const catalog::LibrarySettings& settings);

    // The cleaned folder names, outermost first; a level left with nothing is dropped.
    std::vector<std::string> folderNames(const metadata::BookMetadata& book) const;
    // The file's base name: the cleaned title, else "Untitled".
    std::string fileTitle(const metadata::BookMetadata& book) const;
    // The root with every folder name appended, and the base name.
    BookPlace place(const metadata::BookMetadata& book, const std::filesystem::path& root) const;

    // A token's value for a book ("" for an unknown token).
    static std::string tokenValue(std::string_view token, const metadata::BookMetadata& book);
    // A series index as text: "03", "12", "105", "02.5"; empty for a number that isn't finite or too large.
    static std::string indexText(double index);
    // One cleaned folder or file name; nothing when no character is left.
    static std::optional<std::string> safeName(std::string_view name, bool plainLetters, std::int64_t limit);
    // The name folded to plain ASCII (to Latin, then Latin-ASCII, then "_" for each scalar still outside ASCII).
    static std::string plainASCII(std::string_view name);
    // The name cut to `limit` user-perceived characters, at a word when that keeps at least half.
    static std::string shortened(std::string_view name, std::int64_t limit);

    bool operator==(const FolderStructure&) const = default;
};

}  // namespace tomery::libraryfs

template <>
struct std::hash<tomery::libraryfs::FolderStructure> {
    std::size_t operator()(const tomery::libraryfs::FolderStructure& s) const noexcept {
        std::size_t h = std::hash<std::string>{}(s.pattern);
        h ^= std::hash<bool>{}(s.plainLetters) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h ^= std::hash<std::int64_t>{}(s.limit) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
};
