#pragma once
// A setting whose changes wait under "<name>.pending" until Move Books applies them.
#include <string>
#include <string_view>

#include "Catalog/Settings/SettingKey.hpp"

namespace tomery::catalog {

inline constexpr std::string_view pendingSuffix = ".pending";

template <SettingValue T>
struct StagedSettingKey {
    using Value = T;

    SettingKey<T> applied;

    std::string pendingName() const { return applied.name + std::string(pendingSuffix); }
};

}  // namespace tomery::catalog
