#pragma once
// How a series position is written beside the series name.
#include <array>
#include <optional>
#include <string>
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

// A series index as a number of the locale (the user's when `locale` is empty), without trailing zeros: 3, 2.5.
std::string seriesIndexText(double index, std::string_view locale = {});

// The series label in a style: "Dune · Book 3", "Dune #3", "Dune, Book 3", "3" or "Dune"; the name alone when
// there is no index.
std::string label(SeriesStyle style, std::string_view seriesName, std::optional<double> index,
                  std::string_view locale = {});

}  // namespace tomery::catalog
