#pragma once
// How files copied to a device are named.
#include <array>
#include <string_view>
#include <utility>

#include "Catalog/Settings/SettingEnum.hpp"

namespace tomery::catalog {

enum class DeviceFileName { titleAuthor, title };

template <>
struct SettingEnum<DeviceFileName> {
    static constexpr std::array<std::pair<DeviceFileName, std::string_view>, 2> cases{{
        {DeviceFileName::titleAuthor, "titleAuthor"},
        {DeviceFileName::title, "title"},
    }};
};

}  // namespace tomery::catalog
