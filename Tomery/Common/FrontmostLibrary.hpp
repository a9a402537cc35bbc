#pragma once
// What a feature asks of the library windows without knowing them: the frontmost library window
// (`LibraryWindows::frontmost()`) and its browse state, or none; and of a window, when it is a library window, its
// undo stack and its observed queries, or none. The library windows answer them. GUI thread only.
#include <memory>

class QUndoStack;
class QWidget;

namespace tomery::app {

class BrowseState;
class ViewQueries;

QWidget* frontmostLibraryWindow();
BrowseState* frontmostLibraryState();
QUndoStack* libraryUndoStack(const QWidget* window);
std::shared_ptr<ViewQueries> libraryQueries(const QWidget* window);

}  // namespace tomery::app
