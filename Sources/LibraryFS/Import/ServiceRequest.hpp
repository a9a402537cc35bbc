#pragma once
// The rules behind the two Services requests (add files to the library, search the library for a text): which of
// the handed-over locations may be imported, and what search text a selection becomes.
#include "LibraryFS/Import/BookExtensions.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::libraryfs {

class ServiceRequest {
public:
    ServiceRequest() = delete;

    // The extensions a handed-over file may have: those the import accepts, no more.
    static constexpr auto importableExtensions = BookExtensions::all;
    // The most user-perceived characters of search text made from a selection.
    static constexpr std::size_t searchLimit = 200;

    using FolderTest = std::function<bool(const std::filesystem::path&)>;

    // The locations worth handing to the import, in the order given, each as it was handed over. A location is a
    // "file:" URL or an absolute path; anything else is dropped. Folders are taken whatever their name, files only
    // with an importable extension (in any letter case). Of several locations of the same file (after "." and ".."
    // are resolved) only the first is kept. Asks the file system which locations are folders.
    static std::vector<std::string> importableURLs(const std::vector<std::string>& urls);
    // The same, with the folder test supplied.
    static std::vector<std::string> importableURLs(const std::vector<std::string>& urls, const FolderTest& isFolder);

    // The search text of a selection: its words joined by single spaces, as many as fit in `searchLimit`
    // characters (a first word longer than that is cut to it); none when the selection holds no word.
    static std::optional<std::string> searchText(std::string_view text);

    // The file path a location names: a "file:" URL (percent-decoded, no host or "localhost") or an absolute path.
    static std::optional<std::filesystem::path> filePath(std::string_view url);
};

}  // namespace tomery::libraryfs
