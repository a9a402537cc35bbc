/*
 * Ties a tool button to one window's state: the searching flag enables it, and a click stores a
 * sheet request there.
 */
#include "SaveSearchButton.hpp"

#include "Tomery/Common/BrowseState.hpp"
#include "Tomery/Common/SymbolIcon.hpp"
#include "Tomery/Common/WalkTargets.hpp"

namespace tomery::app {

SaveSearchButton::SaveSearchButton(BrowseState& state, QWidget* parent) : QToolButton(parent), state_(state) {
    setObjectName("saveSearch");
    setText("Save Search…");
    setIcon(symbolIcon("rectangle.stack.badge.plus"));
    setToolTip("Save this search as a collection (Ctrl+Alt+N)");
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    WalkTargets::label(this, "Save Search…");
    // The signal below reports only later changes, so without this a button made in a window with
    // no search would start enabled.
    setEnabled(state_.isSearching());
    connect(&state_, &BrowseState::isSearchingChanged, this, [this] { setEnabled(state_.isSearching()); });
    connect(this, &QToolButton::clicked, this, [this] {
        state_.setCollectionSheet(CollectionSheet{CollectionSheet::New{state_.searchAsQuery()}});
    });
}

}  // namespace tomery::app
