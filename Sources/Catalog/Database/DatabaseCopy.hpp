#pragma once
// Whole-file work on catalog files that goes around the pool: a page-by-page copy of an open database (SQLite's
// online backup) and one count read from a catalog file that isn't open.
#include "Catalog/Database/Connection.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tomery::catalog {

struct DatabaseCopy {
    // Why a copy ended early: stopped, or SQLite's message.
    struct Failure {
        bool stopped = false;
        std::string message;
    };

    // Copies the database that `source` reads (inside its read transaction, so every page comes from one snapshot)
    // into a new file at `target`, `pagesPerStep` pages at a time, and then switches the copy to journal mode
    // DELETE so that it stands alone. Stops between steps when `stop` is raised.
    static std::expected<void, Failure> copy(Connection& source, const std::filesystem::path& target,
                                             int pagesPerStep, const std::stop_token& stop);

    // The one integer that `sql` answers on the file opened read-only; none when the file can't be opened or read.
    static std::optional<std::int64_t> countInFile(const std::filesystem::path& file, std::string_view sql);
};

}  // namespace tomery::catalog
