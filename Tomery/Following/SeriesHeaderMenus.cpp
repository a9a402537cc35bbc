/*
 * Builds a series header's menu through SeriesFollowing, passing the undo stack as a callback that
 * reads the guarded pointer when called, so a stack already destroyed gives null rather than a
 * dangling pointer.
 */
#include "Tomery/Following/SeriesHeaderMenus.hpp"

#include "Tomery/Common/FrontmostLibrary.hpp"

#include <QMenu>

namespace tomery::app {

SeriesHeaderMenus::SeriesHeaderMenus(SeriesFollowing::Context context, QUndoStack* undo)
    : context_(std::move(context)), undo_(undo) {}

std::unique_ptr<QMenu> SeriesHeaderMenus::menu(const std::string& seriesName) {
    auto frontmost = []() -> BrowseState* { return frontmostLibraryState(); };
    return std::unique_ptr<QMenu>(
        SeriesFollowing::menuItems(context_, seriesName, [undo = undo_] { return undo.data(); }, frontmost));
}

}  // namespace tomery::app
