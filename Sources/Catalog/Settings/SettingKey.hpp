#pragma once
// A typed library setting: its row name in "settings", its default and the rule saying which values it accepts.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Catalog/Settings/SettingValue.hpp"

namespace tomery::catalog {

template <SettingValue T>
struct SettingKey {
    using Value = T;

    std::string name;
    T defaultValue;
    // Empty accepts every value. Never applied to the default.
    std::function<bool(const T&)> accepts;

    bool isAccepted(const T& value) const { return !accepts || accepts(value); }

    // The value a stored text reads as: the decoded value when it decodes and is accepted, else the default
    // (also when there is no row).
    T value(std::optional<std::string_view> text) const {
        if (!text) return defaultValue;
        auto decoded = SettingCodec<T>::fromSettingText(*text);
        if (!decoded || !isAccepted(*decoded)) return defaultValue;
        return std::move(*decoded);
    }
};

}  // namespace tomery::catalog
