#pragma once
// One row of the "settings" table: a setting's name (or "<name>.pending") and its value as text.
#include <functional>
#include <optional>
#include <string>

namespace tomery::catalog {

struct Setting {
    std::string key;
    std::string value;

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
