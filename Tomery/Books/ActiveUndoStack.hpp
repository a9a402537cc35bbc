#pragma once
// The undo stack an undoable book step goes on: the active library window's, or for a sheet or dialog its parent
// library window's. None when no library window is active; the step then runs without undo. GUI thread only.
#include <functional>

class QUndoStack;

namespace tomery::app {

using UndoStackSource = std::function<QUndoStack*()>;

QUndoStack* activeUndoStack();

}  // namespace tomery::app
