#pragma once
// How authors sort: by last name or as written.
#include <array>
#include <string_view>
#include <utility>

#include "Catalog/Settings/SettingEnum.hpp"

namespace tomery::catalog {

enum class AuthorOrder { lastName, asWritten };

template <>
struct SettingEnum<AuthorOrder> {
    static constexpr std::array<std::pair<AuthorOrder, std::string_view>, 2> cases{{
        {AuthorOrder::lastName, "lastName"},
        {AuthorOrder::asWritten, "asWritten"},
    }};
};

}  // namespace tomery::catalog
