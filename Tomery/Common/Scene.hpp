/*
 * Ties each window kind to its identifier, title and size in one compile-time table, read by index
 * from the enum or searched by identifier.
 */
#pragma once
// The kinds of window the app shows, by their identifiers.
#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace tomery::app {

enum class Scene { library, importHistory, reader, aiFixes, settings };

struct SceneInfo {
    Scene scene;
    std::string_view identifier;
    std::string_view title;
    int width;
    int height;
};

// Rows must keep the order of Scene, because sceneInfo uses the enumerator as the index: reader is
// 2 and takes the third row.
inline constexpr std::array<SceneInfo, 5> scenes{{
    {Scene::library, "library", "Tomery", 1440, 900},
    {Scene::importHistory, "import-history", "Import History", 900, 560},
    {Scene::reader, "reader", "Reader", 1100, 780},
    {Scene::aiFixes, "ai-fixes", "AI Fixes", 860, 560},
    {Scene::settings, "settings", "Settings", 860, 660},
}};

inline const SceneInfo& sceneInfo(Scene scene) { return scenes[static_cast<std::size_t>(scene)]; }

// The match is exact and case-sensitive; an unknown identifier gives none.
inline std::optional<Scene> sceneFrom(std::string_view identifier) {
    for (const auto& info : scenes)
        if (info.identifier == identifier) return info.scene;
    return std::nullopt;
}

}  // namespace tomery::app
