#pragma once
// What an import does with a book already in the library.
#include <array>
#include <string_view>
#include <utility>

#include "Catalog/Settings/SettingEnum.hpp"

namespace tomery::catalog {

enum class DuplicatePolicy { attach, skip };

template <>
struct SettingEnum<DuplicatePolicy> {
    static constexpr std::array<std::pair<DuplicatePolicy, std::string_view>, 2> cases{{
        {DuplicatePolicy::attach, "attach"},
        {DuplicatePolicy::skip, "skip"},
    }};
};

}  // namespace tomery::catalog
