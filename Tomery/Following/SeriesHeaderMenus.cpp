#include "Tomery/Following/SeriesHeaderMenus.hpp"

#include "Tomery/LibraryWindow/LibraryWindow.hpp"
#include "Tomery/LibraryWindow/LibraryWindows.hpp"

#include <QMenu>

namespace tomery::app {

SeriesHeaderMenus::SeriesHeaderMenus(SeriesFollowing::Context context, QUndoStack* undo)
    : context_(std::move(context)), undo_(undo) {}

std::unique_ptr<QMenu> SeriesHeaderMenus::menu(const std::string& seriesName) {
    auto frontmost = []() -> BrowseState* {
        auto* window = LibraryWindows::shared().frontmost();
        return window ? &window->state() : nullptr;
    };
    return std::unique_ptr<QMenu>(
        SeriesFollowing::menuItems(context_, seriesName, [undo = undo_] { return undo.data(); }, frontmost));
}

}  // namespace tomery::app
