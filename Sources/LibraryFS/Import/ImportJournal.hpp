#pragma once
// The book files an import batch is about to place in the library folder, noted in the data directory before the
// first copy and dropped once the catalog holds them. A launch that finds a note removes the files of it that no
// book row names (the import was cut off before it recorded them; its sources are untouched), so that the next
// import of those books takes their plain names again.
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tomery::libraryfs {

struct ImportJournal {
    // The folder of notes in the data directory.
    static constexpr std::string_view folderName = "Imports in Progress";

    struct Entry {
        std::filesystem::path note;
        std::vector<std::string> paths;  // the files the batch places
    };

    // Writes a note of these paths into `folder` (made when missing), flushed; answers the note's file.
    static std::expected<std::filesystem::path, std::error_code> begin(const std::filesystem::path& folder,
                                                                       const std::vector<std::string>& paths);
    // Drops a note; a failure is ignored (the next launch finds the files recorded and leaves them).
    static void end(const std::filesystem::path& note);
    // The notes in `folder`, oldest name first. A note that can't be read whole gives no paths.
    static std::vector<Entry> pending(const std::filesystem::path& folder);
};

}  // namespace tomery::libraryfs
