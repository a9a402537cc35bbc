/*
 * Wraps the constructors of the two inspectors in callbacks that the host can call when it needs a
 * widget.
 */
#include "InspectorFactories.hpp"

#include "BookInspector.hpp"
#include "SelectionInspector.hpp"

namespace tomery::app {

InspectorHost::Factories inspectorFactories(InspectorEnvironment environment) {
    InspectorHost::Factories factories;
    // Each lambda keeps its own copy of the environment, so the callbacks do not depend on the
    // caller's object.
    factories.book = [environment](std::int64_t id, BrowseState& state, QWidget* parent) -> QWidget* {
        return new BookInspector(id, state, environment, parent);
    };
    factories.selection = [environment](BrowseState& state, QWidget* parent) -> QWidget* {
        return new SelectionInspector(state, environment, parent);
    };
    return factories;
}

}  // namespace tomery::app
