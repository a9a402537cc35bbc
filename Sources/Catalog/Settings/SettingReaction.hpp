#pragma once
// One reaction of the engine to settings changes: given the previous and the new snapshot, the action to start,
// if any.
#include <functional>
#include <optional>
#include <utility>

#include "Catalog/Settings/LibrarySettings.hpp"
#include "Catalog/Settings/SettingKey.hpp"

namespace tomery::catalog {

struct SettingReaction {
    using Action = std::function<void()>;

    std::function<std::optional<Action>(const LibrarySettings& previous, const LibrarySettings& next)> work;

    // Runs `action` whenever the key's value (defaults applied) differs between the two snapshots.
    template <SettingValue T>
    static SettingReaction watch(SettingKey<T> key, Action action) {
        return SettingReaction{[key = std::move(key), action = std::move(action)](
                                   const LibrarySettings& previous,
                                   const LibrarySettings& next) -> std::optional<Action> {
            if (previous.value(key) == next.value(key)) return std::nullopt;
            return action;
        }};
    }

    // Runs `action` only when the switch goes from off to on.
    static SettingReaction watchKey(SettingKey<bool> key, Action action) {
        return SettingReaction{[key = std::move(key), action = std::move(action)](
                                   const LibrarySettings& previous,
                                   const LibrarySettings& next) -> std::optional<Action> {
            if (!previous.value(key) && next.value(key)) return action;
            return std::nullopt;
        }};
    }
};

}  // namespace tomery::catalog
