#pragma once
// Whether AI metadata fixes wait for review or apply when confident.
#include <array>
#include <string_view>
#include <utility>

#include "Catalog/Settings/SettingEnum.hpp"

namespace tomery::catalog {

enum class FixMode { review, automatic };

template <>
struct SettingEnum<FixMode> {
    static constexpr std::array<std::pair<FixMode, std::string_view>, 2> cases{{
        {FixMode::review, "review"},
        {FixMode::automatic, "automatic"},
    }};
};

}  // namespace tomery::catalog
