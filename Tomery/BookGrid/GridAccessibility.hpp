#pragma once
// How the cover grid's views present themselves to assistive technologies: a group header is a button whose
// press toggles its group, a book cell is a cell. Installed once, by the first header or cell made. GUI thread only.

namespace tomery::app {

void installGridAccessibility();

}  // namespace tomery::app
