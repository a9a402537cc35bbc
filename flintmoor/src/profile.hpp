#pragma once
// A book opened once from its OPF file, with its content profile.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "epub/opf.hpp"

namespace flintmoor::profile {

// Reflowable book, fixed-layout book or dictionary (stored as 0, 1, 2).
using ContentProfile = opf::BookKind;

// Derived data the later stages keep per book; empty when the book is opened.
struct BookCaches {
    std::unordered_map<std::string, std::string> texts;
    std::unordered_map<std::string, std::string> stylesheets;
    std::unordered_map<std::string, std::string> images;
    std::unordered_map<std::string, std::string> anchors;
    std::unordered_map<std::string, std::string> fonts;
};

// Owned by the caller; releasing it removes the extraction folder when one is set.
struct OpenedBook {
    std::filesystem::path base_dir;  // folder of the OPF
    std::filesystem::path opf_path;  // as given to open_book
    opf::Package package;            // package.kind holds the content profile too
    std::optional<std::filesystem::path> extraction_folder;
    BookCaches caches;
    ContentProfile content_profile = ContentProfile::Reflowable;

    OpenedBook() = default;
    OpenedBook(OpenedBook&& other) noexcept;
    OpenedBook& operator=(OpenedBook&& other) noexcept;
    OpenedBook(const OpenedBook&) = delete;
    OpenedBook& operator=(const OpenedBook&) = delete;
    ~OpenedBook();
};

// Loads the package from an OPF file (never an .epub) and detects its profile. The error is the
// package loader's. `root_dir` (when given) is the folder that hrefs may reach, such as the unpacked
// archive holding the OPF.
std::expected<OpenedBook, std::string> open_book(const std::filesystem::path& opf_path,
                                                 const std::filesystem::path& root_dir = {});

// The profile of a loaded package: dictionary markers first, then the fixed-layout declaration, then
// a viewport meta with width and height in a spine document.
ContentProfile detect_profile(const opf::Package& package);

// load_package with the package's kind set by detect_profile.
std::expected<opf::Package, std::string> load_profiled_package(const std::filesystem::path& opf_path);

// load_profiled_package for a fixed-layout package; without an original-resolution meta the page size
// comes from the first viewport meta (width and height) of its spine documents.
std::expected<opf::Package, std::string> viewport_size(const std::filesystem::path& opf_path);

}  // namespace flintmoor::profile
