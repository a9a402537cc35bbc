#pragma once
// One backup of the catalog as the Backups folder lists it.
#include "Catalog/Records/HashCombine.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace tomery::catalog {

struct CatalogBackup {
    std::filesystem::path url;                    // the backup file
    std::chrono::system_clock::time_point madeAt;  // when it was made
    std::int64_t size = 0;                        // bytes
    std::optional<std::int64_t> books;            // books not in Recently Deleted; absent when it can't be read

    bool operator==(const CatalogBackup&) const = default;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::CatalogBackup> {
    std::size_t operator()(const tomery::catalog::CatalogBackup& v) const noexcept {
        return tomery::catalog::detail::HashCombine()
            .add(std::filesystem::hash_value(v.url))
            .add(v.madeAt.time_since_epoch().count())
            .add(v.size)
            .add(v.books)
            .value();
    }
};
