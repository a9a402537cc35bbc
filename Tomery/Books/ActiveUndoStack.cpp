#include "ActiveUndoStack.hpp"

#include "Tomery/LibraryWindow/LibraryWindow.hpp"

#include <QApplication>

namespace tomery::app {

QUndoStack* activeUndoStack() {
    for (QWidget* window = QApplication::activeWindow(); window;
         window = window->parentWidget() ? window->parentWidget()->window() : nullptr)
        if (auto* library = qobject_cast<LibraryWindow*>(window)) return library->undoStack();
    return nullptr;
}

}  // namespace tomery::app
