#include "NewCollectionCommand.hpp"

#include "Tomery/Common/Beeper.hpp"
#include "Tomery/LibraryWindow/LibraryWindow.hpp"
#include "Tomery/LibraryWindow/LibraryWindows.hpp"

namespace tomery::app {

void NewCollectionCommand::run() {
    auto* window = LibraryWindows::shared().frontmost();
    if (!window || window->state().reader()) return Beeper::beep();
    auto& state = window->state();
    state.setCollectionSheet(CollectionSheet{CollectionSheet::New{state.searchAsQuery()}});
}

}  // namespace tomery::app
