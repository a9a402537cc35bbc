#pragma once
// A window of a scene whose content comes with its own window (import history, AI fixes, settings, a reader):
// titled and sized as its scene says, empty until then.
#include "Tomery/Common/Scene.hpp"

#include <QWidget>

#include <cstdint>
#include <optional>

namespace tomery::app {

class SceneWindow : public QWidget {
    Q_OBJECT
public:
    SceneWindow(Scene scene, std::optional<std::int64_t> value, QWidget* parent = nullptr);

    Scene scene() const { return scene_; }
    std::optional<std::int64_t> value() const { return value_; }

private:
    Scene scene_;
    std::optional<std::int64_t> value_;
};

}  // namespace tomery::app
