#pragma once
// One row of the "settings" table: a setting's name (or "<name>.pending") and its value as text.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Catalog/Database/Connection.hpp"

namespace tomery::catalog {

struct Setting {
    std::string key;
    std::string value;

    static constexpr std::string_view tableName = "settings";
    static constexpr std::array<std::string_view, 2> columns = {"key", "value"};

    static const std::string& selection();
    static DbResult<Setting> decode(const Row& row);
    // The rows in the table's own order.
    static DbResult<std::vector<Setting>> fetchAll(Connection& db, std::string_view clauses = {},
                                                   const Arguments& arguments = {});

    bool operator==(const Setting&) const = default;

    // The insert form of a row.
    struct Draft {
        std::optional<std::string> key;
        std::string value;
        bool operator==(const Draft&) const = default;
    };
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::Setting> {
    std::size_t operator()(const tomery::catalog::Setting& row) const noexcept {
        const auto h = std::hash<std::string>{}(row.key);
        return h ^ (std::hash<std::string>{}(row.value) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};
