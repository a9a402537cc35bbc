/*
 * Builds a plain top-level window from its scene's entry: the object name, title and size come
 * from there, and no content is added.
 */
#include "SceneWindow.hpp"

namespace tomery::app {

SceneWindow::SceneWindow(Scene scene, std::optional<std::int64_t> value, QWidget* parent)
    : QWidget(parent, Qt::Window), scene_(scene), value_(value) {
    const auto& info = sceneInfo(scene);
    setObjectName(QString::fromLatin1(info.identifier.data(), static_cast<qsizetype>(info.identifier.size())));
    setWindowTitle(QString::fromUtf8(info.title.data(), static_cast<qsizetype>(info.title.size())));
    resize(info.width, info.height);
}

}  // namespace tomery::app
