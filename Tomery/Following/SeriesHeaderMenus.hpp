#pragma once
// The menus of a library window's series group headers: follow or stop following the series, "Show Series" and
// "Show in Following", with undo on the window's own stack and the moves made in the frontmost library window.
// GUI thread only.
#include "Tomery/BookList/BookCommands.hpp"
#include "Tomery/Following/SeriesFollowing.hpp"

#include <QPointer>
#include <QUndoStack>

namespace tomery::app {

class SeriesHeaderMenus final : public SeriesMenus {
public:
    SeriesHeaderMenus(SeriesFollowing::Context context, QUndoStack* undo);

    std::unique_ptr<QMenu> menu(const std::string& seriesName) override;

private:
    SeriesFollowing::Context context_;
    QPointer<QUndoStack> undo_;
};

}  // namespace tomery::app
