/*
 * Pairs each delete destination with its text name; a new destination needs its own pair and a
 * larger array size.
 */
#pragma once
// Where Delete sends books.
#include <array>
#include <string_view>
#include <utility>

#include "Catalog/Settings/SettingEnum.hpp"

namespace tomery::catalog {

enum class DeleteDestination { recentlyDeleted, trash };

template <>
struct SettingEnum<DeleteDestination> {
    static constexpr std::array<std::pair<DeleteDestination, std::string_view>, 2> cases{{
        {DeleteDestination::recentlyDeleted, "recentlyDeleted"},
        {DeleteDestination::trash, "trash"},
    }};
};

}  // namespace tomery::catalog
