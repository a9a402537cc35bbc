/*
 * Climbs from the active window through its parents' windows and returns the first library undo
 * stack found, or null.
 */
#include "ActiveUndoStack.hpp"

#include "Tomery/Common/FrontmostLibrary.hpp"

#include <QApplication>
#include <QWidget>

namespace tomery::app {

QUndoStack* activeUndoStack() {
    for (QWidget* window = QApplication::activeWindow(); window;
         window = window->parentWidget() ? window->parentWidget()->window() : nullptr)
        if (auto* stack = libraryUndoStack(window)) return stack;
    return nullptr;
}

}  // namespace tomery::app
