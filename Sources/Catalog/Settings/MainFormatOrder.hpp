#pragma once
// Which of a book's files is its main one.
#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "Catalog/Settings/SettingEnum.hpp"

namespace tomery::catalog {

enum class MainFormatOrder { epubFirst, azw3First, firstAdded };

template <>
struct SettingEnum<MainFormatOrder> {
    static constexpr std::array<std::pair<MainFormatOrder, std::string_view>, 3> cases{{
        {MainFormatOrder::epubFirst, "epubFirst"},
        {MainFormatOrder::azw3First, "azw3First"},
        {MainFormatOrder::firstAdded, "firstAdded"},
    }};
};

// The format names in order of preference; `firstAdded` ranks like `epubFirst`.
std::vector<std::string_view> ranking(MainFormatOrder order);
// The ranking, or nothing for `firstAdded`.
std::optional<std::vector<std::string_view>> rankingIfOrdered(MainFormatOrder order);

}  // namespace tomery::catalog
