#pragma once
// The library window's inspectors: BookInspector for one selected book, SelectionInspector for several, on one
// environment. GUI thread only.
#include "InspectorEnvironment.hpp"

#include "Tomery/Inspector/InspectorHost.hpp"

namespace tomery::app {

InspectorHost::Factories inspectorFactories(InspectorEnvironment environment);

}  // namespace tomery::app
