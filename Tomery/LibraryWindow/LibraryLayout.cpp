/*
 * Converts the layout choices to texts and back, and gives the new-window choice its display
 * title. Each parser accepts just the texts its rawValue gives, so a listed value goes out and
 * comes back unchanged.
 */
#include "Tomery/Common/LibraryLayout.hpp"

namespace tomery::app {

std::string_view rawValue(LibraryLayout layout) { return layout == LibraryLayout::list ? "list" : "grid"; }

// Matching is exact: "Grid" or an unknown text gives nullopt, which leaves the choice of a default
// to the caller.
std::optional<LibraryLayout> libraryLayoutFromRawValue(std::string_view text) {
    if (text == "grid") return LibraryLayout::grid;
    if (text == "list") return LibraryLayout::list;
    return std::nullopt;
}

std::string_view rawValue(NewWindowLayout layout) {
    switch (layout) {
    case NewWindowLayout::lastUsed: return "lastUsed";
    case NewWindowLayout::grid: return "grid";
    case NewWindowLayout::list: return "list";
    }
    return "lastUsed";
}

std::optional<NewWindowLayout> newWindowLayoutFromRawValue(std::string_view text) {
    if (text == "lastUsed") return NewWindowLayout::lastUsed;
    if (text == "grid") return NewWindowLayout::grid;
    if (text == "list") return NewWindowLayout::list;
    return std::nullopt;
}

std::string_view title(NewWindowLayout layout) {
    switch (layout) {
    case NewWindowLayout::lastUsed: return "The view you used last";
    case NewWindowLayout::grid: return "Covers";
    case NewWindowLayout::list: return "Ledger";
    }
    return "";
}

}  // namespace tomery::app
