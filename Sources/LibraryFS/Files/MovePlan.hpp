#pragma once
// What a Move Books run is about to do, kept in a file of the data directory from before its first file moves
// until its last book is done: a launch that finds the file finishes the move before anything else touches files.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tomery::libraryfs {

struct MovePlan {
    // The name of the file in the data directory.
    static constexpr std::string_view fileName = "Move Pending";
    // The largest plan read back (some 10 million books' worth of paths).
    static constexpr std::size_t maximumBytes = std::size_t{1} << 31;

    struct Book {
        std::int64_t id = 0;
        std::vector<std::string> paths;  // the book's files before the move, main file first
        bool operator==(const Book&) const = default;
    };

    std::string oldRoot;                          // the library folder in use before the move
    std::map<std::string, std::string> settings;  // the staged values the move applies, by applied key
    std::vector<Book> books;

    // Written to a new file that replaces `file` in one step, flushed first (in the journal line format).
    std::error_code save(const std::filesystem::path& file) const;
    // None when there is no file; an error text when it isn't a whole plan.
    static std::expected<std::optional<MovePlan>, std::string> load(const std::filesystem::path& file);

    bool operator==(const MovePlan&) const = default;
};

}  // namespace tomery::libraryfs
