/*
 * Fills the window with a catalog error view or an empty content widget, decided once at
 * construction, and merges later show requests into the recorded screen.
 */
#include "LibraryWindow.hpp"

#include "CatalogErrorView.hpp"
#include "Scene.hpp"

namespace tomery::app {

LibraryWindow::LibraryWindow(std::optional<std::string> openError, QWidget* parent) : QMainWindow(parent) {
    const auto& info = sceneInfo(Scene::library);
    setWindowTitle(QString::fromUtf8(info.title.data(), static_cast<qsizetype>(info.title.size())));
    setObjectName("library");
    if (openError) {
        showsError_ = true;
        auto* view = new CatalogErrorView(QString::fromStdString(*openError), this);
        setCentralWidget(view);
        setMinimumSize(500, 300);
    } else {
        auto* content = new QWidget(this);
        content->setObjectName("libraryContent");
        setCentralWidget(content);
        setMinimumSize(900, 560);
    }
    resize(info.width, info.height);
}

// Fields the request leaves unset keep their last value: a request with just a search changes
// neither scope nor selection.
ShownScreen LibraryWindow::showRequest(const ShowRequest& request) {
    if (request.scope) shown_.scope = *request.scope;
    if (request.search) shown_.search = *request.search;
    if (request.select) shown_.selection = *request.select;
    return shown_;
}

}  // namespace tomery::app
