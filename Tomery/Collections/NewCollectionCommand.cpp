/*
 * Fills in the frontmost window's sheet request from its scope and search text, leaving the
 * sheet's display to whatever watches that state.
 */
#include "NewCollectionCommand.hpp"

#include "Tomery/Common/Beeper.hpp"
#include "Tomery/Common/BrowseState.hpp"
#include "Tomery/Common/FrontmostLibrary.hpp"

namespace tomery::app {

void NewCollectionCommand::run() {
    auto* front = frontmostLibraryState();
    if (!front || front->reader()) return Beeper::beep();
    auto& state = *front;
    state.setCollectionSheet(CollectionSheet{CollectionSheet::New{state.searchAsQuery()}});
}

}  // namespace tomery::app
