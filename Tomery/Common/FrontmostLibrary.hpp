#pragma once
// What a feature asks of the library windows without knowing them: the browse state of the frontmost library
// window (`LibraryWindows::frontmost()`), or none. The library windows answer it. GUI thread only.
namespace tomery::app {

class BrowseState;

BrowseState* frontmostLibraryState();

}  // namespace tomery::app
