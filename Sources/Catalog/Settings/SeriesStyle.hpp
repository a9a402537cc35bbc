#pragma once
// How a series position is written beside the series name.
#include <array>
#include <string_view>
#include <utility>

#include "Catalog/Settings/SettingEnum.hpp"

namespace tomery::catalog {

enum class SeriesStyle { book, hash, comma, number, name };

template <>
struct SettingEnum<SeriesStyle> {
    static constexpr std::array<std::pair<SeriesStyle, std::string_view>, 5> cases{{
        {SeriesStyle::book, "book"},
        {SeriesStyle::hash, "hash"},
        {SeriesStyle::comma, "comma"},
        {SeriesStyle::number, "number"},
        {SeriesStyle::name, "name"},
    }};
};

}  // namespace tomery::catalog
